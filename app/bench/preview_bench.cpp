// What the preview commands add to the preview service. Each pair runs alternately in one run
// (the median of 200 each) and prints the command's time over the service's:
// BM_StoredSketchRatio, "get_sketch" of a stored sketch through the dispatcher against
// sketch_watched answering to a callback that makes the frame. Its command passes four thread
// hand-offs around a lookup a fraction of their cost, so its ratio is reported, and what it is
// held to is its own time: at most one frame (16.7 ms) at the 99th percentile. BM_WarmWindowRatio,
// "get_preview_window" of 2048 columns on a file whose details are in memory against
// PreviewService::window alone (target 1.1). The commands' answers come back on an inline "main
// thread", so only the hand-offs, the argument reading and the frame are the command's own;
// handoffs_ms is the round trip of a command with next to no work, the floor of every command
// that runs on the blocking pool.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "bench_app.hpp"
#include "commands/bodies.hpp"
#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/sketch.hpp"
#include "ks_audio/store.hpp"
#include "ks_audio/window.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_playback/tests/wave_file.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrun::state::AppState;

constexpr std::uint32_t kRate = 48000;
constexpr int kRounds = 200;

using kestrun::bench::BenchApp;

class NoPage final : public kestrun::run::ChannelSink {
 public:
  bool deliver(std::span<const std::uint8_t>) override { return true; }
};

// A data folder with one catalogued 60 s stereo tone, removed at exit.
struct Setup {
  fs::path folder;
  fs::path sound;
  std::int64_t id = 0;
  std::shared_ptr<AppState> state;
  std::string error;
};

const fs::path* g_folder = nullptr;  // kept past static destruction for atexit

Setup& setup() {
  static Setup s = [] {
    Setup out;
    out.folder = fs::temp_directory_path() / ("ks-preview-bench-" + std::to_string(::getpid()));
    g_folder = new fs::path(out.folder);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*g_folder, ec);
    });
    fs::create_directories(out.folder / "data");
    out.sound = out.folder / "Lib" / "tone.wav";
    fs::create_directories(out.sound.parent_path());
    ks_playback_test::write_wave16(out.sound, kRate * 60, 2, kRate, [](std::uint32_t i, std::uint16_t) {
      return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
    });
    {
      auto index = ks_index::db::Index::open(out.folder / "data");
      if (!index) {
        out.error = index.error().display();
        return out;
      }
      auto& db = index->connection();
      const std::string root = (out.folder / "Lib").string();
      if (!db.exec("INSERT INTO libraries (name, root_path, added_at) VALUES ('Lib', '" + root + "', 100)")) {
        out.error = "no library row";
        return out;
      }
      const auto library = db.last_insert_rowid();
      if (!db.exec("INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, header_read, "
                   "duration_samples, sample_rate, bit_depth, channels, format) VALUES (" +
                   std::to_string(library) + ", 'tone.wav', '', 'tone', 'wav', 10, 20, 1, 2880000, 48000, 16, 2, 'wav')")) {
        out.error = "no file row";
        return out;
      }
      out.id = db.last_insert_rowid();
    }
    out.state = AppState::open(out.folder / "data", false);
    if (auto opened = out.state->opened(); !opened) out.error = opened.error();
    return out;
  }();
  return s;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

double percentile_99(std::vector<double> v) {
  std::ranges::sort(v);
  return v[(v.size() * 99 + 99) / 100 - 1];
}

// One frame of the page at 60 Hz.
constexpr double kFrameMs = 1000.0 / 60.0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One command through the dispatcher, waited for; its answer.
kestrun::run::Answer command(const kestrun::run::Context& ctx, std::string name, std::string args) {
  std::atomic<bool> done{false};
  kestrun::run::Answer answer;
  kestrun::run::Message m;
  m.command = std::move(name);
  m.arguments = std::move(args);
  m.window = "main";
  m.channel = std::make_shared<NoPage>();
  m.resolve = [&](kestrun::run::Answer a) {
    answer = std::move(a);
    done = true;
    done.notify_all();
  };
  (void)kestrun::run::invoke_handler(ctx, std::move(m));
  done.wait(false);
  return answer;
}

template <class Result, class Ask>
bool wait_for(Ask ask) {
  std::atomic<bool> done{false};
  bool ok = false;
  ask([&](Result r) {
    ok = r.has_value();
    done = true;
    done.notify_all();
  });
  done.wait(false);
  return ok;
}

void BM_StoredSketchRatio(benchmark::State& st) {
  auto& s = setup();
  if (!s.error.empty()) return st.SkipWithError(s.error.c_str());
  auto& opened = **s.state->opened();
  const auto stored = opened.cache->sketch_pass(s.sound, {});
  if (!stored) return st.SkipWithError("the sketch pass failed");
  opened.preview->store()->put(stored->key, stored->sketch);
  const auto reference = stored->sketch.to_frame();

  kestrun::run::Bodies bodies;
  kestrun::run::register_bodies(bodies);
  BenchApp app;
  ks_runtime::Runtime runtime;
  const kestrun::run::Context ctx{bodies, app, runtime, s.state};
  const std::string args = R"({"fileId":)" + std::to_string(s.id) + "}";
  const auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>(
      [](const ks_audio::sketch::Sketch&) {});
  if (command(ctx, "get_sketch", args).bytes != reference)
    return st.SkipWithError("the command's frame differs from the stored sketch's");
  for (auto _ : st) {
    std::vector<double> direct, through, floor;
    for (int i = 0; i < kRounds; ++i) {
      // A command with next to no work of its own: what the hand-offs alone cost.
      auto t = Clock::now();
      if (command(ctx, "warm_previews", R"({"fileIds":[]})").form == kestrun::run::Answer::Form::error)
        return st.SkipWithError("the empty warm-up failed");
      floor.push_back(ms_since(t));
      t = Clock::now();
      const bool ok = wait_for<ks_audio::service::SketchResult>([&](auto done) {
        opened.preview->sketch_watched(s.sound, watcher, [done](ks_audio::service::SketchResult r) mutable {
          if (r) benchmark::DoNotOptimize(r->to_frame());
          done(std::move(r));
        });
      });
      if (!ok) return st.SkipWithError("the service gave no sketch");
      direct.push_back(ms_since(t));
      t = Clock::now();
      if (command(ctx, "get_sketch", args).form != kestrun::run::Answer::Form::bytes)
        return st.SkipWithError("the command gave no frame");
      through.push_back(ms_since(t));
    }
    st.counters["service_ms"] = median(direct);
    st.counters["command_ms"] = median(through);
    st.counters["ratio"] = median(through) / median(direct);
    st.counters["command_p99_ms"] = percentile_99(through);
    st.counters["limit_ms"] = kFrameMs;
    st.counters["handoffs_ms"] = median(floor);
    if (percentile_99(through) > kFrameMs) return st.SkipWithError("get_sketch took over a frame at the 99th percentile");
  }
}
BENCHMARK(BM_StoredSketchRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmWindowRatio(benchmark::State& st) {
  auto& s = setup();
  if (!s.error.empty()) return st.SkipWithError(s.error.c_str());
  auto& opened = **s.state->opened();
  kestrun::run::Bodies bodies;
  kestrun::run::register_bodies(bodies);
  BenchApp app;
  ks_runtime::Runtime runtime;
  const kestrun::run::Context ctx{bodies, app, runtime, s.state};
  const ks_audio::window::WindowRequest request{kRate * 10, kRate * 20, 2048, true};
  const std::string args = R"({"request":{"fileId":)" + std::to_string(s.id) + R"(,"fromSample":)" +
                           std::to_string(request.from) + R"(,"toSample":)" + std::to_string(request.to) +
                           R"(,"columns":2048,"spectro":true}})";
  // The first window analyses the file; from then on its details are in memory.
  if (command(ctx, "get_preview_window", args).form != kestrun::run::Answer::Form::bytes)
    return st.SkipWithError("the command gave no frame");
  for (auto _ : st) {
    std::vector<double> direct, through;
    for (int i = 0; i < kRounds; ++i) {
      auto t = Clock::now();
      const bool ok = wait_for<ks_audio::service::WindowResult>(
          [&](auto done) { opened.preview->window(s.sound, request, std::move(done)); });
      if (!ok) return st.SkipWithError("the service gave no window");
      direct.push_back(ms_since(t));
      t = Clock::now();
      if (command(ctx, "get_preview_window", args).form != kestrun::run::Answer::Form::bytes)
        return st.SkipWithError("the command gave no frame");
      through.push_back(ms_since(t));
    }
    st.counters["service_ms"] = median(direct);
    st.counters["command_ms"] = median(through);
    st.counters["ratio"] = median(through) / median(direct);
    st.counters["target"] = 1.1;
  }
}
BENCHMARK(BM_WarmWindowRatio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
