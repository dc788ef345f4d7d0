// How soon a play sounds. BM_PlayToFirstSound times Player::play on the virtual host (voice,
// feeder thread, ready wait, hand-over) and then the 512-frame device blocks pumped until one
// carries sound; the target is 15 ms plus one block. Beside it, BM_OpenAndReadFirstBlock is
// opening the file and decoding its first 4096 frames, the part of a play that the file costs.
// Opening the file for a play is not timed (the caller has it open already).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>

#include "../tests/wave_file.hpp"
#include "ks_playback/player.hpp"
#include "ks_playback/virtual_host.hpp"

namespace {

using ks_playback::engine::Player;
using ks_playback::output::VirtualHost;

constexpr std::uint32_t kRate = 48000;

const std::filesystem::path* g_written = nullptr;  // kept past static destruction for atexit

// A 10 s stereo tone, written once per run and removed at exit.
const std::filesystem::path& tone_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("ks-player-bench-" + std::to_string(::getpid()) + ".wav");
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

void BM_OpenAndReadFirstBlock(benchmark::State& state) {
  std::vector<float> block;
  for (auto _ : state) {
    auto source = ks_audio::decode::Source::open(tone_path());
    if (!source || !source->read_frames_into(0, 4096, block)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_OpenAndReadFirstBlock)->Unit(benchmark::kMillisecond);

void BM_PlayToFirstSound(benchmark::State& state) {
  const auto start = static_cast<std::uint64_t>(state.range(0));
  auto host = std::make_shared<VirtualHost>(std::vector<ks_playback::output::VirtualDevice>{
      {1, "uid", "bench", {kRate, 2, ks_playback::output::SampleFormat::f32}}});
  auto player = Player::create(host);
  if (!player || !player->ensure_output()) return state.SkipWithError("no player");
  double blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = ks_audio::decode::Source::open(tone_path());
    if (!source) return state.SkipWithError("open failed");
    state.ResumeTiming();
    if (!player->play(std::move(*source), start)) return state.SkipWithError("play failed");
    for (int i = 0; i < 100; ++i) {
      const auto out = host->pump(512);
      blocks += 1;
      if (std::ranges::any_of(out, [](float v) { return v != 0.0f; })) break;
    }
    state.PauseTiming();
    player->stop();
    host->pump(512);
    player->tick();
    state.ResumeTiming();
  }
  state.counters["blocks"] = benchmark::Counter(blocks, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlayToFirstSound)->Arg(0)->Arg(kRate * 5)->Unit(benchmark::kMillisecond);

}  // namespace
