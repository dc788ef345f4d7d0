// ks_audio/file.hpp: the read-only file under both decoders. The decoder opens the file itself,
// so that a missing or unreadable file is told apart from one the codec library refuses, and
// every read goes through one 64 KiB buffer (codec libraries ask for a few bytes at a time).
// Internal to ks_audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ks_audio::detail {

class File {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  // Opens a regular file for reading, without ever waiting on the open itself: a folder is
  // refused as is_a_directory; a FIFO, device or socket, and a path with an embedded NUL, as
  // invalid_argument.
  [[nodiscard]] static std::expected<File, std::error_code> open(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to `n` bytes at the current position; 0 at the end, -1 on a read error (see last_error).
  [[nodiscard]] std::int64_t read(void* dst, std::size_t n);
  // Moves like lseek (SEEK_SET, SEEK_CUR, SEEK_END); returns the new position, or -1 when it
  // would lie before the start. Positions past the end are allowed and read as the end.
  std::int64_t seek(std::int64_t offset, int whence);
  [[nodiscard]] std::int64_t tell() const noexcept { return buffer_at_ + static_cast<std::int64_t>(cursor_); }
  [[nodiscard]] std::int64_t size() const noexcept { return size_; }
  [[nodiscard]] std::error_code last_error() const noexcept { return last_error_; }

 private:
  File(int fd, std::int64_t size);

  int fd_ = -1;
  std::int64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::int64_t buffer_at_ = 0;  // file offset of buffer_[0]
  std::size_t filled_ = 0;      // valid bytes in buffer_
  std::size_t cursor_ = 0;      // next byte to hand out, at most filled_
  std::error_code last_error_;
};

}  // namespace ks_audio::detail
