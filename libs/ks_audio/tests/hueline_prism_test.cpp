#include "ks_audio/hueline/prism.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using ks_audio::hueline::prism::Anchor;
using ks_audio::hueline::prism::Curve;
using ks_audio::hueline::prism::default_transfer;
using ks_audio::hueline::prism::HueTransfer;
using ks_audio::hueline::prism::kDefaultAnchors;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(HuelineCurve, DefaultTransferEndsAndAnchors) {
  const auto t = default_transfer();
  EXPECT_TRUE(t.curve.monotone());
  EXPECT_EQ(t.strength, 1.0);
  struct Case {
    double in, out;
  };
  const Case cases[] = {{20, 35},   {-400, 35}, {-kInf, 35}, {kNaN, 35},  {35, 35},    {300, 330},
                        {280, 330}, {255, 330}, {260, 330},  {kInf, 330}, {1e300, 330}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(t.curve.target_hue(c.in), c.out);
  }
  for (const auto& a : kDefaultAnchors) {
    SCOPED_TRACE(a.x);
    EXPECT_EQ(t.curve.target_hue(a.x), a.y);  // every anchor is hit exactly
  }
}

TEST(HuelineCurve, DenseSweepNeverOvershootsTheAnchors) {
  const auto t = default_transfer();
  double previous = t.curve.target_hue(kDefaultAnchors.front().x);
  for (std::size_t j = 1; j < kDefaultAnchors.size(); ++j) {
    const Anchor a = kDefaultAnchors[j - 1];
    const Anchor b = kDefaultAnchors[j];
    SCOPED_TRACE(a.x);
    for (int k = 1; k <= 2000; ++k) {
      const double x = a.x + (b.x - a.x) * k / 2000.0;
      const double y = t.curve.target_hue(x);
      ASSERT_GE(y, std::min(a.y, b.y)) << x;
      ASSERT_LE(y, std::max(a.y, b.y)) << x;
      ASSERT_GE(y, previous) << x;  // and never falls back
      previous = y;
    }
  }
}

TEST(HuelineCurve, SlopesFollowTheMonotoneRule) {
  const struct {
    const char* name;
    std::vector<Anchor> anchors;
    std::vector<double> slopes;
  } cases[] = {
      {"no anchors", {}, {}},
      {"one anchor", {{10, 20}}, {0}},
      {"two anchors: the chord", {{0, 1}, {4, 9}}, {2, 2}},
      {"a turning point is flat", {{0, 0}, {1, 1}, {2, 0}}, {2, 0, -2}},
      // The end formula points against its segment here, so the end slope is cut to 0.
      {"end slope against its segment", {{0, 0}, {1, 1}, {2, 10}}, {0, 1.8, 13}},
      // Where the data turns, the end slope is limited to three times its segment's.
      {"end slope limited near a turn", {{0, 0}, {1, 1}, {1.1, 0}}, {3, 0, -11}},
      {"weighted harmonic mean inside", {{0, 0}, {1, 1}, {3, 5}, {4, 5}}, {2.0 / 3, 9.0 / 7, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Curve curve(true, c.anchors);
    ASSERT_EQ(curve.slopes().size(), c.slopes.size());
    for (std::size_t k = 0; k < c.slopes.size(); ++k) EXPECT_NEAR(curve.slopes()[k], c.slopes[k], 1e-12) << k;
  }
}

TEST(HuelineCurve, NegativeZeroCountsAsFalling) {
  // A flat segment that ends on −0 has a slope of −0: told apart by the sign bit, it agrees with
  // the slope the end formula gives, which a value comparison (−0 < 0 is false) would not see.
  const struct {
    const char* name;
    std::vector<Anchor> anchors;
    std::size_t end;
  } cases[] = {
      {"first slope", {{0, 0.0}, {1, -0.0}, {2, 1}}, 0},
      {"last slope", {{0, -1}, {1, 0.0}, {2, -0.0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Curve curve(true, c.anchors);
    EXPECT_EQ(curve.slopes()[c.end], 0.0);
    EXPECT_TRUE(std::signbit(curve.slopes()[c.end]));
  }
}

TEST(HuelineCurve, StraightLinesWhenNotMonotone) {
  const Curve curve(false, {{0, 0}, {10, 100}, {20, 100}, {30, 0}});
  struct Case {
    double in, out;
  };
  const Case cases[] = {{2.5, 25}, {5, 50}, {15, 100}, {25, 50}, {-1, 0}, {31, 0}, {kNaN, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(curve.target_hue(c.in), c.out, 1e-12);
  }
  // A curve without anchors has nothing to say.
  EXPECT_EQ(Curve(true, {}).target_hue(123.0), 123.0);
}

TEST(HuelineTransfer, StrengthBlendsTowardTheCurve) {
  const Curve curve = default_transfer().curve;
  const double h = 100.0;
  const double u = curve.target_hue(h);
  ASSERT_GT(u - h, 100.0);  // the curve really moves this hue
  struct Case {
    double strength, hue, want;
  };
  const Case cases[] = {
      {0.0, h, h},
      {1.0, h, u},
      {2.0, h, u},
      {0.5, h, h + 0.5 * (u - h)},
      {0.25, h, h + 0.25 * (u - h)},
      {-1.0, h, h},
      {0.0, kInf, kInf},
      {0.5, kNaN, 35.0},
      {-1.0, kInf, 330.0},
      {1.0, -kInf, 35.0},
      {0.5, 10.0, 22.5},  // below the first anchor the curve gives 35
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "strength " << c.strength << " hue " << c.hue);
    const HueTransfer t{curve, c.strength};
    EXPECT_EQ(t.apply(c.hue), c.want);
  }
  const HueTransfer off{curve, 0.0};
  EXPECT_TRUE(std::isnan(off.apply(kNaN)));  // strength 0 touches nothing
}

}  // namespace
