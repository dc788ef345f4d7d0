/*
 * Pins down the peak pyramid built from interleaved float samples: the shape of its levels, the
 * min, max and RMS in a point, and the merging of a range of points into one. Samples go through
 * push in one or more blocks, then finish() uses up the builder and returns the mipmap paired with
 * a colour result. The LevelMerge cases skip the builder and fill a Level by hand, to reach counts
 * that a build need not produce. Floats are compared exactly, so the expected RMS values are
 * computed in double and narrowed last.
 */
#include "ks_audio/peaks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using ks_audio::peaks::Level;
using ks_audio::peaks::Mipmap;
using ks_audio::peaks::MipmapBuilder;
using ks_audio::peaks::PeakPoint;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// finish() is called on an rvalue because it uses up the builder; the colour half of its result is
// dropped here. `samples` is interleaved, frames × channels values.
Mipmap build(const std::vector<float>& samples, std::size_t channels, std::uint32_t rate = 48000) {
  MipmapBuilder b(rate, channels);
  b.push(samples);
  return std::move(b).finish().first;
}

std::vector<std::uint64_t> point_counts(const Mipmap& m) {
  std::vector<std::uint64_t> out;
  for (const auto& l : m.levels) out.push_back(l.point_count);
  return out;
}

// Level 0 has one point per 64 started frames and each next level one per four started points,
// until a single point is left. For 1025 frames that gives ceil(1025 / 64) = 17, then 5, 2 and 1.
// With 0 frames there is still one level, of 0 points.
TEST(Mipmap, LevelShapesByLength) {
  const struct {
    std::size_t frames;
    std::vector<std::uint64_t> counts;
  } cases[] = {
      {0, {0}}, {1, {1}}, {64, {1}}, {65, {2, 1}}, {256, {4, 1}}, {257, {5, 2, 1}}, {64 * 16 + 1, {17, 5, 2, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const auto m = build(std::vector<float>(c.frames * 2, 0.25f), 2);
    EXPECT_EQ(point_counts(m), c.counts);
    EXPECT_EQ(m.frames, c.frames);
    EXPECT_EQ(m.channels, 2u);
    EXPECT_EQ(m.sample_rate, 48000u);
    std::uint64_t fpp = 64;
    for (const auto& l : m.levels) {
      EXPECT_EQ(l.frames_per_point, fpp);
      EXPECT_EQ(l.points.size(), l.point_count * 2);
      EXPECT_EQ(l.frames, c.frames);
      EXPECT_EQ(l.channels, 2u);
      fpp *= 4;
    }
  }
}

TEST(Mipmap, PointsSummariseTheirFramesPerChannel) {
  // Channel 0 counts up, channel 1 is a constant −0.5: min, max and RMS of each point.
  std::vector<float> s;
  for (int f = 0; f < 65; ++f) s.insert(s.end(), {static_cast<float>(f) / 64.0f, -0.5f});
  const auto m = build(s, 2);
  const auto& l0 = m.levels[0];
  EXPECT_EQ(l0.points[0].min, 0.0f);
  EXPECT_EQ(l0.points[0].max, 63.0f / 64.0f);
  double sq = 0;
  // Summed in double, since the exact comparison below leaves no room for a different rounding.
  for (int f = 0; f < 64; ++f) sq += (f / 64.0) * (f / 64.0);
  EXPECT_EQ(l0.points[0].rms, static_cast<float>(std::sqrt(sq / 64.0)));
  EXPECT_EQ(l0.points[1], (PeakPoint{-0.5f, -0.5f, 0.5f}));
  EXPECT_EQ(l0.points[2], (PeakPoint{1.0f, 1.0f, 1.0f}));  // the partial point: one frame
  EXPECT_EQ(l0.points[3], (PeakPoint{-0.5f, -0.5f, 0.5f}));
}

TEST(Mipmap, CoarserRmsWeighsPointsByTheirFrames) {
  // 64 frames of 1.0 and one frame of 0.5: level 1 weighs the two points 64 : 1.
  std::vector<float> s(64, 1.0f);
  s.push_back(0.5f);
  const auto m = build(s, 1);
  ASSERT_EQ(m.levels.size(), 2u);
  const PeakPoint top = m.levels[1].points[0];
  EXPECT_EQ(top.min, 0.5f);
  EXPECT_EQ(top.max, 1.0f);
  EXPECT_EQ(top.rms, static_cast<float>(std::sqrt((64.0 * 1.0 + 1.0 * 0.25) / 65.0)));
  // Merging the two base points directly must give the same point as the stored coarser level.
  EXPECT_EQ(m.levels[0].merge(0, 2, 0), top);
}

TEST(Mipmap, OnlyWholeFramesCount) {
  // Stereo blocks of odd lengths: each trailing half frame is dropped, not carried over.
  MipmapBuilder b(48000, 2);
  // Five values make two stereo frames and a leftover 0.9; if that were kept, the lone −0.7 of the
  // next push would complete a third frame.
  b.push(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.9f});
  EXPECT_EQ(b.frames_pushed(), 2u);
  b.push(std::vector<float>{-0.7f});
  EXPECT_EQ(b.frames_pushed(), 2u);
  const auto [m, colour] = std::move(b).finish();
  EXPECT_EQ(m.frames, 2u);
  EXPECT_EQ(
      m.levels[0].points[0],
      (PeakPoint{0.1f, 0.3f,
                 static_cast<float>(std::sqrt((double(0.1f) * double(0.1f) + double(0.3f) * double(0.3f)) / 2))}));
  EXPECT_EQ(m.levels[0].points[1].max, 0.4f);
  EXPECT_EQ(colour.frame_count(), 2u);
}

TEST(Mipmap, NoChannelsGivesOneEmptyLevel) {
  MipmapBuilder b(48000, 0);
  b.push(std::vector<float>(100, 0.5f));
  EXPECT_EQ(b.frames_pushed(), 0u);
  const auto [m, colour] = std::move(b).finish();
  ASSERT_EQ(m.levels.size(), 1u);
  EXPECT_EQ(m.levels[0].point_count, 0u);
  EXPECT_TRUE(m.levels[0].points.empty());
  EXPECT_EQ(colour.bytes, std::vector<std::uint8_t>(24, 0));
}

TEST(Mipmap, BaseReadableBetweenBlocks) {
  MipmapBuilder b(48000, 1);
  b.push(std::vector<float>(100, 0.5f));
  EXPECT_EQ(b.base_points().size(), 1u);  // the second point is still open
  EXPECT_EQ(b.frames_pushed(), 100u);
  // 100 + 28 = 128 frames, exactly two points of 64, so the second point closes here without
  // waiting for another sample.
  b.push(std::vector<float>(28, 0.5f));
  EXPECT_EQ(b.base_points().size(), 2u);
}

TEST(LevelMerge, ClampsTheRangeAndChannel) {
  // Three points of 64, 64 and 22 frames.
  Level l;
  l.points = {{-1.0f, 1.0f, 1.0f}, {-0.5f, 0.25f, 0.5f}, {-2.0f, 0.0f, 2.0f}};
  l.point_count = 3;
  l.channels = 1;
  // 150 = 64 + 64 + 22, which makes the last point partial. frames_per_point is left at its
  // default, so the expected weights depend on that default being 64.
  l.frames = 150;
  // (64 + 16 + 88) / 150 = 1.12, so about 1.058. An unweighted mean of the squares, 5.25 / 3 =
  // 1.75, would give about 1.323.
  const float all_rms = static_cast<float>(std::sqrt((64.0 * 1 + 64.0 * 0.25 + 22.0 * 4) / 150.0));
  const struct {
    std::uint64_t first, end, channel;
    PeakPoint want;
  } cases[] = {
      {0, 3, 0, {-2.0f, 1.0f, all_rms}},
      {0, 99, 0, {-2.0f, 1.0f, all_rms}},  // end cut to the level
      {1, 2, 0, {-0.5f, 0.25f, 0.5f}},
      {2, 2, 0, {}},  // empty
      {2, 1, 0, {}},  // reversed
      {3, 9, 0, {}},  // beyond the level
      {0, 3, 1, {}},  // no such channel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.end << " ch " << c.channel);
    EXPECT_EQ(l.merge(c.first, c.end, c.channel), c.want);
  }
}

TEST(LevelMerge, PointsWithoutFramesAreSkipped) {
  // A level claiming more points than its frames cover: the uncovered point weighs nothing.
  Level l;
  l.points = {{-0.25f, 0.25f, 0.25f}, {-9.0f, 9.0f, 9.0f}};
  l.point_count = 2;
  l.channels = 1;
  // 64 frames fill the first point only, so the second weighs 0, and its ±9 must not reach min or
  // max either.
  l.frames = 64;
  EXPECT_EQ(l.merge(0, 2, 0), (PeakPoint{-0.25f, 0.25f, 0.25f}));
  EXPECT_EQ(l.merge(1, 2, 0), PeakPoint{});
}

TEST(Mipmap, NaNNeverWinsWhileANumberIsThere) {
  // Bug guarded: a NaN first sample of a point used to pin its min and max to NaN.
  std::vector<float> s(64 * 3, 0.5f);
  s[0] = kNaN;
  s[10] = -0.75f;
  for (std::size_t i = 64; i < 128; ++i) s[i] = kNaN;  // a point of NaN only
  s[130] = 0.9f;
  const auto m = build(s, 1);
  const auto& p0 = m.levels[0].points[0];
  EXPECT_EQ(p0.min, -0.75f);
  EXPECT_EQ(p0.max, 0.5f);
  EXPECT_TRUE(std::isnan(m.levels[0].points[1].min));
  const auto& top = m.levels[1].points[0];
  EXPECT_EQ(top.min, -0.75f);
  EXPECT_EQ(top.max, 0.9f);
  // The range 1..3 starts at the point that is NaN throughout and 0..2 ends with it, so the merge
  // has to ignore NaN on either side of a number.
  for (const auto& [first, end] : {std::pair{0u, 3u}, std::pair{1u, 3u}, std::pair{0u, 2u}}) {
    SCOPED_TRACE(first);
    const auto merged = m.levels[0].merge(first, end, 0);
    EXPECT_FALSE(std::isnan(merged.min));
    EXPECT_FALSE(std::isnan(merged.max));
  }
}

}  // namespace
