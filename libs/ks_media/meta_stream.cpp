#include "ks_media/meta_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

namespace ks_index::meta {

namespace {

std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<long>::max());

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

// ---- TagStream ----------------------------------------------------------------------------------

TagLib::FileName TagStream::name() const { return file_.path().c_str(); }

TagLib::ByteVector TagStream::readBlock(unsigned long length) {
  if (position_ >= file_.size() || length == 0) return {};
  // Never more than the file has left: TagLib asks for huge blocks when a size field lies.
  const auto n = std::min<std::uint64_t>({length, file_.size() - position_, UINT_MAX});
  TagLib::ByteVector block(static_cast<unsigned int>(n));
  const auto got = file_.read_at(position_, std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
  if (!got) return {};
  block.resize(static_cast<unsigned int>(*got));
  position_ += *got;
  return block;
}

void TagStream::seek(long offset, Position p) {
  // As a FILE* would: a position before the start is refused and the old one kept.
  const long base = p == Beginning ? 0 : p == Current ? tell() : length();
  long target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return;
  position_ = static_cast<std::uint64_t>(target);
}

long TagStream::tell() const { return static_cast<long>(std::min(position_, kMaxLong)); }

long TagStream::length() { return static_cast<long>(std::min(file_.size(), kMaxLong)); }

// ---- FileBytes ----------------------------------------------------------------------------------

std::error_code FileBytes::seek(std::uint64_t position) noexcept {
  if (position > kMaxLong) return errno_code(EINVAL);
  position_ = position;
  return {};
}

std::error_code FileBytes::read_exact(std::span<std::uint8_t> out) noexcept {
  const auto got = file_.read_at(position_, out);
  if (!got) return got.error();
  position_ += *got;
  if (*got < out.size()) return pictures::unexpected_eof();
  return {};
}

}  // namespace ks_index::meta
