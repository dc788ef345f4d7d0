// A command round trip beside a fetch of a static asset, both timed inside the same page (the
// page's clock is coarse, so each sample is the mean of a block of 20). Without a display it
// starts itself again under tests/shell/run_under_xvfb.sh, so `make bench` needs nothing running.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "test_page.hpp"

namespace {

struct Samples {
  std::vector<double> command_ms, asset_ms;
};

class BenchCommands final : public kestrun::shell::CommandHandler {
 public:
  kestrun::shell::Shell* shell = nullptr;
  nlohmann::json report;

  void handle(kestrun::shell::Call call, kestrun::shell::Completion done) override {
    if (call.command == "report") {
      report = nlohmann::json::parse(call.args_json, nullptr, false);
      shell->post([this] { shell->quit(); });
    }
    done.json("null");
  }
};

// Opens one window on the test page in its measuring mode and gives the page's samples.
const Samples& samples() {
  static const Samples taken = [] {
    Samples s;
    const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
    if (!assets) return s;
    BenchCommands commands;
    auto shell = kestrun::shell::Shell::create(*assets, commands);
    if (!shell) return s;
    commands.shell = shell->get();
    if (!(*shell)->open_window({.label = "bench", .title = "bench"})) return s;
    const guint guard = g_timeout_add_seconds(
        120,
        [](gpointer sh) -> gboolean {
          static_cast<kestrun::shell::Shell*>(sh)->quit();
          return G_SOURCE_REMOVE;
        },
        shell->get());
    (*shell)->run();
    if (commands.report.is_object() && commands.report.contains("bench")) {
      g_source_remove(guard);
      s.command_ms = commands.report["bench"]["command"].get<std::vector<double>>();
      s.asset_ms = commands.report["bench"]["asset"].get<std::vector<double>>();
    }
    return s;
  }();
  return taken;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <bool Command>
void BM_PageRoundTrip(benchmark::State& state) {
  const auto& s = samples();
  const auto& times = Command ? s.command_ms : s.asset_ms;
  if (times.empty()) return state.SkipWithError("the page did not report (no display?)");
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++ % times.size()] / 1000.0);
  state.counters["median_ms"] = median(times);
  if (Command) state.counters["vs_fetch"] = median(s.command_ms) / std::max(1e-9, median(s.asset_ms));
}

BENCHMARK_TEMPLATE(BM_PageRoundTrip, false)->Name("BM_AssetFetch")->UseManualTime()->Iterations(200);
BENCHMARK_TEMPLATE(BM_PageRoundTrip, true)->Name("BM_CommandRoundTrip")->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("KS_SHELL_UNDER_XVFB")) {
    ::setenv("KS_SHELL_UNDER_XVFB", "1", 1);
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) self = argv[0];
    std::vector<char*> args{const_cast<char*>("bash"), const_cast<char*>(KS_XVFB_SCRIPT), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("bash", args.data());
    std::perror("bash");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
