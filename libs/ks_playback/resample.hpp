// ks_playback/resample.hpp: four-point Catmull-Rom interpolation, which a playing voice uses for
// both rate conversion and varispeed. Runs in the audio callback: no allocation, no waiting.
// The history and phase carry over from call to call, so a stream rendered block by block is
// continuous; a new step takes effect at the next call.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ks_playback::resample {

inline constexpr std::uint16_t kMaxChannels = 8;

class Interpolator {
 public:
  // `channels` is clamped to 1..8. History zero, phase 3.0, so the first output frame is exactly
  // the first input frame.
  explicit Interpolator(std::uint16_t channels = 1) noexcept;

  struct Result {
    std::uint64_t produced = 0;  // output frames written
    std::uint64_t consumed = 0;  // input frames taken into the history
    bool starved = false;        // the input ran out before `out` was full
  };

  // Interleaved frames of `input` in, up to out.size() / channels frames out at `step` input
  // frames per output frame (negative counts as 0). Input frames are taken only as the phase
  // needs them; untaken ones are the caller's to offer again. `out` shorter than one frame: no-op.
  Result render(std::span<const float> input, std::span<float> out, double step) noexcept;

  [[nodiscard]] std::uint16_t channels() const noexcept { return channels_; }
  [[nodiscard]] double phase() const noexcept { return phase_; }

 private:
  struct History {
    float x0 = 0, x1 = 0, x2 = 0, x3 = 0;
  };
  std::array<History, kMaxChannels> history_{};
  std::uint16_t channels_;
  double phase_ = 3.0;
};

}  // namespace ks_playback::resample
