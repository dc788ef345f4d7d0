/*
 * Checks the column transform and the streaming builder that applies it block by block. The first
 * tests call Stft directly to pin its row-to-bin map, its handling of extreme settings and its
 * output levels. The later ones push whole signals through SpectroBuilder with run() and use
 * Stft::column as the reference, so a fault in the transform shows up in the first group and a
 * fault in buffering or centring in the second.
 */
#include "ks_audio/sonogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "hueline_fixture.hpp"

namespace {

using ks_audio::spectro::SpectroBuilder;
using ks_audio::spectro::SpectroConfig;
using ks_audio::spectro::Spectrogram;
using ks_audio::spectro::Stft;

// Maps a unit() value in 0..1 to −0.5..0.5. Different seeds give the two channels of the stereo
// test different signals.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  ks_test::hueline::Rng rng(seed);
  std::vector<float> out(n);
  for (float& v : out) v = 0.5f * (2.0f * rng.unit() - 1.0f);
  return out;
}

// `block` counts samples, not frames, so the last push is simply shorter. Empty input pushes
// nothing and goes straight to finish(), which consumes the builder.
Spectrogram run(const std::vector<float>& samples, std::size_t channels = 1, std::size_t block = 16384) {
  SpectroBuilder b(48000, channels, {});
  for (std::size_t at = 0; at < samples.size(); at += block)
    b.push(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
  return std::move(b).finish();
}

TEST(Stft, RowBinsAt48k) {
  const Stft stft(48000, {});
  const auto rows = stft.row_bins();
  ASSERT_EQ(rows.size(), 160u);
  // Pairs are half-open, so {1, 2} is bin 1 alone. A bin is 48000 / 2048 ≈ 23.4 Hz wide, and the
  // lowest rows are narrower than that, so they share it.
  for (std::size_t r = 0; r <= 13; ++r) EXPECT_EQ(rows[r], (std::pair<std::uint32_t, std::uint32_t>{1, 2})) << r;
  EXPECT_NE(rows[14], (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(rows[80], (std::pair<std::uint32_t, std::uint32_t>{30, 31}));
  EXPECT_EQ(rows[159], (std::pair<std::uint32_t, std::uint32_t>{1001, 1024}));  // bin 1024 (Nyquist) never
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_GE(rows[r].first, 1u);
    EXPECT_LT(rows[r].first, rows[r].second);
    EXPECT_LE(rows[r].second, 1024u);
    if (r > 0) {
      // Only the lower edges must not fall, since neighbouring rows may repeat a bin.
      EXPECT_GE(rows[r].first, rows[r - 1].first);
    }
  }
}

TEST(Stft, OddConfigurationsStayUsable) {
  // Zeros are raised to the smallest usable values (size 2, hop 1, 2 rows), a hop of 1000 is cut
  // to the size of 256, and the third case passes through unchanged.
  const struct {
    SpectroConfig config;
    std::size_t n;
    std::uint64_t hop;
    std::size_t rows;
  } cases[] = {{{0, 0, 0, 20.0f, -90.0f, 0.0f}, 2, 1, 2},
               {{256, 1000, 1, 20.0f, -90.0f, 0.0f}, 256, 256, 2},
               {{2048, 512, 160, 20.0f, -90.0f, 0.0f}, 2048, 512, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Stft stft(8000, c.config);
    EXPECT_EQ(stft.fft_size(), c.n);
    EXPECT_EQ(stft.hop(), c.hop);
    ASSERT_EQ(stft.rows(), c.rows);
    for (const auto& [lo, hi] : stft.row_bins()) {
      // For size 2 these bounds leave only {1, 2}, so here the top bin is allowed.
      EXPECT_GE(lo, std::min<std::uint32_t>(1, static_cast<std::uint32_t>(c.n / 2)));
      EXPECT_LT(lo, hi);
      EXPECT_LE(hi, c.n / 2 + 1);
    }
    std::vector<std::uint8_t> out(c.rows, 7);
    stft.column(noise(c.n, 1), out);  // no crash, every byte written
  }
}

TEST(Stft, FullScaleToneNear255AndSilenceZero) {
  Stft stft(48000, {});
  // A tone on bin 43 exactly: at full scale the normalised magnitude is 0 dBFS.
  std::vector<float> s(2048);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 43.0 * double(i) / 2048.0));
  std::vector<std::uint8_t> col(160);
  stft.column(s, col);
  const auto rows = stft.row_bins();
  // If no row held bin 43, the search would give 160 and the assertion below would stop the test
  // before `col` is indexed.
  const auto row = static_cast<std::size_t>(
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.first <= 43 && 43 < r.second; }) -
      rows.begin());
  ASSERT_LT(row, 160u);
  EXPECT_GE(col[row], 253);
  EXPECT_EQ(*std::max_element(col.begin(), col.end()), col[row]);
  EXPECT_LT(col[row / 2], 128);

  std::fill(s.begin(), s.end(), 0.0f);
  stft.column(s, col);
  EXPECT_EQ(col, std::vector<std::uint8_t>(160, 0));
  // A constant is all mean: taken out, it leaves silence too.
  std::fill(s.begin(), s.end(), 0.75f);
  stft.column(s, col);
  EXPECT_EQ(col, std::vector<std::uint8_t>(160, 0));
  stft.column({}, col);
  EXPECT_EQ(col, std::vector<std::uint8_t>(160, 0));
}

TEST(SpectroBuilder, ColumnCountsAndSize) {
  // A non-empty input gives frames / 512 + 1 columns: 511 gives 1, 512 gives 2, and 100000 gives
  // 195 + 1. Empty input gives none.
  const struct {
    std::size_t frames;
    std::uint64_t columns;
  } cases[] = {{0, 0}, {1, 1}, {511, 1}, {512, 2}, {16384, 33}, {100000, 196}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const auto sp = run(noise(c.frames, 3));
    EXPECT_EQ(sp.columns, c.columns);
    EXPECT_EQ(sp.rows, 160u);
    EXPECT_EQ(sp.hop, 512u);
    EXPECT_EQ(sp.reserved, 0u);
    EXPECT_EQ(sp.sample_rate, 48000u);
    EXPECT_EQ(sp.data.size(), c.columns * 160);
  }
}

TEST(SpectroBuilder, ColumnKIsCentredOnFrame512k) {
  // Every column equals Stft::column over frames [512k − 1024, 512k + 1024) with zeros outside
  // the file, whatever the block sizes (blocks of 777 cross the buffer compaction many times).
  Stft stft(48000, {});
  const struct { std::size_t frames, block; } cases[] = {{1, 16384}, {70001, 16384}, {70001, 777}};
  for (const auto& [frames, block] : cases) {
    SCOPED_TRACE(testing::Message() << frames << " frames in blocks of " << block);
    const auto s = noise(frames, 17);
    const auto sp = run(s, 1, block);
    ASSERT_EQ(sp.columns, frames / 512 + 1);
    // With one column, `sp.columns - 2` wraps round to a huge value, which the check below skips.
    for (const std::uint64_t k : {0ul, 1ul, 2ul, 63ul, 64ul, 65ul, 100ul, sp.columns - 2, sp.columns - 1}) {
      if (k >= sp.columns) continue;
      SCOPED_TRACE(k);
      std::vector<float> slice(2048, 0.0f);
      for (std::size_t i = 0; i < 2048; ++i) {
        // The cast comes before the subtraction so that frames before the start go negative
        // instead of wrapping. For k = 0, i = 0 gives −1024 and stays zero, and i = 1024 is the
        // first to read a sample.
        const auto f = static_cast<std::int64_t>(512 * k + i) - 1024;
        if (f >= 0 && f < static_cast<std::int64_t>(frames)) slice[i] = s[static_cast<std::size_t>(f)];
      }
      std::vector<std::uint8_t> want(160);
      stft.column(slice, want);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), sp.data.begin() + static_cast<std::ptrdiff_t>(k * 160)));
    }
  }
}

TEST(SpectroBuilder, ChannelsAreAveragedToMono) {
  const auto left = noise(5000, 1);
  const auto right = noise(5000, 2);
  std::vector<float> stereo, mono;
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo.insert(stereo.end(), {left[i], right[i]});
    mono.push_back((left[i] + right[i]) / 2.0f);
  }
  // This makes 10001 samples, and the result must still equal that of 5000 mono frames.
  stereo.push_back(0.9f);  // a trailing half frame: ignored
  EXPECT_EQ(run(stereo, 2), run(mono));
}

}  // namespace
