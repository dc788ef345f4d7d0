// ks_media/read_only_file.hpp: a file opened for reading only, as every reader of outside files
// here opens one: close-on-exec, never waiting on a FIFO, never writing, never reading past the
// size it had when opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace ks_index::meta {

// A regular file opened read-only and close-on-exec; the open never waits. Closed by the
// destructor.
class ReadOnlyFile {
 public:
  // Errors: the system's for a file that does not open; EINVAL for a path with an embedded NUL;
  // ENODEV for anything that is not a regular file (a FIFO, device, socket or folder).
  [[nodiscard]] static std::expected<ReadOnlyFile, std::error_code> open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The size when the file was opened; reads never go beyond it.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Fills `out` from `position` as far as the file goes; returns the count (short only at the end).
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(std::uint64_t position,
                                                                    std::span<std::uint8_t> out) const noexcept;

 private:
  ReadOnlyFile(int fd, std::uint64_t size, std::filesystem::path path) noexcept;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

}  // namespace ks_index::meta
