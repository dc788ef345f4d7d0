// ks_index/scan/walk.hpp: lists the sound files under a library root for the scanner. Each top-level
// folder of the root (typically one sample pack) is walked as one task on the process-wide TBB
// pool, which also sorts its files; the tasks' files are joined at the end. The walk writes
// nothing and never opens a file: whatever cannot be read is left out. Only a failed task (an
// exception in it) fails the walk.
//
//   const auto found = ks_index::scan::walk_checked(root, sink);  // sorted by rel_path
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_index/catalogue/error.hpp"
#include "ks_index/scan/progress.hpp"

namespace ks_index::scan {

// One sound file under the root. Texts are UTF-8 with invalid bytes replaced by U+FFFD, in NFC.
struct Found {
  // The root joined with the file's path below it (bytes as on disk). A string, not a path: a
  // path splits itself into components on construction, which a walk of every file pays twice
  // (built on the pool, freed on the scanning thread) though the scan opens only a few of them.
  std::string path;
  std::string rel_path;    // the path below the root with "/" separators: the catalogue key
  std::string folder;      // rel_path without its last component; "" directly in the root
  std::string name;        // the file name without its extension
  std::string ext;         // the extension without the dot, ASCII lower case ("wav")
  std::uint64_t size = 0;  // bytes
  std::int64_t mtime = 0;  // whole seconds since 1970 UTC; 0 before 1970

  friend bool operator==(const Found&, const Found&) = default;
};

// An entry's own type, never that of a link's target.
enum class EntryKind : std::uint8_t { folder, regular, symlink, other };

// The skip rule for every entry below the root: true for a `name` (the entry's last path
// component, raw bytes) that begins with "."; for a folder whose name ends with ".app" in any
// ASCII case; for a symbolic link. Skipped folders are not entered.
[[nodiscard]] bool is_skipped(std::string_view name, EntryKind kind) noexcept;

// The found file for `path` below `root` (both compared component by component), or nullopt
// when the last component is not an ordinary name, has no extension after its first character,
// has a stem or extension that is not valid UTF-8 or an extension that is not a sound format's,
// does not lie below `root`, or when its status (links followed) cannot be read or is not that
// of a regular file. One stat call; the file is never opened.
[[nodiscard]] std::optional<Found> to_found(const std::filesystem::path& path, const std::filesystem::path& root);

// What the walk saw of each folder it listed to the end, for the pack covers: the names (raw bytes)
// of its regular files that do not begin with "." and whose extension is a cover image's (jpg,
// jpeg, png, webp in any ASCII case), in listing order. Keyed by the folder's `folder` text ("" for
// the root), and only for folders whose bytes are that text already, so a key names one folder.
using FolderImages = std::unordered_map<std::string, std::vector<std::string>>;

// Every sound file under `root`, sorted by the bytes of rel_path (stable: equal keys keep the
// order of the top-level folders, then the root's own files). Hidden entries, ".app" folders,
// symbolic links and anything but regular files are left out, at the root as below it; so are
// folders that cannot be listed and entries that cannot be read. An unlistable root gives an
// empty list.
//
// Reports through `sink`: a Walk report each time the number of files found inside folders
// reaches a multiple of 256 (from pool threads, in no fixed order; each task adds its files to
// the count a few dozen at a time, so a report may come that many files late), then one final
// Walk report with count and total both the length of the list (on the calling thread). Blocks
// the calling thread until the whole tree has been listed; each task keeps at most 10 folders
// open.
//
// A folder task that ends with an exception (out of memory, or a sink that threw) fails the
// whole walk with IndexError::task_failed and no final report: a listing missing a folder would
// make the scanner take that folder's files for vanished.
//
// With `images`, it is filled with the cover images of the folders listed (see FolderImages).
[[nodiscard]] std::expected<std::vector<Found>, IndexError> walk_checked(const std::filesystem::path& root,
                                                                         ProgressSink& sink,
                                                                         FolderImages* images = nullptr);

// walk_checked's list, or an empty list (logged) when the walk failed.
[[nodiscard]] std::vector<Found> walk(const std::filesystem::path& root, ProgressSink& sink);

}  // namespace ks_index::scan
