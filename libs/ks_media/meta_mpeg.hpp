// ks_media/meta_mpeg.hpp: an MP3 file's length for the header reader, by the rule the decoder
// uses too (ks_core/mpeg_frames.hpp). Internal to the header reader.
#pragma once

#include <cstdint>
#include <optional>

#include "ks_media/read_only_file.hpp"

namespace ks_index::meta {

struct MpegLength {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
};

// None when the file does not begin (after an ID3v2 tag) with a Layer III frame. Costs a few small
// reads with a stated frame count, else a walk of every frame header (the file read once).
[[nodiscard]] std::optional<MpegLength> mpeg_length(const ReadOnlyFile& file);

}  // namespace ks_index::meta
