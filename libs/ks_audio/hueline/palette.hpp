// ks_audio/hueline/palette.hpp: the two hue palettes that give a spectral mode its hue from its
// frequency (40 Hz to 20 kHz). Palette A, for unclear material, keeps the hues close together;
// palette B, for clearly tonal material, spreads them wider. The colour mapping blends the two
// by confidence.
#pragma once

#include <array>

namespace ks_audio::hueline::palette {

struct Point {
  double hz;
  double hue;  // degrees
};

using Palette = std::array<Point, 12>;

inline constexpr Palette kA{{{40, 35},
                             {80, 38},
                             {250, 50},
                             {600, 75},
                             {1200, 90},
                             {2000, 110},
                             {3500, 125},
                             {6000, 145},
                             {9000, 160},
                             {12000, 175},
                             {16000, 190},
                             {20000, 205}}};

inline constexpr Palette kB{{{40, 35},
                             {80, 40},
                             {250, 60},
                             {600, 110},
                             {1200, 135},
                             {2000, 160},
                             {3500, 185},
                             {6000, 205},
                             {9000, 225},
                             {12000, 245},
                             {16000, 265},
                             {20000, 280}}};

// The hue in degrees at `frequency_hz`, linear in log frequency between the palette's points.
// The frequency is first limited to 40..20 000 Hz (NaN reads as 40 Hz), so anything below the
// first point has its hue and anything above the last point has the last hue.
[[nodiscard]] double interpolate(const Palette& palette, double frequency_hz);

}  // namespace ks_audio::hueline::palette
