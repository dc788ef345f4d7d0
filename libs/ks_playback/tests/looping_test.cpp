/*
 * Pins down the blend mix_crossfade makes of two interleaved sample blocks: its weights, its
 * output length and its handling of odd inputs. The blocks are synthetic, so each expected value
 * follows from the frame index or the block lengths alone.
 */
#include "ks_playback/looping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using ks_playback::looping::mix_crossfade;

TEST(MixCrossfade, EqualPowerWeightsOffTheEnds) {
  // Channel 0 carries only the tail and channel 1 only the head, so each output is a weight.
  std::vector<float> tail, head;
  for (int j = 0; j < 10; ++j) tail.insert(tail.end(), {1.0f, 0.0f}), head.insert(head.end(), {0.0f, 1.0f});
  std::vector<float> out;
  mix_crossfade(tail, head, 2, out);
  ASSERT_EQ(out.size(), 20u);
  // Weights are taken at frame centres: frame 0 of 10 sits at (0 + 0.5) / 10 of a quarter turn,
  // which is pi / 40.
  EXPECT_FLOAT_EQ(out[0], std::cos(std::numbers::pi_v<float> / 40));
  EXPECT_FLOAT_EQ(out[1], std::sin(std::numbers::pi_v<float> / 40));
  EXPECT_FLOAT_EQ(out[18], std::sin(std::numbers::pi_v<float> / 40)) << "the last frame mirrors the first";
  for (std::size_t j = 0; j < 10; ++j)
    EXPECT_NEAR(out[2 * j] * out[2 * j] + out[2 * j + 1] * out[2 * j + 1], 1.0, 1e-6);
}

TEST(MixCrossfade, LengthsAndChannels) {
  struct Case {
    const char* name;
    std::size_t tail, head;
    std::uint16_t channels;
    std::size_t want;
  };
  const Case cases[] = {
      {"shorter block decides", 12, 7, 2, 6},
      {"less than a frame is empty", 1, 6, 2, 0},
      {"channels 0 counts as 1", 5, 5, 0, 5},
      {"a partial last frame is dropped", 7, 7, 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale contents show that the output is replaced, not appended to.
    std::vector<float> out{9, 9, 9};
    mix_crossfade(std::vector<float>(c.tail, 1.0f), std::vector<float>(c.head, 1.0f), c.channels, out);
    EXPECT_EQ(out.size(), c.want);
  }
}

}  // namespace
