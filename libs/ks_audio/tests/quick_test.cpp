/*
 * Holds the parallel quick sketch to a slow reference. The code under test splits the columns into
 * worker ranges, turns each range into a frame span that starts on a 64-frame base point, and
 * gathers minima and maxima per column. The first two steps are plain arithmetic and are checked
 * without files; the last reads the waves of the QuickSketch fixture and is compared with
 * brute_force, which folds every frame in one loop. Cells are laid out channel by channel, so
 * channel k begins at k × columns.
 */
#include "ks_audio/quick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "audio_fixture.hpp"
#include "ks_audio/decode.hpp"

namespace {

namespace fs = std::filesystem;
namespace quick = ks_audio::quick;
namespace sk = ks_audio::sketch;
using ks_audio::AudioError;

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The bounds follow i × columns / threads rounded down: 10 columns for 3 threads are cut at 0, 3,
// 6 and 10. Zero threads count as one, and 8 threads for 3 columns give 3 ranges, so no worker is
// left with an empty one.
TEST(QuickWorkerRanges, OneWorkerPerThreadUpToTheColumns) {
  const struct {
    std::uint32_t columns;
    std::size_t threads;
    Ranges want;
  } cases[] = {
      {3, 0, {{0, 3}}},
      {3, 1, {{0, 3}}},
      {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
      {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
      {1024, 4, {{0, 256}, {256, 512}, {512, 768}, {768, 1024}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns, " << c.threads << " threads");
    EXPECT_EQ(quick::worker_ranges(c.columns, c.threads), c.want);
  }
}

TEST(QuickFrameSpan, NeighbouringRangesMeetOnBasePointsWithoutOverlap) {
  // The lengths include less than a base point, exactly one, one frame more, lengths that are no
  // multiple of 64, and ten minutes at 48 kHz.
  for (const std::uint64_t frames : {1ull, 64ull, 65ull, 130ull, 5000ull, 65536ull, 1000003ull, 48000ull * 600}) {
    const std::uint32_t n = sk::columns_for(frames);
    for (const std::size_t threads : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(testing::Message() << frames << " frames, " << threads << " threads");
      // Each span has to start where the one before stopped, and the last has to stop at `frames`;
      // together that proves that every frame is read exactly once. A span may be empty, hence
      // start <= stop and start == frames are allowed.
      std::uint64_t expect_start = 0;
      for (const auto& [first, end] : quick::worker_ranges(n, threads)) {
        const auto [start, stop] = quick::frame_span(first, end, n, frames);
        ASSERT_EQ(start, expect_start);
        ASSERT_LE(start, stop);
        ASSERT_TRUE(start % 64 == 0 || start == frames);
        // The span's first base point belongs to column `first`, the one before it to first − 1.
        if (start < frames && first > 0) {
          ASSERT_GE(start * n / frames, first);
        }
        if (start >= 64 && first > 0) {
          ASSERT_LT((start - 64) * n / frames, first);
        }
        expect_start = stop;
      }
      EXPECT_EQ(expect_start, frames);
    }
  }
}

// The files are made once for the whole suite, as the tests only read them. 10400 / 64 = 162.5, so
// the 163 columns stand against 163 base points, the last of them half full.
class QuickSketch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ks_test::TempDir();
    // Stereo, 1.3 s at 8 kHz: 10400 frames, 163 columns whose edges fall inside base points.
    ASSERT_TRUE(ks_test::make_wave(*dir_ / "two.wav", 8000, 2, 1.3));
    ASSERT_TRUE(ks_test::write_wave_pcm16(*dir_ / "empty.wav", 8000, 1, {}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A pointer, so that the folder is created and deleted with the suite and not during static
  // initialisation and exit.
  static inline ks_test::TempDir* dir_ = nullptr;
};

// The cells by brute force: every frame goes to the column of its base point.
sk::Sketch brute_force(const fs::path& path) {
  auto src = ks_audio::decode::Source::open(path);
  EXPECT_TRUE(src.has_value());
  std::vector<float> all;
  EXPECT_TRUE(src->read_frames_into(0, src->frames(), all).has_value());
  const std::uint64_t f = src->frames();
  const std::uint16_t ch = src->channels();
  const std::uint32_t n = sk::columns_for(f);
  // Infinities are the neutral start for min and max: the first real sample of a column replaces
  // them.
  std::vector<float> lo(std::size_t{ch} * n, std::numeric_limits<float>::infinity());
  std::vector<float> hi(lo.size(), -std::numeric_limits<float>::infinity());
  for (std::uint64_t j = 0; j < f; ++j) {
    // j / 64 * 64 rounds the frame down to the start of its base point, so a base point is never
    // split between columns. In two.wav frame 100 becomes 64, and 64 × 163 / 10400 rounds down to
    // column 1.
    const std::uint64_t col = std::min<std::uint64_t>(j / 64 * 64 * n / f, n - 1);
    for (std::uint16_t k = 0; k < ch; ++k) {
      lo[k * n + col] = std::min(lo[k * n + col], all[j * ch + k]);
      hi[k * n + col] = std::max(hi[k * n + col], all[j * ch + k]);
    }
  }
  sk::Sketch s;
  for (std::size_t i = 0; i < lo.size(); ++i) {
    s.mins.push_back(sk::q8(lo[i]));
    s.maxs.push_back(sk::q8(hi[i]));
  }
  return s;
}

TEST_F(QuickSketch, CellsEqualTheBruteForceForEveryWorkerCount) {
  const auto path = *dir_ / "two.wav";
  const auto want = brute_force(path);
  // 0 must act as one worker, and 200 is more than the 163 columns.
  for (const std::size_t threads : {0u, 1u, 2u, 3u, 8u, 200u}) {
    SCOPED_TRACE(threads);
    const auto got = quick::quick_sketch(path, threads, nullptr);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->frames, 10400u);
    EXPECT_EQ(got->channels, 2u);
    EXPECT_EQ(got->sample_rate, 8000u);
    EXPECT_EQ(got->columns, 163u);
    EXPECT_EQ(got->ready_columns, 163u);
    EXPECT_EQ(got->mins, want.mins);
    EXPECT_EQ(got->maxs, want.maxs);
    // The quick sketch fills in columns only: the peak stays unset, and the colour bytes, three to
    // a slot, stay zero with none reported ready.
    EXPECT_FALSE(got->peak);
    EXPECT_EQ(got->ready_colors, 0u);
    EXPECT_EQ(got->colors, std::vector<std::uint8_t>(std::size_t{sk::color_slots_for(10400)} * 3, 0));
  }
}

TEST_F(QuickSketch, ColumnsOfAPartEqualThoseOfTheWhole) {
  const auto path = *dir_ / "two.wav";
  const auto whole = brute_force(path);
  const auto part = quick::columns_of(path, 40, 45, 163, 10400, 2, nullptr);
  ASSERT_TRUE(part) << part.error().display();
  ASSERT_EQ(part->mins.size(), 10u);
  for (std::uint32_t k = 0; k < 2; ++k)
    for (std::uint32_t c = 0; c < 5; ++c) {
      // The part has a stride of 5 columns and the whole one of 163, so channel 1, column 42 is at
      // index 7 in the part and at 205 in the whole.
      EXPECT_EQ(part->mins[k * 5 + c], whole.mins[k * 163 + 40 + c]);
      EXPECT_EQ(part->maxs[k * 5 + c], whole.maxs[k * 163 + 40 + c]);
    }
  // An empty range never opens the file.
  const auto none = quick::columns_of(*dir_ / "missing.wav", 7, 7, 163, 10400, 2, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->mins.empty());
}

// A file without frames reports `cancelled` and not a kind of its own, just like a raised flag;
// only a file that cannot be opened reports `unreadable`.
TEST_F(QuickSketch, CancelledForNoFramesOrARaisedFlag) {
  const auto raised = std::make_shared<std::atomic<bool>>(true);
  const struct {
    const char* name;
    fs::path path;
    quick::CancelFlag cancel;
    AudioError::Kind kind;
  } cases[] = {
      {"0 frames", *dir_ / "empty.wav", nullptr, AudioError::Kind::cancelled},
      {"flag raised", *dir_ / "two.wav", raised, AudioError::Kind::cancelled},
      {"missing file", *dir_ / "missing.wav", nullptr, AudioError::Kind::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t threads : {1u, 4u}) {
      const auto got = quick::quick_sketch(c.path, threads, c.cancel);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
}

}  // namespace
