// ks_core/numeric.hpp: saturating conversions. Wherever a value is "limited" to a type's range,
// it goes through these: a raw float-to-integer cast is undefined out of range.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

namespace ks_core {

// The integer nearest to `v` within To's range: values beyond the range give its minimum or
// maximum. For floating-point input the fraction is cut towards zero and NaN gives 0.
template <std::integral To, class From>
requires(std::integral<From> || std::floating_point<From>) [[nodiscard]] constexpr To saturating_cast(From v) noexcept {
  constexpr auto lo = std::numeric_limits<To>::min();
  constexpr auto hi = std::numeric_limits<To>::max();
  if constexpr (std::floating_point<From>) {
    if (std::isnan(v)) return 0;
    // Compare in long double: To's maximum may not be representable in From.
    const auto x = static_cast<long double>(v);
    if (x <= static_cast<long double>(lo)) return lo;
    if (x >= static_cast<long double>(hi)) return hi;
    return static_cast<To>(v);
  } else {
    if (std::cmp_less(v, lo)) return lo;
    if (std::cmp_greater(v, hi)) return hi;
    return static_cast<To>(v);
  }
}

// Rounds to the nearest integer (halves away from zero), then saturates.
template <std::integral To, std::floating_point From>
[[nodiscard]] To saturating_round(From v) noexcept {
  return saturating_cast<To>(std::round(v));
}

}  // namespace ks_core
