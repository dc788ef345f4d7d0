#include "ks_media/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace ks_index::meta {

namespace {

std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

}  // namespace

ReadOnlyFile::ReadOnlyFile(int fd, std::uint64_t size, std::filesystem::path path) noexcept
    : fd_(fd), size_(size), path_(std::move(path)) {}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const std::filesystem::path& path) {
  const auto& native = path.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(errno_code(EINVAL));
  // O_NONBLOCK: a FIFO swapped in after the walk must not wait for a writer. O_CLOEXEC: programs
  // started meanwhile by other threads do not inherit the descriptor.
  int fd = -1;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_code(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errno_code(ENODEV));
  }
  // Reads of a regular file then behave as usual (network file systems may honour the flag).
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ReadOnlyFile(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0, path);
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read_at(std::uint64_t position,
                                                                  std::span<std::uint8_t> out) const noexcept {
  if (position >= size_) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - position));
  std::size_t done = 0;
  while (done < want) {
    ssize_t got = 0;
    do {
      got = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(position + done));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno_code(errno));
    if (got == 0) break;  // the file shrank since it was opened
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace ks_index::meta
