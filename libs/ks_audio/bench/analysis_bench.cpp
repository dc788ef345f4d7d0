// The details pass (peak mipmap, colour frames, spectrogram) of a 60 s 48 kHz stereo file beside
// decoding the same file alone in the pass's 16384-frame blocks, in one run, for FLAC and MP3.
// BM_DetailsCompute runs the pass over samples already in memory, and BM_FftShare only the FFTs
// the pass performs (one 4096-point transform per channel per colour frame, one 2048-point per
// spectrogram column), so the output splits the pass's cost into decoding, FFT and the rest.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "../tests/audio_fixture.hpp"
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

void BM_DecodeAlone(benchmark::State& state, const std::string& ext) {
  const auto path = minute_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::uint64_t frames = 0;
  std::vector<float> block;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    frames = 0;
    for (;;) {
      if (!src->read_frames_into(frames, frames + kBlockFrames, block)) return state.SkipWithError("read failed");
      frames += block.size() / 2;
      if (block.size() < kBlockFrames * 2) break;
    }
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
  const ks_audio::analysis::BlockReader reader{
      kRate, 2,
      [&all](std::uint64_t from, std::uint64_t to,
             std::vector<float>& out) -> std::expected<void, ks_audio::AudioError> {
        const std::uint64_t n = all.size() / 2;
        from = std::min(from, n);
        to = std::min(to, n);
        out.assign(all.begin() + static_cast<std::ptrdiff_t>(from * 2),
                   all.begin() + static_cast<std::ptrdiff_t>(to * 2));
        return {};
      }};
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

BENCHMARK_CAPTURE(BM_DecodeAlone, flac, std::string("flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetailsPass, flac, std::string("flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAlone, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetailsPass, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FftShare)->Unit(benchmark::kMillisecond);

}  // namespace
