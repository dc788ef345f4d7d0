#include "ks_core/durable_file.hpp"

#include <fcntl.h>
#include <stdio.h>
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
constexpr Calls kSystem{sys_openat, sys_write, ::fsync, ::close, sys_renameat};

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Writes all of `bytes` and syncs them to the device; 0 or the errno of the failing call.
int write_synced(const Calls& calls, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ::ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;  // a write that takes nothing would never end
    done += static_cast<std::size_t>(n);
  }
  // Without the sync a power cut right after the rename can leave an empty file under the name.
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

}  // namespace

const Calls& system_calls() noexcept { return kSystem; }

std::error_code sync_folder(const fs::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  std::error_code ec;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    break;
  }
  ::close(fd);
  return ec;
}

std::atomic<std::uint64_t> next_temporary{0};

std::string temporary_name(std::string_view name) {
  const auto n = next_temporary.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}.{}-{}.tmp", name, ::getpid(), n);
}

std::expected<void, Failure> replace(const fs::path& target, std::string_view bytes, ::mode_t mode,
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
  const auto remove_temporary = [&] { (void)::unlinkat(folder.fd, temporary.c_str(), 0); };
  int error = write_synced(calls, fd, bytes);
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
  while (calls.fsync(folder.fd) != 0)
    if (errno != EINTR) break;
  return {};
}

}  // namespace ks_core::durable_file
