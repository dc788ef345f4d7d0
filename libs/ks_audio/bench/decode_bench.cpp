// Decoding throughput per format: a 10-minute 48 kHz stereo file made at bench time, decoded
// whole by decode::Source in 4096-frame reads (as the feeder and the analysis pass read), beside
// FFmpeg's own command-line decode of the same file (`ffmpeg -v quiet -i <file> -f null -`).
// Both are wall-clock times; "frames/s" compares them directly.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "../tests/audio_fixture.hpp"
#include "../tests/read_through.hpp"
#include "ks_audio/decode.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 600.0;
constexpr std::uint32_t kRate = 48000;

const ks_test::TempDir& folder() {
  static const ks_test::TempDir dir;
  return dir;
}

// The file of one format, made on first use; empty when a tool is missing.
fs::path file_of(const std::string& ext) {
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(ext); it != made.end()) return it->second;
  const auto& dir = folder();
  const auto wave = dir / "source.wav";
  if (!fs::exists(wave) && !ks_test::make_wave(wave, kRate, 2, kSeconds)) return made[ext] = fs::path{};
  const auto out = dir / ("ten_minutes." + ext);
  bool ok = false;
  if (ext == "wav") ok = fs::exists(out) || (fs::copy_file(wave, out), true);
  else if (ext == "flac") ok = ks_test::run({"flac", "-s", "-o", out.string(), wave.string()});
  else if (ext == "mp3") ok = ks_test::run({"lame", "--quiet", "-b", "192", wave.string(), out.string()});
  else if (ext == "ogg") ok = ks_test::run({"oggenc", "-Q", "-q", "5", "-o", out.string(), wave.string()});
  else if (ext == "m4a")
    ok =
        ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", wave.string(), "-c:a", "aac", "-b:a", "192k", out.string()});
  return made[ext] = ok ? out : fs::path{};
}

void BM_Source(benchmark::State& state, const std::string& ext) {
  const auto path = file_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  std::uint64_t frames = 0;
  std::vector<float> block;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(path);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    frames = 0;
    if (!ks_test::read_blocks(*src, 4096, block, [&](const std::vector<float>& b) { frames += b.size() / 2; }))
      return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.data());
  }
  if (frames != static_cast<std::uint64_t>(kSeconds * kRate)) return state.SkipWithError("frame count differs");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

void BM_FfmpegCli(benchmark::State& state, const std::string& ext) {
  const auto path = file_of(ext);
  if (path.empty()) return state.SkipWithError("could not make the file");
  for (auto _ : state)
    if (!ks_test::run({"ffmpeg", "-v", "quiet", "-i", path.string(), "-f", "null", "-"}))
      return state.SkipWithError("ffmpeg failed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds * kRate));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

// Opening an MP3 without a Xing frame walks every frame header to count its frames: a 60-minute
// 192 kbit/s file (six copies of the 10-minute one, encoded without the tag frame).
void BM_OpenMp3WithoutFrameCount(benchmark::State& state) {
  const auto& dir = folder();
  const auto hour = dir / "sixty_minutes.mp3";
  if (!fs::exists(hour)) {
    const auto wave = dir / "source.wav", bare = dir / "bare.mp3";
    if (file_of("wav").empty() || !ks_test::run({"lame", "--quiet", "-t", "-b", "192", wave.string(), bare.string()}))
      return state.SkipWithError("could not make the file");
    const auto bytes = ks_test::read_file(bare);
    ks_test::Bytes six;
    for (int i = 0; i < 6; ++i) six.insert(six.end(), bytes.begin(), bytes.end());
    ks_test::write_file(hour, six);
  }
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto src = ks_audio::decode::Source::open(hour);
    if (!src) return state.SkipWithError(src.error().display().c_str());
    frames = src->frames();
  }
  // Whole MPEG frames of 1152: the length is the count of a full walk.
  if (frames < static_cast<std::uint64_t>(6 * kSeconds * kRate) || frames % 1152 != 0)
    return state.SkipWithError("the walk did not count every frame");
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_OpenMp3WithoutFrameCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

#define KS_DECODE_BENCH(ext)                                                                                         \
  BENCHMARK_CAPTURE(BM_Source, ext, std::string(#ext))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); \
  BENCHMARK_CAPTURE(BM_FfmpegCli, ext, std::string(#ext))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

KS_DECODE_BENCH(wav);
KS_DECODE_BENCH(flac);
KS_DECODE_BENCH(mp3);
KS_DECODE_BENCH(ogg);
KS_DECODE_BENCH(m4a);

}  // namespace
