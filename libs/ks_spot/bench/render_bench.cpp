// Rendering a minute of stereo from 44.1 to 48 kHz, timed beside sox converting the same file
// with its very-high-quality rate effect in the same run. Both read a 24-bit WAVE file and write
// one; the render also measures its resampler's latency and syncs the file to the device.
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_spot/plan.hpp"
#include "ks_spot/render.hpp"
#include "ks_spot/wav.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ks_spot;

constexpr std::uint32_t kFrom = 44100;
constexpr std::uint32_t kTo = 48000;
constexpr std::uint64_t kFrames = 60ull * kFrom;

// A WAVE file read through libsndfile, as the program's decoder would deliver it.
class FileSource final : public ks_core::SampleSource {
 public:
  explicit FileSource(const fs::path& path) { file_ = sf_open(path.c_str(), SFM_READ, &info_); }
  ~FileSource() override {
    if (file_ != nullptr) sf_close(file_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  [[nodiscard]] bool ok() const { return file_ != nullptr; }

  [[nodiscard]] ks_core::SourceProps props() const override {
    return {static_cast<std::uint64_t>(info_.frames), static_cast<std::uint32_t>(info_.samplerate),
            static_cast<std::uint16_t>(info_.channels)};
  }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    ks_core::source::Block block(static_cast<std::size_t>(to - from) * static_cast<std::size_t>(info_.channels));
    if (sf_seek(file_, static_cast<sf_count_t>(from), SEEK_SET) < 0 ||
        sf_readf_float(file_, block.data(), static_cast<sf_count_t>(to - from)) != static_cast<sf_count_t>(to - from))
      return std::unexpected(ks_core::SourceError::failed("чтение не удалось"));
    return block;
  }

 private:
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
};

struct Files {
  fs::path dir = fs::temp_directory_path() / "ks-render-bench";
  fs::path input = dir / "in.wav";
  fs::path sox_output = dir / "sox.wav";
  fs::path renders = dir / "renders";
};

// Tones across the pass band at −6 dBFS in all, written once per run.
const Files& files() {
  static const Files f = [] {
    Files out;
    fs::remove_all(out.dir);
    fs::create_directories(out.renders);
    std::vector<float> samples(kFrames * 2);
    const double tones[] = {110.0, 1234.5, 5000.0, 12000.0, 17000.0};
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kFrom;
      double l = 0, r = 0;
      for (const double hz : tones) {
        l += 0.1 * std::sin(2 * M_PI * hz * t);
        r += 0.1 * std::cos(2 * M_PI * hz * 1.01 * t);
      }
      samples[2 * i] = static_cast<float>(l);
      samples[2 * i + 1] = static_cast<float>(r);
    }
    if (!wav::write_wav(out.input, {kFrom, 2, SampleFormat::pcm24}, {}, samples)) std::abort();
    return out;
  }();
  return f;
}

int run_sox(const Files& f) {
  std::vector<std::string> args{"sox", "-V1", f.input.string(), "-r", "48000", f.sox_output.string(), "rate", "-v"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SpotPlan whole_file_plan() {
  PlanInput in;
  in.file_rate = kFrom;
  in.session_rate = kTo;
  in.sel_start = 0;
  in.sel_end = kFrames;
  in.file_len = kFrames;
  in.cursor = 0;
  return plan::plan(in).value();
}

std::expected<Rendered, SpotError> render_once(const FileSource& source, const Files& f) {
  RenderOptions options;
  options.name = "in";
  options.format = SampleFormat::pcm24;
  auto out = render::render(source, whole_file_plan(), f.renders, options);
  if (out) fs::remove(out->path);
  return out;
}

std::vector<float> read_all(const fs::path& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, v.data(), info.frames);
  sf_close(file);
  return v;
}

// Refuses to time a render whose audio differs from what sox makes of the same file.
bool render_matches_sox(const FileSource& source, const Files& f, std::string& why) {
  RenderOptions options;
  options.name = "check";
  options.format = SampleFormat::float32;
  const auto ours = render::render(source, whole_file_plan(), f.renders, options);
  if (!ours || run_sox(f) != 0) return why = "render or sox failed", false;
  SF_INFO a{}, b{};
  const auto x = read_all(ours->path, a), y = read_all(f.sox_output, b);
  fs::remove(ours->path);
  if (a.frames != b.frames || x.size() != y.size()) return why = "frame counts differ", false;
  // The two filters differ in how they ring at the very edges of the file; inside, both keep
  // the tones to well within a 16-bit step.
  const std::size_t edge = 2 * 256;
  double worst = 0;
  for (std::size_t i = edge; i + edge < x.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(x[i] - y[i])));
  if (worst > 1e-5) return why = "samples differ by " + std::to_string(worst), false;
  return true;
}

void BM_Render44To48(benchmark::State& state) {
  const auto& f = files();
  const FileSource source(f.input);
  std::string why;
  if (!source.ok() || !render_matches_sox(source, f, why)) return state.SkipWithError(why.c_str());
  ks_bench::reset_peak_rss();
  const double rss_before = ks_bench::status_kib("VmRSS:");
  for (auto _ : state)
    if (!render_once(source, f)) return state.SkipWithError("render failed");
  state.counters["peak_MiB_over_start"] = (ks_bench::status_kib("VmHWM:") - rss_before) / 1024.0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

void BM_Sox44To48(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state)
    if (run_sox(f) != 0) return state.SkipWithError("sox failed");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

// sox is a child process: both are timed on the wall clock.
BENCHMARK(BM_Sox44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Render44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sox44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
