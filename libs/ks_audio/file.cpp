/*
 * A path is opened and vetted here, then served as a byte stream whose position is just two
 * numbers, buffer_at_ plus cursor_. read() hands that position to pread, so the descriptor's own
 * offset plays no part and seek() needs no system call. Each File owns its descriptor, and a move
 * leaves -1 behind so that it is closed once.
 */
#include "ks_audio/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ks_audio::detail {

std::expected<File, std::error_code> File::open(const std::filesystem::path& path) {
  const auto& native = path.native();
  // c_str() would end at the NUL and open a shorter, different name.
  if (native.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Non-blocking, so that a FIFO under a sound's name opens at once instead of waiting for a
  // writer; the node is then judged by its descriptor, never looked up by name again.
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Callers build the error code before the close runs, because close may overwrite errno.
  const auto refuse = [fd](std::error_code ec) {
    ::close(fd);
    return std::unexpected(ec);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(st.st_mode)) return refuse(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return refuse(std::make_error_code(std::errc::invalid_argument));
  // Reads of a regular file ignore the flag; cleared all the same, so none ever answers EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(std::error_code(errno, std::generic_category()));
  // The length is taken once: SEEK_END keeps counting from it even if the file grows later.
  return File(fd, static_cast<std::int64_t>(st.st_size));
}

File::File(int fd, std::int64_t size) : fd_(fd), size_(size), buffer_(kBufferBytes) {}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      buffer_at_(other.buffer_at_),
      filled_(other.filled_),
      cursor_(other.cursor_),
      last_error_(other.last_error_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    buffer_at_ = other.buffer_at_;
    filled_ = other.filled_;
    cursor_ = other.cursor_;
    last_error_ = other.last_error_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// An error after some bytes were delivered returns their count; the position then stands just past
// them, and the next call tries again from there.
std::int64_t File::read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  while (done < n) {
    if (cursor_ < filled_) {
      const std::size_t take = std::min(n - done, filled_ - cursor_);
      std::memcpy(out + done, buffer_.data() + cursor_, take);
      cursor_ += take;
      done += take;
      continue;
    }
    const std::int64_t at = tell();
    // With 10 bytes still buffered, a request for 100000 copies those first and reads the other
    // 99990 directly.
    const std::size_t want = n - done;
    // A large request goes straight into the caller's memory; a small one refills the buffer.
    const bool direct = want >= buffer_.size();
    ssize_t got = 0;
    do {
      got = direct ? ::pread(fd_, out + done, want, at) : ::pread(fd_, buffer_.data(), buffer_.size(), at);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      last_error_ = std::error_code(errno, std::generic_category());
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    if (direct) {
      // An empty buffer placed where the direct read ended keeps tell() right and drops the stale
      // bytes.
      buffer_at_ = at + got;
      filled_ = 0;
      cursor_ = 0;
      done += count;
    } else {
      buffer_at_ = at;
      filled_ = count;
      cursor_ = 0;
    }
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t File::seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = tell();
  else if (whence == SEEK_END) base = size_;
  else if (whence != SEEK_SET) return -1;
  std::int64_t target = 0;
  // Refused before any field changes, so a failed seek leaves the position alone.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  // The buffer's end counts as inside: with 500 bytes held from offset 1000, target 1500 sets
  // cursor_ to 500 and the next read refills, while 1501 drops the buffer.
  if (target >= buffer_at_ && target <= buffer_at_ + static_cast<std::int64_t>(filled_)) {
    cursor_ = static_cast<std::size_t>(target - buffer_at_);
  } else {
    buffer_at_ = target;
    filled_ = 0;
    cursor_ = 0;
  }
  return target;
}

}  // namespace ks_audio::detail
