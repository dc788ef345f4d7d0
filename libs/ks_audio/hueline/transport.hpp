// ks_audio/hueline/transport.hpp: reads the band distribution of one moment (24 logarithmic
// band shares, lowest band first) as spectral modes, one per band: where the energy around the
// band is centred, how much of it the band carries, how peak-like it is and how much it stands
// out. The colour mapping turns these into a hue and a tone; the confidence weighs them.
// Pure and deterministic, double precision throughout.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ks_audio::hueline::transport {

struct Mode {
  std::uint64_t band = 0;   // the band this mode belongs to, 0..n-1
  double position = 0.0;    // centre on the band axis, band 0 at 0 and band n-1 at 1; may fall
                            // slightly outside 0..1
  double weight = 0.0;      // share of the smoothed energy, scaled by the peak score
  double peak = 0.0;        // 0..1: how far the band rises above its neighbours at three scales
  double prominence = 0.0;  // 0..1: how far it rises above the soft minimum on both sides
  bool operator==(const Mode&) const = default;
};

// One mode per band in band order, or none when the distribution carries no energy (empty, all
// zero or negative). Negative and NaN bands count as 0; a distribution with an infinite band has
// no readable shares and gives none either. Scaling the input by a factor that keeps every value
// and the total exact (a power of two, say) gives bit-identical modes.
// Cost: about n² exponentials (n = 24 in use); a few vectors of n values.
[[nodiscard]] std::vector<Mode> modes(std::span<const float> distribution);

}  // namespace ks_audio::hueline::transport
