/*
 * Produces output frames at a variable ratio: phase_ holds the read position between history
 * frames x1 and x2 plus the whole input frames still owed, which are shifted in before the next
 * output is computed.
 */
#include "ks_playback/resample.hpp"

#include <algorithm>

namespace ks_playback::resample {

Interpolator::Interpolator(std::uint16_t channels) noexcept
    : channels_(std::clamp<std::uint16_t>(channels, 1, kMaxChannels)) {}

Interpolator::Result Interpolator::render(std::span<const float> input, std::span<float> out, double step) noexcept {
  const std::size_t c = channels_;
  Result r;
  if (out.size() < c) return r;
  step = std::max(step, 0.0);
  const std::size_t frames_in = input.size() / c;
  const std::size_t frames_out = out.size() / c;
  for (;;) {
    // A step of 2.5 from phase 0.25 gives 2.75: two frames shift in and 0.75 is left. Starving
    // keeps the rest of the debt in phase_, so the next call resumes there.
    while (phase_ >= 1.0) {
      if (r.consumed == frames_in) {
        r.starved = true;
        return r;
      }
      const float* x = input.data() + r.consumed * c;
      for (std::size_t ch = 0; ch < c; ++ch) {
        auto& h = history_[ch];
        h.x0 = h.x1;
        h.x1 = h.x2;
        h.x2 = h.x3;
        h.x3 = x[ch];
      }
      phase_ -= 1.0;
      ++r.consumed;
    }
    const auto t = static_cast<float>(phase_);
    float* y = out.data() + r.produced * c;
    for (std::size_t ch = 0; ch < c; ++ch) {
      const auto& h = history_[ch];
      y[ch] = 0.5f * (2.0f * h.x1 + (h.x2 - h.x0) * t + (2.0f * h.x0 - 5.0f * h.x1 + 4.0f * h.x2 - h.x3) * t * t +
                      (3.0f * h.x1 - h.x0 - 3.0f * h.x2 + h.x3) * t * t * t);
    }
    phase_ += step;
    // Returns before the frames now owed are taken, so they stay unconsumed for the next call.
    if (++r.produced == frames_out) return r;
  }
}

}  // namespace ks_playback::resample
