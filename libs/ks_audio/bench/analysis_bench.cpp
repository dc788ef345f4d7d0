// The details pass (peak mipmap, colour frames, spectrogram) of a 60 s 48 kHz stereo file beside
// decoding the same file alone in the pass's 16384-frame blocks, in one run, for FLAC and MP3.
// BM_DetailsCompute runs the pass over samples already in memory, and BM_FftShare only the FFTs
// the pass performs (one 4096-point transform per channel per colour frame, one 2048-point per
// spectrogram column), so the output splits the pass's cost into decoding, FFT and the rest.
// BM_PassRatios times decode alone, compute alone and the whole pass in one run (best of five
// each) and prints the pass's wall time over the slower of the two (target 1.3) and its CPU time
// over the sum of theirs (target 1.2).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "../tests/audio_fixture.hpp"
#include "../tests/read_through.hpp"
#include "ks_audio/analysis.hpp"
#include "ks_audio/decode.hpp"
#include "ks_audio/fft.hpp"
#include "ks_audio/sonogram.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::analysis::Analysis;
using ks_audio::analysis::kBlockFrames;

constexpr double kSeconds = 60.0;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFrames = static_cast<std::uint64_t>(kSeconds * kRate);

const ks_test::TempDir& folder() {
  static const ks_test::TempDir dir;
  return dir;
}

// The minute of one format, made on first use; empty when a tool is missing.
fs::path minute_of(const std::string& ext) {
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(ext); it != made.end()) return it->second;
  const auto& dir = folder();
  const auto wave = dir / "minute.wav";
  if (!fs::exists(wave) && !ks_test::make_wave(wave, kRate, 2, kSeconds)) return made[ext] = fs::path{};
  const auto out = dir / ("minute." + ext);
  bool ok = false;
  if (ext == "flac") ok = ks_test::run({"flac", "-s", "-o", out.string(), wave.string()});
  else if (ext == "mp3") ok = ks_test::run({"lame", "--quiet", "-b", "192", wave.string(), out.string()});
  return made[ext] = ok ? out : fs::path{};
}

// A pass's reader over stereo samples held in memory.
ks_audio::analysis::BlockReader memory_reader(const std::vector<float>& all) {
  return {kRate, 2,
          [&all](std::uint64_t from, std::uint64_t to,
                 std::vector<float>& out) -> std::expected<void, ks_audio::AudioError> {
            const std::uint64_t n = all.size() / 2;
            from = std::min(from, n);
            to = std::min(to, n);
            out.assign(all.begin() + static_cast<std::ptrdiff_t>(from * 2),
                       all.begin() + static_cast<std::ptrdiff_t>(to * 2));
            return {};
          }};
}

void BM_DecodeAlone(benchmark::State& state, const std::string& ext) {
  const auto path = minute_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::uint64_t frames = 0;
  std::vector<float> block;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    frames = 0;
    if (!ks_test::read_blocks(*src, kBlockFrames, block, [&](const std::vector<float>& b) { frames += b.size() / 2; }))
      return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

void BM_DetailsPass(benchmark::State& state, const std::string& ext) {
  const auto path = minute_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    ks_audio::spectro::SpectroBuilder spectro(src->sample_rate(), src->channels(), {});
    auto got = Analysis::build_with(*src, {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
    if (!got) return state.SkipWithError(got.error().display().c_str());
    const auto sp = std::move(spectro).finish();
    frames = got->mipmap.frames;
    benchmark::DoNotOptimize(sp.data.data());
  }
  if (frames + 4096 < kFrames) return state.SkipWithError("the pass read too few frames");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

// The same pass over the decoded samples held in memory: what the analysis adds to decoding.
void BM_DetailsCompute(benchmark::State& state) {
  const auto path = minute_of("flac");
  if (path.empty()) return state.SkipWithError("could not make the file");
  auto src = ks_audio::decode::Source::open(path);
  std::vector<float> all;
  if (!src || !src->read_frames_into(0, kFrames, all)) return state.SkipWithError("decode failed");
  const auto reader = memory_reader(all);
  for (auto _ : state) {
    ks_audio::spectro::SpectroBuilder spectro(kRate, 2, {});
    auto got = Analysis::build_with(reader, {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
    if (!got) return state.SkipWithError("pass failed");
    benchmark::DoNotOptimize(std::move(spectro).finish().data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size() / 2));
}

// Only the transforms of the pass over that minute.
void BM_FftShare(benchmark::State& state) {
  const std::uint64_t colour_frames = (kFrames - 4096) / 1024 + 1;  // measured frames, per channel
  const std::uint64_t columns = kFrames / 512 + 1;
  ks_audio::fft::RealFft big(4096), small(2048);
  for (std::size_t i = 0; i < 4096; ++i) big.input()[i] = static_cast<float>(i % 97) / 97.0f;
  for (std::size_t i = 0; i < 2048; ++i) small.input()[i] = static_cast<float>(i % 89) / 89.0f;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < colour_frames * 2; ++i) {
      benchmark::DoNotOptimize(big.forward());
      benchmark::ClobberMemory();
    }
    for (std::uint64_t i = 0; i < columns; ++i) {
      benchmark::DoNotOptimize(small.forward());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

// Wall and CPU (all threads of the process) seconds of one call.
struct Cost {
  double wall = std::numeric_limits<double>::infinity();
  double cpu = std::numeric_limits<double>::infinity();
};

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
Cost best_of(int runs, F&& run) {
  Cost best;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    if (!run()) return {};
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    best.cpu = std::min(best.cpu, cpu_seconds() - cpu0);
  }
  return best;
}

void BM_PassRatios(benchmark::State& state, const std::string& ext) {
  const auto path = minute_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::vector<float> all;
  {
    auto src = ks_audio::decode::Source::open(path);
    if (!src || !src->read_frames_into(0, kFrames, all)) return state.SkipWithError("decode failed");
  }
  const auto decode = [&] {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return false;
    std::vector<float> block;
    return ks_test::read_blocks(*src, kBlockFrames, block, [](const std::vector<float>& b) {
             benchmark::DoNotOptimize(b.data());
           }).has_value();
  };
  const auto memory = memory_reader(all);
  const auto compute = [&] {
    ks_audio::spectro::SpectroBuilder spectro(kRate, 2, {});
    auto got = Analysis::build_with(memory, {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
    if (!got) return false;
    benchmark::DoNotOptimize(std::move(spectro).finish().data.data());
    return true;
  };
  const auto pass = [&] {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return false;
    ks_audio::spectro::SpectroBuilder spectro(kRate, 2, {});
    auto got = Analysis::build_with(*src, {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
    if (!got) return false;
    benchmark::DoNotOptimize(std::move(spectro).finish().data.data());
    return true;
  };
  Cost d, c, p;
  for (auto _ : state) {
    d = best_of(5, decode);
    c = best_of(5, compute);
    p = best_of(5, pass);
    state.SetIterationTime(p.wall);
  }
  state.counters["decode_ms"] = d.wall * 1e3;
  state.counters["compute_ms"] = c.wall * 1e3;
  state.counters["pass_ms"] = p.wall * 1e3;
  state.counters["wall_ratio"] = p.wall / std::max(d.wall, c.wall);
  state.counters["wall_target"] = 1.3;
  state.counters["cpu_ratio"] = p.cpu / (d.cpu + c.cpu);
  state.counters["cpu_target"] = 1.2;
}

BENCHMARK_CAPTURE(BM_PassRatios, flac, std::string("flac"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PassRatios, mp3, std::string("mp3"))->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAlone, flac, std::string("flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetailsPass, flac, std::string("flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAlone, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetailsPass, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FftShare)->Unit(benchmark::kMillisecond);

}  // namespace
