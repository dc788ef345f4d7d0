#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "ks_audio/window.hpp"

namespace {

namespace fs = std::filesystem;
namespace window = ks_audio::window;
namespace cache = ks_audio::cache;

struct Sound {
  ks_test::TempDir dir;
  fs::path path;
  cache::Cache cache{dir / "cache"};
  std::shared_ptr<const cache::FileDetails> details;
  explicit Sound(std::size_t frames) : path(dir / "s.wav") {
    std::vector<std::int16_t> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
      samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.05));
    EXPECT_TRUE(ks_test::write_wave_pcm16(path, 48000, 1, samples));
    auto got = cache.details_with(path, {});
    EXPECT_TRUE(got);
    if (got) details = *got;
  }
};

TEST(WindowPreview, WaveKindByFramesPerColumn) {
  struct Case {
    std::size_t frames;
    std::uint64_t columns;
    const char* wave;
    std::uint64_t points;
    bool highs;
  };
  const Case cases[] = {
      {1000, 1000, "samples", 1000, false}, {1000, 500, "exact", 500, true}, {64000, 1000, "mipmap", 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wave);
    Sound s(c.frames);
    ASSERT_TRUE(s.details);
    const auto w = window::preview(s.cache, s.path, s.details, {0, c.frames, c.columns, false}, nullptr);
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->meta.wave, c.wave);
    EXPECT_EQ(w->meta.points, c.points);
    EXPECT_EQ(w->lows.size(), c.points);
    EXPECT_EQ(w->highs.empty(), !c.highs);
    EXPECT_EQ(w->colors.size(), 3 * c.columns);
    EXPECT_EQ(w->meta.spectro_rows, 0u);
    EXPECT_EQ(w->meta.spectro_columns, 0u);
    EXPECT_TRUE(w->spectro.empty());
  }
}

TEST(WindowPreview, SpectrogramFromTilesReadsEachTileOnce) {
  Sound s(48000 * 20);  // 1876 columns: two tiles
  ASSERT_TRUE(s.details);
  cache::Cache fresh(s.cache.dir());  // nothing in its tile map: tiles come from the file
  const window::WindowRequest request{0, 48000 * 20, 1000, true};
  const auto w = window::preview(fresh, s.path, s.details, request, nullptr);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->meta.spectro_rows, 160u);
  EXPECT_EQ(w->meta.spectro_columns, 1000u);
  EXPECT_EQ(w->spectro.size(), 160u * 1000);
  EXPECT_EQ(fresh.tile_reads(), 2u);
  const auto again = window::preview(fresh, s.path, s.details, request, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->spectro, w->spectro);
  EXPECT_EQ(fresh.tile_reads(), 2u);
  // The tiles computed by the pass give the same bytes as the ones read back.
  const auto from_pass = window::preview(s.cache, s.path, s.details, request, nullptr);
  ASSERT_TRUE(from_pass);
  EXPECT_EQ(from_pass->spectro, w->spectro);
  EXPECT_EQ(s.cache.tile_reads(), 0u);

  // With the file gone and the tiles out of memory the details are computed again.
  cache::Cache emptied(s.cache.dir());
  fs::remove(s.cache.dir() / s.details->key.spectro_file_name());
  const auto rebuilt = window::preview(emptied, s.path, s.details, request, nullptr);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->spectro, w->spectro);
  EXPECT_TRUE(fs::exists(s.cache.dir() / s.details->key.spectro_file_name()));
}

TEST(WindowPreview, ARaisedFlagCancels) {
  Sound s(1000);
  ASSERT_TRUE(s.details);
  const auto flag = std::make_shared<const std::atomic<bool>>(true);
  const auto w = window::preview(s.cache, s.path, s.details, {0, 1000, 10, true}, flag);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ks_audio::AudioError::Kind::cancelled);
}

}  // namespace

namespace {

TEST(WindowPreview, CloseZoomsTransformDirectly) {
  Sound s(48000);
  ASSERT_TRUE(s.details);
  struct Case {
    std::uint64_t from, to, columns, spectro_columns;
  };
  // Under 512 frames per column: at most one transform per 16 frames, at most one per column.
  const Case cases[] = {{1000, 2000, 1000, 63}, {1000, 2000, 10, 10}, {5000, 5001, 8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const auto w = window::preview(s.cache, s.path, s.details, {c.from, c.to, c.columns, true}, nullptr);
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->meta.spectro_rows, 160u);
    EXPECT_EQ(w->meta.spectro_columns, c.spectro_columns);
    ASSERT_EQ(w->spectro.size(), 160 * c.spectro_columns);
    EXPECT_NE(std::count(w->spectro.begin(), w->spectro.end(), 0), static_cast<std::ptrdiff_t>(w->spectro.size()));
  }
}

}  // namespace

namespace {

// A tile whose bytes fail their check in a file whose header is still sound: the details come
// back from disk unchanged, the tile fails again, and the spectrogram is left blank.
TEST(WindowPreview, TilesUnusableTwiceGiveABlankSpectrogram) {
  Sound s(48000 * 2);
  ASSERT_TRUE(s.details);
  const auto file = s.cache.dir() / s.details->key.spectro_file_name();
  auto bytes = ks_test::read_file(file);
  bytes.back() ^= 0xFF;
  ks_test::write_file(file, bytes);
  cache::Cache fresh(s.cache.dir());
  const auto w = window::preview(fresh, s.path, s.details, {0, 96000, 100, true}, nullptr);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->meta.spectro_rows, 160u);
  EXPECT_EQ(w->meta.spectro_columns, 100u);
  EXPECT_EQ(w->spectro, std::vector<std::uint8_t>(160u * 100, 0));
  EXPECT_EQ(fresh.tile_reads(), 2u);
  EXPECT_EQ(ks_test::read_file(file), bytes);  // found out, never repaired
}

}  // namespace
