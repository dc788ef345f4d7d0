/*
 * Finds the two palette points around a frequency and interpolates their hues by octaves rather
 * than by hertz.
 */
#include "ks_audio/hueline/palette.hpp"

#include <cmath>

namespace ks_audio::hueline::palette {

double interpolate(const Palette& palette, double frequency_hz) {
  // fmax first: a NaN frequency becomes the low limit.
  const double f = std::fmin(std::fmax(frequency_hz, 40.0), 20000.0);
  if (f <= palette.front().hz) return palette.front().hue;
  if (f >= palette.back().hz) return palette.back().hue;
  std::size_t j = 0;
  while (j + 2 < palette.size() && f > palette[j + 1].hz) ++j;
  const Point& a = palette[j];
  const Point& b = palette[j + 1];
  // Half an octave above 40 Hz, about 56.6 Hz, palette A gives 36.5, midway between 35 and 38.
  return a.hue + (std::log2(f / a.hz) / std::log2(b.hz / a.hz)) * (b.hue - a.hue);
}

}  // namespace ks_audio::hueline::palette
