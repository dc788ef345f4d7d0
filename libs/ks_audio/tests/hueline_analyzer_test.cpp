/*
 * Checks the path from samples to colour bytes: band_bin_ranges() splits the spectrum into bands,
 * Analyzer::push() takes interleaved samples and measures each full window, and finish() consumes
 * the analyzer and returns HuelineFrames with kBands bytes per frame. Windows are 4096 frames long
 * and 1024 apart, and the expected counts and indices below follow from those two numbers. Frames
 * that no full window is centred on copy the nearest measured one.
 */
#include "ks_audio/hueline/analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "hueline_fixture.hpp"
#include "ks_audio/hueline/hueline.hpp"

namespace {

using ks_audio::hueline::analyzer::Analyzer;
using ks_audio::hueline::analyzer::band_bin_ranges;
using ks_audio::hueline::analyzer::HuelineFrames;
using ks_audio::hueline::analyzer::kBands;

// Interleaved sine with the same value in each channel of a frame, so averaging the channels gives
// the sine back.
std::vector<float> tone(std::size_t frames, double hz, double amplitude, std::uint32_t rate = 48000,
                        std::size_t channels = 1) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(f) / rate));
  return out;
}

// Values lie in [-amplitude, amplitude) and depend on the seed alone, so a failure repeats
// exactly.
std::vector<float> noise(std::size_t frames, std::uint32_t seed, float amplitude = 0.5f) {
  ks_test::hueline::Rng rng(seed);
  std::vector<float> out(frames);
  for (float& v : out) v = amplitude * (2.0f * rng.unit() - 1.0f);
  return out;
}

// finish() is called on an rvalue and uses the analyzer up, so tests that need color_so_far()
// build their own Analyzer instead.
HuelineFrames analyse(const std::vector<float>& samples, std::uint32_t rate = 48000, std::size_t channels = 1) {
  Analyzer a(rate, channels);
  a.push(samples);
  return std::move(a).finish();
}

// The caller must keep i below frame_count(); nothing here checks it.
std::vector<std::uint8_t> frame_bytes(const HuelineFrames& h, std::size_t i) {
  return {h.bytes.begin() + static_cast<std::ptrdiff_t>(i * kBands),
          h.bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBands)};
}

bool silent(const HuelineFrames& h, std::size_t i) { return frame_bytes(h, i) == std::vector<std::uint8_t>(kBands, 0); }

TEST(BandBinRanges, EdgesAtTheCommonRates) {
  const struct {
    double rate;
    std::vector<std::uint32_t> edges;
  } cases[] = {
      {48000,
       {3, 5, 6, 8, 10, 13, 17, 21, 28, 36, 46, 59, 77, 99, 129, 166, 216, 279, 361, 468, 606, 785, 1017, 1318, 1707}},
      {44100,
       {3, 5, 7, 9, 11, 14, 18, 23, 30, 39, 50, 65, 84, 108, 140, 181, 235, 304, 393, 509, 660, 855, 1107, 1434, 1858}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto bands = band_bin_ranges(c.rate);
    // Adjoining half-open ranges flatten to one more edge than there are bands: each first bin,
    // then the end of the last band.
    std::vector<std::uint32_t> edges;
    for (const auto& [first, end] : bands) edges.push_back(first);
    edges.push_back(bands.back().second);
    EXPECT_EQ(edges, c.edges);
    // The edge list drops the inner end values, so only this check would notice a gap or an
    // overlap between neighbours.
    for (std::size_t i = 1; i < kBands; ++i) EXPECT_EQ(bands[i].first, bands[i - 1].second);
  }
}

TEST(BandBinRanges, EveryBandHoldsABinAboveEightyHertzAndNoneAtOrBelow) {
  // 22.05 kHz ends at its Nyquist bin 2048; 81 Hz leaves the bands squeezed into single bins.
  for (const double rate : {81.0, 200.0, 8000.0, 22050.0, 96000.0, 192000.0}) {
    SCOPED_TRACE(rate);
    const auto bands = band_bin_ranges(rate);
    for (const auto& [first, end] : bands) {
      // Bin 0, the DC term, belongs to no band. The end is exclusive, so an end of 2048 still
      // leaves out the Nyquist bin itself.
      EXPECT_GE(first, 1u);
      EXPECT_LT(first, end);
      EXPECT_LE(end, 2048u);
    }
  }
  EXPECT_EQ(band_bin_ranges(22050.0).back().second, 2048u);
  for (const double rate : {80.0, 79.0, 1.0, 0.0}) {
    SCOPED_TRACE(rate);
    // With no room above 80 Hz each band becomes the empty range 0 to 0, so code that loops from
    // first to end does nothing.
    for (const auto& [first, end] : band_bin_ranges(rate)) {
      EXPECT_EQ(first, 0u);
      EXPECT_EQ(end, 0u);
    }
  }
}

TEST(Analyzer, FrameCountAndWhereTheMeasurementsLand) {
  // The count is frames / 1024 rounded up, plus one: 1025 gives 2 + 1 = 3 and 100000 gives 98 + 1
  // = 99.
  const struct {
    std::size_t frames;
    std::size_t expected_frames;
  } cases[] = {{0, 1}, {1, 2}, {1000, 2}, {1024, 2}, {1025, 3}, {4096, 5}, {5120, 6}, {100000, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const auto h = analyse(noise(c.frames, 7));
    EXPECT_EQ(h.frame_count(), c.expected_frames);
    EXPECT_EQ(h.bytes.size(), c.expected_frames * kBands);
    EXPECT_EQ(h.sample_rate, 48000u);
    for (std::size_t i = 0; i < h.frame_count(); ++i) EXPECT_EQ(silent(h, i), c.frames == 0) << i;
  }
}

TEST(Analyzer, AWindowLongFileIsMeasuredOnceAtIndexTwoAndCopied) {
  Analyzer a(48000, 1);
  a.push(noise(4095, 3));
  EXPECT_FALSE(a.color_so_far(2));
  // This one sample completes the first window, frames 0 to 4095. Its centre is 2048 = 2 × 1024,
  // hence index 2.
  a.push(noise(1, 4));
  ASSERT_TRUE(a.color_so_far(2));
  EXPECT_FALSE(a.color_so_far(1));
  EXPECT_FALSE(a.color_so_far(3));
  // Read before finish() uses the analyzer up; the comparison below then shows that the early
  // colour is also the final one.
  const auto so_far = *a.color_so_far(2);
  const auto h = std::move(a).finish();
  ASSERT_EQ(h.frame_count(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(frame_bytes(h, i), frame_bytes(h, 2)) << i;
  const auto colours = h.colors();
  // Five frames of three channels each, so the colour of frame 2 starts at 2 × 3 = 6.
  ASSERT_EQ(colours.size(), 15u);
  EXPECT_EQ(colours[6], so_far.r);
  EXPECT_EQ(colours[7], so_far.g);
  EXPECT_EQ(colours[8], so_far.b);
}

TEST(Analyzer, AShortFileIsMeasuredOnceCentredBetweenPadding) {
  // The 1000 frames centred in a 4096-frame window are what a full window with the same
  // padding sees at its first measurement.
  const auto sound = noise(1000, 11);
  const auto h = analyse(sound);
  ASSERT_EQ(h.frame_count(), 2u);
  EXPECT_FALSE(silent(h, 0));
  EXPECT_EQ(frame_bytes(h, 1), frame_bytes(h, 0));

  std::vector<float> padded(4096, 0.0f);
  // (4096 − 1000) / 2 = 1548 zeros go in front, the sound fills 1548 to 2547, and 1548 zeros
  // follow.
  std::copy(sound.begin(), sound.end(), padded.begin() + (4096 - 1000) / 2);
  EXPECT_EQ(frame_bytes(h, 0), frame_bytes(analyse(padded), 2));
}

TEST(Analyzer, QuietWindowsStaySilent) {
  // −72 dBFS is an amplitude of 2.5119e-4.
  const struct {
    // The amplitudes bracket the threshold closely: 2.50e-4 is about −72.04 dBFS and 2.53e-4 about
    // −71.94. They are peak values; the RMS level of a sine is some 3 dB lower.
    double amplitude;
    bool silent;
  } cases[] = {{2.50e-4, true}, {2.53e-4, false}, {0.0, true}, {0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    const auto h = analyse(tone(8192, 1000.0, c.amplitude));
    for (std::size_t i = 0; i < h.frame_count(); ++i) EXPECT_EQ(silent(h, i), c.silent) << i;
    if (c.silent) {
      // A silent frame has no sum to divide by, so its shares must be plain zeros and not NaN.
      for (const float v : h.distribution(2)) EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST(Analyzer, AQuietPassageBetweenLoudOnesStaysSilent) {
  std::vector<float> s = noise(8192, 5);
  s.resize(8192 + 16384, 0.0f);
  const auto tail = noise(8192, 6);
  s.insert(s.end(), tail.begin(), tail.end());
  const auto h = analyse(s);
  // 8192 + 16384 + 8192 = 32768 frames, which is 32 steps of 1024, plus one.
  ASSERT_EQ(h.frame_count(), 33u);
  // Frames 0 and 1 (before the first measurement) copy frame 2; frames whose window reaches
  // no loud sample stay silent; the last measured frame is 30, so 31 and 32 copy it.
  EXPECT_EQ(frame_bytes(h, 0), frame_bytes(h, 2));
  EXPECT_EQ(frame_bytes(h, 1), frame_bytes(h, 2));
  // Frame k sees frames [1024k − 2048, 1024k + 2048): 10 to 22 see only the silence.
  for (std::size_t i = 10; i <= 22; ++i) EXPECT_TRUE(silent(h, i)) << i;
  // Frame 9 starts at 7168 and still holds 1024 loud frames; frame 23 ends at 25600, 1024 past the
  // start of the tail at 24576.
  EXPECT_FALSE(silent(h, 9));
  EXPECT_FALSE(silent(h, 23));
  // Frame 30 ends exactly at 32768. Frame 31 would need samples up to 33792, which were never
  // pushed.
  EXPECT_EQ(frame_bytes(h, 31), frame_bytes(h, 30));
  EXPECT_EQ(frame_bytes(h, 32), frame_bytes(h, 30));
}

TEST(Analyzer, ToneEnergyLandsInItsBand) {
  // 1 kHz at 48 kHz is bin 85.3: band 12 (bins 77..98).
  const auto h = analyse(tone(16384, 1000.0, 0.5));
  // Frame 4 sees frames 2048 to 6143, wholly inside the tone, so neither its start nor its end
  // spreads energy into other bands.
  const auto d = h.distribution(4);
  std::size_t loudest = 0;
  float sum = 0.0f;
  for (std::size_t b = 0; b < kBands; ++b) {
    sum += d[b];
    if (d[b] > d[loudest]) loudest = b;
  }
  EXPECT_EQ(loudest, 12u);
  EXPECT_GT(d[12], 0.9f);
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

TEST(Analyzer, NothingToMeasureGivesOneSilentFrame) {
  // Having no bands does not change the frame count, which still follows the input: 20000 frames
  // give 20 + 1 = 21 and 5000 give 5 + 1 = 6.
  const struct {
    const char* name;
    std::uint32_t rate;
    std::size_t channels;
    std::size_t frames;
    std::size_t expected_frames;
  } cases[] = {{"no channels", 48000, 0, 0, 1},
               {"no frames", 48000, 2, 0, 1},
               {"80 Hz: no bands", 80, 1, 20000, 21},
               {"rate 0", 0, 1, 5000, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Analyzer a(c.rate, c.channels);
    // The noise is loud, so silence in the last two cases comes from the missing bands and not
    // from the quiet threshold.
    a.push(noise(c.frames * c.channels, 9, 0.9f));
    const auto h = std::move(a).finish();
    ASSERT_EQ(h.frame_count(), c.expected_frames);
    for (std::size_t i = 0; i < h.frame_count(); ++i) EXPECT_TRUE(silent(h, i)) << i;
    EXPECT_EQ(h.sample_rate, c.rate);
  }
}

TEST(Analyzer, ChannelsAreAveragedAndBlockSplitsDoNotMatter) {
  // Stereo with the same signal twice measures as the mono signal; blocks of odd sizes with a
  // partial trailing frame dropped (here: none) give the same bytes as one block.
  const auto mono = noise(20000, 21);
  std::vector<float> stereo;
  // (v + v) / 2 is exactly v in floating point, which is why the bytes can be compared without a
  // tolerance.
  for (const float v : mono) stereo.insert(stereo.end(), {v, v});
  const auto one = analyse(mono);
  EXPECT_EQ(analyse(stereo, 48000, 2).bytes, one.bytes);
  // 777 divides neither 1024 nor 4096, so windows begin and end inside blocks. 20000 frames make
  // 25 full blocks and a last one of 575.
  Analyzer a(48000, 1);
  for (std::size_t at = 0; at < mono.size(); at += 777)
    a.push(std::span(mono).subspan(at, std::min<std::size_t>(777, mono.size() - at)));
  EXPECT_EQ(std::move(a).finish().bytes, one.bytes);
}

TEST(HuelineFrames, DistributionSumsToOneOrIsZero) {
  HuelineFrames h;
  h.bytes.assign(2 * kBands, 0);
  h.bytes[kBands + 3] = 255;
  h.bytes[kBands + 4] = 128;
  // Frame 0 is silent, and 2 is one past the end. For the largest index (i + 1) * kBands wraps to
  // 0, so an end computed that way would seem to be in range.
  const struct {
    std::uint64_t frame;
    float sum;
  } cases[] = {{0, 0.0f}, {1, 1.0f}, {2, 0.0f}, {~std::uint64_t{0}, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    float sum = 0.0f;
    for (const float v : h.distribution(c.frame)) sum += v;
    EXPECT_NEAR(sum, c.sum, 1e-6f);
  }
  // Shares follow the squares of the bytes: 255 and 128 weigh 65025 and 16384, a ratio of about
  // 0.252.
  EXPECT_NEAR(h.distribution(1)[4] / h.distribution(1)[3], (128.0f / 255.0f) * (128.0f / 255.0f), 1e-6f);
  EXPECT_EQ(h.colors().size(), 6u);
  // One byte short of a whole frame, so there is no colour to return.
  h.bytes.resize(kBands - 1);
  EXPECT_TRUE(h.colors().empty());
}

}  // namespace
