/*
 * Checks two hue palettes and the way mode_hue moves between them. The first two tests call
 * interpolate alone: beyond the ends of the range, then at and between neighbouring points. The
 * third turns an axis position into a frequency, looks that up in both palettes and compares
 * mode_hue with the results, so its expected values hold only while the first two tests pass.
 */
#include "ks_audio/hueline/palette.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ks_audio/hueline/hueline.hpp"

namespace {

using ks_audio::hueline::mode_hue;
using ks_audio::hueline::palette::interpolate;
using ks_audio::hueline::palette::kA;
using ks_audio::hueline::palette::kB;

TEST(HuelinePalette, OutsideTheRangeTakesTheEnds) {
  struct Case {
    double hz, a, b;
  };
  // Zero and negative frequencies have no finite logarithm and NaN fails every ordered comparison,
  // yet all of them must give the low end's hue.
  const Case cases[] = {{10, 35, 35},
                        {40, 35, 35},
                        {0, 35, 35},
                        {-5, 35, 35},
                        {std::numeric_limits<double>::quiet_NaN(), 35, 35},
                        {20000, 205, 280},
                        {30000, 205, 280},
                        {1e12, 205, 280},
                        {std::numeric_limits<double>::infinity(), 205, 280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    EXPECT_EQ(interpolate(kA, c.hz), c.a);
    EXPECT_EQ(interpolate(kB, c.hz), c.b);
  }
}

TEST(HuelinePalette, LinearInLogFrequency) {
  for (const auto* palette : {&kA, &kB}) {
    for (std::size_t j = 0; j + 1 < palette->size(); ++j) {
      const auto& lo = (*palette)[j];
      const auto& hi = (*palette)[j + 1];
      SCOPED_TRACE(lo.hz);
      // Exact equality: a stored point returns its own hue without rounding. An inner point is
      // tried twice, as the end of one segment and the start of the next.
      EXPECT_EQ(interpolate(*palette, lo.hz), lo.hue);
      EXPECT_EQ(interpolate(*palette, hi.hz), hi.hue);
      // The geometric mean of two points is halfway in hue, a quarter of the octaves a quarter.
      EXPECT_NEAR(interpolate(*palette, std::sqrt(lo.hz * hi.hz)), (lo.hue + hi.hue) / 2, 1e-9);
      // With points at 100 and 1600 Hz, four octaves apart, this asks for 200 Hz, one octave up.
      EXPECT_NEAR(interpolate(*palette, lo.hz * std::pow(hi.hz / lo.hz, 0.25)), lo.hue + (hi.hue - lo.hue) / 4, 1e-9);
    }
  }
}

TEST(HuelinePalette, ConfidenceChoosesThePalette) {
  struct Case {
    double position, hz;
  };
  // Positions on the 40 Hz .. 20 kHz axis; outside 0..1 they stay at the ends.
  const Case cases[] = {{0, 40},
                        {-1, 40},
                        {0.25, 40 * std::pow(500.0, 0.25)},
                        {0.5, 40 * std::sqrt(500.0)},
                        {0.8, 40 * std::pow(500.0, 0.8)},
                        {1, 20000},
                        {2, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    const double a = interpolate(kA, c.hz);
    const double b = interpolate(kB, c.hz);
    EXPECT_NEAR(mode_hue(c.position, 0.0), a, 1e-9);
    // A confidence below 0 must act as 0, bit for bit.
    EXPECT_EQ(mode_hue(c.position, 0.0), mode_hue(c.position, -3.0));
    // Palette B is fully reached at 0.75, not at 1, which is why the halfway check below uses
    // 0.375.
    for (const double confidence : {0.75, 0.9, 1.0, 7.0}) EXPECT_DOUBLE_EQ(mode_hue(c.position, confidence), b);
    // Halfway in confidence is halfway in hue: the easing curve is symmetric.
    EXPECT_NEAR(mode_hue(c.position, 0.375), (a + b) / 2, 1e-9);
  }
  EXPECT_EQ(mode_hue(0.5, 0.0), interpolate(kA, 40.0 * std::pow(500.0, 0.5)));  // exactly palette A
}

}  // namespace
