// The folder walk over 100,000 files in 1,000 folders (100 packs of 10 folders), beside its floor
// in the same run: a stat walk that lists every folder and takes every entry's status (links not
// followed), the packs in parallel over the TBB pool as the walk spreads them; and beside
// `find ROOT -type f | wc -l`. File names are as long as a sound library's ("Door Wood Glass
// Break Take 45.wav"), so the walk's texts do not fit a string's inline buffer. BM_Walk times the
// walk as the scanner runs it (keeping the folders' cover images), without freeing its list;
// BM_WalkListFree times that freeing alone, which the scanner pays at the end of a rescan. All run
// on a warm cache; items per second is files listed (or freed) per second; user_ms and sys_ms are
// the process's CPU time per walk on all threads.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ks_index/scan/walk.hpp"
#include "stat_walk.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPacks = 100;
constexpr int kFoldersPerPack = 10;
constexpr int kFilesPerFolder = 100;
constexpr std::int64_t kFiles = std::int64_t{kPacks} * kFoldersPerPack * kFilesPerFolder;

// Made on first use, removed when the program ends.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "ks-walk-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (int p = 0; p < kPacks; ++p) {
      const fs::path pack = root_ / ("Pack " + std::to_string(p));
      packs_.push_back(pack);
      for (int f = 0; f < kFoldersPerPack; ++f) {
        const fs::path folder = pack / ("Folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / file_name(p, f, i));
      }
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] const std::vector<fs::path>& packs() const { return packs_; }

 private:
  // "Door Wood Glass Break Take 45.wav": two word pairs that vary from file to file.
  static std::string file_name(int pack, int folder, int take) {
    static constexpr std::string_view kWords[] = {"Door Wood",   "Creak Slam",  "Footsteps Gravel", "Rain Roof",
                                                  "Metal Hinge", "Glass Break", "Wind Howl",        "Crowd Murmur"};
    const auto word = [](int i) { return std::string(kWords[static_cast<std::size_t>(i) % std::size(kWords)]); };
    return word(pack + take) + " " + word(folder + 3 * take) + " Take " + std::to_string(take) + ".wav";
  }

  fs::path root_;
  std::vector<fs::path> packs_;  // each pack once, in the order made
};

const Tree& tree() {
  static const Tree t;
  return t;
}

class CountingSink final : public ks_index::scan::ProgressSink {
 public:
  void report(ks_index::scan::Progress) override { reports.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> reports{0};
};

// Lines that `find ROOT -type f` prints, or -1 when it cannot be run.
std::int64_t find_count(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::string prog = "find", path = root.native(), type = "-type", f = "f";
  char* argv[] = {prog.data(), path.data(), type.data(), f.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::int64_t lines = 0;
  std::array<char, 1 << 16> buffer{};
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
    for (ssize_t i = 0; i < n; ++i) lines += buffer[static_cast<std::size_t>(i)] == '\n';
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return lines;
}

// The process's CPU time on all its threads, user and system apart, so that a case's own work
// shows beside its real time whatever the machine's load does to the latter.
class CpuTime {
 public:
  CpuTime() { ::getrusage(RUSAGE_SELF, &start_); }
  // Leaves out what the process spent between pause() and resume().
  void pause() { ::getrusage(RUSAGE_SELF, &paused_); }
  void resume() {
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    excluded_user_ += seconds(now.ru_utime) - seconds(paused_.ru_utime);
    excluded_sys_ += seconds(now.ru_stime) - seconds(paused_.ru_stime);
  }
  // Counters user_ms and sys_ms: per iteration.
  void finish(benchmark::State& state) const {
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["user_ms"] = 1e3 * (seconds(now.ru_utime) - seconds(start_.ru_utime) - excluded_user_) / n;
    state.counters["sys_ms"] = 1e3 * (seconds(now.ru_stime) - seconds(start_.ru_stime) - excluded_sys_) / n;
  }

 private:
  static double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  }
  rusage start_{};
  rusage paused_{};
  double excluded_user_ = 0;
  double excluded_sys_ = 0;
};

// The walk as the scanner runs it, keeping the folders' cover images; its list, or an empty one.
std::vector<ks_index::scan::Found> scanner_walk(const fs::path& root, ks_index::scan::ProgressSink& sink) {
  ks_index::scan::FolderImages images;
  auto found = ks_index::scan::walk_checked(root, sink, &images);
  return found ? std::move(*found) : std::vector<ks_index::scan::Found>{};
}

// The walk's list is freed outside the timed part: BM_WalkListFree times that.
void BM_Walk(benchmark::State& state) {
  const auto& root = tree().root();
  CountingSink sink;
  if (static_cast<std::int64_t>(scanner_walk(root, sink).size()) != kFiles)
    return state.SkipWithError("the walk did not find every file");
  CpuTime cpu;
  for (auto _ : state) {
    auto found = scanner_walk(root, sink);
    benchmark::DoNotOptimize(found.data());
    state.PauseTiming();
    cpu.pause();
    // Not `found = {}`: that assigns an empty initializer list, which keeps the array, and
    // the array would then be freed in the timed part when `found` goes out of scope.
    found = std::vector<ks_index::scan::Found>();
    cpu.resume();
    state.ResumeTiming();
  }
  cpu.finish(state);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_WalkListFree(benchmark::State& state) {
  const auto& root = tree().root();
  CountingSink sink;
  for (auto _ : state) {
    state.PauseTiming();
    auto found = scanner_walk(root, sink);
    const bool complete = static_cast<std::int64_t>(found.size()) == kFiles;
    state.ResumeTiming();
    if (!complete) return state.SkipWithError("the walk did not find every file");
    found = {};
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_StatWalk(benchmark::State& state) {
  const auto& packs = tree().packs();
  if (static_cast<std::int64_t>(ks_index::bench::parallel_stat_walk(packs)) != kFiles)
    return state.SkipWithError("the stat walk did not see every file");
  const CpuTime cpu;
  for (auto _ : state) benchmark::DoNotOptimize(ks_index::bench::parallel_stat_walk(packs));
  cpu.finish(state);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_FindTypeF(benchmark::State& state) {
  const auto& root = tree().root();
  if (find_count(root) != kFiles) return state.SkipWithError("find did not list every file");
  for (auto _ : state) benchmark::DoNotOptimize(find_count(root));
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Real time: the walk's work runs on pool threads, not on the timing thread.
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkListFree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
