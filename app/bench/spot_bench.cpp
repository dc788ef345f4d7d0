// A 30 s stereo 44.1 kHz region spotted into the mock's 48 kHz session, end to end through the
// link (lock, session, prepare, planning, render, neighbour query, placement), timed beside
// rendering the same plan straight through ks_spot::render::render in the same run; and the same
// spot once its render is cached. The link's share should stay within 15 % of the render, and a
// reused spot within 5 % of a rendering one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "daw/render.hpp"
#include "daw/spot_plan.hpp"
#include "ks_audio/sample_source.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/source_chain.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "ks_spot/render.hpp"
#include "ks_spot/testing/oracles.hpp"
#include "ks_spot/wav.hpp"
#include "state/daw_adapter.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kFrames = 32ull * kRate;

struct Bench {
  fs::path data = fs::temp_directory_path() / ("ks-spot-bench-" + std::to_string(::getpid()));
  fs::path source = data / "sounds" / "Rain Loop.wav";
  fs::path direct = data / "direct";
  std::shared_ptr<ks_runtime::SteadyClock> clock = std::make_shared<ks_runtime::SteadyClock>();
  std::shared_ptr<ks_daw::mock::MockDaw> mock = std::make_shared<ks_daw::mock::MockDaw>(clock);
  ks_daw::Link link{mock, clock};
  ks_runtime::Runtime rt{ks_runtime::testing::workers(2)};
  bool ok = false;

  Bench() {
    fs::remove_all(data);
    fs::create_directories(source.parent_path());
    std::vector<float> samples(kFrames * 2);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      samples[2 * i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i)));
      samples[2 * i + 1] = static_cast<float>(0.4 * std::sin(0.017 * static_cast<double>(i)));
    }
    ok = ks_spot_test::write_wav(source, {kRate, 2, ks_spot::SampleFormat::pcm24}, {}, samples).has_value();
    // A render goes into "Audio Files" beside the session, whose folder must be there, as the
    // program's mock makes it at start-up; the session file stands in it as a real one would.
    auto session = kestrun::daw::demo_session(data);
    ok = ok && !ks_core::private_files::make_dirs(session.path.parent_path());
    ok = ok && static_cast<bool>(std::ofstream(session.path));
    ok = ok && fs::create_directories(direct);
    mock->with_session(std::move(session));
  }
  ~Bench() { fs::remove_all(data); }

  [[nodiscard]] ks_daw::SpotJob job() const {
    ks_daw::SpotJob j;
    auto opened = ks_audio::DecodedSource::open(source);
    if (!opened) return j;
    j.decoded_len = opened->props().frames;
    j.stored_len = j.decoded_len;
    j.sample_rate = opened->props().sample_rate;
    j.channel_count = opened->props().channels;
    j.stamp = ks_daw::SourceStamp::of(source).value_or(ks_daw::SourceStamp{});
    j.selection_start = kRate;
    j.selection_end = 31ull * kRate;
    j.sync_point = kRate;
    j.head = j.tail = ks_spot::HandleLength::ms(250);
    j.file_name = source.filename().string();
    j.source = std::make_unique<ks_audio::DecodedSource>(std::move(*opened));
    return j;
  }

  std::optional<ks_daw::SpotReport> spot() { return spot(job()); }
  std::optional<ks_daw::SpotReport> spot(ks_daw::SpotJob j) {
    auto got =
        ks_runtime::testing::run(rt, link.spot(std::move(j), kestrun::daw::plan_spot, kestrun::daw::render_step()));
    if (!got || !*got) return std::nullopt;
    (*got)->tail.guard.release();
    return std::move((*got)->report);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_SpotRendering(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) return state.SkipWithError("no source file or session folder");
  for (auto _ : state) {
    state.PauseTiming();
    auto j = b.job();
    state.ResumeTiming();
    auto report = b.spot(std::move(j));
    state.PauseTiming();
    if (!report || report->reused) return state.SkipWithError("the spot failed or was not rendered");
    fs::remove(report->rendered);  // the next spot finds no file and renders again
    state.ResumeTiming();
  }
}

void BM_RenderSamePlan(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) return state.SkipWithError("no source file or session folder");
  // The plan the spot makes, for the mock's selected stereo track at its cursor.
  auto j = b.job();
  const auto session = kestrun::daw::demo_session(b.data);
  const ks_daw::Preparation prepared{{ks_daw::TrackRef{"id", "SFX 3", std::nullopt, ks_daw::TrackFormat::stereo()}, {}},
                                     {ks_daw::mock::kDemoCursor, ks_daw::mock::kDemoCursor},
                                     true};
  const auto planned =
      kestrun::daw::plan_spot(ks_daw::PlanningInput{j, session, prepared, ks_core::channels::SpotChannels::all(2)});
  const auto spotted = b.spot();
  if (!planned || !spotted || spotted->plan != planned->plan) return state.SkipWithError("the plans differ");
  fs::remove(spotted->rendered);
  ks_spot::RenderOptions options;
  options.name = j.file_name;
  options.format = ks_spot::SampleFormat::pcm24;
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = ks_core::processing::spot_chain(b.job().source, planned->channels, 1.0, {});
    state.ResumeTiming();
    if (!chain) return state.SkipWithError("no chain");
    auto rendered = ks_spot::render::render(**chain, planned->plan, b.direct, options);
    state.PauseTiming();
    if (!rendered) return state.SkipWithError("the render failed");
    fs::remove(rendered->path);
    state.ResumeTiming();
  }
}

void BM_SpotReused(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) return state.SkipWithError("no source file or session folder");
  if (!b.spot()) return state.SkipWithError("the first spot failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto j = b.job();
    state.ResumeTiming();
    const auto report = b.spot(std::move(j));
    if (!report || !report->reused) return state.SkipWithError("the spot was not reused");
  }
}

BENCHMARK(BM_RenderSamePlan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpotRendering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpotReused)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
