/*
 * Feeds constants and ramps, whose interpolated values are known at every phase, through the
 * interpolator and checks the samples and the returned counts. Input is interleaved, while
 * produced and consumed count frames. History and phase persist between render calls, so a caller
 * must next offer input starting right after the consumed frames.
 */
#include "ks_playback/resample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ks_playback::resample::Interpolator;

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Three frames go in before one comes out: the first becomes x1 and needs two later frames beside
// it. The output is then full, so the call is not starved although the input is used up.
TEST(Interpolator, FirstOutputIsTheFirstInputFrame) {
  Interpolator in(2);
  const std::vector<float> input{0.25f, -0.5f, 1, 1, 1, 1};
  std::vector<float> out(2);
  const auto r = in.render(input, out, 0.7);
  EXPECT_EQ(r.produced, 1u);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_FALSE(r.starved);
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.5f}));
}

TEST(Interpolator, ConstantStaysConstantAtEveryPhase) {
  for (const double step : {0.37, 0.9187, 1.0, 1.5, 3.25}) {
    SCOPED_TRACE(step);
    Interpolator in(1);
    const std::vector<float> input(2000, 1.0f);
    std::vector<float> out(300);
    const auto r = in.render(input, out, step);
    ASSERT_EQ(r.produced, out.size());
    // Once the zero history has left x0 (after the fourth input frame) every output is 1.
    for (std::size_t i = static_cast<std::size_t>(1.0 / step) + 2; i < out.size(); ++i) EXPECT_EQ(out[i], 1.0f) << i;
  }
}

TEST(Interpolator, RampGivesX1PlusPhase) {
  for (const double step : {0.25, 0.6, 1.0, 2.0}) {
    SCOPED_TRACE(step);
    Interpolator in(1);
    const auto input = ramp(1000);
    std::vector<float> out(200);
    in.render(input, out, step);
    // Output j sits at input position j × step; exact once x0 is a real input frame.
    for (std::size_t j = 0; j < out.size(); ++j) {
      const double at = static_cast<double>(j) * step;
      // Before position 1, x0 is still zero history instead of a ramp value, so step 0.25 skips
      // outputs 1 to 3. Output 0 has phase 0 and is exactly x1.
      if (at < 1.0 && j > 0) continue;
      EXPECT_NEAR(out[j], at, 1e-4) << j;
    }
  }
}

TEST(Interpolator, BlocksCarryHistoryAndPhase) {
  // The same stream rendered in one call and in uneven parts (input offered as it is needed,
  // as a voice does) must be identical: any reset at a block edge would click.
  const auto input = ramp(4000, -2000.0f);
  const double step = 0.8125;
  Interpolator whole(1);
  std::vector<float> one(1500);
  whole.render(input, one, step);

  Interpolator parts(1);
  std::vector<float> in_parts;
  std::size_t offered = 0;
  // The sizes add up to 1500, the length of the single render.
  const std::size_t sizes[] = {1, 7, 128, 3, 500, 861};
  for (const std::size_t n : sizes) {
    std::vector<float> out(n);
    // With a step below 1, 64 + n frames are enough for n outputs; the unconsumed surplus is
    // offered again next time.
    const auto r = parts.render(std::span<const float>(input).subspan(offered, 64 + n), out, step);
    ASSERT_EQ(r.produced, n);
    offered += r.consumed;
    in_parts.insert(in_parts.end(), out.begin(), out.end());
  }
  EXPECT_EQ(in_parts, one);
  EXPECT_EQ(parts.phase(), whole.phase());
}

TEST(Interpolator, EdgeCases) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::size_t input, out;
    double step;
    std::uint64_t produced, consumed;
    bool starved;
  };
  // At step 1 the first output takes three frames and each later one takes one more, so five
  // frames give 3 outputs. Twelve channels become 8: 16 output samples are two frames, which
  // consume 4.
  const Case cases[] = {
      {"output shorter than a frame", 2, 10, 1, 1.0, 0, 0, false},
      {"input runs out", 1, 5, 10, 1.0, 3, 5, true},
      {"no input at all", 1, 0, 4, 1.0, 0, 0, true},
      {"negative step holds still", 1, 3, 6, -2.0, 6, 3, false},
      {"channels above 8 are clamped", 12, 80, 16, 1.0, 2, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpolator in(c.channels);
    const std::vector<float> input(c.input, 0.5f);
    std::vector<float> out(c.out);
    const auto r = in.render(input, out, c.step);
    EXPECT_EQ(r.produced, c.produced);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.starved, c.starved);
  }
  EXPECT_EQ(Interpolator(0).channels(), 1);
}

TEST(Interpolator, StarvedCallResumesWhereItStopped) {
  Interpolator in(1);
  const auto input = ramp(8);
  std::vector<float> out(10);
  const auto first = in.render(std::span<const float>(input).first(4), out, 1.0);
  EXPECT_EQ(first.produced, 2u);
  EXPECT_TRUE(first.starved);
  // Frames 0 to 3 gave positions 0 and 1. Output is written from the start of the buffer again, so
  // out[0] is now position 2, and frames 4 to 7 reach position 5.
  const auto second = in.render(std::span<const float>(input).subspan(4), out, 1.0);
  EXPECT_EQ(second.produced, 4u);
  EXPECT_EQ(out[0], 2.0f) << "no frame is lost or repeated across the gap";
}

}  // namespace
