/*
 * Pins down how a short audio overview (signed-byte minima and maxima per channel and column, plus
 * RGB colour slots) is computed, filled in live, patched and serialised. Samples from an in-memory
 * reader go through the analysis pass; the resulting sketch is compared with a brute-force scan,
 * and snapshots taken block by block during the pass are compared with the state expected at that
 * point. The remaining tests build sketches by hand and check the stored blob in both its
 * versions, the rejection of malformed blobs, and the frame that carries a JSON header. Cells are
 * planar throughout: channel k, column c sits at k * columns + c, whereas input samples are
 * interleaved.
 */
#include "ks_audio/sketch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ks_audio/analysis.hpp"
#include "ks_audio/cache_file.hpp"

namespace {

using ks_audio::analysis::Analysis;
using ks_audio::analysis::BlockReader;
using ks_audio::sketch::Sketch;
using ks_audio::sketch::SketchProgress;
namespace sk = ks_audio::sketch;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reader keeps a reference to the samples, so the vector must outlive it. Channels must not be
// zero, because the frame count is found by dividing by it.
BlockReader memory_reader(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate = 48000) {
  return {rate, channels,
          [&samples, channels](std::uint64_t from, std::uint64_t to,
                               std::vector<float>& out) -> std::expected<void, ks_audio::AudioError> {
            const std::uint64_t frames = samples.size() / channels;
            // Both ends are clamped in whole frames, so a request past the end yields a shorter or
            // empty block rather than an error. With 100 frames, a request for 90 to 200 returns
            // frames 90 to 99.
            const std::uint64_t a = std::min(from, frames), b = std::min(to, frames);
            out.assign(samples.begin() + static_cast<std::ptrdiff_t>(a * channels),
                       samples.begin() + static_cast<std::ptrdiff_t>(b * channels));
            return {};
          }};
}

// A fixed seed repeats the same samples on each run. The range stays inside ±0.9, so quantising
// never reaches the clamp at ±127 and a wrong extreme isn't hidden by saturation.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> out(n);
  for (float& v : out) v = d(rng);
  return out;
}

Analysis analyse(const std::vector<float>& samples, std::uint16_t channels) {
  auto got = Analysis::build_with(memory_reader(samples, channels), {});
  EXPECT_TRUE(got.has_value());
  return std::move(*got);
}

// A small sketch with distinct values in every cell.
Sketch sample_sketch(std::uint16_t channels, std::uint32_t columns, std::size_t colors, std::optional<float> peak) {
  Sketch s;
  // Sixty-four frames per column keeps the length consistent with the column count: 3 columns give
  // 192 frames.
  s.frames = std::uint64_t{columns} * 64;
  s.channels = channels;
  s.columns = columns;
  s.sample_rate = 44100;
  s.peak = peak;
  for (std::size_t i = 0; i < std::size_t{channels} * columns; ++i) {
    // Minima run from -1 to -120 and maxima from 1 to 120, which fits a signed byte. The two never
    // share a value, so swapped arrays are noticed; values repeat only after 120 cells.
    s.mins.push_back(static_cast<std::int8_t>(-static_cast<int>(i % 120) - 1));
    s.maxs.push_back(static_cast<std::int8_t>(i % 120 + 1));
  }
  for (std::size_t i = 0; i < colors * 3; ++i) s.colors.push_back(static_cast<std::uint8_t>(i * 7));
  s.ready_columns = columns;
  s.ready_colors = static_cast<std::uint32_t>(colors);
  return s;
}

// The rows sit on both sides of each rounding step. Columns follow frames / 64 rounded up and
// capped at 1024, so 64 gives 1 and 65 gives 2. Colour slots follow one plus frames / 1024 rounded
// up, with the same cap: 1025 gives 1 + 2 = 3, and 0 frames still give one slot.
TEST(SketchCounts, ColumnsAndColourSlotsByLength) {
  const struct {
    std::uint64_t frames;
    std::uint32_t columns, slots;
  } cases[] = {{0, 0, 1},
               {1, 1, 2},
               {64, 1, 2},
               {65, 2, 2},
               {1024, 16, 2},
               {1025, 17, 3},
               {65535, 1024, 65},
               {65536, 1024, 65},
               {1047552, 1024, 1024},
               {1ull << 40, 1024, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(sk::columns_for(c.frames), c.columns);
    EXPECT_EQ(sk::color_slots_for(c.frames), c.slots);
  }
}

TEST(SketchQuantise, SampleAndColourBytes) {
  const struct {
    float v;
    std::int8_t q;
  } samples[] = {
      {0.0f, 0},           {0.5f, 64}, {-0.5f, -64}, {1.0f, 127}, {-1.0f, -127},      {3.0f, 127},
      {-3.0f, -127},       {kNaN, 0},  {kInf, 0},    {-kInf, 0},  {1.5f / 127.0f, 2},  // 1.5 rounds away from zero
      {-1.5f / 127.0f, -2}};
  for (const auto& c : samples) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(sk::q8(c.v), c.q);
  }
  const struct {
    double x;
    std::uint8_t b;
  } colours[] = {{0.0, 0}, {1.0, 255}, {0.5, 128}, {1.2, 255}, {-0.1, 0}, {std::nan(""), 0}, {1.0 / 255.0, 1}};
  for (const auto& c : colours) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sk::c8(c.x), c.b);
  }
}

TEST(SketchFromAnalysis, ColumnsMatchTheExtremesOfTheirPoints) {
  // Each column reads the points of the chosen level that touch its frame range, so the brute
  // force takes the same point-aligned range.
  for (const std::uint64_t frames : {1ull, 65ull, 5000ull, 70000ull, 300001ull}) {
    SCOPED_TRACE(frames);
    const std::uint16_t ch = 2;
    const auto samples = noise(static_cast<std::size_t>(frames * ch), static_cast<unsigned>(frames));
    const auto a = analyse(samples, ch);
    const auto s = Sketch::from_analysis(a);
    const std::uint64_t n = sk::columns_for(frames);
    ASSERT_EQ(s.columns, n);
    ASSERT_EQ(s.mins.size(), n * ch);
    // For lengths below 64 frames per column the span can be smaller than any point: 5000 frames
    // over 79 columns give 63. The base size of 64 then stays in force. Otherwise the last level
    // that fits the span wins, which relies on levels being ordered from fine to coarse.
    const std::uint64_t span = std::max<std::uint64_t>(frames / n, 1);
    std::uint64_t fpp = 64;
    for (const auto& l : a.mipmap.levels)
      if (l.frames_per_point <= span) fpp = l.frames_per_point;
    float peak = 0.0f;
    for (const float v : samples) peak = std::max(peak, std::fabs(v));
    for (std::uint64_t c = 0; c < n; ++c) {
      // The start rounds down and the end rounds up to whole points, so neighbouring columns may
      // overlap. With 5000 frames, 79 columns and 64 frames per point, column 0 covers frames 0 to
      // 63 and column 1, nominally 63 to 126, covers 0 to 127. The last end is cut at the true
      // length.
      const std::uint64_t s0 = c * frames / n / fpp * fpp;
      const std::uint64_t e0 = std::min(frames, ((c + 1) * frames / n + fpp - 1) / fpp * fpp);
      for (std::uint64_t k = 0; k < ch; ++k) {
        float lo = kInf, hi = -kInf;
        for (std::uint64_t f = s0; f < e0; ++f) {
          lo = std::min(lo, samples[f * ch + k]);
          hi = std::max(hi, samples[f * ch + k]);
        }
        ASSERT_EQ(s.mins[k * n + c], sk::q8(lo)) << "column " << c << " channel " << k;
        ASSERT_EQ(s.maxs[k * n + c], sk::q8(hi)) << "column " << c << " channel " << k;
      }
    }
    ASSERT_TRUE(s.peak);
    // The peak is compared exactly, since it is kept as a float and not derived from the quantised
    // cells.
    EXPECT_EQ(*s.peak, peak);
    EXPECT_EQ(s.ready_columns, n);
    EXPECT_EQ(s.colors.size(), std::min<std::size_t>(a.colour.frame_count(), 1024) * 3);
    EXPECT_EQ(s.ready_colors, s.colors.size() / 3);
  }
}

// A finished pass over nothing has a known peak of zero, which differs from an absent peak, the
// state of a sketch whose peak is unknown.
TEST(SketchFromAnalysis, EmptyPassHasAPeakOfZeroAndNoCells) {
  const std::vector<float> none;
  const auto s = Sketch::from_analysis(analyse(none, 1));
  EXPECT_EQ(s.columns, 0u);
  EXPECT_TRUE(s.mins.empty());
  ASSERT_TRUE(s.peak);
  EXPECT_EQ(*s.peak, 0.0f);
}

TEST(SketchFromAnalysis, ACachedLevelWithZeroFramesPerPointIsSilence) {
  // A peaks file is read from disk: its checksum holds, yet a level may claim 0 frames per
  // point. Such a level covers no frame, so it shows as silence, as in a preview window.
  auto a = analyse(noise(5000 * 2, 7), 2);
  for (auto& level : a.mipmap.levels) level.frames_per_point = 0;
  ks_audio::cache::Key key;
  key.identity = "/sounds/door.wav";
  key.size = 123;
  key.mtime = 456;
  // Going through the cache writer and parser with one key shows that the parser accepts the
  // zeroed levels, so the sketch code itself has to cope with a zero divisor.
  const auto parts = ks_audio::cache::peaks_bytes(key, a.mipmap, a.colour);
  std::vector<std::uint8_t> file = parts.header;
  file.insert(file.end(), parts.payload.begin(), parts.payload.end());
  const auto loaded = ks_audio::cache::parse_peaks(file, key);
  ASSERT_TRUE(loaded);
  const auto s = Sketch::from_analysis({loaded->mipmap, loaded->frames});
  EXPECT_EQ(s.columns, sk::columns_for(5000));
  EXPECT_EQ(s.mins, std::vector<std::int8_t>(s.mins.size(), 0));
  EXPECT_EQ(s.maxs, std::vector<std::int8_t>(s.maxs.size(), 0));
  // The two comparisons above size their expected vectors from the result and would also pass on
  // empty arrays. This check makes sure that the 79 columns of both channels are really there.
  EXPECT_EQ(s.mins.size(), std::size_t{2} * s.columns);
}

TEST(SketchProgress, AbsentWithoutChannelsOrFrames) {
  EXPECT_FALSE(SketchProgress::create(48000, 0, 100));
  EXPECT_FALSE(SketchProgress::create(48000, 2, 0));
  EXPECT_TRUE(SketchProgress::create(48000, 1, 1));
}

TEST(SketchProgress, ConstantHalfShowsZeroToSixtyFourThenFinalSixtyFour) {
  const std::uint16_t ch = 2;
  const std::uint64_t frames = 100000;  // several pass blocks
  const std::vector<float> samples(frames * ch, 0.5f);
  auto progress = SketchProgress::create(48000, ch, frames);
  ASSERT_TRUE(progress);
  std::vector<Sketch> snaps;
  auto a = Analysis::build_with(memory_reader(samples, ch), {}, [&](std::span<const float>, const auto& builder) {
    // Update comes first so that the snapshot includes the block just processed. The snapshots are
    // kept and examined after the pass.
    progress->update(builder);
    snaps.push_back(progress->snapshot());
  });
  ASSERT_TRUE(a);
  ASSERT_GE(snaps.size(), 3u);
  EXPECT_GT(snaps.front().ready_columns, 0u);
  EXPECT_LT(snaps.front().ready_columns, snaps.front().columns);
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = snaps[i];
    EXPECT_FALSE(s.peak);
    for (std::uint32_t c = 0; c < s.ready_columns; ++c)
      for (std::uint32_t k = 0; k < ch; ++k) {
        // While the pass runs, a constant 0.5 is shown as a bar from zero to 64, since live minima
        // include zero. The finished analysis has the true minimum, so both ends are 64 there.
        ASSERT_EQ(s.mins[k * s.columns + c], 0) << c;
        ASSERT_EQ(s.maxs[k * s.columns + c], 64) << c;
      }
  }
  // The last block leaves a partial base point, finished only by the builder's finish().
  EXPECT_GE(snaps.back().ready_columns + 1, snaps.back().columns);
  const auto final_sketch = Sketch::from_analysis(*a);
  for (std::size_t i = 0; i < final_sketch.mins.size(); ++i) {
    ASSERT_EQ(final_sketch.mins[i], 64) << i;
    ASSERT_EQ(final_sketch.maxs[i], 64) << i;
  }
}

// The count of settled slots may only grow, as a settled slot is not revisited, and the first
// block must not settle them all.
TEST(SketchProgress, ColourSlotsSettleAsTheAnalyzerMeasures) {
  const std::uint16_t ch = 1;
  const std::uint64_t frames = 200000;
  const auto samples = noise(frames, 3);
  auto progress = SketchProgress::create(48000, ch, frames);
  ASSERT_TRUE(progress);
  std::vector<std::uint32_t> done;
  auto a = Analysis::build_with(memory_reader(samples, ch), {}, [&](std::span<const float>, const auto& builder) {
    progress->update(builder);
    done.push_back(progress->colors_done());
  });
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_LT(done.front(), sk::color_slots_for(frames));
  const auto snap = progress->snapshot();
  EXPECT_EQ(snap.ready_colors, done.back());
  // Settled slots hold the colour of noise, not the black they start as, except those whose frame
  // comes before the first window the analyzer measures (frames 0 and 1).
  // Bug guarded: a slot whose middle frame had been read but whose window was still incomplete
  // at the end of a block was settled black for good (one slot per 16384-frame block).
  for (std::uint32_t k = 0; k < snap.ready_colors; ++k) {
    // This is the middle frame of slot k. With 200000 frames and 197 slots, slot 0 is centred on
    // frame 507 and slot 1 on 1522, both before analyzer frame 2, so they are skipped; slot 2 at
    // 2538 is the first one checked.
    const std::uint64_t centre = frames * (2 * k + 1) / (2 * sk::color_slots_for(frames));
    if (centre / 1024 < 2) continue;
    const auto* rgb = &snap.colors[3 * k];
    // The bytes are promoted to int before adding, so the sum can't wrap round to 0.
    EXPECT_NE(rgb[0] + rgb[1] + rgb[2], 0) << k;
  }
  // Slots near the end may still lack a complete window at the last callback, so up to three may
  // remain unsettled.
  EXPECT_GE(snap.ready_colors + 3, sk::color_slots_for(frames));
}

TEST(SketchFillFrom, CompletesOnlyColumnsNotReadyOfTheSameShape) {
  Sketch partial = sample_sketch(2, 8, 3, std::nullopt);
  partial.ready_columns = 3;
  const Sketch quick = [] {
    Sketch q = sample_sketch(2, 8, 0, std::nullopt);
    // The partial sketch has 16 cells per array, holding -1 to -16 and 1 to 16, so ±100 shows
    // without doubt which sketch a cell came from.
    for (auto& v : q.mins) v = -100;
    for (auto& v : q.maxs) v = 100;
    return q;
  }();
  const struct {
    const char* name;
    std::uint16_t channels;
    std::uint32_t columns;
    bool fills;
  } cases[] = {{"same shape", 2, 8, true}, {"other channels", 1, 8, false}, {"other columns", 2, 9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sketch other = quick;
    if (c.channels != quick.channels || c.columns != quick.columns) other = sample_sketch(c.channels, c.columns, 0, {});
    Sketch s = partial;
    s.fill_from(other);
    if (!c.fills) {
      EXPECT_EQ(s, partial);  // ready_columns included
      continue;
    }
    // Columns 0 to 2 were ready and keep their values, 3 to 7 come from the other sketch, and the
    // whole then counts as ready. The donor has no colours, so the colour data and its ready count
    // must stay as they were.
    EXPECT_EQ(s.ready_columns, 8u);
    EXPECT_EQ(s.colors, partial.colors);
    EXPECT_EQ(s.ready_colors, partial.ready_colors);
    for (std::uint32_t k = 0; k < 2; ++k)
      for (std::uint32_t col = 0; col < 8; ++col) {
        const std::size_t at = k * 8 + col;
        EXPECT_EQ(s.mins[at], col < 3 ? partial.mins[at] : -100) << at;
        EXPECT_EQ(s.maxs[at], col < 3 ? partial.maxs[at] : 100) << at;
      }
  }
}

TEST(SketchBlob, RoundTripsWithAndWithoutPeak) {
  for (const std::optional<float> peak : {std::optional<float>(0.75f), std::optional<float>()}) {
    SCOPED_TRACE(peak ? "peak" : "no peak");
    const auto s = sample_sketch(3, 5, 4, peak);
    const auto blob = s.to_blob();
    // The header takes 23 bytes; 3 channels by 5 columns give 15 bytes each of minima and maxima,
    // and 4 colours take 12, making 65.
    ASSERT_EQ(blob.size(), 23u + 2 * 15 + 12);
    EXPECT_EQ(blob[0], 2);
    std::uint32_t bits = 0;
    // The peak's four bytes start at offset 19, which is not aligned for a 32-bit read, hence the
    // copy.
    std::memcpy(&bits, blob.data() + 19, 4);
    EXPECT_EQ(bits, peak ? std::bit_cast<std::uint32_t>(*peak) : sk::kNoPeakBits);
    const auto back = Sketch::from_blob(blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

TEST(SketchBlob, ReadsVersionOneWithoutPeak) {
  const auto s = sample_sketch(1, 4, 2, 0.5f);
  auto blob = s.to_blob();
  // Version 1 is version 2 without the four peak bytes, so its header is 19 bytes long. Everything
  // else must survive, with the peak absent.
  blob.erase(blob.begin() + 19, blob.begin() + 23);
  blob[0] = 1;
  const auto back = Sketch::from_blob(blob);
  ASSERT_TRUE(back);
  Sketch want = s;
  want.peak.reset();
  EXPECT_EQ(*back, want);
}

TEST(SketchBlob, PeakFieldsThatAreNotANumberReadAsNoPeak) {
  // Infinity and a NaN with other bits than the marker are also treated as an absent peak. The
  // blob as a whole is still accepted.
  for (const std::uint32_t bits : {sk::kNoPeakBits, 0x7F800000u /* +inf */, 0xFFC00001u}) {
    SCOPED_TRACE(bits);
    auto blob = sample_sketch(1, 2, 1, 0.5f).to_blob();
    std::memcpy(blob.data() + 19, &bits, 4);
    const auto back = Sketch::from_blob(blob);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->peak);
  }
}

// The length must match exactly what the header's version and counts imply, so one byte more or
// less is refused. The cut headers stop one byte short of their sizes, 22 of 23 and 18 of 19.
TEST(SketchBlob, RefusesMalformedInput) {
  const auto good = sample_sketch(2, 3, 2, 0.5f).to_blob();
  const auto v1 = [&] {
    auto b = good;
    b.erase(b.begin() + 19, b.begin() + 23);
    b[0] = 1;
    return b;
  }();
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 0",
       [&] {
         auto b = good;
         b[0] = 0;
         return b;
       }()},
      {"version 3",
       [&] {
         auto b = good;
         b[0] = 3;
         return b;
       }()},
      {"one byte longer",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }()},
      {"one byte shorter",
       [&] {
         auto b = good;
         b.pop_back();
         return b;
       }()},
      {"version 1 one byte longer",
       [&] {
         auto b = v1;
         b.push_back(0);
         return b;
       }()},
      {"version 2 header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 22)},
      {"version 1 header cut", std::vector<std::uint8_t>(v1.begin(), v1.begin() + 18)},
      // 19 bytes of an empty version-2 sketch would be a whole version-1 one: still refused.
      {"version 2 of 19 bytes",
       [&] {
         auto b = std::vector<std::uint8_t>(19, 0);
         b[0] = 2;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Sketch::from_blob(c.bytes));
  }
  const std::vector<std::uint8_t> empty_v1 = [] {
    std::vector<std::uint8_t> b(19, 0);
    b[0] = 1;
    return b;
  }();
  // The same 19 bytes are accepted once the first byte says 1: the version decides how long the
  // header must be, and an empty sketch is valid.
  EXPECT_TRUE(Sketch::from_blob(empty_v1));
}

// The cut-off lies slightly below 1.0, between 0.99995 and 0.99999, so a peak a hair under full
// scale still counts. An absent or non-finite peak never does.
TEST(SketchFrame, ClippedOnlyAtFullScale) {
  const struct {
    std::optional<float> peak;
    bool clipped;
  } cases[] = {{1.0f, true},      {1.5f, true},  {0.99999f, true},  // −0.00009 dB
               {0.99995f, false},                                   // −0.00043 dB
               {0.5f, false},     {0.0f, false}, {std::nullopt, false}, {kInf, false}, {kNaN, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak ? std::to_string(*c.peak) : "none");
    auto s = sample_sketch(1, 1, 0, c.peak);
    EXPECT_EQ(s.meta().clipped, c.clipped);
  }
}

TEST(SketchFrame, HeaderKeysInOrderThenMinsMaxsColours) {
  auto s = sample_sketch(2, 3, 2, 1.0f);
  // Partial ready counts must appear in the header without shortening the payload: all cells and
  // colours are still sent.
  s.ready_columns = 1;
  s.ready_colors = 1;
  const auto f = s.to_frame();
  const std::string want =
      R"({"sampleRate":44100,"frames":192,"channels":2,"columns":3,"colors":2,"readyColumns":1,"readyColors":1,"clipped":true})";
  std::uint32_t n = 0;
  std::memcpy(&n, f.data(), 4);
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 4 + n), want);
  // The length prefix and JSON are padded to a multiple of 8 before the arrays begin. Here the
  // JSON is 117 bytes, so 4 + 117 = 121 rounds up to 128, and three arrays of 6 bytes bring the
  // frame to 146.
  const std::size_t h = (n + 4 + 7) & ~std::size_t{7};
  ASSERT_EQ(f.size(), h + 6 + 6 + 6);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<std::int8_t>(f[h + i]), s.mins[i]);
    EXPECT_EQ(static_cast<std::int8_t>(f[h + 6 + i]), s.maxs[i]);
    EXPECT_EQ(f[h + 12 + i], s.colors[i]);
  }
}

}  // namespace
