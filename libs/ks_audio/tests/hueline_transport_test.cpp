/*
 * Checks how modes turns a distribution into one Mode per band, and how confidence::evaluate reads
 * the result. Few expected values are written out; most tests rely on properties that must hold
 * for many inputs, such as mirror symmetry, independence of scale and a preserved centroid. Input
 * with nothing usable gives an empty list. evaluate takes the distribution together with the modes
 * made from it, so modes runs first.
 */
#include "ks_audio/hueline/transport.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "hueline_fixture.hpp"
#include "ks_audio/hueline/confidence.hpp"

namespace {

using ks_audio::hueline::transport::Mode;
using ks_audio::hueline::transport::modes;
using namespace ks_test::hueline;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The size check must be fatal, because the loop indexes both lists. It leaves only this helper,
// though, and the calling test goes on.
void expect_same_bits(const std::vector<Mode>& got, const std::vector<Mode>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("band " + std::to_string(i));
    EXPECT_EQ(got[i].band, want[i].band);
    EXPECT_TRUE(same_bits(got[i].position, want[i].position));
    EXPECT_TRUE(same_bits(got[i].weight, want[i].weight));
    EXPECT_TRUE(same_bits(got[i].peak, want[i].peak));
    EXPECT_TRUE(same_bits(got[i].prominence, want[i].prominence));
  }
}

TEST(HuelineModes, SingleBandSitsOnItsBandWithAClearPeak) {
  // Bands 7..16 are far enough from the edges that every soft-minimum window the mode's
  // neighbourhood reads is whole, so the computation is mirror-symmetric and the position is
  // j / 23 up to rounding. Nearer the edges (5, 6, 17, 18) a cut window tilts it very slightly.
  struct Case {
    std::size_t band;
    double tolerance;  // 0: within four ulps
  };
  // The cases come in mirrored pairs around the middle of 0..23: 7 with 16, 11 with 12, 5 with 18
  // and 6 with 17.
  const Case cases[] = {{7, 0}, {8, 0}, {11, 0}, {12, 0}, {16, 0}, {5, 1e-6}, {6, 1e-6}, {17, 1e-6}, {18, 1e-6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.band);
    const auto m = modes(single(c.band));
    ASSERT_EQ(m.size(), kBands);
    for (std::size_t i = 0; i < kBands; ++i) EXPECT_EQ(m[i].band, i);
    // Positions run from 0 at the first band to 1 at the last, so the divisor is one less than the
    // band count: band 12 lies at 12 / 23, about 0.522.
    const double want = static_cast<double>(c.band) / 23.0;
    if (c.tolerance == 0) {
      EXPECT_DOUBLE_EQ(m[c.band].position, want);
    } else {
      EXPECT_NEAR(m[c.band].position, want, c.tolerance);
    }
    // One value serves all the cases: the cut windows near the edges may tilt the position, but
    // they must not move the peak by more than this tolerance.
    EXPECT_NEAR(m[c.band].peak, 0.925, 5e-4);
    EXPECT_GT(m[c.band].prominence, 0.8);
    for (std::size_t i = 0; i < kBands; ++i) {
      if (i != c.band) {
        EXPECT_LT(m[i].peak, m[c.band].peak) << i;
      }
    }
  }
}

TEST(HuelineModes, FlatDistributionHasNoPeaksAndNoConfidence) {
  // No band stands out, so the logistic curve for the peak gets 0 as its input. With centre 0.08
  // and width 0.17, z is about -0.47 and exp(z) about 0.625, which gives 0.625 / 1.625.
  const double z = (0.0 - 0.08) / 0.17;
  const double sigma = std::exp(z) / (std::exp(z) + 1.0);  // ≈ 0.3845
  // The smallest level guards against an absolute threshold that would take a quiet but even
  // distribution for silence.
  for (const float level : {1.0f, 0.25f, 1e-20f}) {
    SCOPED_TRACE(level);
    const Distribution d(kBands, level);
    const auto m = modes(d);
    ASSERT_EQ(m.size(), kBands);
    for (const auto& mode : m) {
      EXPECT_NEAR(mode.peak, sigma, 1e-12) << mode.band;
      // The peak is well above 0 even here, so it is the prominence that tells a flat distribution
      // from one with a real peak.
      EXPECT_EQ(mode.prominence, 0.0) << mode.band;
    }
    EXPECT_NEAR(sigma, 0.3845, 1e-4);
    EXPECT_EQ(ks_audio::hueline::confidence::evaluate(d, m), 0.0);
  }
}

// Shares are parts of a total, so a total of zero or infinity leaves nothing to divide by. One
// infinite band empties the result even when another band holds a usable value.
TEST(HuelineModes, NothingToReadGivesNoModes) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    Distribution d;
  } cases[] = {
      {"empty", {}},
      {"zeros", Distribution(kBands, 0.0f)},
      {"negative zeros", Distribution(kBands, -0.0f)},
      {"negative only", bands({{0, -1.0f}, {7, -0.5f}, {23, -3.0f}})},
      {"NaN only", Distribution(kBands, nan)},
      {"an infinite band", bands({{4, inf}, {5, 1.0f}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(modes(c.d).empty());
  }
}

// With one band the usual divisor, band count less one, is 0, so the position must come out as 0
// and not as NaN. The level is irrelevant: the band's share is the whole.
TEST(HuelineModes, OneBandIsOneModeAtZero) {
  for (const float v : {1.0f, 0.001f, 42.0f}) {
    SCOPED_TRACE(v);
    const Distribution d{v};
    const auto m = modes(d);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].band, 0u);
    EXPECT_EQ(m[0].position, 0.0);
    EXPECT_EQ(m[0].prominence, 0.0);
    EXPECT_EQ(ks_audio::hueline::confidence::evaluate(d, m), 0.0);
  }
}

TEST(HuelineModes, ScalingTheInputChangesNothing) {
  // The factors keep every scaled value and the total exact, so the shares are the same doubles;
  // any step that reads the raw values instead of the shares shows up as a changed bit.
  const struct {
    const char* name;
    Distribution d;
    // A power of two changes only the exponent, so it suits any of these values. Factors such as 3
    // or 1000 are kept for small integers, whose products stay exact: 7 of 23 and 7000 of 23000
    // round to the same double.
    std::vector<float> factors;
  } cases[] = {
      {"noise", noise(11), {2.0f, 0.5f, 1024.0f, 0x1p-40f}},
      {"two bands", bands({{3, 0.75f}, {15, 0.25f}}), {4.0f, 0x1p-20f, 0x1p60f}},
      {"small integers", bands({{0, 1}, {1, 3}, {2, 2}, {9, 7}, {10, 5}, {22, 1}, {23, 4}}), {3.0f, 5.0f, 1000.0f}},
  };
  for (const auto& c : cases) {
    const auto base = modes(c.d);
    const double base_confidence = ks_audio::hueline::confidence::evaluate(c.d, base);
    // Two empty lists would compare as equal and prove nothing.
    ASSERT_FALSE(base.empty());
    for (const float f : c.factors) {
      SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(f));
      Distribution scaled = c.d;
      for (float& v : scaled) v *= f;
      const auto got = modes(scaled);
      expect_same_bits(got, base);
      // evaluate also receives the distribution itself, so it is given the scaled one to show that
      // it doesn't depend on the raw level.
      EXPECT_TRUE(same_bits(ks_audio::hueline::confidence::evaluate(scaled, got), base_confidence));
    }
  }
}

TEST(HuelineModes, NegativeAndNaNBandsCountAsZero) {
  const Distribution clean = bands({{2, 0.5f}, {9, 0.25f}, {20, 0.25f}});
  // Differs from the clean input only in bands 0, 5 and 23. A NaN that got into the total would
  // spread to every share.
  const Distribution dirty = bands(
      {{0, -4.0f}, {2, 0.5f}, {5, std::numeric_limits<float>::quiet_NaN()}, {9, 0.25f}, {20, 0.25f}, {23, -0.0f}});
  expect_same_bits(modes(dirty), modes(clean));
}

TEST(HuelineModes, ReversedInputMirrorsTheModes) {
  // Catches an edge clamped at the wrong end or a window taken on the wrong side.
  const Distribution cases[] = {single(0), single(2), bands({{0, 0.7f}, {1, 0.3f}}), bands({{4, 1.0f}, {19, 2.0f}}),
                                noise(5)};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const auto m = modes(cases[k]);
    const auto r = modes(reversed(cases[k]));
    ASSERT_EQ(m.size(), kBands);
    ASSERT_EQ(r.size(), kBands);
    for (std::size_t i = 0; i < kBands; ++i) {
      // Band 2 is paired with band 21, and a position p becomes 1 - p, while weight, peak and
      // prominence carry over unchanged. Tolerances are needed because reversed sums add in
      // another order and round differently.
      const auto& mirror = r[kBands - 1 - i];
      EXPECT_NEAR(m[i].position, 1.0 - mirror.position, 1e-9) << i;
      EXPECT_NEAR(m[i].weight, mirror.weight, 1e-12) << i;
      EXPECT_NEAR(m[i].peak, mirror.peak, 1e-12) << i;
      EXPECT_NEAR(m[i].prominence, mirror.prominence, 1e-12) << i;
    }
  }
}

TEST(HuelineModes, WeightedCentreIsTheCentroid) {
  // The shift applied to the centres makes their weighted mean the distribution's own centroid.
  const Distribution cases[] = {single(0), single(23), bands({{1, 1.0f}, {20, 3.0f}}), noise(3), noise(4, 10)};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const auto& d = cases[k];
    double total = 0, centroid = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      total += static_cast<double>(d[i]);
      centroid += static_cast<double>(d[i]) * static_cast<double>(i);
    }
    // Puts the centroid on the same 0..1 axis as the positions. For weights 1 at band 1 and 3 at
    // band 20 it is 61 / 4 = 15.25, and divided by 23 about 0.663. This needs a positive total and
    // at least two bands.
    centroid /= total * static_cast<double>(d.size() - 1);
    const auto m = modes(d);
    double w = 0, mean = 0, sum_weights = 0;
    for (const auto& mode : m) {
      EXPECT_GE(mode.weight, 0.0);
      EXPECT_GE(mode.peak, 0.0);
      EXPECT_LE(mode.peak, 1.0);
      EXPECT_GE(mode.prominence, 0.0);
      EXPECT_LT(mode.prominence, 1.0);
      w += mode.weight;
      mean += mode.weight * mode.position;
      sum_weights += mode.weight;
    }
    // The mean is divided by w because the weights need not sum to 1.
    EXPECT_NEAR(mean / w, centroid, 1e-12);
    // The blend sums to 1 and each weight keeps 85 % to 100 % of its share.
    EXPECT_GE(sum_weights, 0.85 - 1e-12);
    EXPECT_LE(sum_weights, 1.0 + 1e-12);
  }
}

}  // namespace
