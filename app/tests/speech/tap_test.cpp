/*
 * Runs small hand-made buffers through mono_of, each with a fresh Tally, and compares the chosen
 * channel's samples and the peaks text. The tally sees all the channels of an accepted buffer
 * although just one is copied, while a refused buffer must leave its text empty. The mono format
 * the buffers are converted to comes from mono_format, whose own limits the last test checks.
 */
#include "speech/tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::speech::native {
namespace tap_test {
namespace {

using platform::speech::AudioFormat;
using platform::speech::PcmBuffer;

// The frame count is read from left alone, before left is moved from, so both vectors must have
// the same length.
PcmBuffer stereo(std::vector<float> left, std::vector<float> right, double rate = 48'000) {
  const std::size_t n = left.size();
  return PcmBuffer{AudioFormat{rate, 2, false}, n, {std::move(left), std::move(right)}};
}

TEST(MonoOf, CopiesTheLouderChannelAndRaisesEveryChannelsPeak) {
  struct Case {
    const char* name;
    PcmBuffer in;
    std::optional<std::vector<float>> want;  // nullopt: no mono buffer, and the peaks untouched
    const char* peaks;
  };
  const auto interleaved = PcmBuffer{AudioFormat{48'000, 2, true}, 2, {{0.1F, 0.9F, 0.1F, 0.9F}}};
  // Sums of squares decide the first rows: 0.03 against 0.54 picks the right channel, 0.72 against
  // 0.54 the left, and 0.25 against 0.25 falls to channel 0.
  const Case cases[] = {
      {"right louder", stereo({0.1F, -0.1F, 0.1F}, {0.5F, -0.5F, 0.2F}), std::vector<float>{0.5F, -0.5F, 0.2F},
       "0.100 0.500"},
      {"left louder", stereo({0.6F, -0.6F, 0.0F}, {0.5F, -0.5F, 0.2F}), std::vector<float>{0.6F, -0.6F, 0.0F},
       "0.600 0.500"},
      {"equal energy takes the lower", stereo({0.3F, 0.4F}, {-0.4F, -0.3F}), std::vector<float>{0.3F, 0.4F},
       "0.400 0.400"},
      {"silence takes the lower", stereo({0.0F, 0.0F}, {0.0F, 0.0F}), std::vector<float>{0.0F, 0.0F}, "0.000 0.000"},
      {"mono stays", PcmBuffer{AudioFormat{48'000, 1, false}, 2, {{0.2F, 0.1F}}}, std::vector<float>{0.2F, 0.1F},
       "0.200"},
      {"no frames", stereo({}, {}), std::vector<float>{}, "0.000 0.000"},
      {"interleaved", interleaved, std::nullopt, ""},
      {"no channels", PcmBuffer{AudioFormat{48'000, 0, false}, 2, {{0.2F, 0.1F}}}, std::nullopt, ""},
      {"no float data", PcmBuffer{AudioFormat{48'000, 2, false}, 2, {}}, std::nullopt, ""},
      {"fewer samples than frames", PcmBuffer{AudioFormat{48'000, 2, false}, 3, {{0.1F, 0.1F, 0.1F}, {0.1F}}},
       std::nullopt, ""},
  };
  const AudioFormat mono = *mono_format(48'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tally tally;
    const auto out = mono_of(c.in, mono, tally);
    EXPECT_EQ(tally.peaks_text(), c.peaks);
    ASSERT_EQ(out.has_value(), c.want.has_value());
    if (!out) continue;
    EXPECT_EQ(out->format, mono);
    EXPECT_EQ(out->frames, c.in.frames);
    ASSERT_EQ(out->data.size(), 1u);
    EXPECT_EQ(out->data[0], *c.want);
  }
}

TEST(MonoFormat, NeedsAPositiveFiniteRate) {
  EXPECT_EQ(mono_format(48'000), (AudioFormat{48'000, 1, false}));
  // NaN compares false with everything, so a test for a rate of zero or less would not catch it.
  for (const double rate : {0.0, -44'100.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(mono_format(rate).has_value());
  }
}

}  // namespace
}  // namespace tap_test
}  // namespace kestrun::speech::native
