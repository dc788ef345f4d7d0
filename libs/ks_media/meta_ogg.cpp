// The exact length of an Ogg stream, from the granule position of its last believable page, by
// the rule the decoder shares. TagLib 1.13 searches for the last page in non-overlapping 1 KiB
// blocks and misses a marker that straddles two of them, and gives Ogg FLAC the STREAMINFO
// total, which is 0 inside Ogg; this reader does neither.
#include "ks_core/audio_bounds.hpp"
#include "ks_media/meta.hpp"

namespace ks_index::meta {

std::optional<OggLength> ogg_length(pictures::Reader& reader) {
  ReaderBytes bytes(reader);
  const auto length = ks_core::audio_bounds::ogg_length(bytes);
  if (!length) return std::nullopt;
  return OggLength{length->frames, length->sample_rate};
}

}  // namespace ks_index::meta
