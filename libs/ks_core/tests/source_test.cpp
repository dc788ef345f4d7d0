/*
 * Checks the layers that wrap a sample source to change its rate, reverse its frames or swap left
 * and right, first alone and then stacked by spot_chain and export_chain. A read enters at the top
 * layer, may have its frame range mirrored on the way down to the in-memory file, and comes back
 * as one interleaved block that the layers reorder. The log of reads shared with that file shows
 * which ranges reached it, and also whether the file has been destroyed.
 */
#include "ks_core/source.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "ks_core/mix.hpp"
#include "ks_core/source_chain.hpp"
#include "ks_core/source_processing.hpp"
#include "source_fixture.hpp"

namespace {

using ks_core::SourceError;
using ks_core::channels::SpotChannels;
using ks_core::channels::SpotMix;
using ks_core::processing::ChainLayers;
using ks_core::processing::RetimedSource;
using ks_core::processing::ReversedSource;
using ks_core::processing::SwappedSource;
using ks_core::processing::varispeed_rate;
using ks_core::source::Block;
using ks_test::memory;
using ks_test::ReadRange;

// The factor is clamped to 0.25 to 4, and the product is rounded to a multiple of 25 but never
// below 25. A rate of 0, a factor that is not finite and one within a tiny tolerance of 1 return
// the rate untouched, even when it is no multiple of 25.
TEST(VarispeedRate, ClampsRoundsAndLeavesUnchanged) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::uint32_t rate;
    double factor;
    std::uint32_t want;
  };
  // For example, 44100 × 1.01 is 44541, or 1781.64 steps of 25, so 1782 steps give 44550. 90 ×
  // 1.25 is 112.5, exactly 4.5 steps, which goes up to 5 steps and 125. The saturated result stays
  // at the limit itself, which is not a multiple of 25.
  const Case cases[] = {
      {"faster", 48000, 1.5, 72000},
      {"rounded up to 25", 44100, 1.01, 44550},
      {"rounded to 25", 48000, 0.99, 47525},
      {"clamped to 4", 48000, 10.0, 192000},
      {"negative clamped to 0.25", 48000, -1.0, 12000},
      {"zero clamped to 0.25", 48000, 0.0, 12000},
      {"half rounds away from zero", 90, 1.25, 125},
      {"never below 25", 100, 0.25, 25},
      {"never below 25, small rate", 30, 0.25, 25},
      {"odd rate lands on 25 just past the tolerance", 44101, 1.0 + 1e-8, 44100},
      {"saturates at the u32 limit", u32max, 4.0, u32max},
      {"factor 1", 44101, 1.0, 44101},
      {"inside the tolerance", 44101, 1.0 + 1e-10, 44101},
      {"NaN", 44101, std::nan(""), 44101},
      {"+inf", 44101, inf, 44101},
      {"-inf", 44101, -inf, 44101},
      {"rate 0", 0, 2.0, 0},
      {"rate 0, factor 0.1", 0, 0.1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varispeed_rate(c.rate, c.factor), c.want);
  }
}

TEST(RetimedSource, ReportsItsRateAndPassesReadsThrough) {
  auto file = memory(2, {1, 2, 3, 4, 5, 6}, 44100);
  const auto reads = file->reads();
  {
    // Only the reported rate changes, here to 1.5 times the file's; the frame count and the
    // samples stay, so nothing is resampled.
    const RetimedSource owning(std::move(file), 66150);
    EXPECT_EQ(owning.props(), (ks_core::SourceProps{3, 66150, 2}));
    EXPECT_EQ(owning.read_frames(1, 3).value(), (Block{3, 4, 5, 6}));
    // This is MemorySource's own wording, so the rate layer leaves the range check to the source
    // below. The refused read therefore also appears in the log compared at the end.
    EXPECT_EQ(owning.read_frames(0, 4).error().text, "запрошены кадры 0..4, а в файле 3");
  }
  // Declared before the borrowing layer and so destroyed after it, which the borrowed reference
  // needs.
  const auto inner = memory(1, {7, 8}, 48000);
  const RetimedSource borrowing(*inner, 24000);
  EXPECT_EQ(borrowing.props(), (ks_core::SourceProps{2, 24000, 1}));
  EXPECT_EQ(borrowing.read_frames(0, 2).value(), (Block{7, 8}));
  EXPECT_EQ(*reads, (std::vector<ReadRange>{{1, 3}, {0, 4}}));
}

// The borrowing rate layer takes only a source that outlives it, never a temporary.
static_assert(std::is_constructible_v<RetimedSource, const ks_core::SampleSource&, std::uint32_t>);
// A temporary could otherwise bind to the const reference and leave it dangling once the full
// expression ends.
static_assert(!std::is_constructible_v<RetimedSource, ReversedSource&&, std::uint32_t>);

// With n frames, a read of from..to becomes an inner read of n - to..n - from, whose frames are
// then put in reverse order. Of 3 frames, 0..2 reads 1..3, gets 2, 3 and returns 3, 2. An empty
// range is mirrored and passed down like the others.
TEST(ReversedSource, ReadsTheMirroredRangeBackwards) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::uint64_t from, to;
    Block want;
    std::vector<ReadRange> inner_reads;
  };
  const Case cases[] = {
      {"mono whole", 1, {1, 2, 3}, 0, 3, {3, 2, 1}, {{0, 3}}},
      {"mono middle", 1, {1, 2, 3}, 1, 2, {2}, {{1, 2}}},
      {"mono first two are the last two backwards", 1, {1, 2, 3}, 0, 2, {3, 2}, {{1, 3}}},
      {"empty at the start", 1, {1, 2, 3}, 0, 0, {}, {{3, 3}}},
      {"empty at the end", 1, {1, 2, 3}, 3, 3, {}, {{0, 0}}},
      {"stereo keeps the order within a frame", 2, {1, 2, 3, 4, 5, 6}, 0, 2, {5, 6, 3, 4}, {{1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = memory(c.channels, c.samples);
    const auto reads = file->reads();
    const ReversedSource reversed(std::move(file));
    EXPECT_EQ(reversed.props().frames, c.samples.size() / c.channels);
    const auto got = reversed.read_frames(c.from, c.to);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*reads, c.inner_reads);
  }
}

// The range has to be checked before it is mirrored. For 5..5 of 3 frames, 3 - 5 in unsigned
// 64-bit arithmetic would wrap to a huge frame number, and being empty does not excuse the range.
TEST(ReversedSource, RefusesRangesOutsideWithoutReading) {
  struct Case {
    std::uint64_t from, to;
    std::string text;
  };
  const Case cases[] = {
      {0, 4, "запрошены кадры 0..4, а в источнике 3"},
      {2, 1, "запрошены кадры 2..1, а в источнике 3"},
      // Both ends past the source: the mirrored range must not wrap around.
      {5, 5, "запрошены кадры 5..5, а в источнике 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = memory(1, {1, 2, 3});
    const auto reads = file->reads();
    const ReversedSource reversed(std::move(file));
    const auto got = reversed.read_frames(c.from, c.to);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::mismatch(c.text));
    EXPECT_TRUE(reads->empty());
  }
}

TEST(Decorators, PassInnerErrorsThroughUnchanged) {
  const auto failure = SourceError::failed("источник /x.wav занят");
  // Builds a new source for each call, because each layer takes ownership of the one it is given.
  const auto failing = [&] {
    auto file = memory(2, {1, 2, 3, 4});
    file->fail_with(failure);
    return file;
  };
  // The range 0..2 is valid for the two stereo frames, so the error can only be the inner one and
  // not a range refusal by the layer.
  EXPECT_EQ(ReversedSource(failing()).read_frames(0, 2).error(), failure);
  EXPECT_EQ(SwappedSource(failing()).read_frames(0, 2).error(), failure);
  EXPECT_EQ(RetimedSource(failing(), 96000).read_frames(0, 2).error(), failure);
}

// Stereo exchanges channels 0 and 1; six channels also exchange 4 and 5 and leave 2 and 3 in
// place. Other channel counts pass through, so four channels are not treated as two pairs.
TEST(SwappedSource, ExchangesLeftAndRightOnlyForStereoAndSurround) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    Block want;
  };
  const Case cases[] = {
      {"stereo", 2, {1, 2, 3, 4}, {2, 1, 4, 3}},
      {"5.1", 6, {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, {2, 1, 3, 4, 6, 5, 12, 11, 13, 14, 16, 15}},
      {"mono unchanged", 1, {1, 2, 3}, {1, 2, 3}},
      {"four channels unchanged", 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SwappedSource swapped(memory(c.channels, c.samples));
    EXPECT_EQ(swapped.props().channels, c.channels);
    const auto frames = swapped.props().frames;
    EXPECT_EQ(swapped.read_frames(0, frames).value(), c.want);
  }
}

TEST(SwappedSource, OverReversedStereoSwapsEveryFrameInReverseOrder) {
  const SwappedSource top(std::make_unique<ReversedSource>(memory(2, {1, 2, 3, 4, 5, 6})));
  // Reversing yields the frames 5 6, 3 4, 1 2, and the swap then turns each pair around.
  EXPECT_EQ(top.read_frames(0, 3).value(), (Block{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(top.read_frames(1, 2).value(), (Block{4, 3}));
}

// A 5.1 file of three frames: channel c of frame f holds 10 × f + c.
std::unique_ptr<ks_test::MemorySource> surround_file() {
  // Each value names its origin: 24 is channel 4 of frame 2, so a wrong pick or order can be read
  // straight from a failure.
  std::vector<float> s;
  for (int f = 0; f < 3; ++f)
    for (int c = 0; c < 6; ++c) s.push_back(static_cast<float>(10 * f + c));
  return memory(6, std::move(s), 44100);
}

TEST(SpotChain, StacksEveryLayerInOrder) {
  struct Case {
    const char* name;
    ChainLayers layers;
    Block want;  // channels 0, 1 and 4 picked
  };
  // The swap sees the picked channels and not the file's six. Swapping the 5.1 file first would
  // have made the picks 1, 0 and 5, whereas three picked channels are left alone.
  const Case cases[] = {
      {"plain", {}, {0, 1, 4, 10, 11, 14, 20, 21, 24}},
      {"reversed", {.reverse = true}, {20, 21, 24, 10, 11, 14, 0, 1, 4}},
      {"swapped: three channels stay as they are", {.swap = true}, {0, 1, 4, 10, 11, 14, 20, 21, 24}},
      {"reversed and swapped", {.reverse = true, .swap = true}, {20, 21, 24, 10, 11, 14, 0, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain =
        ks_core::processing::spot_chain(surround_file(), SpotChannels{{0, 1, 4}, SpotMix::plain}, 1.5, c.layers);
    ASSERT_TRUE(chain) << chain.error().text;
    EXPECT_EQ((*chain)->props(), (ks_core::SourceProps{3, 66150, 3}));
    EXPECT_EQ((*chain)->read_frames(0, 3).value(), c.want);
  }
}

TEST(SpotChain, SwapsPickedStereoAfterReversing) {
  auto chain = ks_core::processing::spot_chain(surround_file(), SpotChannels{{1, 5}, SpotMix::plain}, 1.0,
                                               {.reverse = true, .swap = true});
  ASSERT_TRUE(chain) << chain.error().text;
  EXPECT_EQ((*chain)->props(), (ks_core::SourceProps{3, 44100, 2}));
  // The picks give 1 5, 11 15, 21 25; reversing puts 21 25 first, and the swap makes it 25 21.
  EXPECT_EQ((*chain)->read_frames(0, 3).value(), (Block{25, 21, 15, 11, 5, 1}));
  EXPECT_EQ((*chain)->read_frames(2, 3).value(), (Block{5, 1}));
  // The text says источнике where MemorySource says файле, so a layer above the file refused the
  // range.
  EXPECT_EQ((*chain)->read_frames(0, 4).error().text, "запрошены кадры 0..4, а в источнике 3");
}

// The export chain takes no speed factor and keeps the file's rate. Adding the rate layer on top
// must give the same properties and samples as the spot chain with that factor built in.
TEST(ExportChain, BorrowedRateLayerGivesTheSpotSamples) {
  const SpotChannels downmix{{0, 1, 2, 3, 4, 5}, SpotMix::downmix};
  const ChainLayers layers{.reverse = true, .swap = true};
  auto spot = ks_core::processing::spot_chain(surround_file(), downmix, 0.5, layers);
  auto exported = ks_core::processing::export_chain(surround_file(), downmix, layers);
  ASSERT_TRUE(spot) << spot.error().text;
  ASSERT_TRUE(exported) << exported.error().text;
  EXPECT_EQ((*exported)->props().sample_rate, 44100u);

  // Only borrows the exported chain, which must stay alive for as long as this layer is read.
  const RetimedSource top(**exported, varispeed_rate((*exported)->props().sample_rate, 0.5));
  EXPECT_EQ(top.props(), (*spot)->props());
  EXPECT_EQ(top.props().sample_rate, 22050u);
  EXPECT_EQ(top.read_frames(0, 3).value(), (*spot)->read_frames(0, 3).value());
}

TEST(SpotChain, RefusesChannelsTheFileLacksAndReleasesIt) {
  auto file = memory(2, {1, 2});
  // The temporary shared pointer is gone after this line, leaving the source as the log's only
  // owner. The weak pointer therefore expires exactly when the source is destroyed.
  const std::weak_ptr<std::vector<ReadRange>> alive = file->reads();
  const auto chain = ks_core::processing::spot_chain(std::move(file), SpotChannels{{0, 2}, SpotMix::plain}, 1.0, {});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), SourceError::mismatch("каналы [0, 2] — а в источнике 2"));
  EXPECT_TRUE(alive.expired());
}

TEST(SpotChain, ReleasesEveryLayerWithTheTop) {
  auto file = surround_file();
  const std::weak_ptr<std::vector<ReadRange>> alive = file->reads();
  auto chain =
      ks_core::processing::spot_chain(std::move(file), SpotChannels::all(6), 2.0, {.reverse = true, .swap = true});
  ASSERT_TRUE(chain);
  EXPECT_FALSE(alive.expired());
  // The arrow reaches the pointer held in the expected, so this destroys the top layer while the
  // expected still holds a value, now null.
  chain->reset();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
