// shell/scope.hpp: which files the pages may load through "app://asset/<percent-encoded absolute
// path>" (cover images). A folder is admitted at run time; then its regular files, not its
// sub-folders, are served. Whether a path may be served is decided from its text alone (decoded,
// then normalised lexically) before the disk is touched; the file itself is opened without
// following a link, so no spelling ("..", "%2e%2e") and no link leads out of an admitted folder.
// Every refusal looks the same to the page, so it learns nothing about what is on the disk.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace kestrun::shell {

// Covers are pictures: a larger file is refused without being read.
inline constexpr std::uint64_t kMaxAssetBytes = 32ULL << 20;

// The one answer to every refused asset request (missing, outside, a link, not a file, too big).
inline constexpr int kAssetRefusedStatus = 404;
inline constexpr std::string_view kAssetRefusedBody = "not found";

struct ScopeError {
  enum Kind {
    bad_path,      // empty, a "." or ".." segment, a NUL, bad escapes, no file name
    not_found,     // nothing there
    not_admitted,  // the file's folder, as spelt, is not exactly an admitted folder
    not_a_file,    // a folder, a device, a link: never listed, never read
    too_big,       // above kMaxAssetBytes
    unreadable,    // it exists but could not be read
  };
  Kind kind = bad_path;
  std::string detail;
  [[nodiscard]] std::string display() const;  // the Russian log text
};

// "%41" → "A"; nullopt for a truncated or non-hex escape. "+" stays "+".
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

class AssetScope {
 public:
  // Admits `folder`, which must be an existing folder, under both its own spelling (made
  // absolute, normalised lexically) and its real path. Admitting twice is harmless.
  [[nodiscard]] std::expected<void, ScopeError> admit(const std::filesystem::path& folder);

  // The path that `encoded` (what follows "app://asset/", query and fragment ignored) names,
  // when its folder is an admitted one: bad_path or not_admitted otherwise. Text only: no disk.
  [[nodiscard]] std::expected<std::filesystem::path, ScopeError> resolve(std::string_view encoded) const;

  // The whole answer: 200 with the file and its content type; 405 for a method other than GET;
  // kAssetRefusedStatus with kAssetRefusedBody for every other refusal (its reason goes to the
  // log at DEBUG). Reads the file (up to kMaxAssetBytes), so it blocks: not on the window's loop.
  [[nodiscard]] HttpReply serve(std::string_view method, std::string_view encoded) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;  // absolute, lexically normal; guarded by mutex_
};

}  // namespace kestrun::shell
