// What the playback controller adds to a play. BM_DirectPlay opens the file and plays it on a
// player on the calling thread; BM_ControllerPlay sends the same play to the controller thread and
// waits for its answer (the thread opens the file and plays it the same way). BM_PlayRatio times
// the two alternately in one run (the median of 40 each) and prints the controller's over the
// direct one's beside its target of 1.2. Both play on a virtual 48 kHz stereo output that the
// benchmark pumps between plays, so each play hands over from a sounding voice.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audition/playback.hpp"
#include "contract/ipc.hpp"
#include "ks_audio/decode.hpp"
#include "ks_playback/player.hpp"
#include "ks_playback/tests/wave_file.hpp"
#include "ks_playback/virtual_host.hpp"

namespace {

using kestrun::playback::Playback;
using ks_playback::engine::Player;
using ks_playback::output::VirtualHost;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
const ks_core::channels::ChannelPick kBoth{{0, 1}, false};

class NoEvents final : public kestrun::ipc::Emitter {
 public:
  std::expected<void, kestrun::ipc::EmitError> emit_all(std::string_view, std::string_view) override { return {}; }
  std::expected<void, kestrun::ipc::EmitError> emit_to(std::string_view, std::string_view,
                                                       std::string_view) override {
    return {};
  }
};

// A 10 s stereo tone, written once per run and removed at exit.
const std::filesystem::path* g_written = nullptr;  // kept past static destruction for atexit

const std::filesystem::path& tone() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("ks-playback-bench-" + std::to_string(::getpid()) + ".wav");
    ks_playback_test::write_wave16(p, kRate * 10, 2, kRate, [](std::uint32_t i, std::uint16_t) {
      return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
    });
    g_written = new std::filesystem::path(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(*g_written, ec);
    });
    return p;
  }();
  return path;
}

std::shared_ptr<VirtualHost> output() {
  return std::make_shared<VirtualHost>(std::vector{ks_playback::output::VirtualDevice{
      1, "uid-bench", "bench", {kRate, 2, ks_playback::output::SampleFormat::f32}}});
}

// Lets the output take the voice just played, as a device would between two key presses.
void sound_a_little(VirtualHost& host) {
  for (int i = 0; i < 4; ++i) (void)host.pump(512);
}

// The two ways of playing, each ready to time one play.
struct Direct {
  std::shared_ptr<VirtualHost> host = output();
  std::optional<Player> player;
  Direct() {
    if (auto p = Player::create(host); p && p->ensure_output()) player.emplace(std::move(*p));
  }
  bool play() {
    auto source = ks_audio::decode::Source::open(tone());
    return source && player && player->play(std::move(*source), 0, kBoth).has_value();
  }
};

struct Controlled {
  NoEvents events;
  std::shared_ptr<VirtualHost> host = output();
  Playback playback = Playback::start(events, host, kestrun::timed_queue::steady_wait_clock());
  std::int64_t id = 0;
  bool play() { return playback.play(++id, tone(), 0, kBoth).has_value(); }
};

template <class Way>
void BM_Play(benchmark::State& state) {
  Way way;
  for (auto _ : state) {
    if (!way.play()) return state.SkipWithError("the play failed");
    state.PauseTiming();
    sound_a_little(*way.host);
    state.ResumeTiming();
  }
}
void BM_DirectPlay(benchmark::State& state) { BM_Play<Direct>(state); }
void BM_ControllerPlay(benchmark::State& state) { BM_Play<Controlled>(state); }
BENCHMARK(BM_DirectPlay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerPlay)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

void BM_PlayRatio(benchmark::State& state) {
  Direct direct;
  Controlled controlled;
  for (auto _ : state) {
    std::vector<double> d, c;
    for (int i = 0; i < 40; ++i) {
      const auto t0 = Clock::now();
      if (!direct.play()) return state.SkipWithError("the direct play failed");
      const auto t1 = Clock::now();
      if (!controlled.play()) return state.SkipWithError("the controller's play failed");
      const auto t2 = Clock::now();
      d.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      sound_a_little(*direct.host);
      sound_a_little(*controlled.host);
    }
    state.counters["direct_ms"] = median(d);
    state.counters["controller_ms"] = median(c);
    state.counters["ratio"] = median(c) / median(d);
    state.counters["target"] = 1.2;
  }
}
BENCHMARK(BM_PlayRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
