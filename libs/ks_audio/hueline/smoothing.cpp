/*
 * Provides the arithmetic for comparing a band with its surroundings: convolution smooths the
 * values, the windows cut out the bands on either side of an index, and the soft minimum reduces a
 * window to a floor level. The windows are views, so the caller's values must outlive them.
 */
#include "ks_audio/hueline/smoothing.hpp"

#include <algorithm>
#include <cmath>

namespace ks_audio::hueline::smoothing {

namespace {
constexpr double kTemperature = 0.012;
constexpr double kMeanFloor = 1e-12;
}  // namespace

std::vector<double> convolve(std::span<const double> values, std::span<const double> kernel) {
  const std::size_t n = values.size();
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  // Signed, because the index below goes under 0 for the first bands and an unsigned one would
  // wrap.
  const auto half = static_cast<std::ptrdiff_t>(kernel.size() / 2);
  const auto last = static_cast<std::ptrdiff_t>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kernel.size(); ++k) {
      // Five taps at band 0 read bands 0, 0, 0, 1, 2, so the end value carries 0.6875 of the
      // weight.
      const auto at =
          std::clamp(static_cast<std::ptrdiff_t>(i) - half + static_cast<std::ptrdiff_t>(k), std::ptrdiff_t{0}, last);
      sum += kernel[k] * values[static_cast<std::size_t>(at)];
    }
    out[i] = sum;
  }
  return out;
}

double softmin(std::span<const double> window) {
  // Measuring from the minimum makes the largest term exactly 1, so the sum cannot underflow to 0.
  const double low = *std::min_element(window.begin(), window.end());
  double sum = 0.0;
  for (double w : window) sum += std::exp(-std::max(w - low, 0.0) / kTemperature);
  // Taking the mean rather than the sum keeps the result independent of window length when all
  // values are equal.
  const double mean = sum / static_cast<double>(window.size());
  return low - kTemperature * std::log(std::max(mean, kMeanFloor));
}

std::span<const double> left_window(std::span<const double> values, std::size_t i) {
  const std::size_t first = i > kWindowHalfWidth ? i - kWindowHalfWidth : 0;
  return values.subspan(first, i - first + 1);
}

std::span<const double> right_window(std::span<const double> values, std::size_t i) {
  const std::size_t end = std::min(i + kWindowHalfWidth + 1, values.size());
  return values.subspan(i, end - i);
}

}  // namespace ks_audio::hueline::smoothing
