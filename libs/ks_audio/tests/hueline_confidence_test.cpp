#include "ks_audio/hueline/confidence.hpp"

#include <gtest/gtest.h>

#include "hueline_fixture.hpp"

namespace {

using ks_audio::hueline::confidence::evaluate;
using ks_audio::hueline::transport::Mode;
using ks_audio::hueline::transport::modes;
using namespace ks_test::hueline;

// One mode list per band where only `band` carries weight, so the confidence is that mode's
// term alone: √(prominence, lifted near an edge, × peak).
std::vector<Mode> lone_mode(std::size_t band, double position, double peak, double prominence) {
  std::vector<Mode> m(kBands);
  for (std::size_t i = 0; i < kBands; ++i) m[i].band = i;
  m[band] = Mode{.band = band, .position = position, .weight = 1.0, .peak = peak, .prominence = prominence};
  return m;
}

TEST(HuelineConfidence, EdgeModesCountTheSideFacingIntoTheAxis) {
  // Expected values from an independent evaluation of the same rules. A mode at band 0 can only
  // rise on its right and one at band 23 only on its left: taking the other side gives 0.
  const Distribution bottom = single(0);
  const Distribution top = single(23);
  // Band 12 falls steeply to the right and gently to the left (band 11 carries 0.4).
  const Distribution leaning = bands({{11, 0.4f}, {12, 0.6f}});
  const struct {
    const char* name;
    const Distribution& d;
    std::vector<Mode> m;
    double want;
  } cases[] = {
      {"band 0 at the bottom: right side", bottom, lone_mode(0, 0.0, 1.0, 0.0), 0.8961476326642884},
      {"band 23 at the top: left side", top, lone_mode(23, 1.0, 1.0, 0.0), 0.8961476326642884},
      {"near the bottom: the steep right side", leaning, lone_mode(12, 0.0, 1.0, 0.0), 0.8879384386741694},
      {"near the top: the gentle left side", leaning, lone_mode(12, 1.0, 1.0, 0.0), 0.7757281907658413},
      {"one band from the bottom: half lifted", leaning, lone_mode(12, 1.0 / 23.0, 1.0, 0.0), 0.6278672912627006},
      {"one band from the top: half lifted", leaning, lone_mode(12, 22.0 / 23.0, 1.0, 0.0), 0.5485226640480981},
      {"middle of the axis: no lift", leaning, lone_mode(12, 0.5, 1.0, 0.0), 0.0},
      {"middle: its own prominence", leaning, lone_mode(12, 0.5, 0.64, 0.5), 0.565685424949238},
      // A prominence above the one-sided value is kept, never lowered toward it.
      {"at an edge, prominence above the side", leaning, lone_mode(12, 0.0, 0.64, 0.95), 0.7797435475847171},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(evaluate(c.d, c.m), c.want, 1e-12);
  }
}

TEST(HuelineConfidence, NothingToWeighGivesZero) {
  const Distribution d = noise(9);
  const auto m = modes(d);
  ASSERT_EQ(m.size(), kBands);
  auto unweighted = m;
  for (auto& mode : unweighted) mode.weight = -mode.weight;
  const struct {
    const char* name;
    Distribution d;
    std::vector<Mode> m;
  } cases[] = {
      {"empty distribution", {}, {}},
      {"too few modes", d, std::vector<Mode>(m.begin(), m.end() - 1)},
      {"too many modes", Distribution(d.begin(), d.end() - 1), m},
      {"no energy", Distribution(kBands, 0.0f), m},
      {"negative energy only", Distribution(kBands, -1.0f), m},
      {"no positive weight", d, unweighted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.d, c.m), 0.0);
  }
}

TEST(HuelineConfidence, WeightsAreSharesAndNegativeOnesAreIgnored) {
  const Distribution d = bands({{3, 1.0f}, {12, 0.5f}, {20, 0.25f}});
  const auto m = modes(d);
  const double base = evaluate(d, m);
  EXPECT_GT(base, 0.0);
  EXPECT_LE(base, 1.0);
  auto doubled = m;
  for (auto& mode : doubled) mode.weight *= 2.0;
  EXPECT_NEAR(evaluate(d, doubled), base, 1e-15);
  auto zero = m;
  zero[3].weight = 0.0;
  auto negative = m;
  negative[3].weight = -5.0;
  EXPECT_LT(evaluate(d, zero), base);  // band 3 is the strongest mode
  EXPECT_EQ(evaluate(d, negative), evaluate(d, zero));
}

TEST(HuelineConfidence, TonalBeatsNoise) {
  const double tonal = evaluate(single(12), modes(single(12)));
  const double two = evaluate(bands({{4, 1.0f}, {16, 1.0f}}), modes(bands({{4, 1.0f}, {16, 1.0f}})));
  const double hiss = evaluate(noise(21), modes(noise(21)));
  EXPECT_GT(tonal, 0.6);
  EXPECT_GT(two, 0.5);
  EXPECT_LT(hiss, tonal);
  EXPECT_LT(hiss, two);
}

}  // namespace
