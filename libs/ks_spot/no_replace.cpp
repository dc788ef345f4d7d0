#include "ks_spot/no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ks_spot::no_replace {
namespace {

int sys_link(const char* from, const char* to) { return ::link(from, to); }
int sys_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int sys_reserve(const char* to) {
  const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}
int sys_rename(const char* from, const char* to) { return ::rename(from, to); }
int sys_sync(int fd) { return ::fsync(fd); }

constexpr FsCalls kSystem{sys_link, sys_rename_noreplace, sys_reserve, sys_rename, sys_sync};
std::atomic<const FsCalls*> g_calls{&kSystem};

// link's answers on a file system without hard links.
bool cannot_link(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }
// renameat2's answers where the flag or the call is not supported.
bool cannot_rename_noreplace(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

std::unexpected<std::error_code> failed(int e) { return std::unexpected(std::error_code(e, std::system_category())); }

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// Opens `path` read-only (enough for fsync on Linux, also for a folder) and flushes it.
std::expected<void, std::error_code> sync_path(const FsCalls& calls, const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return failed(errno);
  int e = 0;
  while (calls.sync(fd) != 0) {
    if (errno != EINTR) {
      e = errno;
      break;
    }
  }
  ::close(fd);
  if (e != 0) return failed(e);
  return {};
}

}  // namespace

const FsCalls& system_calls() noexcept { return kSystem; }

const FsCalls* set_calls(const FsCalls* calls) noexcept { return g_calls.exchange(calls ? calls : &kSystem); }

std::expected<void, std::error_code> move(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const FsCalls& calls = *g_calls.load();
  const char* f = from.c_str();
  const char* t = to.c_str();

  if (calls.link(f, t) == 0) {
    ::unlink(f);  // the file keeps its final name; a stray temporary name is harmless
    return {};
  }
  if (const int e = errno; !cannot_link(e)) return failed(e);

  if (calls.rename_noreplace(f, t) == 0) return {};
  if (const int e = errno; !cannot_rename_noreplace(e)) return failed(e);

  // Only we can have created the reservation, so renaming over it replaces nothing of anyone's.
  if (calls.reserve(t) != 0) return failed(errno);
  if (calls.rename(f, t) != 0) {
    const int e = errno;
    ::unlink(t);
    return failed(e);
  }
  return {};
}

std::expected<void, std::error_code> move_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const FsCalls& calls = *g_calls.load();
  // A link put in place of the finished file is not followed, nor a pipe opened.
  if (auto synced = sync_path(calls, from.c_str(), O_NOFOLLOW | O_NONBLOCK); !synced) return synced;
  if (auto moved = move(from, to); !moved) return moved;
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  return sync_path(calls, folder.c_str(), O_DIRECTORY);
}

}  // namespace ks_spot::no_replace
