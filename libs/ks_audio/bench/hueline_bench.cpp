// The colour of one analysis frame is computed for every 1024 frames of audio of every file
// analysed (a ten-minute 48 kHz file has about 28 000), so it has to stay cheap. Timed on a fixed
// set of noise-like and sparse 24-band distributions: the whole colour, and its mode-finding step.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/hueline_fixture.hpp"
#include "ks_audio/hueline/hueline.hpp"
#include "ks_audio/hueline/transport.hpp"

namespace {

using ks_test::hueline::Distribution;

const std::vector<Distribution>& distributions() {
  static const std::vector<Distribution> all = [] {
    std::vector<Distribution> out;
    ks_test::hueline::Rng rng(77);
    for (int k = 0; k < 256; ++k) {
      Distribution d(ks_test::hueline::kBands);
      for (float& v : d) v = k % 2 == 0 ? rng.unit() : (rng.below(6) == 0 ? rng.unit() : 0.0f);
      out.push_back(d);
    }
    return out;
  }();
  return all;
}

void BM_SpectralColor(benchmark::State& state) {
  const auto& all = distributions();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ks_audio::hueline::spectral_color(all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpectralColor);

void BM_Modes(benchmark::State& state) {
  const auto& all = distributions();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ks_audio::hueline::transport::modes(all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Modes);

}  // namespace
