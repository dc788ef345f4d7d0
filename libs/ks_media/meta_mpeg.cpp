/*
 * Gets an MP3 file's length by showing the open file to the shared MPEG frame code as a byte
 * source: a probe identifies the stream, and a chain built from it yields the frame count.
 */
#include "ks_media/meta_mpeg.hpp"

#include <memory>

#include "ks_core/mpeg_frames.hpp"

namespace ks_index::meta {
namespace {

class FileBytes final : public ks_core::mpeg::Bytes {
 public:
  explicit FileBytes(const ReadOnlyFile& file) : file_(file) {}
  [[nodiscard]] std::int64_t size() const override { return static_cast<std::int64_t>(file_.size()); }
  // Returns the number of bytes got, or -1 for a negative position or failed read.
  [[nodiscard]] std::int64_t read_at(std::int64_t at, std::span<std::uint8_t> out) override {
    if (at < 0) return -1;
    const auto got = file_.read_at(static_cast<std::uint64_t>(at), out);
    return got ? static_cast<std::int64_t>(*got) : -1;
  }

 private:
  const ReadOnlyFile& file_;
};

}  // namespace

std::optional<MpegLength> mpeg_length(const ReadOnlyFile& file) {
  FileBytes bytes(file);
  const auto stream = ks_core::mpeg::probe(bytes);
  if (!stream) return std::nullopt;
  // The chain owns a second view, but both only borrow `file`.
  ks_core::mpeg::Chain chain(std::make_unique<FileBytes>(file), *stream);
  return MpegLength{ks_core::mpeg::length(chain), stream->sample_rate};
}

}  // namespace ks_index::meta
