// Band distributions for the colour tests: made with integer arithmetic only, so a case is the
// same on every platform, and the colour byte the sketches store.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace ks_test::hueline {

inline constexpr std::size_t kBands = 24;

using Distribution = std::vector<float>;

// Zero everywhere except the given (band, value) pairs.
inline Distribution bands(std::initializer_list<std::pair<std::size_t, float>> values, std::size_t n = kBands) {
  Distribution d(n, 0.0f);
  for (const auto& [band, value] : values) d[band] = value;
  return d;
}

inline Distribution single(std::size_t band, std::size_t n = kBands) { return bands({{band, 1.0f}}, n); }

inline Distribution reversed(Distribution d) { return Distribution(d.rbegin(), d.rend()); }

// xorshift32: a fixed sequence everywhere, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : state_(seed == 0 ? 1 : seed) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; }  // [0, 1), exact
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint32_t state_;
};

// Uniform noise in [0, 1) per band.
inline Distribution noise(std::uint32_t seed, std::size_t n = kBands) {
  Rng rng(seed);
  Distribution d(n);
  for (float& v : d) v = rng.unit();
  return d;
}

// The colour channel as the sketches store it: round half away from zero of x × 255, limited to
// 0..255; NaN gives 0.
inline std::uint8_t c8(double x) {
  const double v = std::round(x * 255.0);
  if (!(v > 0.0)) return 0;
  return v >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(v);
}

}  // namespace ks_test::hueline
