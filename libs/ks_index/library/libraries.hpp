// ks_index/library/libraries.hpp: library roots in their stored form, and the record the background
// analysis pass pages through. The operations on libraries themselves (listing, renaming,
// removing, offline flag, covers, paths on disk, peaks) are members of db::Index; see the
// "libraries.cpp" section of catalogue/db.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/model.hpp"

namespace ks_index::library {

// The text a library root is stored and looked up under: the real path of the folder (links,
// "." and ".." resolved, no trailing separator) when it resolves, else the path as given; then
// lossy UTF-8 and NFC. A path holding a NUL byte is never resolved (it would name another
// folder to the system) and is only turned into text. Touches the file system; never fails.
[[nodiscard]] std::string normalize_root(const std::filesystem::path& path);

// The path on disk that a stored absolute path text names: the text itself when it exists, else
// each segment that is missing looked up in its folder by the NFC form of the names there (a
// folder stored in NFC and written decomposed on disk is found). nullopt when it is found in
// neither form, is not absolute or holds a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> on_disk(const std::string& stored);

// The path on disk of a file: `root` joined with the segments of `rel_path` split at "/". The
// catalogue is a file users copy between machines, so a stored path is not trusted to stay
// inside its root: nullopt when `rel_path` is empty, starts or ends with "/", has an empty, "."
// or ".." segment, or when either text holds a NUL byte. Pure; does not look at the file system.
[[nodiscard]] std::optional<std::filesystem::path> join_relative(const std::filesystem::path& root,
                                                                 std::string_view rel_path);

// One file due for the background analysis.
struct DerivedCandidate {
  ks_core::model::FileId id = 0;
  std::filesystem::path path;  // on disk (root joined with the relative path)
  std::uint64_t size = 0;      // a negative stored size reads as 0
  std::int64_t mtime = 0;
  bool has_peak = false;  // a peak level is already stored
  friend bool operator==(const DerivedCandidate&, const DerivedCandidate&) = default;
};

// A stored peak that is NaN or infinite is written as this level instead.
inline constexpr double kNoPeakDb = -200.0;

}  // namespace ks_index::library
