// ks_audio/hueline/confidence.hpp: one number for how clearly tonal a band distribution is,
// from its modes: 0 for flat or noise-like material, towards 1 when a few sharp, prominent modes
// carry the energy. The colour mapping uses it to choose between its two hue palettes.
#pragma once

#include <span>

#include "ks_audio/hueline/transport.hpp"

namespace ks_audio::hueline::confidence {

// The confidence of `distribution` read as `modes` (normally transport::modes of the same
// distribution): 0 or more, at most 1 for well-formed modes. 0 when the distribution is empty or
// carries no energy, when the mode count differs from the band count, or when no mode has a
// positive weight. A mode within two bands of either edge of the axis may count the prominence
// of its side facing away from that edge, which the edge would otherwise hide.
[[nodiscard]] double evaluate(std::span<const float> distribution, std::span<const transport::Mode> modes);

}  // namespace ks_audio::hueline::confidence
