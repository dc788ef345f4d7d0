// ks_audio/backend.hpp: the codec libraries behind decode::Source. A backend decodes one opened
// file to interleaved f32 blocks and positions itself by frame; Source keeps the read position,
// the gap rule and the retries. Internal to ks_audio; no codec library header appears here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ks_audio/error.hpp"
#include "ks_audio/file.hpp"
#include "ks_core/audio_bounds.hpp"

namespace ks_audio::detail {

// What the container tells about its audio track, as the backend reads it.
struct Track {
  std::uint64_t frames = 0;  // 0: the container tells neither a frame count nor a duration
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 16;
  std::string short_name;  // the container's own name for its format ("wav", "m4a", "oga"...)
};

struct SeekFailure {
  bool unsupported = false;  // the file cannot seek: the caller reopens and decodes through
  AudioError error;          // otherwise the failure to report
};

class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual const Track& track() const = 0;
  // The next decoded block into `out` (cleared first), whole frames only. true: at least one
  // frame; false: the end of the stream (a cut file ends where its data ends).
  [[nodiscard]] virtual std::expected<bool, AudioError> fill(std::vector<float>& out) = 0;
  // Positions the decoder at some frame p ≤ `frame` and returns p. Decoding on from p yields
  // exactly the samples a decode from the start gives there: lossy codecs land early enough for
  // their decoder state to settle, and the caller discards the frames before `frame`.
  [[nodiscard]] virtual std::expected<std::uint64_t, SeekFailure> seek(std::uint64_t frame) = 0;
};

// The shared length rules' view of a backend's file (ks_core/audio_bounds.hpp): each read puts
// the file back where it was, so a codec library reading it meanwhile is not disturbed.
class BoundsBytes final : public ks_core::audio_bounds::Bytes {
 public:
  explicit BoundsBytes(File& file) noexcept : file_(file) {}
  [[nodiscard]] std::uint64_t size() const noexcept override {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(file_.size(), 0));
  }
  [[nodiscard]] bool read_at(std::uint64_t at, std::span<std::uint8_t> out) noexcept override;

 private:
  File& file_;
};

// Hands out what a backend has placed on its timeline but not yet given: first the silence of a
// lost span (`silence` frames, in blocks of at most 16384), then the frames decoded after it
// (`ready`). false: nothing waits, and `out` is left alone.
[[nodiscard]] bool take_waiting(std::uint64_t& silence, std::vector<float>& ready, std::uint16_t channels,
                                std::vector<float>& out);

// Says in the log that a file's damaged packets were skipped and `frames` frames read as silence
// in their place: once a process per file, whichever reader met the damage first.
void warn_once(const std::filesystem::path& path, std::uint64_t packets, std::uint64_t frames);

struct OpenFailure {
  AudioError error;
  bool unrecognised = false;  // the library does not know the container: another may
};

// Each takes the file over on success and leaves it (at any position) on failure.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, OpenFailure> open_sndfile(std::unique_ptr<File>& file,
                                                                                const std::filesystem::path& path);
// MP3 only (a Layer III frame first, after an ID3v2 tag): anything else is unrecognised.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, OpenFailure> open_mpg123(std::unique_ptr<File>& file,
                                                                               const std::filesystem::path& path);
// Native FLAC only: anything else is unrecognised.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, OpenFailure> open_flac(std::unique_ptr<File>& file,
                                                                             const std::filesystem::path& path);
[[nodiscard]] std::expected<std::unique_ptr<Backend>, OpenFailure> open_ffmpeg(std::unique_ptr<File>& file,
                                                                               const std::filesystem::path& path);

}  // namespace ks_audio::detail
