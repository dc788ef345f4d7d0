/*
 * Creates folders and files with owner-only modes and narrows the modes of an existing tree. The
 * public calls refuse paths holding a NUL and report failures as error codes taken from errno. The
 * tree walk is recursive and works through open descriptors, passing one running count of changes
 * down through every level.
 */
#include "ks_core/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ks_core::private_files {

namespace {

// A data folder is a few levels deep; this only bounds the open descriptors of a runaway tree.
constexpr int kMaxDepth = 64;

// Must run before any other call that may set errno, hence before the close on the error paths.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The system calls stop at the first NUL, so "a\0b" would act on "a".
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

bool is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Narrows the open folder `fd` (owned: closed here), then walks its entries.
std::error_code tighten_folder(int fd, std::uint64_t& changed, int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != kDirMode && ::fchmod(fd, kDirMode) != 0)) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // `st` still holds the mode from before fchmod: a 0755 folder counts, a 0700 one does not.
  if ((st.st_mode & 07777) != kDirMode) ++changed;
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  const int at = ::dirfd(dir);
  std::error_code result;
  while (!result) {
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = last_error();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::fstatat(at, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result = last_error();
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      // The root is depth 0, so folders down to depth 64 are walked and one below that ends the
      // walk with ELOOP.
      if (depth >= kMaxDepth) {
        result = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        continue;
      }
      const int child = ::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno != ENOENT) result = last_error();
        continue;
      }
      result = tighten_folder(child, changed, depth + 1);
    } else if (S_ISREG(est.st_mode) && (est.st_mode & 07777) != kFileMode) {
      // The folder is already ours alone, so the entry cannot have become a link since fstatat.
      if (::fchmodat(at, entry->d_name, kFileMode, 0) == 0) ++changed;
      else if (errno != ENOENT) result = last_error();
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::error_code make_dirs(const std::filesystem::path& dir) {
  if (has_nul(dir)) return std::make_error_code(std::errc::invalid_argument);
  if (dir.empty() || is_dir(dir.c_str())) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // A trailing slash yields an empty last part, and "/" needs no creating.
    if (part.empty() || part == part.root_directory()) continue;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) continue;
    // EEXIST also covers a file in the way, so the next check accepts only a folder or a link to
    // one.
    if (errno != EEXIST) return last_error();
    if (!is_dir(prefix.c_str())) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code touch_file(const std::filesystem::path& file) {
  if (has_nul(file)) return std::make_error_code(std::errc::invalid_argument);
  // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST, which counts as
  // success.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno == EEXIST ? std::error_code{} : last_error();
  ::close(fd);
  return {};
}

std::expected<std::uint64_t, std::error_code> tighten_tree(const std::filesystem::path& root) {
  if (has_nul(root)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::uint64_t changed = 0;
  // An error drops the count, but modes already changed stay changed.
  if (const auto ec = tighten_folder(fd, changed, 0)) return std::unexpected(ec);
  return changed;
}

}  // namespace ks_core::private_files
