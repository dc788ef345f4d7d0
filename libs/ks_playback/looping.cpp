/*
 * Blends a loop's tail into its head with cosine and sine gains whose squares sum to one.
 */
#include "ks_playback/looping.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ks_playback::looping {

void mix_crossfade(std::span<const float> tail, std::span<const float> head, std::uint16_t channels,
                   std::vector<float>& out) {
  out.clear();
  const std::size_t len = std::min(tail.size(), head.size());
  const std::size_t c = std::max<std::size_t>(channels, 1);
  if (len < c) return;
  const std::size_t frames = len / c;
  out.resize(frames * c);
  const auto f = static_cast<float>(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    // The half-frame offset centres each step: with 2 frames θ is π/8 and 3π/8, so the tail weighs
    // about 0.92, then 0.38, and the head the reverse.
    const float theta = (static_cast<float>(j) + 0.5f) / f * (std::numbers::pi_v<float> / 2.0f);
    const float fade_out = std::cos(theta);
    const float fade_in = std::sin(theta);
    for (std::size_t ch = 0; ch < c; ++ch) {
      const std::size_t i = j * c + ch;
      out[i] = fade_out * tail[i] + fade_in * head[i];
    }
  }
}

}  // namespace ks_playback::looping
