// ks_playback/looping.hpp: the seam of a seamless loop, where the loop's tail fades out into its
// head with equal power. Used by the decoder feeder, off the audio thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ks_playback::looping {

// Writes into `out` (cleared first) min(tail, head) / channels whole frames (channels 0 counts as
// 1), frame j weighting the tail by cos θ and the head by sin θ with θ = (j + ½) / F · π/2 in
// single precision, F the frame count. Shorter than one frame: `out` stays empty. Allocates only
// when `out` lacks the capacity.
void mix_crossfade(std::span<const float> tail, std::span<const float> head, std::uint16_t channels,
                   std::vector<float>& out);

}  // namespace ks_playback::looping
