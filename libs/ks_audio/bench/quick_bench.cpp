// The quick sketch of a 10-minute 48 kHz stereo file with 1, 2 and 4 threads, beside one
// sequential decode of the whole file in reads of the same size, for WAVE and FLAC. Every
// thread count must give the cells of the single-threaded run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "../tests/audio_fixture.hpp"
#include "../tests/read_through.hpp"
#include "ks_audio/decode.hpp"
#include "ks_audio/quick.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 600.0;
constexpr std::uint32_t kRate = 48000;

// The directory is created on the first call and then shared by each benchmark here, so a file
// made for one is still there for the next.
const ks_test::TempDir& folder() {
  static const ks_test::TempDir dir;
  return dir;
}

// Made on first use; empty when a tool is missing.
fs::path ten_minutes(const std::string& ext) {
  // Failures are remembered too: an empty path is stored under the extension, so a missing encoder
  // is tried once and later calls return at once.
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(ext); it != made.end()) return it->second;
  const auto wave = folder() / "ten.wav";
  // The WAVE is the source of the FLAC as well, so it is written only if no earlier call left it
  // in the folder.
  if (!fs::exists(wave) && !ks_test::make_wave(wave, kRate, 2, kSeconds)) return made[ext] = fs::path{};
  if (ext == "wav") return made[ext] = wave;
  const auto out = folder() / ("ten." + ext);
  // An extension other than "flac" gives false here and so ends as an empty path, which callers
  // turn into a skip.
  const bool ok = ext == "flac" && ks_test::run({"flac", "-s", "-o", out.string(), wave.string()});
  return made[ext] = ok ? out : fs::path{};
}

void BM_SequentialDecode(benchmark::State& state, const std::string& ext) {
  const auto path = ten_minutes(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::uint64_t frames = 0;
  std::vector<float> block;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    // Reset on each pass, so that after the loop it holds one pass's count; multiplying by the
    // iterations then gives the total. Samples are interleaved stereo, hence the division by 2.
    frames = 0;
    if (!ks_test::read_blocks(*src, ks_audio::quick::kReadFrames, block,
                              [&](const std::vector<float>& b) { frames += b.size() / 2; }))
      return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

void BM_QuickSketch(benchmark::State& state, const std::string& ext) {
  const auto path = ten_minutes(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  const auto threads = static_cast<std::size_t>(state.range(0));
  // Static because the function is entered again for each thread count, and possibly several times
  // while the library settles on an iteration count; the single-threaded sketch is computed once
  // per format.
  static std::map<std::string, ks_audio::sketch::Sketch> reference;
  if (!reference.contains(ext)) {
    auto one = ks_audio::quick::quick_sketch(path, 1, nullptr);
    if (!one) return state.SkipWithError(one.error().display().c_str());
    reference[ext] = *one;
  }
  // This run and its comparison come before the loop, so they are not timed.
  auto got = ks_audio::quick::quick_sketch(path, threads, nullptr);
  if (!got || *got != reference[ext]) return state.SkipWithError("result differs from one thread's");
  for (auto _ : state) benchmark::DoNotOptimize(ks_audio::quick::quick_sketch(path, threads, nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(got->frames));
}

// Wall time is needed for a fair comparison: the library's default CPU time covers only the
// calling thread and would miss work done on others.
BENCHMARK_CAPTURE(BM_SequentialDecode, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuickSketch, wav, std::string("wav"))
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SequentialDecode, flac, std::string("flac"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuickSketch, flac, std::string("flac"))
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
