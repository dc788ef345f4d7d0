#include "ks_core/durable_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ks_core::durable_file {
namespace {

namespace fs = std::filesystem;

int sys_openat(int dir, const char* name, int flags, ::mode_t mode) { return ::openat(dir, name, flags, mode); }
::ssize_t sys_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int sys_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
constexpr Calls kSystem{sys_openat, sys_write, ::fsync, ::close, sys_renameat, system_rename_noreplace, system_linkat};

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::unexpected<std::error_code> failed(int e) { return std::unexpected(errno_code(e)); }

// Writes all of `pieces` and syncs them to the device; 0 or the errno of the failing call.
int write_synced(const Calls& calls, int fd, std::span<const std::string_view> pieces) {
  for (const std::string_view bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ::ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;  // a write that takes nothing would never end
      done += static_cast<std::size_t>(n);
    }
  }
  // Without the sync a power cut right after the rename can leave an empty file under the name.
  while (calls.fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// 0 or the errno of a flush that failed.
int sync_fd(const Calls& calls, int fd) {
  while (calls.fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// Closes the folder however the replace ends.
struct Folder {
  const Calls& calls;
  int fd;
  Folder(const Calls& c, int opened) : calls(c), fd(opened) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) (void)calls.close(fd);
  }
};

bool is_one_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// linkat's answers on a file system without hard links.
bool cannot_link(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }
// renameat2's answers where the flag or the call is not supported.
bool cannot_rename_noreplace(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }
// fsync's answers where the file system has no flush for that file or folder (some network
// shares and FUSE file systems): nothing more can be done for durability there, and a finished
// file that already holds its name must not be reported as a failed render.
bool cannot_sync(int e) { return e == EINVAL || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

int system_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}
int system_linkat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

const Calls& system_calls() noexcept { return kSystem; }

std::optional<FileId> regular_file_at(int dir, const char* name) noexcept {
  struct ::stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return id_of(st);
}

bool unlink_if(int dir, const char* name, FileId ours) noexcept {
  if (regular_file_at(dir, name) != ours) return false;
  return ::unlinkat(dir, name, 0) == 0;
}

std::error_code sync_folder(const fs::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  const int e = sync_fd(kSystem, fd);
  ::close(fd);
  return e == 0 ? std::error_code{} : errno_code(e);
}

std::atomic<std::uint64_t> next_temporary{0};

std::string temporary_name(std::string_view name) {
  const auto n = next_temporary.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}.{}-{}.tmp", name, ::getpid(), n);
}

std::expected<void, Failure> replace(const fs::path& target, std::string_view bytes, ::mode_t mode,
                                     const Calls& calls, const std::function<std::error_code(int dir)>& before_rename) {
  const std::string_view pieces[] = {bytes};
  return replace(target, pieces, mode, calls, before_rename);
}

std::expected<void, Failure> replace(const fs::path& target, std::span<const std::string_view> pieces, ::mode_t mode,
                                     const Calls& calls, const std::function<std::error_code(int dir)>& before_rename) {
  const auto failed = [](int e, fs::path path) { return std::unexpected(Failure{errno_code(e), std::move(path)}); };
  if (target.native().find('\0') != std::string::npos || !target.has_filename()) return failed(EINVAL, target);
  const fs::path folder_path = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();

  const Folder folder{calls, calls.openat(AT_FDCWD, folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (folder.fd < 0) {
    const int e = errno;
    return failed(e, target);
  }

  std::string temporary;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTemporaryTries; ++tries) {
    temporary = temporary_name(name);
    fd = calls.openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    return failed(e, folder_path / temporary);
  }

  // Only the file this call created is ever removed.
  struct ::stat made{};
  const bool known = ::fstat(fd, &made) == 0;
  const auto remove_temporary = [&] {
    if (known) (void)unlink_if(folder.fd, temporary.c_str(), id_of(made));
  };
  int error = write_synced(calls, fd, pieces);
  if (calls.close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    remove_temporary();
    return failed(error, folder_path / temporary);
  }
  if (before_rename) {
    if (const auto ec = before_rename(folder.fd)) {
      remove_temporary();
      return std::unexpected(Failure{ec, target});
    }
  }
  if (calls.renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) {
    const int e = errno;
    remove_temporary();
    return failed(e, target);
  }
  // The rename only lasts a power cut once the folder's entry is on the device too.
  (void)sync_fd(calls, folder.fd);
  return {};
}

std::expected<void, std::error_code> move_no_replace(int from_dir, std::string_view from_name, int to_dir,
                                                     std::string_view to_name, FileId ours, const Calls& calls) {
  if (!is_one_name(from_name) || !is_one_name(to_name)) return failed(EINVAL);
  const std::string from(from_name), to(to_name);
  const auto holds_ours = [&](int dir, const std::string& name) { return regular_file_at(dir, name.c_str()) == ours; };
  // The name is looked at before anything is done with it: a file put in our file's place is
  // never moved.
  if (!holds_ours(from_dir, from)) {
    struct ::stat st{};
    return failed(::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : EEXIST);
  }

  if (calls.rename_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) {
    if (holds_ours(to_dir, to)) return {};
    // Someone put their file under `from` between the look and the move: it goes back.
    (void)calls.rename_noreplace(to_dir, to.c_str(), from_dir, from.c_str());
    return failed(EEXIST);
  }
  if (const int e = errno; !cannot_rename_noreplace(e)) return failed(e);

  if (calls.linkat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) {
    const auto linked = regular_file_at(to_dir, to.c_str());
    if (linked == ours) {
      (void)unlink_if(from_dir, from.c_str(), ours);  // a stray part name left behind is harmless
      return {};
    }
    // The link caught a stranger's file: its extra name goes, while `from` still holds it.
    if (linked && regular_file_at(from_dir, from.c_str()) == linked) (void)::unlinkat(to_dir, to.c_str(), 0);
    return failed(EEXIST);
  }
  if (const int e = errno; !cannot_link(e)) return failed(e);

  // Only this call can have created the reservation, so renaming over it replaces nothing of
  // anyone's; it is checked to be still ours first all the same.
  const int reserved = calls.openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (reserved < 0) return failed(errno);
  struct ::stat st{};
  const bool known = ::fstat(reserved, &st) == 0;
  (void)calls.close(reserved);
  if (!known) {
    const int e = errno;
    return failed(e);
  }
  const FileId reservation = id_of(st);
  if (regular_file_at(to_dir, to.c_str()) != reservation || !holds_ours(from_dir, from)) {
    (void)unlink_if(to_dir, to.c_str(), reservation);
    return failed(EEXIST);
  }
  if (calls.renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    const int e = errno;
    (void)unlink_if(to_dir, to.c_str(), reservation);
    return failed(e);
  }
  if (!holds_ours(to_dir, to)) {
    // A stranger's file caught under `from` goes back there. This file system has no no-replace
    // flag, so a plain rename, and only while `from` is still free.
    struct ::stat left{};
    if (::fstatat(from_dir, from.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      (void)calls.renameat(to_dir, to.c_str(), from_dir, from.c_str());
    return failed(EEXIST);
  }
  return {};
}

std::expected<void, std::error_code> move_durably(int from_dir, std::string_view from_name, int to_dir,
                                                  std::string_view to_name, FileId ours, const Calls& calls) {
  if (!is_one_name(from_name) || !is_one_name(to_name)) return failed(EINVAL);
  {
    const std::string from(from_name);
    // A link put in place of the finished file is not followed, nor a pipe opened.
    const int fd = calls.openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    struct ::stat st{};
    int e = ::fstat(fd, &st) != 0 ? errno : (!S_ISREG(st.st_mode) || id_of(st) != ours) ? EEXIST : 0;
    if (e == 0 && (e = sync_fd(calls, fd)) != 0 && cannot_sync(e)) e = 0;
    (void)calls.close(fd);
    if (e != 0) return failed(e);
  }
  if (auto moved = move_no_replace(from_dir, from_name, to_dir, to_name, ours, calls); !moved) return moved;
  if (const int e = sync_fd(calls, to_dir); e != 0 && !cannot_sync(e)) return failed(e);
  return {};
}

}  // namespace ks_core::durable_file
