// The settings save beside the least any durable replace of the same bytes costs: one write,
// fsync and rename of a temporary file. The save's own work (serialising, making sure of the
// folder, the temporary name) should stay small beside the sync.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::settings::Settings;

// Makes a private temporary folder for one run and removes it with its contents when the benchmark
// function returns, including by SkipWithError.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "ks-bench-settings-XXXXXX").native();
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable string.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Settings sample() {
  Settings s = Settings::defaults();
  s.columns = {{"name", true, 300u}, {"duration", true, std::nullopt}, {"library", false, 120u}};
  s.export_folder = "/Users/editor/Звуки/экспорт";
  s.right_panel.collapsed = {"facts", "tags"};
  return s;
}

bool bare_save(const fs::path& dir, const std::string& bytes) {
  const fs::path tmp = dir / "settings.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, and fsync runs only after the whole text is written.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<::ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  // Closing comes first in the condition so the descriptor is released even after a failed write.
  // The rename needs every earlier step to succeed.
  return ::close(fd) == 0 && ok && ::rename(tmp.c_str(), (dir / "settings.json").c_str()) == 0;
}

// Both wrappers share one signature so that either can be the Save argument of BM_SaveSettings.
bool ours(const fs::path& dir, const Settings& s, const std::string&) { return s.save(dir).has_value(); }
bool bare(const fs::path& dir, const Settings&, const std::string& bytes) { return bare_save(dir, bytes); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <auto Save>
void BM_SaveSettings(benchmark::State& state) {
  const BenchDir dir;
  const Settings s = sample();
  const std::string bytes = s.to_json(/*pretty=*/true);
  // An untimed save first shows that both variants write identical bytes. It also leaves
  // settings.json in place, so the timed saves replace an existing file.
  if (!Save(dir.path, s, bytes) || slurp(dir.path / "settings.json") != bytes)
    return state.SkipWithError("the file differs from the reference bytes");
  for (auto _ : state)
    if (!Save(dir.path, s, bytes)) return state.SkipWithError("save failed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Real time is used because fsync mostly waits, which CPU time would not show.
BENCHMARK_TEMPLATE(BM_SaveSettings, bare)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SaveSettings, ours)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
