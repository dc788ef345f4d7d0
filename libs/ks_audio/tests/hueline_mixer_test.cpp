/*
 * Checks how Mixer turns weighted modes and their hues into one sRGB colour. Each mode's position
 * picks a colour from tone(), whose Oklab lightness and chroma are averaged by weight; the mixed
 * hue passes through HueTransfer, and chroma is then cut until the colour fits sRGB. The tests
 * convert the result back to Oklab to compare hue, lightness and chroma separately, so they allow
 * for the small error of that round trip. Fallback and tone stop colours skip the conversion and
 * are compared exactly.
 */
#include "ks_audio/hueline/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using ks_audio::hueline::mixer::kFallback;
using ks_audio::hueline::mixer::kToneStops;
using ks_audio::hueline::mixer::Mixer;
using ks_audio::hueline::mixer::Oklab;
using ks_audio::hueline::mixer::Rgb;
using ks_audio::hueline::mixer::tone;
using ks_audio::hueline::prism::default_transfer;
using ks_audio::hueline::prism::HueTransfer;
using ks_audio::hueline::transport::Mode;

// Degrees per radian: multiply to get degrees, divide to get radians.
constexpr double kDeg = 180.0 / std::numbers::pi;

// Both ends count as inside. A NaN channel fails its comparisons, so such a colour is reported as
// outside.
bool in_unit(const Rgb& c) { return c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1; }
double chroma(const Oklab& c) { return std::hypot(c.a, c.b); }
// The result lies between −180 and 180, so a hue given as 250 reads back as −110.
double hue_deg(const Oklab& c) { return std::atan2(c.b, c.a) * kDeg; }
Oklab lab_of(const Rgb& c) { return Oklab::from_srgb(c.r, c.g, c.b); }
// At strength 0 the curve has no effect, so the mixed hue reaches the result unbent and can be
// predicted from the inputs alone.
Mixer untransferred() { return Mixer(HueTransfer{default_transfer().curve, 0.0}); }
Mode mode_at(double position, double weight) { return Mode{.position = position, .weight = weight}; }

TEST(HuelineTone, StopsAndBetween) {
  for (const auto& s : kToneStops) {
    SCOPED_TRACE(s.position);
    const Rgb want{static_cast<double>(s.r), static_cast<double>(s.g), static_cast<double>(s.b)};
    EXPECT_EQ(tone(static_cast<double>(s.position)), want);  // widened single-precision values, exactly
  }
  const auto& first = kToneStops.front();
  const auto& last = kToneStops.back();
  const Rgb low{static_cast<double>(first.r), static_cast<double>(first.g), static_cast<double>(first.b)};
  const Rgb high{static_cast<double>(last.r), static_cast<double>(last.g), static_cast<double>(last.b)};
  // Positions beyond the stops take the nearest end colour. NaN compares false with everything and
  // must still land on a defined colour, the first.
  EXPECT_EQ(tone(-0.5), low);
  EXPECT_EQ(tone(std::numeric_limits<double>::quiet_NaN()), low);
  EXPECT_EQ(tone(1.5), high);
  // Halfway between the stops at 0.48 and 0.72: the channel means.
  const Rgb mid = tone((static_cast<double>(kToneStops[2].position) + static_cast<double>(kToneStops[3].position)) / 2);
  // The literals are doubles while the stops are widened floats, up to about 3e-8 apart, so this
  // needs a tolerance.
  EXPECT_NEAR(mid.r, (0.86 + 0.48) / 2, 1e-7);
  EXPECT_NEAR(mid.g, (0.67 + 0.48) / 2, 1e-7);
  EXPECT_NEAR(mid.b, (0.32 + 0.94) / 2, 1e-7);
  // These are 0.84, 0.89 and 0.96 rounded to single precision and widened; the short decimals
  // would fail the exact comparison.
  EXPECT_EQ(kFallback, (Rgb{0.8399999737739563, 0.8899999856948853, 0.9599999785423279}));
}

TEST(HuelineOklab, ReferenceValuesAndRoundTrip) {
  // Published Oklab coordinates of the sRGB primaries and white.
  const struct {
    Rgb srgb;
    Oklab lab;
  } cases[] = {{{1, 0, 0}, {0.627955, 0.224863, 0.125846}},
               {{0, 1, 0}, {0.866440, -0.233888, 0.179498}},
               {{0, 0, 1}, {0.452014, -0.032457, -0.311528}},
               {{1, 1, 1}, {1.0, 0.0, 0.0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srgb.r << " " << c.srgb.g << " " << c.srgb.b);
    const Oklab got = lab_of(c.srgb);
    EXPECT_NEAR(got.L, c.lab.L, 1e-6);
    EXPECT_NEAR(got.a, c.lab.a, 1e-6);
    EXPECT_NEAR(got.b, c.lab.b, 1e-6);
  }
  for (const auto& s : kToneStops) {
    SCOPED_TRACE(s.position);
    const Rgb c{static_cast<double>(s.r), static_cast<double>(s.g), static_cast<double>(s.b)};
    const Rgb back = lab_of(c).to_srgb();
    // The published matrices are rounded to ten digits, so the two directions agree to ~1e-7.
    EXPECT_NEAR(back.r, c.r, 1e-6);
    EXPECT_NEAR(back.g, c.g, 1e-6);
    EXPECT_NEAR(back.b, c.b, 1e-6);
  }
}

TEST(HuelineMixer, NothingWeighedGivesTheFallback) {
  const Mixer mixer(default_transfer());
  const std::vector<Mode> zero = {mode_at(0.2, 0.0), mode_at(0.8, -1.0)};
  const std::vector<double> hues = {90.0, 200.0};
  // In the first three rows no mode has a weight above zero. In the last both weights count but
  // there are fewer hues than modes, and the whole mix is refused instead of using the one
  // complete pair.
  const struct {
    const char* name;
    std::vector<Mode> modes;
    std::vector<double> hues;
  } cases[] = {
      {"no modes", {}, {}},
      {"zero and negative weights", zero, hues},
      {"NaN weight", {mode_at(0.5, std::numeric_limits<double>::quiet_NaN())}, {90.0}},
      {"a hue missing", {mode_at(0.5, 1.0), mode_at(0.6, 1.0)}, {90.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mixer.srgb_for(c.modes, c.hues), kFallback);
  }
}

TEST(HuelineMixer, OneModeInItsOwnHueIsItsTone) {
  for (const double position : {0.0, 0.3, 0.5, 0.72, 1.0}) {
    SCOPED_TRACE(position);
    const Rgb t = tone(position);
    const std::vector<Mode> modes = {mode_at(position, 1.0)};
    // Given its own hue, a lone tone keeps its lightness, chroma and hue, so only the round trip
    // through Oklab separates the result from the input.
    const std::vector<double> hues = {hue_deg(lab_of(t))};
    const Rgb got = untransferred().srgb_for(modes, hues);
    EXPECT_NEAR(got.r, t.r, 1e-6);
    EXPECT_NEAR(got.g, t.g, 1e-6);
    EXPECT_NEAR(got.b, t.b, 1e-6);
  }
}

TEST(HuelineMixer, WeightedMeansOfHueLightnessAndChroma) {
  // Two tones at weights 1 and 3 (and a skipped mode): hue and lightness are weighted means,
  // chroma the weighted root mean square.
  const std::vector<Mode> modes = {mode_at(0.48, 1.0), mode_at(0.1, -2.0), mode_at(0.6, 3.0)};
  // hues[i] belongs to modes[i], so the skipped mode still needs an entry. The mean is (1 × 70 + 3
  // × 90) / 4 = 85; counting the weight of −2 would give 340 / 2 = 170.
  const std::vector<double> hues = {70.0, 0.0, 90.0};
  const Oklab a = lab_of(tone(0.48));
  const Oklab b = lab_of(tone(0.6));
  const Rgb got = untransferred().srgb_for(modes, hues);
  ASSERT_TRUE(in_unit(got));
  const Oklab mixed = lab_of(got);
  // The tolerance also tells an arithmetic mean of degrees from a mean of directions, which would
  // come to about 85.04.
  EXPECT_NEAR(hue_deg(mixed), 85.0, 1e-4);  // the matrices' round trip moves it ~1e-5°
  EXPECT_NEAR(mixed.L, 0.25 * a.L + 0.75 * b.L, 1e-7);
  EXPECT_NEAR(chroma(mixed), std::sqrt(0.25 * chroma(a) * chroma(a) + 0.75 * chroma(b) * chroma(b)), 1e-7);
}

TEST(HuelineMixer, TransferBendsTheMixedHue) {
  const std::vector<Mode> modes = {mode_at(0.48, 1.0)};
  const std::vector<double> hues = {60.0};
  const auto curve = default_transfer().curve;
  for (const double strength : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(strength);
    // The expected hue comes from the same apply() the mixer is given, so this shows that the
    // transfer is applied to the mixed hue, not that the curve itself is right.
    const double want = HueTransfer{curve, strength}.apply(60.0);
    const Rgb got = Mixer(HueTransfer{curve, strength}).srgb_for(modes, hues);
    ASSERT_TRUE(in_unit(got));
    const Oklab lab = lab_of(got);
    // Where the colour fits the gamut, its hue is the transferred one; chroma reduction keeps it.
    EXPECT_NEAR(hue_deg(lab), want, 1e-4);
  }
}

TEST(HuelineMixer, OutOfGamutLosesChromaOnlyJustEnough) {
  // The bright yellow-orange tone turned to a blue hue cannot keep its chroma in sRGB.
  const std::vector<Mode> modes = {mode_at(0.24, 1.0)};
  const Oklab t = lab_of(tone(0.24));
  for (const double hue : {250.0, 300.0, 160.0}) {
    SCOPED_TRACE(hue);
    const double h = hue / kDeg;
    // The colour the mixer would return if sRGB had no limits: the tone's lightness and chroma at
    // the new hue.
    const Oklab wanted{t.L, chroma(t) * std::cos(h), chroma(t) * std::sin(h)};
    // If this colour fitted sRGB no chroma would have to go, and the checks below would prove
    // nothing.
    ASSERT_FALSE(in_unit(wanted.to_srgb()));
    const Rgb got = untransferred().srgb_for(modes, std::vector<double>{hue});
    ASSERT_TRUE(in_unit(got));
    const Oklab lab = lab_of(got);
    EXPECT_NEAR(lab.L, t.L, 1e-6);  // lightness and hue stay
    // Expected hues above 180 are shifted to match atan2: 250 becomes −110 and 300 becomes −60,
    // while 160 stays.
    EXPECT_NEAR(hue_deg(lab), hue > 180 ? hue - 360 : hue, 1e-4);
    // Eighteen halvings: the chroma found is within 2^-17 of the full chroma from the edge.
    const double c = chroma(lab);
    EXPECT_LT(c, chroma(t));
    const double beyond = c + chroma(t) * 0x1p-17;
    // The result fits the gamut and a step of 2^-17 of the full chroma, about 7.6e-6, no longer
    // does. Together they pin the edge from both sides, so cutting too much chroma fails as surely
    // as cutting too little.
    EXPECT_FALSE(in_unit(Oklab{t.L, beyond * std::cos(h), beyond * std::sin(h)}.to_srgb()));
  }
}

}  // namespace
