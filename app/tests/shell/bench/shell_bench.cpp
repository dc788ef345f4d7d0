// A command round trip beside a fetch of a static asset, both timed inside the same page (the
// page's clock is coarse, so each sample is the mean of a block of 20), and the longest the
// window's loop stands still while the page sends a 100 MB command body. Without a display it
// starts itself again under tests/shell/run_under_xvfb.sh, so `make bench` needs nothing running.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "ks_core/testing/bench_main.hpp"
#include "shell/shell.hpp"
#include "test_page.hpp"

namespace {

// How long the loop stood still while the page sent one large body.
struct Stall {
  double longest_ms = -1;  // the longest gap between turns of the loop; -1: not measured
  double total_ms = 0;     // from the page's start to its answer
  bool answered_ok = false;
};

struct Samples {
  std::vector<double> command_ms, asset_ms;
  std::map<std::string, Stall> stalls;  // by the page's name for the body
};

// Ticks every millisecond on the main loop between start() and stop(); the longest gap between
// two ticks is how long the loop stood still.
class LoopWatch {
 public:
  void start() {
    stop();
    longest_ = {};
    began_ = last_ = Clock::now();
    source_ = g_timeout_add(1, tick, this);
  }
  void stop() {
    if (source_ == 0) return;
    g_source_remove(source_);
    source_ = 0;
    const auto now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    total_ = now - began_;
  }
  [[nodiscard]] double longest_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
  [[nodiscard]] double total_ms() const { return std::chrono::duration<double, std::milli>(total_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  static gboolean tick(gpointer self) {
    auto* w = static_cast<LoopWatch*>(self);
    const auto now = Clock::now();
    w->longest_ = std::max(w->longest_, now - w->last_);
    w->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  Clock::time_point began_, last_;
  Clock::duration longest_{}, total_{};
};

class BenchCommands final : public kestrun::shell::CommandHandler {
 public:
  kestrun::shell::Shell* shell = nullptr;
  nlohmann::json report;
  LoopWatch watch;
  std::string watching;
  std::map<std::string, Stall> stalls;

  void handle(kestrun::shell::Call call, kestrun::shell::Completion done) override {
    if (call.command == "loop_watch_start") {
      watching = nlohmann::json::parse(call.args_json, nullptr, false).value("name", "");
      watch.start();
    }
    if (call.command == "loop_watch_stop") {
      watch.stop();
      stalls[watching] = {watch.longest_ms(), watch.total_ms(), false};
    }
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
      s.stalls = commands.stalls;
      if (commands.report.contains("bodies"))
        for (auto& [name, stall] : s.stalls) stall.answered_ok = commands.report["bodies"].value(name, false);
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

// The loop's longest stand-still while the page sends a large body; a frame is 16.7 ms.
void BM_LoopStall(benchmark::State& state, const char* name, bool taken) {
  const auto& s = samples();
  const auto found = s.stalls.find(name);
  if (found == s.stalls.end() || found->second.longest_ms < 0) return state.SkipWithError("not measured");
  if (found->second.answered_ok != taken) return state.SkipWithError(taken ? "refused" : "not refused");
  for (auto _ : state) state.SetIterationTime(found->second.longest_ms / 1000.0);
  state.counters["stall_ms"] = found->second.longest_ms;
  state.counters["frames"] = found->second.longest_ms / (1000.0 / 60.0);
  state.counters["send_ms"] = found->second.total_ms;
}

// 100 MB through the bridge, the largest body the shell takes (16 MiB), 100 MB past the bridge.
BENCHMARK_CAPTURE(BM_LoopStall, OversizedCommand, "oversized", false)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_LoopStall, LargestCommand, "largest", true)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_LoopStall, OversizedPastTheBridge, "pastBridge", false)->UseManualTime()->Iterations(1);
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
  return ks_core::testing::run_benchmarks(argc, argv);
}
