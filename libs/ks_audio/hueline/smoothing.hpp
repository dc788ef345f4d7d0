// ks_audio/hueline/smoothing.hpp: the small numeric helpers that the mode finder and the
// confidence share, so both read a band distribution through exactly the same arithmetic.
// Everything is double precision and allocation-free except `convolve`.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace ks_audio::hueline::smoothing {

// Binomial smoothing kernels of three, five and seven taps (each sums to 1 exactly).
inline constexpr std::array<double, 3> kK3{0.25, 0.5, 0.25};
inline constexpr std::array<double, 5> kK5{0.0625, 0.25, 0.375, 0.25, 0.0625};
inline constexpr std::array<double, 7> kK7{0.015625, 0.09375, 0.234375, 0.3125, 0.234375, 0.09375, 0.015625};

// Neighbourhood half-width of the soft-minimum windows, in bands.
inline constexpr std::size_t kWindowHalfWidth = 5;

// `values` smoothed by an odd-length kernel, with indices past either end clamped to the end
// value; same length as `values` (empty for empty input).
[[nodiscard]] std::vector<double> convolve(std::span<const double> values, std::span<const double> kernel);

// A minimum that also feels the values just above it (temperature 0.012): the plain minimum
// when all values are equal, a little above it otherwise. Needs a non-empty window.
[[nodiscard]] double softmin(std::span<const double> window);

// Bands max(i - 5, 0) ..= i and i ..= min(i + 5, n - 1) of `values`; needs i < values.size().
[[nodiscard]] std::span<const double> left_window(std::span<const double> values, std::size_t i);
[[nodiscard]] std::span<const double> right_window(std::span<const double> values, std::size_t i);

// x when x > 0, else 0; NaN counts as 0, so a damaged band never spreads into the sums.
[[nodiscard]] constexpr double non_negative(double x) { return x > 0.0 ? x : 0.0; }

// x limited to 0..1; NaN gives 0.
[[nodiscard]] constexpr double clamp01(double x) { return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0; }

// s³ (s (6s − 15) + 10): 0 at 0, 1 at 1, flat at both ends.
[[nodiscard]] constexpr double smootherstep(double s) { return s * s * s * (s * (6.0 * s - 15.0) + 10.0); }

}  // namespace ks_audio::hueline::smoothing
