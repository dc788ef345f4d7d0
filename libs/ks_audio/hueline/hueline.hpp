// ks_audio/hueline/hueline.hpp: the Hueline colour of one moment of sound, from how its energy
// divides over logarithmic bands (24 shares in use, lowest band first): warm for low rumble,
// through the middle hues for a knock, to cold for hiss. Equal distributions always give equal
// colours, so lists and waveforms read the same everywhere. Cheap enough to call for every
// 1024 frames of audio: fixed tables and a handful of small allocations.
#pragma once

#include <span>

#include "ks_audio/hueline/mixer.hpp"
#include "ks_audio/hueline/prism.hpp"

namespace ks_audio::hueline {

using mixer::Rgb;

// The colour through the default hue transfer. Every channel in 0..1; the fallback colour
// (mixer::kFallback) for an empty distribution and for one without energy.
[[nodiscard]] Rgb spectral_color(std::span<const float> distribution);

// The same through `transfer`.
[[nodiscard]] Rgb spectral_color_with(std::span<const float> distribution, const prism::HueTransfer& transfer);

// The hue in degrees of a mode at `position` on the band axis (0 = 40 Hz, 1 = 20 kHz, limited to
// that range) when the distribution's confidence is `confidence`: palette A's at confidence 0,
// palette B's from 0.75 up, a smooth blend between.
[[nodiscard]] double mode_hue(double position, double confidence);

}  // namespace ks_audio::hueline
