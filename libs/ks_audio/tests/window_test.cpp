/*
 * Checks the building blocks of a preview on small hand-made inputs, without opening an audio file
 * or a cache. The cases go from range and column arithmetic, through the choice of a mipmap level
 * and the reduction to 16-bit lows and highs, to colours and the final byte layout. Expected
 * waveform values are on a scale where 1.0 becomes 16384.
 */
#include "ks_audio/window.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

namespace window = ks_audio::window;
using ks_audio::peaks::Level;
using ks_audio::peaks::Mipmap;
using ks_audio::peaks::PeakPoint;

TEST(WindowRange, WholeFileAndColumnLimits) {
  struct Case {
    const char* name;
    window::WindowRequest request;
    std::uint64_t from, to, columns;
  };
  const Case cases[] = {
      {"inside", {100, 200, 50, false}, 100, 200, 50},
      {"cut to the file", {100, 5000, 10, false}, 100, 1000, 10},
      {"from equal to to", {300, 300, 10, false}, 0, 1000, 10},
      {"from after to", {500, 300, 10, false}, 0, 1000, 10},
      {"from beyond the file", {1000, 2000, 10, false}, 0, 1000, 10},
      {"no columns", {0, 1000, 0, false}, 0, 1000, 1},
      {"too many columns", {0, 1000, 10000, false}, 0, 1000, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = window::shown(1000, c.request);
    EXPECT_EQ(s.from, c.from);
    EXPECT_EQ(s.to, c.to);
    EXPECT_EQ(s.columns, c.columns);
  }
  // The default request has from equal to to, so it takes the whole-file branch, where a length of
  // 0 is raised to 1.
  EXPECT_EQ(window::shown(0, {}).to, 1u);  // an empty file still has one frame to show
}

TEST(WindowRange, ColumnSpansDoNotOverflow) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Asking for the start of column n gives the end of the range, which is how callers find where
  // the last column stops.
  EXPECT_EQ(window::column_start(0, top, 8192, 8192), top);
  EXPECT_EQ(window::column_start(0, top, 8192, 4096), top / 2);
  EXPECT_EQ(window::column_start(10, 20, 3, 1), 13u);
  EXPECT_EQ(window::column_centre(10, 20, 3, 1), 14u);  // (20 + 3 + 6) / 2
  // Twice from does not fit in 64 bits here, so the centre is right only if the sum is wider.
  EXPECT_EQ(window::column_centre(top - 10, top, 1, 0), top - 5);
}

// Fills in frames_per_point only, the one Level field pick_level reads; such a mipmap holds no
// points to draw.
Mipmap levels_of(std::initializer_list<std::uint64_t> fpps) {
  Mipmap m;
  m.channels = 1;
  for (const auto fpp : fpps) {
    Level l;
    l.frames_per_point = fpp;
    m.levels.push_back(l);
  }
  return m;
}

TEST(WindowLevel, CoarsestWithAPointPerColumn) {
  struct Case {
    double per_column;
    std::uint64_t level;
  };
  const auto m = levels_of({64, 256, 1024});
  // 255.9 is rounded down to 255, so the 256 level is still too coarse; 10 and 0.5 fit no level
  // and fall back to 0.
  const Case cases[] = {{300, 1}, {64, 0}, {255.9, 0}, {256, 1}, {5000, 2}, {10, 0}, {0.5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_column);
    EXPECT_EQ(window::pick_level(m, c.per_column), c.level);
  }
  EXPECT_EQ(window::pick_level(Mipmap{}, 300), 0u);
}

TEST(WindowWave, FromTheMipmapAndFromSamples) {
  Mipmap m;
  m.channels = 2;
  m.frames = 256;
  Level l;
  l.channels = 2;
  l.frames = 256;
  l.point_count = 4;
  // The two channels alternate, so column 0 of channel 0 merges entries 0 and 2: low -1, high 0.5.
  l.points = {PeakPoint{-0.5f, 0.5f, 0}, PeakPoint{-0.25f, 0.25f, 0}, PeakPoint{-1, 0.1f, 0}, PeakPoint{0, 0, 0},
              PeakPoint{0, 0.75f, 0},    PeakPoint{0, 0, 0},          PeakPoint{-0.1f, 1, 0}, PeakPoint{0, 0, 0}};
  m.levels = {l};
  const auto [lows, highs] = window::wave_from_mipmap(m, 0, 256, 2, 0);
  EXPECT_EQ(lows, (std::vector<std::int16_t>{-16384, -1638, -4096, 0}));
  EXPECT_EQ(highs, (std::vector<std::int16_t>{8192, 16384, 4096, 0}));
  // Level 5 does not exist, yet the result keeps its full size of 3 columns × 2 channels, all
  // zero.
  const auto [none_lo, none_hi] = window::wave_from_mipmap(m, 0, 256, 3, 5);
  EXPECT_EQ(none_lo, std::vector<std::int16_t>(6, 0));

  const float nan = std::nanf("");
  const std::vector<float> samples = {0.5f, -1, nan, 0.25f, -0.5f, 0, 1, 0};  // 4 frames, 2 channels
  // Each column spans 2 frames. Column 0 of channel 0 sees 0.5 and NaN, so both its low and its
  // high are 8192.
  const auto [slo, shi] = window::wave_from_samples(samples, 2, 100, 106, 3);
  // Column 2 (frames 104..106) lies past the 4 frames read.
  EXPECT_EQ(slo, (std::vector<std::int16_t>{8192, -8192, 0, -16384, 0, 0}));
  EXPECT_EQ(shi, (std::vector<std::int16_t>{8192, 16384, 0, 4096, 0, 0}));
  // Unlike the reduction above, this keeps a slot for the NaN, written as 0, so later frames do
  // not shift.
  EXPECT_EQ(window::planar_samples(samples, 2), (std::vector<std::int16_t>{8192, 0, -8192, 16384, -16384, 4096, 0, 0}));
  // Three samples make one whole stereo frame; the odd sample is dropped.
  EXPECT_EQ(window::planar_samples(std::vector<float>{1, 2, 3}, 2).size(), 2u);
}

TEST(WindowColours, ByColumnCentreOrTheDefault) {
  ks_audio::cache::FileDetails d;
  EXPECT_EQ(window::colors_by_column(d, 0, 4096, 2), (std::vector<std::uint8_t>{214, 227, 245, 214, 227, 245}));
  d.colors = {1, 2, 3, 4, 5, 6};
  // Centres 512 and 1536 → colours 0 and 1; a column beyond the colours takes the last.
  EXPECT_EQ(window::colors_by_column(d, 0, 2048, 2), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  // Centre 9050 gives index 8, which is held to the last colour, 1.
  EXPECT_EQ(window::colors_by_column(d, 9000, 9100, 1), (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_TRUE(window::colors_by_column(d, 0, 10, 0).empty());
}

TEST(WindowFrame, LayoutOfTheArrays) {
  window::PreviewWindow w;
  w.lows = {1, -1};
  w.highs = {2, 3};
  w.colors = {7, 8, 9};
  w.spectro = {5};
  w.meta.wave = "exact";
  const auto frame = w.to_frame();
  const auto header_len = std::size_t{frame[0]} | std::size_t{frame[1]} << 8;
  const std::string header(frame.begin() + 4, frame.begin() + 4 + static_cast<std::ptrdiff_t>(header_len));
  EXPECT_EQ(header,
            R"({"sampleRate":0,"frames":0,"channels":0,"fromFrame":0,"toFrame":0,"columns":0,"wave":"exact",)"
            R"("level":0,"points":0,"spectroRows":0,"spectroColumns":0,"spectroWindow":2048,"spectroMinHz":20})");
  // The last 12 bytes are lows (4), highs (4), colours (3) and spectrogram (1), with no padding
  // between them and the low byte of each 16-bit value first.
  const std::vector<std::uint8_t> tail(frame.end() - 12, frame.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 0, 0xff, 0xff, 2, 0, 3, 0, 7, 8, 9, 5}));
}

}  // namespace
