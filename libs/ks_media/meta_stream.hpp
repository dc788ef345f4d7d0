// ks_media/meta_stream.hpp: an audio file opened for reading only, and the two views the header
// reader takes of it: TagLib's stream and our own byte reader. TagLib's own file stream opens by
// name and read-write, which fires write notifications, breaks leases on network shares, hangs on
// a FIFO and leaks the descriptor into started programs; these never do.
//
// Internal to the header reader. One thread at a time per object.
#pragma once

#include <taglib/tiostream.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "ks_media/meta.hpp"
#include "ks_media/pictures.hpp"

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

// TagLib's view of a ReadOnlyFile, which must outlive it. Writes do nothing and readOnly() is
// true, so TagLib can never change the file. name() is the path, so TagLib picks the file type by
// extension exactly as it does for a path.
class TagStream final : public TagLib::IOStream {
 public:
  explicit TagStream(const ReadOnlyFile& file) noexcept : file_(file) {}
  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override;
  long tell() const override;
  long length() override;
  void truncate(long) override {}

 private:
  const ReadOnlyFile& file_;
  std::uint64_t position_ = 0;
};

// Our own readers' view of a ReadOnlyFile, which must outlive it; unbuffered, for a few large reads.
class FileBytes final : public pictures::Reader {
 public:
  explicit FileBytes(const ReadOnlyFile& file) noexcept : file_(file) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return file_.size(); }
  [[nodiscard]] std::error_code seek(std::uint64_t position) noexcept override;
  [[nodiscard]] std::error_code read_exact(std::span<std::uint8_t> out) noexcept override;

 private:
  const ReadOnlyFile& file_;
  std::uint64_t position_ = 0;
};

// tag_summary over a file already open, so the own readers can share its descriptor.
[[nodiscard]] TagSummary tag_summary(const ReadOnlyFile& file, bool with_props = true);

}  // namespace ks_index::meta
