// shell/scope.hpp: which files the pages may load through "app://asset/<percent-encoded absolute
// path>" (cover images). A folder is admitted at run time; then its files, not its sub-folders,
// are served. The path is decoded and resolved to its real location (symbolic links followed)
// before the check, so no spelling ("..", "%2e%2e", a link) leads out of an admitted folder.
// Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace kestrun::shell {

struct ScopeError {
  enum Kind {
    bad_path,      // not an absolute path after decoding, a "." or ".." segment, a NUL, bad escapes
    not_found,     // nothing there (or it cannot be resolved)
    not_admitted,  // the real file's folder is not exactly an admitted folder
    not_a_file,    // a folder or a device: never listed, never read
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
  // Admits `folder` (resolved to its real path; it must be an existing folder). Admitting twice
  // is harmless.
  [[nodiscard]] std::expected<void, ScopeError> admit(const std::filesystem::path& folder);

  // The real path of the file that `encoded` (what follows "app://asset/", query and fragment
  // ignored) names, when it may be served.
  [[nodiscard]] std::expected<std::filesystem::path, ScopeError> resolve(std::string_view encoded) const;

  // The whole answer: 200 with the file and its content type; 405 for a method other than GET;
  // 400 bad path; 404 not found; 403 not admitted or not a file; 500 unreadable.
  [[nodiscard]] HttpReply serve(std::string_view method, std::string_view encoded) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;  // real paths; guarded by mutex_
};

}  // namespace kestrun::shell
