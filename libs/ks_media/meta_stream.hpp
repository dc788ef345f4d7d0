// ks_media/meta_stream.hpp: the two views the header reader takes of a file opened for reading
// only (read_only_file.hpp): TagLib's stream and our own byte reader. TagLib's own file stream opens by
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
#include "ks_media/read_only_file.hpp"

namespace ks_index::meta {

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
