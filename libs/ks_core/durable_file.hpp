// ks_core/durable_file.hpp: giving a file new contents so that a crash or a power cut leaves
// under its name either the old file or the whole new one, and never touches anything else in
// its folder. Glossary exports, which go to folders others may write to, are written this way
// (the settings file, in the program's private folder, has a writer of its own with the same
// steps); other writers that rename a file into place sync its folder with sync_folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ks_core::durable_file {

// The system calls a replace makes, each answering like the system's own with errno set. Tests
// put their own in place to record or fail them.
struct Calls {
  int (*openat)(int dir, const char* name, int flags, ::mode_t mode);
  ::ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
};
[[nodiscard]] const Calls& system_calls() noexcept;

// Opens `folder` read-only and flushes its entries (a rename, a created file) to the device.
// Returns the error of the open or the flush. Costs one fsync of a folder.
std::error_code sync_folder(const std::filesystem::path& folder) noexcept;

// Temporary names: "<name>.<pid>-<n>.tmp", n from one counter for the whole process, so no two
// replaces of this process ever pick one name. A replace takes the next number until it finds a
// free name, kTemporaryTries at most.
inline constexpr int kTemporaryTries = 16;
extern std::atomic<std::uint64_t> next_temporary;
[[nodiscard]] std::string temporary_name(std::string_view name);

// Where a replace failed: `path` is the temporary file's when creating, writing or syncing it
// failed, the target's when the rename (or the step before it) failed or the folder would not
// open.
struct Failure {
  std::error_code error;
  std::filesystem::path path;
};

// Writes `bytes` to a new temporary file beside `target` (created with O_EXCL|O_NOFOLLOW relative
// to the opened folder, so no link or file already standing at a temporary name is followed or
// replaced), syncs it, renames it over `target` and syncs the folder. `mode` is given to the
// created file (the umask applies). `before_rename`, when set, runs with the folder's descriptor
// just before the rename and may refuse it with an error. On failure the temporary file this call
// created is removed and `target` is unchanged; a failed sync of the folder after the rename is
// not a failure (the file is in place; only this one name's durability is at stake).
// Costs one fsync of the file and one of the folder.
[[nodiscard]] std::expected<void, Failure> replace(const std::filesystem::path& target, std::string_view bytes,
                                                   ::mode_t mode, const Calls& calls = system_calls(),
                                                   const std::function<std::error_code(int dir)>& before_rename = {});

}  // namespace ks_core::durable_file
