// Thumbnail memory and time: a small PNG that claims 8000 × 8000 16-bit RGBA pixels, eight threads
// making thumbnails of large pictures at once (as the scan's pool does), and an ordinary cover.
// "peak_MiB" is how far the process's peak resident size grew during the run.
#include <benchmark/benchmark.h>
#include <webp/encode.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_media/covers.hpp"
#include "ks_media/testing/picture_builders.hpp"

namespace {

namespace covers = ks_index::covers;
using Bytes = std::vector<std::uint8_t>;

std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "ks-pictures-bench";
  std::filesystem::create_directories(dir);
  return dir / name;
}

// Runs `body` and reports the growth of the peak resident size.
template <class Body>
void with_peak(benchmark::State& state, Body body) {
  double grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = ks_bench::reset_peak_rss();
    const double before = ks_bench::status_kib("VmHWM:");
    state.ResumeTiming();
    if (!body()) return state.SkipWithError("no thumbnail");
    state.PauseTiming();
    if (!reset) return state.SkipWithError("the kernel does not reset the peak resident size");
    grown = std::max(grown, (ks_bench::status_kib("VmHWM:") - before) / 1024);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = grown;
}

// 8000 × 8000 16-bit RGBA: under 1 MiB of file, 500 MiB when decoded whole.
void BM_ThumbnailOfHugeSixteenBitPng(benchmark::State& state) {
  const Bytes png = ks_bench::uniform_png(8000, 8000, 6, 16, 0x5A);
  state.counters["file_KiB"] = static_cast<double>(png.size()) / 1024;
  const auto target = scratch("huge.png");
  with_peak(state, [&] { return !covers::thumbnail_from_bytes(png, target); });
}
BENCHMARK(BM_ThumbnailOfHugeSixteenBitPng)->Unit(benchmark::kMillisecond)->Iterations(3);

// Eight threads, each with its own 3000 × 3000 lossy WebP (26 MiB decoded).
void BM_EightThreadsOfLargeWebp(benchmark::State& state) {
  constexpr int kThreads = 8;
  std::vector<Bytes> pictures;
  for (int t = 0; t < kThreads; ++t) {
    Bytes pixels(3000u * 3000u * 3u, static_cast<std::uint8_t>(20 * t));
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeRGB(pixels.data(), 3000, 3000, 3000 * 3, 50, &out);
    pictures.emplace_back(out, out + n);
    WebPFree(out);
  }
  with_peak(state, [&] {
    std::latch start(kThreads);
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          if (covers::thumbnail_from_bytes(pictures[static_cast<std::size_t>(t)],
                                           scratch("webp" + std::to_string(t) + ".png")))
            ++failed;
        });
    }
    return failed.load() == 0;
  });
  state.counters["most_at_once"] = covers::most_large_decodes_at_once();
}
BENCHMARK(BM_EightThreadsOfLargeWebp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// An ordinary cover: 1400 × 1400 RGB PNG, now scaled row by row.
void BM_ThumbnailOfOrdinaryPng(benchmark::State& state) {
  Bytes pixels(1400u * 1400u * 3u);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4200);
  const covers::Image image{1400, 1400, covers::ColorType::rgb8, std::move(pixels)};
  const auto png = covers::encode_png(image);
  if (!png) return state.SkipWithError(png.error().c_str());
  const auto target = scratch("ordinary.png");
  for (auto _ : state) benchmark::DoNotOptimize(covers::thumbnail_from_bytes(*png, target));
}
BENCHMARK(BM_ThumbnailOfOrdinaryPng)->Unit(benchmark::kMillisecond);

}  // namespace
