/*
 * Checks RealFft against a directly summed DFT, over repeated use of one object, and at sizes it
 * must refuse. The transforming tests keep one order: construct with a size, check ok(), fill
 * input(), call forward(), then read spectrum(), which holds n / 2 + 1 bins.
 */
#include "ks_audio/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "hueline_fixture.hpp"

namespace {

using ks_audio::fft::RealFft;

TEST(RealFft, MatchesANaiveDftWithinSinglePrecision) {
  for (const std::size_t n : {2048u, 4096u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    ASSERT_TRUE(fft.ok());
    ASSERT_EQ(fft.input().size(), n);
    ks_test::hueline::Rng rng(static_cast<std::uint32_t>(n));
    std::vector<double> x(n);
    double energy = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Noise plus a tone between bins and a DC offset: every bin carries something.
      const double v =
          2.0 * rng.unit() - 1.0 + 0.5 * std::sin(2.0 * std::numbers::pi * 100.3 * double(j) / double(n)) + 0.25;
      // The reference takes the value already rounded to float, so both transforms see the same
      // input and the difference is the transform's own error.
      x[j] = static_cast<double>(static_cast<float>(v));
      fft.input()[j] = static_cast<float>(v);
      energy += x[j] * x[j];
    }
    ASSERT_TRUE(fft.forward());
    const auto bins = fft.spectrum();
    ASSERT_EQ(bins.size(), n / 2 + 1);
    // Single-precision rounding grows with log2 N over the signal's norm.
    const double tolerance = 1e-6 * std::sqrt(energy) * std::log2(double(n));
    double worst = 0.0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0.0;
      // Reducing k * j modulo n drops whole turns, which leaves the value unchanged and keeps the
      // angle small enough to stay precise.
      for (std::size_t j = 0; j < n; ++j)
        sum += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * double((k * j) % n) / double(n));
      worst = std::max(worst, std::abs(sum - std::complex<double>(bins[k].re, bins[k].im)));
    }
    EXPECT_LT(worst, tolerance);
  }
}

TEST(RealFft, ReusesItsPlanFrameAfterFrame) {
  RealFft fft(2048);
  for (const float amplitude : {1.0f, 0.25f, 1.0f}) {
    SCOPED_TRACE(amplitude);
    // Every sample is rewritten before each forward(), so the test holds whether or not the
    // transform preserves its input.
    for (float& v : fft.input()) v = amplitude;
    ASSERT_TRUE(fft.forward());
    EXPECT_NEAR(fft.spectrum()[0].re, 2048.0f * amplitude, 1e-3f);  // unnormalised: the plain sum
    EXPECT_NEAR(fft.spectrum()[5].re, 0.0f, 1e-3f);
  }
}

TEST(RealFft, AnUnplannableSizeReportsFailure) {
  for (const std::size_t n : {0u, 1u, 3u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    EXPECT_FALSE(fft.ok());
    EXPECT_FALSE(fft.forward());
  }
}

}  // namespace
