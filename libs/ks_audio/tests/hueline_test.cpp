/*
 * Runs the whole path from a band distribution to an Rgb colour. Most tests compare bit patterns,
 * because two routes through the same arithmetic must end in the same doubles: the default call
 * against the explicit transfer, and the full call against modes, palette and mixer joined by
 * hand. A random sweep checks range and repeatability. The golden test compares colour bytes with
 * a stored data file, or rewrites that file when the environment asks for it.
 */
#include "ks_audio/hueline/hueline.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "hueline_fixture.hpp"
#include "ks_audio/hueline/confidence.hpp"
#include "ks_audio/hueline/palette.hpp"
#include "ks_core/testing/test_data.hpp"

namespace {

using ks_audio::hueline::Rgb;
using ks_audio::hueline::spectral_color;
using ks_audio::hueline::spectral_color_with;
using ks_audio::hueline::mixer::kFallback;
using ks_audio::hueline::prism::Curve;
using ks_audio::hueline::prism::default_transfer;
using ks_audio::hueline::prism::HueTransfer;
using namespace ks_test::hueline;

// Stricter than ==: it tells 0 from -0, and it accepts a NaN with the same bits, which == would
// reject.
bool same_bits(const Rgb& a, const Rgb& b) {
  return std::bit_cast<std::uint64_t>(a.r) == std::bit_cast<std::uint64_t>(b.r) &&
         std::bit_cast<std::uint64_t>(a.g) == std::bit_cast<std::uint64_t>(b.g) &&
         std::bit_cast<std::uint64_t>(a.b) == std::bit_cast<std::uint64_t>(b.b);
}

// Also rejects NaN, since every comparison with NaN is false.
bool in_unit(const Rgb& c) { return c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1; }

TEST(HuelineColor, NothingToColourGivesTheFallbackExactly) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    Distribution d;
  } cases[] = {
      {"empty", {}},
      {"all zero", Distribution(kBands, 0.0f)},
      {"all zero, three bands", Distribution(3, 0.0f)},
      {"negative only", bands({{1, -0.5f}, {12, -2.0f}, {23, -0.001f}})},
      {"NaN only", Distribution(kBands, nan)},
      {"an infinite band", bands({{10, inf}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_bits(spectral_color(c.d), kFallback));
    // The same fallback at strength 0 shows that the fallback colour does not depend on the
    // transfer.
    EXPECT_TRUE(same_bits(spectral_color_with(c.d, HueTransfer{default_transfer().curve, 0.0}), kFallback));
  }
}

TEST(HuelineColor, DefaultIsTheDefaultTransferAtFullStrength) {
  for (const auto& d : {single(0), single(12), noise(8), bands({{5, 1.0f}, {17, 0.5f}})}) {
    EXPECT_TRUE(same_bits(spectral_color(d), spectral_color_with(d, default_transfer())));
  }
}

TEST(HuelineColor, StrengthZeroIgnoresTheCurve) {
  // Any curve at strength 0 gives the same colour, and it differs from the default's.
  const HueTransfer off_default{default_transfer().curve, 0.0};
  // This curve runs backwards: hue 36 would become 270. If any of it leaked through at strength 0,
  // the colours would differ.
  const HueTransfer off_other{Curve(false, {{0, 300}, {360, 0}}), 0.0};
  for (const auto& d : {single(3), single(12), noise(8), bands({{2, 1.0f}, {20, 0.5f}})}) {
    const Rgb off = spectral_color_with(d, off_default);
    EXPECT_TRUE(same_bits(off, spectral_color_with(d, off_other)));
    // Without this, the test would also pass if the transfer had no effect at all.
    EXPECT_FALSE(same_bits(off, spectral_color(d)));
  }
}

TEST(HuelineColor, NoConfidenceTakesPaletteA) {
  // A flat distribution has confidence 0, so its hues are palette A's alone.
  const Distribution flat(kBands, 1.0f);
  const auto modes = ks_audio::hueline::transport::modes(flat);
  // A precondition for what follows: with any confidence above 0 the hues would contain some of
  // palette B and the hand-made colour would not match.
  ASSERT_EQ(ks_audio::hueline::confidence::evaluate(flat, modes), 0.0);
  std::vector<double> hues;
  for (const auto& m : modes) {
    // The clamp keeps the frequency on the axis: position 0 gives 40 Hz and position 1 gives 40 *
    // 500 = 20000 Hz.
    hues.push_back(ks_audio::hueline::palette::interpolate(ks_audio::hueline::palette::kA,
                                                           40.0 * std::pow(500.0, std::clamp(m.position, 0.0, 1.0))));
  }
  // The hues go in straight from the palette; the mixer is built with the transfer, so applying it
  // here as well would count it twice.
  const ks_audio::hueline::mixer::Mixer mixer(default_transfer());
  EXPECT_TRUE(same_bits(spectral_color(flat), mixer.srgb_for(modes, hues)));
}

TEST(HuelineColor, RandomSweepStaysInRangeAndRepeats) {
  // The fixed seed makes a reported case number reproducible. Adding or removing a draw changes
  // the cases after it.
  Rng rng(20240611);
  for (int k = 0; k < 4000; ++k) {
    // Band counts around the usual 24, and shapes from dense noise to a few sparse spikes with
    // the odd negative value.
    const std::size_t n = k % 8 == 0 ? 1 + rng.below(40) : kBands;
    Distribution d(n, 0.0f);
    const std::uint32_t shape = rng.below(4);
    for (float& v : d) {
      const float u = rng.unit();
      // The fourth power pushes most values towards zero (0.5 becomes 0.0625). The last shape
      // turns draws below 0.3 negative, so 0.2 becomes about -0.1 and must count as nothing.
      switch (shape) {
        case 0: v = u; break;
        case 1: v = rng.below(5) == 0 ? u : 0.0f; break;
        case 2: v = u * u * u * u; break;
        default: v = u - 0.3f; break;
      }
    }
    const Rgb first = spectral_color(d);
    ASSERT_TRUE(in_unit(first)) << "case " << k;
    // A second call on the same input would expose state kept from one call to the next.
    ASSERT_TRUE(same_bits(first, spectral_color(d))) << "case " << k;
  }
}

// Colours of our own build, as the bytes the sketches store. A change here changes what users
// see: regenerate only deliberately, with KS_WRITE_GOLDEN=1 (libm may differ in the last ulp on
// another platform, which can move a byte).
std::vector<std::pair<std::string, Distribution>> golden_cases() {
  // The names are keys in the golden file: each must be unique and free of spaces, because the
  // reader splits a line at its first space.
  std::vector<std::pair<std::string, Distribution>> out;
  for (const std::size_t b : {0u, 3u, 7u, 12u, 18u, 23u}) out.emplace_back("single_" + std::to_string(b), single(b));
  out.emplace_back("two_3_15", bands({{3, 1.0f}, {15, 1.0f}}));
  out.emplace_back("two_8_9", bands({{8, 0.6f}, {9, 0.4f}}));
  out.emplace_back("two_0_23", bands({{0, 1.0f}, {23, 1.0f}}));
  out.emplace_back("two_10_20_uneven", bands({{10, 0.8f}, {20, 0.2f}}));
  out.emplace_back("flat", Distribution(kBands, 1.0f));
  out.emplace_back("noise_1", noise(1));
  out.emplace_back("noise_2", noise(2));
  out.emplace_back("noise_3", noise(3));
  // The loop sets only the even bands of comb, so its other bands rely on the zeros given here.
  Distribution rising(kBands), falling(kBands), pink(kBands), bright(kBands), comb(kBands, 0.0f);
  for (std::size_t i = 0; i < kBands; ++i) {
    rising[i] = static_cast<float>(i + 1);
    falling[i] = static_cast<float>(kBands - i);
    pink[i] = 1.0f / static_cast<float>(i + 1);
    bright[i] = static_cast<float>((i + 1) * (i + 1));
    if (i % 2 == 0) comb[i] = 1.0f;
  }
  out.emplace_back("tilt_rising", rising);
  out.emplace_back("tilt_falling", falling);
  out.emplace_back("tilt_pink", pink);
  out.emplace_back("tilt_bright", bright);
  out.emplace_back("comb_even", comb);
  out.emplace_back("low_cluster", bands({{0, 1.0f}, {1, 0.8f}, {2, 0.6f}, {3, 0.4f}, {4, 0.2f}}));
  out.emplace_back("high_cluster", bands({{19, 0.2f}, {20, 0.4f}, {21, 0.6f}, {22, 0.8f}, {23, 1.0f}}));
  return out;
}

// Bytes hide tiny differences between doubles, except where a channel lies right at a rounding
// boundary.
std::string bytes_of(const Rgb& c) {
  return std::to_string(c8(c.r)) + " " + std::to_string(c8(c.g)) + " " + std::to_string(c8(c.b));
}

TEST(HuelineColor, GoldenColours) {
  const auto path = ks_core::testing::test_data("hueline_colors.txt");
  const auto cases = golden_cases();
  // The null test comes first because building a std::string from a null pointer is undefined. Any
  // value other than "1" leaves the file alone.
  if (const char* w = std::getenv("KS_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1") {
    std::ofstream out(path);
    out << "# case r g b: spectral_color of the case's distribution, each channel as c8\n";
    for (const auto& [name, d] : cases) out << name << " " << bytes_of(spectral_color(d)) << "\n";
    // A path that can't be opened fails here instead of passing as a skip.
    ASSERT_TRUE(out.good());
    // The skip also leaves the test, so a writing run never compares the file with itself.
    GTEST_SKIP() << "written " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::map<std::string, std::string> want;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line "flat 10 20 30" gives the key "flat" and the value "10 20 30", the form bytes_of
    // returns.
    const auto space = line.find(' ');
    want[line.substr(0, space)] = line.substr(space + 1);
  }
  // Together with the lookups below, this catches stale entries in the file as well as missing
  // ones.
  EXPECT_EQ(want.size(), cases.size());
  for (const auto& [name, d] : cases) {
    SCOPED_TRACE(name);
    // Checked before the lookup, since operator[] would insert an empty string for a missing name.
    ASSERT_TRUE(want.contains(name));
    EXPECT_EQ(bytes_of(spectral_color(d)), want[name]);
  }
}

TEST(HuelineColor, ChannelBytes) {
  struct Case {
    double x;
    int byte;
  };
  // Halves round up: 0.5 * 255 = 127.5 gives 128, and half a step gives 1, where truncation or
  // rounding to even would give 0. NaN needs its own answer because converting it to an integer is
  // undefined.
  const Case cases[] = {{0, 0},         {1, 255},  {0.5, 128}, {1.5 / 255, 2},
                        {0.5 / 255, 1}, {-0.1, 0}, {1.1, 255}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(c8(c.x), c.byte);
  }
}

}  // namespace
