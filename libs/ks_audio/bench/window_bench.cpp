// An 8192-column window over a whole 1-hour stereo file (48 kHz): the waveform from the mipmap
// and the spectrogram from tiles already in the tile map, each beside its floor: a plain loop
// over the same level points (min and max per column, no merge weighting) and a copy of the
// same tile bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "../tests/audio_fixture.hpp"
#include "ks_audio/window.hpp"

namespace {

namespace cache = ks_audio::cache;
namespace window = ks_audio::window;

// The hour comes to 172,800,000 frames, so each of the 8192 columns spans 21,093.75 of them.
constexpr std::uint64_t kFrames = 48000ULL * 3600;
constexpr std::uint64_t kColumns = 8192;

// Builds synthetic peaks with no decoding. Each level is four times coarser than the last, from 64
// frames per point (2,700,000 points) until one point covers the hour, which takes 12 levels.
ks_audio::peaks::Mipmap hour_mipmap() {
  ks_audio::peaks::Mipmap m;
  m.channels = 2;
  m.frames = kFrames;
  m.sample_rate = 48000;
  std::uint64_t fpp = 64;
  for (;;) {
    ks_audio::peaks::Level l;
    l.frames_per_point = fpp;
    // Rounds up so that a partly filled last point still counts: at 4096 frames per point,
    // 42,187.5 becomes 42,188.
    l.point_count = (kFrames + fpp - 1) / fpp;
    l.channels = 2;
    l.frames = kFrames;
    // Channels are interleaved, so point p of channel k sits at p * 2 + k, the index the plain
    // loop uses.
    l.points.resize(l.point_count * 2);
    for (std::size_t i = 0; i < l.points.size(); ++i) {
      const float v = static_cast<float>(i % 1000) / 1000.0f;
      l.points[i] = {-v, v, v / 2};
    }
    m.levels.push_back(std::move(l));
    if (m.levels.back().point_count <= 1) break;
    fpp *= 4;
  }
  return m;
}

// Built on the first call and then shared by both waveform benchmarks, which call it before their
// timed loops, so the cost of building stays out of the results.
const ks_audio::peaks::Mipmap& mipmap() {
  static const auto m = hour_mipmap();
  return m;
}

void BM_WaveFromMipmap(benchmark::State& state) {
  const auto& m = mipmap();
  const auto level = window::pick_level(m, static_cast<double>(kFrames) / kColumns);
  for (auto _ : state) benchmark::DoNotOptimize(window::wave_from_mipmap(m, 0, kFrames, kColumns, level));
}
BENCHMARK(BM_WaveFromMipmap)->Unit(benchmark::kMicrosecond);

void BM_PlainLoopOverLevelPoints(benchmark::State& state) {
  const auto& m = mipmap();
  const auto& l = m.levels[window::pick_level(m, static_cast<double>(kFrames) / kColumns)];
  for (auto _ : state) {
    std::vector<std::int16_t> lows(2 * kColumns), highs(2 * kColumns);
    for (std::uint64_t i = 0; i < kColumns; ++i) {
      // Integer scaling makes neighbouring columns meet without gaps. On a level of 42,188 points
      // column 0 covers points 0 to 4 and column 1 covers 5 to 9. The max with first + 1 gives a
      // column one point even where the level has fewer points than columns.
      const auto first = i * l.point_count / kColumns;
      const auto end = std::max(first + 1, (i + 1) * l.point_count / kColumns);
      for (std::uint64_t k = 0; k < 2; ++k) {
        float lo = 0, hi = 0;
        for (auto p = first; p < end && p < l.point_count; ++p) {
          lo = std::min(lo, l.points[p * 2 + k].min);
          hi = std::max(hi, l.points[p * 2 + k].max);
        }
        lows[k * kColumns + i] = cache::q14(lo);
        highs[k * kColumns + i] = cache::q14(hi);
      }
    }
    benchmark::DoNotOptimize(lows.data());
    benchmark::DoNotOptimize(highs.data());
  }
}
BENCHMARK(BM_PlainLoopOverLevelPoints)->Unit(benchmark::kMicrosecond);

// The cache is built from dir, so dir must stay declared before it; members are also destroyed in
// reverse order, which lets the cache go first.
struct TiledHour {
  ks_test::TempDir dir;
  cache::Cache cache{dir / "cache"};
  cache::FileDetails details;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> tiles;
  TiledHour() {
    details.key.hash = 1;
    details.spectro_rows = 160;
    details.spectro_hop = 512;
    // 337,501 columns of 160 bytes fill 330 tiles of 1024 columns, the last holding only 605.
    details.spectro_columns = kFrames / 512 + 1;
    const auto bytes = details.spectro_columns * 160;
    for (std::uint64_t at = 0, t = 0; at < bytes; at += 160 * 1024, ++t) {
      auto tile = std::make_shared<const std::vector<std::uint8_t>>(std::min<std::uint64_t>(160 * 1024, bytes - at),
                                                                    static_cast<std::uint8_t>(t));
      // The cache and the tiles list share the same buffers, so both spectrogram benchmarks work
      // on identical bytes.
      cache.remember_tile(details.key, t, tile);
      tiles.push_back(std::move(tile));
    }
  }
};

void BM_SpectroFromTiles(benchmark::State& state) {
  TiledHour h;
  for (auto _ : state)
    benchmark::DoNotOptimize(window::spectro_from_tiles(h.cache, h.details, 0, kFrames, kColumns, {}));
  state.counters["tile_reads"] = static_cast<double>(h.cache.tile_reads());
}
BENCHMARK(BM_SpectroFromTiles)->Unit(benchmark::kMicrosecond);

void BM_CopyOfTheTileBytes(benchmark::State& state) {
  TiledHour h;
  // Sized to the exact sum of the tile sizes and allocated before the loop, so only the copying is
  // timed.
  std::vector<std::uint8_t> out(h.details.spectro_columns * 160);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& t : h.tiles) {
      std::memcpy(out.data() + at, t->data(), t->size());
      at += t->size();
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyOfTheTileBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
