// The folder walk over 100,000 files in 1,000 folders (100 packs of 10 folders), beside
// `find ROOT -type f | wc -l` on the same tree in the same run. Both run on a warm cache;
// items per second is files listed per second.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ks_index/scan/walk.hpp"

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
      for (int f = 0; f < kFoldersPerPack; ++f) {
        const fs::path folder = root_ / ("Pack " + std::to_string(p)) / ("Folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("Take " + std::to_string(i) + ".wav"));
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

 private:
  fs::path root_;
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

void BM_Walk(benchmark::State& state) {
  const auto& root = tree().root();
  CountingSink sink;
  if (static_cast<std::int64_t>(ks_index::scan::walk(root, sink).size()) != kFiles)
    return state.SkipWithError("the walk did not find every file");
  for (auto _ : state) benchmark::DoNotOptimize(ks_index::scan::walk(root, sink));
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
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
