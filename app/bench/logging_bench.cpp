// A logging call with two fields through the daily file writer, beside format_full of the same
// record: the call only queues the record, so it should cost no more than twice the formatting
// that the writer's thread does later.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ks_core/log.hpp"
#include "logs/logging.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = ks_core::log;

constexpr std::string_view kTarget = "kestrun::scan";
constexpr std::string_view kMessage = "файл прочитан";
const fs::path kPath = "/media/SFX Drive/Шумы/дверь_скрип_01.wav";
constexpr int kFrames = 480'000;

void BM_FormatFull(benchmark::State& state) {
  const log::Record record{std::chrono::system_clock::now(),
                           log::Level::info,
                           std::string(kTarget),
                           std::string(kMessage),
                           {{"path", kPath}, {"frames", kFrames}},
                           ""};
  for (auto _ : state) benchmark::DoNotOptimize(log::format_full(record));
  state.SetItemsProcessed(state.iterations());
}

// Calls in batches that fit the queue, the writer catching up outside the timed part: every call
// is accepted (a dropped one would be cheaper and flatter the figure). The writer's thread still
// runs beside the timed calls, as in the program.
void BM_LogCallTwoFields(benchmark::State& state) {
  constexpr int kBatch = 4096;
  std::string dir = (fs::temp_directory_path() / "ks-bench-XXXXXX").native();
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  auto sink = std::make_shared<kestrun::logging::DailyFileSink>(dir, log::Filter("info"), 2 * kBatch);
  log::add_sink(sink);
  bool flushed = true;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) log::info(kTarget, kMessage, {{"path", kPath}, {"frames", kFrames}});
    state.PauseTiming();
    flushed = sink->flush(std::chrono::seconds(30)) && flushed;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  log::remove_sink(sink.get());
  const auto dropped = sink->dropped();
  sink.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!flushed) return state.SkipWithError("the writer did not finish");
  if (dropped != 0) return state.SkipWithError("calls were dropped");
}

BENCHMARK(BM_FormatFull);
BENCHMARK(BM_LogCallTwoFields);

}  // namespace
