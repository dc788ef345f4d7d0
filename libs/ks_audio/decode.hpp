// ks_audio/decode.hpp: the decoder of one sound file. Every reader of sample values (analysis,
// sketches, preview windows, playback, renders) opens its own Source and asks for frame ranges;
// a range comes back as interleaved f32 samples, exactly the samples a decode from the start of
// the file gives there, whether it was reached by reading on, by seeking or by reopening.
// Channels come in WAVE order (L, R, C, LFE, Ls, Rs, …) whatever order the codec stores.
// One exception: AAC with perceptual noise substitution (FFmpeg's encoder by default) fills the
// substituted bands from a noise generator that runs from the first packet, so after a seek those
// bands hold other noise. There the promise holds for every sample's place and for the level of
// the signal, not for the noise itself.
//
//   auto src = ks_audio::decode::Source::open(path);
//   if (!src) return std::unexpected(src.error());
//   std::vector<float> block;
//   if (auto r = src->read_frames_into(0, 4096, block); !r) ...
//
// A Source has no locks: one thread uses it at a time (it may move between threads).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "ks_audio/error.hpp"
#include "ks_core/model.hpp"

namespace ks_audio::detail {
class Backend;
}

namespace ks_audio::decode {

// Gaps up to this many frames ahead are decoded through rather than sought: neighbouring reads
// (a feeder's chunks, an analysis pass's blocks) never seek.
inline constexpr std::uint64_t kMaxDecodeThroughGap = 65536;

// How often the decoder was driven; for tests and diagnostics.
struct Counters {
  std::uint64_t fills = 0;    // blocks asked of the codec library
  std::uint64_t seeks = 0;    // seeks asked of the codec library
  std::uint64_t reopens = 0;  // times the file was opened again to decode from the start
};

class Source {
 public:
  // Opens the file and reads its header. The format comes from the extension (any case: wav
  // bwf aif aiff aifc flac mp3 ogg oga m4a); a file without an accepted extension opens when its
  // container's own name is one. Errors: unreadable (with the OS text) when the file cannot be
  // opened or read; unsupported for an unknown container, a codec without decoder, a header
  // without rate or channels, or a container name outside the list ("расширение не из списка
  // 1.0"); decode for a damaged header.
  [[nodiscard]] static std::expected<Source, AudioError> open(const std::filesystem::path& path);

  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;
  ~Source();

  // Fills `out` (cleared first) with the interleaved frames [from, to). Fewer frames come back
  // only where the stream ends before `to`; when that is before the header's frame count, the
  // file is reopened once and decoded from the start without seeking, and that result stands.
  // to < from: bad_range. from == to: empty, the decoder untouched. Cost: decoding from the
  // current position when `from` lies at most kMaxDecodeThroughGap frames ahead, else a seek.
  [[nodiscard]] std::expected<void, AudioError> read_frames_into(std::uint64_t from, std::uint64_t to,
                                                                 std::vector<float>& out);

  // Opens the file anew and starts again at frame 0. On failure the source is left unchanged.
  // The header values keep what the first open read.
  [[nodiscard]] std::expected<void, AudioError> reopen();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Frames of the track; 0 when the container tells neither a count nor a duration.
  [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] std::uint16_t channels() const noexcept { return channels_; }  // 1 to 65535
  // PCM: 16, 24 or 32; float: 32 or 64; compressed formats report what the container says, else 16.
  [[nodiscard]] std::uint16_t bits_per_sample() const noexcept { return bits_per_sample_; }
  [[nodiscard]] ks_core::model::AudioFormat format() const noexcept { return format_; }
  [[nodiscard]] const Counters& counters() const noexcept { return counters_; }

 private:
  Source() = default;

  std::expected<void, AudioError> read_sequential(std::uint64_t from, std::uint64_t to, std::vector<float>& out,
                                                  bool seek_allowed);
  std::expected<bool, AudioError> fill();
  std::expected<void, AudioError> seek(std::uint64_t frame);
  [[nodiscard]] std::size_t frames_left_in_buffer() const noexcept { return (buffer_.size() - offset_) / channels_; }

  std::filesystem::path path_;
  std::vector<float> buffer_;  // the last decoded block
  std::uint64_t frames_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t bits_per_sample_ = 16;
  std::uint16_t channels_ = 1;
  ks_core::model::AudioFormat format_ = ks_core::model::AudioFormat::wav;
  std::unique_ptr<detail::Backend> backend_;
  // Invariant: offset_ ≤ buffer_.size(); buffer_ from offset_ on holds the frames from position_.
  std::uint64_t position_ = 0;  // the next frame buffer_ hands out
  std::size_t offset_ = 0;      // the next unread sample in buffer_
  bool ended_ = false;
  Counters counters_;
};

}  // namespace ks_audio::decode
