// ks_core/private_files.hpp: the data folder belongs to its user alone. Whatever the program
// keeps there (catalogue, settings, caches, logs) is created with these modes, whatever the
// umask; the start-up tightens what an older run or the user left wider. Files the user asked
// for elsewhere (exports, renders) keep the umask and do not use this.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace ks_core::private_files {

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;  // for open(2) with O_CREAT

// Creates `dir` and each missing parent with mkdir(2) at kDirMode (the umask may only narrow it);
// folders that exist are left as they are. Returns the first error: ENOTDIR when a component
// is not a folder, EINVAL for a path with a NUL byte.
[[nodiscard]] std::error_code make_dirs(const std::filesystem::path& dir);

// Creates `file` empty at kFileMode when nothing is there; an existing entry, whatever it is,
// is left alone. For SQLite, which creates a missing database 0644 but gives its journal, -wal
// and -shm the mode of the database file. The parent folder must exist.
[[nodiscard]] std::error_code touch_file(const std::filesystem::path& file);

// Sets every folder of the tree at `root` (the root too) to kDirMode and every regular file to
// kFileMode where they differ; returns how many were changed. A symbolic link below the root is
// neither changed nor followed, nor is anything else that is not a folder or a regular file;
// `root` itself may be a link to a folder. Each folder is narrowed before its entries are read,
// so nobody else can swap an entry under the walk. Fails on the root (missing, not a folder);
// entries that vanish meanwhile are skipped, other failures below the root end the walk with
// that error. Costs one stat per entry.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> tighten_tree(const std::filesystem::path& root);

}  // namespace ks_core::private_files
