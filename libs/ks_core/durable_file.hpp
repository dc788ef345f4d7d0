// ks_core/durable_file.hpp: the one way the program puts a file under a name, in a folder held by
// its descriptor from the first call to the last. replace gives a file new contents so that a
// crash or a power cut leaves under its name either the old file or the whole new one (glossary
// exports, the settings, the audio cache); move_durably gives a finished file a name that nothing
// holds yet, never replacing one (renders and exports). Neither touches anything else in the
// folder: a name is removed only after fstatat shows that it still holds the file this process
// created, and a folder renamed or replaced meanwhile is not followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ks_core::durable_file {

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept;
int system_linkat(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// The system calls a replace or a move makes, each answering like the system's own with errno
// set. Tests put their own in place to record or fail them, or to act out file systems that lack
// a call.
struct Calls {
  int (*openat)(int dir, const char* name, int flags, ::mode_t mode);
  ::ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);  // replaces `to`
  // renameat2 with RENAME_NOREPLACE: EEXIST on an existing `to`; EINVAL, ENOSYS or EOPNOTSUPP
  // where the file system lacks the flag.
  int (*rename_noreplace)(int from_dir, const char* from, int to_dir, const char* to) = system_rename_noreplace;
  // linkat without flags: EEXIST on an existing `to`; EPERM, EOPNOTSUPP or ENOSYS where the file
  // system has no hard links (FAT, exFAT, many network shares).
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to) = system_linkat;
};
[[nodiscard]] const Calls& system_calls() noexcept;

// Which file a name holds: device and inode.
struct FileId {
  ::dev_t dev = 0;
  ::ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
[[nodiscard]] inline FileId id_of(const struct ::stat& st) noexcept { return {st.st_dev, st.st_ino}; }
// The regular file `name` holds in the folder `dir` (a link is not followed); nothing when the
// name is missing or holds anything else.
[[nodiscard]] std::optional<FileId> regular_file_at(int dir, const char* name) noexcept;
// Removes `name` from `dir` when it still holds the file `ours`, and nothing else. Whether it did.
bool unlink_if(int dir, const char* name, FileId ours) noexcept;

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
// replace with the pieces written one after the other, so that a header and a large payload are
// never copied into one buffer.
[[nodiscard]] std::expected<void, Failure> replace(const std::filesystem::path& target,
                                                   std::span<const std::string_view> pieces, ::mode_t mode,
                                                   const Calls& calls = system_calls(),
                                                   const std::function<std::error_code(int dir)>& before_rename = {});

// Gives the file `ours`, named `from` in the folder `from_dir`, the name `to` in the folder
// `to_dir` (both held by descriptor, on one file system), never over a name that exists, also one
// that appeared a moment ago. The way: renameat2 with RENAME_NOREPLACE; where the file system
// lacks the flag, linkat and then the removal of `from`; where it has no links either, `to` is
// reserved by creating it exclusively and the file is renamed over its own reservation.
// Afterwards `to` holds `ours` and `from` is gone (a left-over `from` after a link, when its
// removal fails, is ignored). Fails with EEXIST when `to` exists or when `from` no longer holds
// `ours` (then nothing of anyone else's was moved, linked or removed: a stranger's file that the
// move caught under `from` is put back under `from`, or keeps that name); ENOENT when `from` is
// gone; or the error of the last way tried. On failure `from` still holds whatever it held and
// `to`, if it existed, is unchanged. Names hold no '/' and no NUL (EINVAL).
[[nodiscard]] std::expected<void, std::error_code> move_no_replace(int from_dir, std::string_view from, int to_dir,
                                                                   std::string_view to, FileId ours,
                                                                   const Calls& calls = system_calls());

// move_no_replace, made to survive a power cut: first the data of `ours` is flushed to the device
// (the file opened by `from` without following a link or blocking on a pipe, and checked to be
// `ours`), then the file is moved, then `to_dir` is flushed. Fails with the flush's error before
// the move (nothing moved), move_no_replace's errors, or the folder flush's error after it: then
// `to` already holds the file, which stays there. A file system that has no flush for the file or
// the folder (EINVAL, EOPNOTSUPP, ENOSYS) is no failure: the move is as durable as it can be made
// there. Costs one flush of the file (nothing left to
// write when its writer flushed it already) and one of the folder.
[[nodiscard]] std::expected<void, std::error_code> move_durably(int from_dir, std::string_view from, int to_dir,
                                                                std::string_view to, FileId ours,
                                                                const Calls& calls = system_calls());

}  // namespace ks_core::durable_file
