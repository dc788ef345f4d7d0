// Rendering stereo from 44.1 to 48 kHz, timed beside sox converting the same file with its
// very-high-quality rate effect in the same run. Both read a 24-bit WAVE file and write one; the
// render also measures its resampler's latency and syncs the file to the device, and sox's file
// is synced after it for the same account. A minute each on its own, and ten minutes of both in
// turn with the ratio and the CPU times of each.
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_spot/plan.hpp"
#include "ks_spot/render.hpp"
#include "ks_spot/testing/oracles.hpp"
#include "ks_spot/wav.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ks_spot;

constexpr std::uint32_t kFrom = 44100;
constexpr std::uint32_t kTo = 48000;
constexpr std::uint64_t kFrames = 60ull * kFrom;
constexpr std::uint64_t kLongFrames = 600ull * kFrom;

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
  std::uint64_t frames = 0;
  fs::path dir;
  fs::path input = dir / "in.wav";
  fs::path sox_output = dir / "sox.wav";
  fs::path renders = dir / "renders";
};

// Tones across the pass band at −6 dBFS in all, `frames` long, written once per run.
Files make_files(std::uint64_t frames, const std::string& name) {
  Files out{frames, fs::temp_directory_path() / name};
  fs::remove_all(out.dir);
  fs::create_directories(out.renders);
  std::vector<float> samples(frames * 2);
  const double tones[] = {110.0, 1234.5, 5000.0, 12000.0, 17000.0};
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kFrom;
    double l = 0, r = 0;
    for (const double hz : tones) {
      l += 0.1 * std::sin(2 * M_PI * hz * t);
      r += 0.1 * std::cos(2 * M_PI * hz * 1.01 * t);
    }
    samples[2 * i] = static_cast<float>(l);
    samples[2 * i + 1] = static_cast<float>(r);
  }
  if (!ks_spot_test::write_wav(out.input, {kFrom, 2, SampleFormat::pcm24}, {}, samples)) std::abort();
  return out;
}

const Files& files() {
  static const Files f = make_files(kFrames, "ks-render-bench");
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

SpotPlan whole_file_plan(std::uint64_t frames = kFrames) {
  PlanInput in;
  in.file_rate = kFrom;
  in.session_rate = kTo;
  in.sel_start = 0;
  in.sel_end = frames;
  in.file_len = frames;
  in.cursor = 0;
  return plan::plan(in).value();
}

std::expected<Rendered, SpotError> render_once(const FileSource& source, const Files& f) {
  RenderOptions options;
  options.name = "in";
  options.format = SampleFormat::pcm24;
  auto out = render::render(source, whole_file_plan(f.frames), f.renders, options);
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

// sox's run, then its file flushed to the device as the render's is.
int run_sox_durably(const Files& f) {
  if (const int status = run_sox(f); status != 0) return status;
  const int fd = ::open(f.sox_output.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int synced = ::fsync(fd);
  ::close(fd);
  return synced;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Times {
  double wall = 0, user = 0, system = 0;
};

// Wall, user and system time of `run`: its own process's, or its children's.
template <class Run>
Times timed(int who, Run&& run) {
  rusage before{}, after{};
  ::getrusage(who, &before);
  const auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  ::getrusage(who, &after);
  return {wall.count(), seconds(after.ru_utime) - seconds(before.ru_utime),
          seconds(after.ru_stime) - seconds(before.ru_stime)};
}

Times median(std::vector<Times> v) {
  const auto mid = [&](auto field) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(t.*field);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  return {mid(&Times::wall), mid(&Times::user), mid(&Times::system)};
}

// Ten minutes rendered and converted by sox in turn, five rounds: the medians of each and the
// ratio of the render's wall time to sox's. The flush of sox's file is on the wall clock only
// (it is this process's call, waiting on the device).
void BM_RenderVsSoxTenMinutes(benchmark::State& state) {
  static const Files f = make_files(kLongFrames, "ks-render-bench-long");
  const FileSource source(f.input);
  if (!source.ok()) return state.SkipWithError("no input");
  std::vector<Times> ours, theirs;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !failed; ++round) {
      theirs.push_back(timed(RUSAGE_CHILDREN, [&] { failed |= run_sox_durably(f) != 0; }));
      ours.push_back(timed(RUSAGE_SELF, [&] { failed |= !render_once(source, f); }));
    }
  }
  if (failed) return state.SkipWithError("render or sox failed");
  const Times r = median(ours), s = median(theirs);
  state.counters["ratio"] = r.wall / s.wall;
  state.counters["render_s"] = r.wall;
  state.counters["render_user_s"] = r.user;
  state.counters["render_sys_s"] = r.system;
  state.counters["sox_s"] = s.wall;
  state.counters["sox_user_s"] = s.user;
  state.counters["sox_sys_s"] = s.system;
  fmt::print("ten minutes 44.1 -> 48 kHz: render {:.2f} s (user {:.2f}, sys {:.2f}), sox + fsync {:.2f} s "
             "(user {:.2f}, sys {:.2f}): {:.2f}x\n",
             r.wall, r.user, r.system, s.wall, s.user, s.system, r.wall / s.wall);
}

// sox is a child process: both are timed on the wall clock.
BENCHMARK(BM_Sox44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Render44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Sox44To48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RenderVsSoxTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
