// Mixer::render of 512-frame blocks at 48 kHz stereo: one voice at speed 1 (the plain case)
// beside nine voices (one playing, eight fading) at varispeed from a 44.1 kHz source, the most
// the mixer ever renders. "rt_percent" is the render time as a share of the block's real-time
// length (512 / 48000 s = 10.67 ms) on one core; the target for nine voices is at most 2 %.
// Only render() is timed; topping the rings up (the feeders' work) is not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "ks_playback/mixer.hpp"

namespace {

using ks_playback::engine::LiveVoice;
using ks_playback::engine::VoiceControl;
using ks_playback::mixer::Mixer;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kBlock = 512;

void BM_MixerRender(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> source(1 << 16);
  for (auto& v : source) v = noise(rng);

  Mixer mixer(2, kRate);
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  std::vector<ks_playback::ring::Producer<float>> feeds;
  std::vector<std::shared_ptr<VoiceControl>> controls;
  for (std::size_t i = 0; i < voices; ++i) {
    const float speed = voices == 1 ? 1.0f : 0.6f + 0.17f * static_cast<float>(i);  // 0.6 … 1.96
    controls.push_back(std::make_shared<VoiceControl>(0, speed, 0.7f));
    auto [tx, rx] = ks_playback::ring::make_ring<float>(ks_playback::ring::sample_ring_capacity(kRate, 2));
    LiveVoice::Config config;
    config.control = controls.back();
    config.channels = 2;
    config.source_rate = voices == 1 ? kRate : 44100;
    config.output_rate = kRate;
    config.frames = 1ull << 40;
    // A fade far longer than the run keeps every replaced voice sounding in its slot.
    mixer.accept(LiveVoice(std::move(config), std::move(rx)), 1u << 30, returns_tx);
    feeds.push_back(std::move(tx));
  }
  std::size_t cursor = 0;
  auto top_up = [&] {
    for (auto& tx : feeds) {
      auto w = tx.write_spans();
      for (auto* part : {&w.first, &w.second})
        for (auto& slot : *part) slot = source[cursor++ & (source.size() - 1)];
      tx.commit(w.size());
    }
  };

  double timed = 0.0;
  for (auto _ : state) {
    top_up();
    const auto t0 = std::chrono::steady_clock::now();
    const auto mix = mixer.render(kBlock, 0, returns_tx);
    benchmark::DoNotOptimize(mix.data());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    timed += took.count();
  }
  std::size_t sounding = mixer.current() ? 1 : 0;
  for (std::size_t s = 0; s < Mixer::kSlots; ++s) sounding += mixer.fading(s) ? 1u : 0u;
  if (sounding != voices) return state.SkipWithError("a voice left the mixer during the run");
  for (const auto& c : controls)
    if (c->underruns() != 0) return state.SkipWithError("a voice ran dry: the timing would be of silence");
  const double block_seconds = static_cast<double>(kBlock) / kRate;
  state.counters["rt_percent"] = 100.0 * timed / (static_cast<double>(state.iterations()) * block_seconds);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_MixerRender)->Arg(1)->Arg(9)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
