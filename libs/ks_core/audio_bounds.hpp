// ks_core/audio_bounds.hpp: what an audio file's bytes can hold, read the same way by the header
// reader (ks_media, the catalogue's duration) and the decoder (ks_audio, frames()), so that the
// list, the preview, playback, spots and exports agree on one length, and no count a header
// states makes a decode run on into silence the file does not contain. Also the atom walk that
// bounds an MP4 file's nesting before a library recurses into it.
//
// Each reads a few small pieces of the file (the FLAC and Ogg lengths a tail of at most a few
// frames or 64 KiB). No state; one thread at a time per Bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ks_core::audio_bounds {

// The file as these readers see it: random reads of exact lengths.
class Bytes {
 public:
  virtual ~Bytes() = default;
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  // Exactly out.size() bytes from `at`; false when fewer exist or the read fails.
  [[nodiscard]] virtual bool read_at(std::uint64_t at, std::span<std::uint8_t> out) noexcept = 0;
};

// A stated length bounded by the whole blocks of data that exist: min(stated, data_bytes /
// block_bytes × frames_per_block). A block size of 0 bounds nothing.
[[nodiscard]] std::uint64_t by_blocks(std::uint64_t stated, std::uint64_t data_bytes, std::uint64_t block_bytes,
                                      std::uint64_t frames_per_block = 1) noexcept;

// An AIFF or AIFC file's length: the frame count of its last valid COMM chunk (channels and a
// positive rate), bounded by the sample data of its SSND chunk (0 without one). A compression
// this reader does not know the block size of keeps the stated count. nullopt: not FORM/AIFF or
// AIFC, or no valid COMM.
[[nodiscard]] std::optional<std::uint64_t> aiff_frames(Bytes& bytes);

// A native FLAC file's length ("fLaC", after an ID3v2 tag if any): STREAMINFO's total, but no
// more than the end of the last whole frame (a frame header tells its first sample, a frame ends
// in a checksum of its bytes), found in the file's tail. A total of 0 (unknown) stays 0; a file
// with no whole frame has none. nullopt: not FLAC or no STREAMINFO.
[[nodiscard]] std::optional<std::uint64_t> flac_frames(Bytes& bytes);

// The length of an Ogg Vorbis, Opus or FLAC stream: the granule position of the last page of the
// first page's stream (its serial number) found whole in the last 64 KiB, less Opus's pre-skip,
// Opus counted at 48 kHz. A granule is believed only as far as the bytes can hold: no less than
// the believed granule before it, and above it by no more than the bytes between the two pages'
// ends times the most samples one packet of the codec decodes to (a packet takes a byte at
// least), so a page stating an absurd position falls back to the last believable one. nullopt: another
// codec, a first page that does not read, or no whole page of the stream in the tail.
struct OggLength {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const OggLength&, const OggLength&) = default;
};
[[nodiscard]] std::optional<OggLength> ogg_length(Bytes& bytes);

// The MP4/M4A atom tree walked iteratively through the containers TagLib and FFmpeg descend.
enum class Mp4Walk : std::uint8_t {
  not_mp4,   // the file does not begin with an MP4 atom
  ok,        // within the limits (a malformed atom ends the walk: the parser then says what it finds)
  too_deep,  // containers nested deeper than kMaxMp4Depth
  too_many,  // more than kMaxMp4Atoms atoms
};
inline constexpr int kMaxMp4Depth = 32;  // far beyond any real file
inline constexpr std::uint32_t kMaxMp4Atoms = 262144;
[[nodiscard]] Mp4Walk mp4_walk(Bytes& bytes);

}  // namespace ks_core::audio_bounds
