/*
 * Each mode is scored by how far it stands out from the smoothed, normalised distribution, and the
 * scores are averaged by mode weight. The bands are used twice: as a total that must be positive,
 * and as the curve on which one_side() measures the rise to the left and right of a mode.
 */
#include "ks_audio/hueline/confidence.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ks_audio/hueline/smoothing.hpp"

namespace ks_audio::hueline::confidence {

namespace {

using namespace smoothing;

constexpr double kDenominatorFloor = 1e-6;
constexpr double kHalfSaturation = 0.18;

// How far `e` rises above both the soft minimum and the nearest band on one side, saturating.
double one_side(double e, double p, double soft, double near) {
  // The geometric mean is 0 unless the band rises above both references. A raw rise of 0.18 gives
  // 0.5, and a full rise of 1 gives about 0.85.
  const double raw = std::sqrt(clamp01((e - soft) / p) * clamp01((e - near) / p));
  return raw / (raw + kHalfSaturation);
}

}  // namespace

double evaluate(std::span<const float> distribution, std::span<const transport::Mode> modes) {
  const std::size_t n = distribution.size();
  if (n == 0 || modes.size() != n) return 0.0;
  std::vector<double> p(n);
  double energy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = non_negative(static_cast<double>(distribution[i]));
    energy += p[i];
  }
  double weights = 0.0;
  for (const auto& m : modes) weights += non_negative(m.weight);
  if (!(energy > 0.0) || !(weights > 0.0)) return 0.0;
  for (double& x : p) x /= energy;
  const std::vector<double> s = convolve(p, kK5);

  const double last = static_cast<double>(n - 1);
  double c = 0.0;
  for (const auto& m : modes) {
    const std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, m.band));
    const double e = s[i];
    const double floor = std::max(e, kDenominatorFloor);
    // At either end of the axis the missing neighbour is the band itself, which makes that side's
    // rise 0.
    const double left = one_side(e, floor, softmin(left_window(s, i)), s[i > 0 ? i - 1 : 0]);
    const double right = one_side(e, floor, softmin(right_window(s, i)), s[std::min(i + 1, n - 1)]);

    const double k = clamp01(m.position) * last;
    const double near_low = 1.0 - smootherstep(clamp01(k / 2.0));
    const double near_high = 1.0 - smootherstep(clamp01((last - k) / 2.0));
    // An edge has nothing beyond it, so only the side facing into the axis can show a rise.
    const double away = near_low < near_high ? left : right;
    const double edge = std::max(near_low, near_high);
    // The blend can only raise the prominence: 0.2 with a side of 0.6 at edge 0.5 becomes 0.4, and
    // far from both edges it stays 0.2.
    const double lifted = m.prominence + edge * (std::max(m.prominence, away) - m.prominence);
    c += non_negative(m.weight) / weights * std::sqrt(non_negative(lifted * m.peak));
  }
  return c;
}

}  // namespace ks_audio::hueline::confidence
