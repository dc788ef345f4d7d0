// A click on a sound whose sketch is stored: sketch_watched up to its callback, which runs on the
// calling thread, beside the bare SketchStore::get of the same row. The difference is what the
// service adds: the file's key (one stat), the selection under the scheduler lock and the wake-up
// of its threads. The store holds 2000 stereo sketches of 1024 columns and 1024 colours.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../tests/audio_fixture.hpp"
#include "big_sketch.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"

namespace {

using ks_bench::big_sketch;

struct Fixture {
  ks_test::TempDir dir;
  std::filesystem::path sound = dir / "click.wav";
  ks_audio::cache::Key key;
  std::shared_ptr<ks_audio::service::PreviewService> service;
  Fixture() {
    (void)ks_test::write_wave_pcm16(sound, 48000, 2, std::vector<std::int16_t>(96000, 100));
    key = ks_audio::cache::Key::of(sound);
    service =
        ks_audio::service::PreviewService::start_with(std::make_shared<ks_audio::cache::Cache>(dir / "cache"), {});
    const auto* store = service->store();
    if (store == nullptr) return;
    for (int i = 0; i < 2000; ++i) {
      auto k = key;
      k.hash = ks_audio::cache::fnv1a64("other" + std::to_string(i));
      store->put(k, big_sketch(i));
    }
    store->put(key, big_sketch(7));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BareStoreGet(benchmark::State& state) {
  auto& f = fixture();
  const auto* store = f.service->store();
  if (store == nullptr || store->get(f.key) != big_sketch(7)) return state.SkipWithError("store not ready");
  for (auto _ : state) benchmark::DoNotOptimize(store->get(f.key));
}
BENCHMARK(BM_BareStoreGet);

void BM_ClickOnStoredSketch(benchmark::State& state) {
  auto& f = fixture();
  bool right = false;
  f.service->sketch_watched(f.sound, nullptr,
                            [&](ks_audio::service::SketchResult r) { right = r && *r == big_sketch(7); });
  if (!right) return state.SkipWithError("the click was not answered at once with the stored sketch");
  for (auto _ : state) {
    bool answered = false;
    f.service->sketch_watched(f.sound, nullptr, [&](ks_audio::service::SketchResult r) { answered = r.has_value(); });
    benchmark::DoNotOptimize(answered);
  }
}
BENCHMARK(BM_ClickOnStoredSketch);

}  // namespace
