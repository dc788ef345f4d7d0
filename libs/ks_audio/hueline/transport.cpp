/*
 * Normalises a distribution to shares, smooths it at three widths and derives a peak score and a
 * prominence for each band. Both feed a sharpness that sets how wide a Gaussian gathers energy
 * around the band to find its centre. All centres are then moved by one common offset, so
 * positions can be filled in only once every centre and weight is known.
 */
#include "ks_audio/hueline/transport.hpp"

#include <algorithm>
#include <cmath>

#include "ks_audio/hueline/smoothing.hpp"

namespace ks_audio::hueline::transport {

namespace {

using namespace smoothing;

constexpr double kDenominatorFloor = 1e-6;
constexpr double kSigmoidFloor = 1e-9;
constexpr double kMassFloor = 1e-12;
// A band level with its neighbours has contrast 0 and still scores about 0.385, not 0.
constexpr double kContrastOffset = 0.08;
constexpr double kContrastScale = 0.17;
constexpr double kHalfSaturation = 0.18;

// The logistic, written so that a large negative z never divides by an infinite 1 + e^-z.
double logistic(double z) {
  if (z < 0.0) {
    const double e = std::exp(z);
    return e / (e + 1.0);
  }
  return 1.0 / (1.0 + std::exp(-z));
}

// Geometric mean, over neighbour distances 1, 2 and 3 on the 3-, 5- and 7-tap smoothings, of how
// far band h rises above the mean of its two neighbours at that distance.
double peak_score(std::span<const std::vector<double>> scales, std::size_t h) {
  double log_sum = 0.0;
  for (std::size_t k = 1; k <= scales.size(); ++k) {
    const auto& s = scales[k - 1];
    const std::size_t n = s.size();
    const double v = s[h];
    // Neighbours past an end are replaced by the end band: for h = 1 and k = 3 these are bands 0
    // and 4.
    const double m = (s[h >= k ? h - k : 0] + s[std::min(h + k, n - 1)]) / 2.0;
    // Relative to the level, so quiet and loud bands compare alike: v = 0.2 and m = 0.1 give
    // 0.333, and a sigma of about 0.82.
    const double contrast = (v - m) / std::max(v + m, kDenominatorFloor);
    const double sigma = logistic((contrast - kContrastOffset) / kContrastScale);
    log_sum += std::log(std::max(sigma, kSigmoidFloor));
  }
  // The divisor is the number of smoothings passed in and has to change with it.
  return std::exp(log_sum / 3.0);
}

// Multiplying the relative rises on both sides means that a band must stand out on each of them.
// The first and last bands score 0, since one of their windows holds just the band itself. A
// combined rise of 0.18 gives 0.5, and a full rise of 1 about 0.85.
double prominence_at(std::span<const double> s5, std::size_t h) {
  const double v = s5[h];
  const double left = softmin(left_window(s5, h));
  const double right = softmin(right_window(s5, h));
  const double p = std::max(v, kDenominatorFloor);
  const double q = std::sqrt(std::min(std::max(v - left, 0.0) / p, 1.0) * std::min(std::max(v - right, 0.0) / p, 1.0));
  return q / (q + kHalfSaturation);
}

}  // namespace

std::vector<Mode> modes(std::span<const float> distribution) {
  const std::size_t n = distribution.size();
  if (n == 0) return {};
  std::vector<double> p(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = non_negative(static_cast<double>(distribution[i]));
    total += p[i];
  }
  if (!(total > 0.0)) return {};
  for (double& x : p) x /= total;

  // peak_score takes the neighbour distance from this order: entry 0 is read at distance 1, entry
  // 2 at distance 3.
  const std::vector<double> scales[] = {convolve(p, kK3), convolve(p, kK5), convolve(p, kK7)};
  const std::vector<double>& s5 = scales[1];
  const std::vector<double>& s7 = scales[2];

  std::vector<double> peak(n), prominence(n), sharpness(n);
  for (std::size_t h = 0; h < n; ++h) {
    peak[h] = peak_score(scales, h);
    prominence[h] = prominence_at(s5, h);
    // Stays between 0.06 and 1 even without prominence, which keeps the width below between 3 and
    // 4.41 bands.
    sharpness[h] = std::sqrt(peak[h] * (0.82 * prominence[h] + 0.18)) * 0.94 + 0.06;
  }

  // The mass the Gaussians spread: mostly the wide smoothing, so neighbouring modes overlap.
  std::vector<double> blend(n);
  double blend_total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    blend[i] = 0.25 * s5[i] + 0.75 * s7[i];
    blend_total += blend[i];
  }
  // An infinite band passes the earlier total check, becomes NaN when divided by the infinite
  // total, and is caught here.
  if (!(blend_total > 0.0)) return {};
  for (double& b : blend) b /= blend_total;

  std::vector<double> centre(n), weight(n);
  for (std::size_t o = 0; o < n; ++o) {
    const double width = 4.5 - 1.5 * sharpness[o];  // sharper modes gather from fewer bands
    const double variance = std::max(width * width, kDenominatorFloor);
    const auto at = static_cast<double>(o);
    double mass = 0.0;
    double moment = 0.0;
    for (std::size_t w = 0; w < n; ++w) {
      const double d = static_cast<double>(w) - at;
      const double g = std::exp(-0.5 * d * d / variance);
      mass += blend[w] * g;
      moment += blend[w] * g * static_cast<double>(w);
    }
    centre[o] = mass > kMassFloor ? moment / mass : at;
    // The peak score changes a weight by 15 percent at most; the smoothed energy decides the rest.
    weight[o] = blend[o] * (0.85 + 0.15 * peak[o]);
  }

  double weight_total = 0.0;
  for (double w : weight) weight_total += w;
  if (!(weight_total > 0.0)) return {};

  // Shift every centre so that their weighted mean lands on the distribution's own centroid.
  double centroid = 0.0;
  double weighted_centres = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    centroid += p[i] * static_cast<double>(i);
    weighted_centres += centre[i] * weight[i];
  }
  // With a centroid of 10.0 and a weighted mean of 10.4, every centre moves down by 0.4.
  const double offset = centroid - weighted_centres / weight_total;

  // At least 1, so a single band gets position 0 instead of a division by zero.
  const double span = static_cast<double>(std::max<std::size_t>(n - 1, 1));
  std::vector<Mode> out(n);
  for (std::size_t o = 0; o < n; ++o) {
    out[o] = Mode{.band = o,
                  .position = (centre[o] + offset) / span,
                  .weight = weight[o],
                  .peak = peak[o],
                  .prominence = prominence[o]};
  }
  return out;
}

}  // namespace ks_audio::hueline::transport
