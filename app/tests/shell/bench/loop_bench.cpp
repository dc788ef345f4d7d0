// How long the window's loop (a GLib main context, as the program's) stands still while voice
// input starts and stops 20 times on a real PulseAudio server and pocketsphinx, and while the
// joystick window (simulated windows, the real settings store on disk) is toggled 20 times; beside
// that, the same toggles with the settings saved on the loop, as they were. A frame is 16.7 ms.
// Without PULSE_SERVER it starts a private server with the audio tests' fixture script and stops
// it at the end, so `make bench` needs nothing running.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "commands/files.hpp"
#include "joystick/joywin.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "platform/linux/speech.hpp"
#include "platform/sim/services.hpp"
#include "speech/glib_app.hpp"
#include "speech/native.hpp"
#include "speech/session.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrun::testing::GlibApp;
using kestrun::testing::LoopWatch;

constexpr int kRounds = 20;

struct Stall {
  double longest_ms = -1;  // -1: not measured
  std::string why;         // when not measured
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ks-loop-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The private server when none is given; stopped again when the bench ends.
class PrivatePulse {
 public:
  PrivatePulse() {
    if (std::getenv("PULSE_SERVER") != nullptr) return;
    dir_ = std::make_unique<TempDir>();
    const std::string run = "bash '" KS_PULSE_SCRIPT "' start '" + dir_->path.string() + "' >/dev/null";
    if (std::system(run.c_str()) != 0) return;
    started_ = true;
    ::setenv("PULSE_SERVER", ("unix:" + (dir_->path / "native").string()).c_str(), 1);
  }
  ~PrivatePulse() {
    if (!started_) return;
    const std::string run = "bash '" KS_PULSE_SCRIPT "' stop '" + dir_->path.string() + "' >/dev/null";
    (void)std::system(run.c_str());
  }

 private:
  std::unique_ptr<TempDir> dir_;
  bool started_ = false;
};

bool heard(GlibApp& app, std::size_t from, std::string_view kind) {
  const auto sent = app.recorded().sent();
  std::size_t n = 0;
  for (const auto& s : sent) {
    if (s.name != kestrun::events::speech_event) continue;
    if (n++ >= from && s.payload.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos) return true;
  }
  return false;
}

std::size_t speech_events(GlibApp& app) {
  std::size_t n = 0;
  for (const auto& s : app.recorded().sent()) if (s.name == kestrun::events::speech_event) ++n;
  return n;
}

Stall listen_stop_rounds() {
  namespace native = kestrun::speech::native;
  const PrivatePulse pulse;
  if (std::getenv("PULSE_SERVER") == nullptr) return {-1, "no PulseAudio server"};
  (void)std::system("pactl set-default-source ks_s16.monitor >/dev/null 2>&1");
  GlibApp app;
  auto services = kestrun::platform::linux_os::make_speech_services();
  // The program loads the model when the window opens: here before the measuring.
  if (!services->recognizer("en-US")) return {-1, "no model"};
  Stall out;
  {
    native::NativeCapture capture(*services);
    kestrun::speech::hook_up({nullptr, &capture, {}});
    LoopWatch watch;
    watch.start();
    for (int i = 0; i < kRounds; ++i) {
      const std::size_t from = speech_events(app);
      kestrun::speech::start(app, "en", false);
      if (!GlibApp::run_until([&] { return heard(app, from, "listening") || heard(app, from, "error"); }, 20s) ||
          heard(app, from, "error")) {
        out = {-1, "the listening did not start"};
        break;
      }
      kestrun::speech::stop(app, false);
      if (!GlibApp::run_until([&] { return heard(app, from, "stopped"); }, 20s)) {
        out = {-1, "the listening did not stop"};
        break;
      }
    }
    watch.stop();
    if (out.why.empty()) out.longest_ms = watch.longest_late_ms();
    GlibApp::settle();
    native::reset_for_tests();
    (void)GlibApp::run_until([] { return native::threads_alive() == 0; }, 5s);
  }
  kestrun::speech::hook_up({});
  return out;
}

// 20 toggles, one every 30 ms on the loop; `save_on_loop` also saves the settings there, as the
// toggles did before their saves moved to the writer.
Stall toggle_rounds(bool save_on_loop) {
  const TempDir data;
  GlibApp app;
  kestrun::platform::sim::SimServices desk(app.main_thread());
  kestrun::commands::hook_up({&desk, {}, nullptr, nullptr});
  auto state = kestrun::state::AppState::open(data.path, true);
  if (!state) return {-1, "no state"};
  struct Run {
    GlibApp* app;
    std::shared_ptr<kestrun::state::AppState> state;
    bool save_on_loop;
    int left = kRounds;
    bool failed = false;
  } run{&app, state, save_on_loop};
  LoopWatch watch;
  watch.start();
  g_timeout_add(
      30,
      [](gpointer user) -> gboolean {
        auto& r = *static_cast<Run*>(user);
        const auto toggled = kestrun::joywin::toggle(*r.app, r.state);
        if (!toggled) r.failed = true;
        if (r.save_on_loop)
          (void)r.state->settings().update([open = toggled && *toggled](kestrun::settings::Settings& s) {
            s.joystick_window.open = open;
          });
        return --r.left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &run);
  const bool done = GlibApp::run_until([&] { return run.left == 0; }, 30s);
  watch.stop();
  kestrun::joywin::stop_watching();
  (void)state->settings().flush(std::chrono::steady_clock::now() + 10s);
  GlibApp::settle();
  state.reset();
  kestrun::commands::hook_up({});
  if (!done || run.failed) return {-1, "the toggles did not run"};
  return {watch.longest_late_ms(), {}};
}

const std::map<std::string, Stall>& stalls() {
  static const std::map<std::string, Stall> taken = [] {
    std::map<std::string, Stall> s;
    s["listen"] = listen_stop_rounds();
    s["toggle"] = toggle_rounds(false);
    s["toggleSavingOnLoop"] = toggle_rounds(true);
    return s;
  }();
  return taken;
}

void BM_LoopStall(benchmark::State& state, const char* name) {
  const Stall& s = stalls().at(name);
  if (s.longest_ms < 0) return state.SkipWithError(s.why.c_str());
  for (auto _ : state) state.SetIterationTime(s.longest_ms / 1000.0);
  state.counters["stall_ms"] = s.longest_ms;
  state.counters["frames"] = s.longest_ms / (1000.0 / 60.0);
}

BENCHMARK_CAPTURE(BM_LoopStall, ListenAndStop20, "listen")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_LoopStall, ToggleJoystickWindow20, "toggle")->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_LoopStall, ToggleJoystickWindow20SavingOnTheLoop, "toggleSavingOnLoop")
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
