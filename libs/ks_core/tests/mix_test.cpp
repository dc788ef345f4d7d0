/*
 * Pins how channels are picked and mixed, down to the last bit of each float. ListenMix is checked
 * as a table of left and right gains per file channel, while PickedSource wraps an in-memory file
 * and is checked through its properties, its frames and its errors. Expected samples are computed
 * here in the same order of operations that the mixing must use, because another order rounds
 * differently. Comparisons go through bits(), which tells negative zero from zero.
 */
#include "ks_core/mix.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_fixture.hpp"

namespace {

using namespace ks_core::channels;
using ks_core::SourceError;
using ks_core::source::Block;
using ks_test::memory;

// Floats compared by their bits: -0.0 and 0.0 differ, as does every last-place rounding.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}
// Left and right alternate in the flat list, so in a failed comparison element 2i is the left gain
// of channel i and element 2i + 1 its right gain.
std::vector<std::uint32_t> bits(const std::vector<StereoGain>& gains) {
  std::vector<float> flat;
  for (const auto& g : gains) {
    flat.push_back(g.left);
    flat.push_back(g.right);
  }
  return bits(flat);
}

// The float nearest to 1/√2, the gain that centre, LFE and surrounds have in the 5.1 table before
// any scaling.
constexpr float h = 0.70710677f;

TEST(ListenMix, GainsAreBitExact) {
  const float third = 1.0f / 3.0f;
  const float sixth = 1.0f / 6.0f;
  struct Case {
    const char* name;
    std::uint16_t channels;
    ChannelPick pick;
    std::vector<StereoGain> want;
  };
  // Outside 5.1, picked channels alternate left and right in ascending index order, and each side
  // is divided by its own count: picking 4, 2, 0 sends 0 and 4 left at 0.5 and 2 right at 1. A
  // single picked channel goes to both sides at full gain, and a summed mix gives each of n
  // channels 1/n on both sides. In 5.1 a side is scaled down when its gains add up to more than 1:
  // with all six channels the left sum is 1 + 3h, about 3.1213, so left becomes 0.3204 and the
  // others 0.2265.
  const Case cases[] = {
      {"no channels", 0, {{0}, false}, {}},
      {"mono, no pick", 1, {{}, false}, {{1, 1}}},
      {"stereo, no pick", 2, {{}, false}, {{1, 0}, {0, 1}}},
      {"stereo, both", 2, {{1, 0}, false}, {{1, 0}, {0, 1}}},
      {"stereo summed", 2, {{}, true}, {{0.5f, 0.5f}, {0.5f, 0.5f}}},
      {"stereo, right only", 2, {{1}, false}, {{0, 0}, {1, 1}}},
      {"stereo, right only, summed", 2, {{1}, true}, {{0, 0}, {1, 1}}},
      {"three channels", 3, {{}, false}, {{0.5f, 0}, {0, 1}, {0.5f, 0}}},
      {"three channels summed", 3, {{2, 0, 1}, true}, {{third, third}, {third, third}, {third, third}}},
      {"four channels", 4, {{}, false}, {{0.5f, 0}, {0, 0.5f}, {0.5f, 0}, {0, 0.5f}}},
      {"alternation in ascending order", 5, {{4, 2, 0}, false}, {{0.5f, 0}, {0, 0}, {0, 1}, {0, 0}, {0.5f, 0}}},
      {"5.1, all six",
       6,
       {{}, false},
       {{0.32037723f, 0},
        {0, 0.32037723f},
        {0.22654091f, 0.22654091f},
        {0.22654091f, 0.22654091f},
        {0.22654091f, 0},
        {0, 0.22654091f}}},
      {"5.1, every index beyond: all six",
       6,
       {{6, 9}, false},
       {{0.32037723f, 0},
        {0, 0.32037723f},
        {0.22654091f, 0.22654091f},
        {0.22654091f, 0.22654091f},
        {0.22654091f, 0},
        {0, 0.22654091f}}},
      {"5.1, left and right: sums are 1, no scaling",
       6,
       {{0, 1}, false},
       {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"5.1, centre and LFE scaled by 2h",
       6,
       {{2, 3}, false},
       {{0, 0}, {0, 0}, {0.5f, 0.5f}, {0.5f, 0.5f}, {0, 0}, {0, 0}}},
      {"5.1, surrounds only: below 1, never scaled up",
       6,
       {{4, 5}, false},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {h, 0}, {0, h}}},
      {"5.1, left and left surround: left side divided by 1 + h",
       6,
       {{0, 4}, false},
       {{1.0f / (1.0f + h), 0}, {0, 0}, {0, 0}, {0, 0}, {h / (1.0f + h), 0}, {0, 0}}},
      {"5.1, one channel", 6, {{4}, false}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {0, 0}}},
      {"5.1 summed",
       6,
       {{}, true},
       {{sixth, sixth}, {sixth, sixth}, {sixth, sixth}, {sixth, sixth}, {sixth, sixth}, {sixth, sixth}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(ListenMix(c.channels, c.pick).gains), bits(c.want));
  }
}

TEST(PickedSource, RefusesEmptyOrMissingChannelsAndReleasesTheFile) {
  struct Case {
    std::vector<ChannelIndex> list;
    std::string text;
  };
  const Case cases[] = {
      {{}, "каналы [] — а в источнике 2"},
      {{2}, "каналы [2] — а в источнике 2"},
      {{0, 1, 7}, "каналы [0, 1, 7] — а в источнике 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = memory(2, {1, 2});
    // Taken before the file is moved away. The weak pointer watches the file's read log without
    // keeping it alive, so once it has expired, the refused create() has let go of the source it
    // was given, even while its error is still held in got.
    const std::weak_ptr<std::vector<ks_test::ReadRange>> alive = file->reads();
    const auto got = PickedSource::create(std::move(file), SpotChannels{c.list, SpotMix::plain});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::mismatch(c.text));
    EXPECT_TRUE(alive.expired());
  }
}

TEST(PickedSource, ReportsTheOutputChannelCount) {
  struct Case {
    SpotChannels channels;
    std::uint16_t want;
  };
  // A plain pick gives one output channel per list entry, repeats included, so 1, 1, 0 gives
  // three. A sum gives one, and both stereo mixes give two however many channels go in.
  const Case cases[] = {
      {{{1, 1, 0}, SpotMix::plain}, 3},
      {{{0, 1, 2}, SpotMix::sum}, 1},
      {{{0, 1}, SpotMix::sum_to_stereo}, 2},
      {{{0, 1, 2}, SpotMix::downmix}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Six samples in three channels make two frames. The frame count and the 96000 rate must pass
    // through unchanged, whatever the mix.
    auto picked = PickedSource::create(memory(3, {1, 2, 3, 4, 5, 6}, 96000), c.channels);
    ASSERT_TRUE(picked) << picked.error().text;
    EXPECT_EQ(picked->props(), (ks_core::SourceProps{2, 96000, c.want}));
  }
}

TEST(PickedSource, OutputsAreBitExact) {
  const float l0 = 0.3f, r0 = -0.7f, l1 = 1e-3f, r1 = 0.25f;
  const std::vector<float> stereo{l0, r0, l1, r1};
  // Three channels whose sum is 5: multiplying by the reciprocal differs from dividing by 3.
  const std::vector<float> three{2, 2, 1, 1e8f, 1, -1e8f};
  // Guards the test data itself: if both ways of dividing rounded alike, the sum cases could not
  // tell them apart.
  ASSERT_NE(5.0f * (1.0f / 3.0f), 5.0f / 3.0f);
  const float inv3 = 1.0f / 3.0f;
  // A 5.1 frame and the normalised table: a = 1 / (1 + 3h), b = h / (1 + 3h).
  const std::vector<float> surround{0.5f, -0.25f, 0.125f, 1.0f, -0.75f, 0.3f};
  const float a = 0.32037723f, b = 0.22654091f;
  // Written term by term in channel order, zero gains included, to round as the mix does. The sum
  // starts from -0.0f because adding that leaves any value as it is, whereas starting from 0.0f
  // would turn a frame of negative zeros into positive zero.
  const float left = -0.0f + 0.5f * a + -0.25f * 0.0f + 0.125f * b + 1.0f * b + -0.75f * b + 0.3f * 0.0f;
  const float right = -0.0f + 0.5f * 0.0f + -0.25f * a + 0.125f * b + 1.0f * b + -0.75f * 0.0f + 0.3f * b;
  struct Case {
    const char* name;
    std::uint16_t file_channels;
    std::vector<float> samples;
    SpotChannels channels;
    Block want;
  };
  // Near 1e8 neighbouring floats are 8 apart, so adding 1 there is lost; this is what makes the
  // list order visible in the sum cases. The downmix of left and right alone has gains of 1, so
  // those samples come out unchanged.
  const Case cases[] = {
      {"plain, in list order", 2, stereo, {{1, 0}, SpotMix::plain}, {r0, l0, r1, l1}},
      {"plain, repeated index", 2, stereo, {{1, 1}, SpotMix::plain}, {r0, r0, r1, r1}},
      {"sum to stereo",
       2,
       stereo,
       {{0, 1}, SpotMix::sum_to_stereo},
       {(l0 + r0) * 0.5f, (l0 + r0) * 0.5f, (l1 + r1) * 0.5f, (l1 + r1) * 0.5f}},
      // Second frame: (1e8 + 1) − 1e8 is 0 in list order, 1 in any order that cancels first.
      {"sum, by the reciprocal, in list order", 3, three, {{0, 1, 2}, SpotMix::sum}, {5.0f * inv3, 0.0f}},
      {"sum, other list order", 3, three, {{0, 2, 1}, SpotMix::sum}, {5.0f * inv3, 1.0f * inv3}},
      {"sum of negative zeros stays negative zero", 2, {-0.0f, -0.0f}, {{0, 1}, SpotMix::sum}, {-0.0f}},
      {"downmix of 5.1", 6, surround, SpotChannels{{0, 1, 2, 3, 4, 5}, SpotMix::downmix}, {left, right}},
      {"downmix of 5.1 negative zeros",
       6,
       {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f},
       SpotChannels{{0, 1, 2, 3, 4, 5}, SpotMix::downmix},
       {-0.0f, -0.0f}},
      {"downmix of left and right only", 6, surround, SpotChannels{{0, 1}, SpotMix::downmix}, {0.5f, -0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = PickedSource::create(memory(c.file_channels, c.samples), c.channels);
    ASSERT_TRUE(picked) << picked.error().text;
    const auto got = picked->read_frames(0, picked->props().frames);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(bits(*got), bits(c.want));
  }
}

TEST(PickedSource, ReadsTheRequestedRangeAndPassesFileErrorsThrough) {
  auto picked = PickedSource::create(memory(2, {1, 2, 3, 4, 5, 6}), SpotChannels{{1}, SpotMix::plain});
  ASSERT_TRUE(picked);
  // The range is half-open and counted in frames: 1 to 3 covers the frames (3, 4) and (5, 6), and
  // channel 1 of these gives 4 and 6. An empty range yields an empty block and no error, but an
  // end past the last frame is refused instead of being shortened.
  EXPECT_EQ(picked->read_frames(1, 3).value(), (Block{4, 6}));
  EXPECT_EQ(picked->read_frames(2, 2).value(), Block{});
  EXPECT_EQ(picked->read_frames(1, 4).error(), SourceError::mismatch("запрошены кадры 1..4, а в файле 3"));

  auto file = memory(2, {1, 2});
  // The failure is set before the source is wrapped, yet create() still succeeds. The error first
  // shows when frames are read, and arrives with its text unchanged.
  file->fail_with(SourceError::failed("источник /a.wav занят"));
  auto failing = PickedSource::create(std::move(file), SpotChannels{{0, 1}, SpotMix::downmix});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->read_frames(0, 1).error(), SourceError::failed("источник /a.wav занят"));
}

}  // namespace
