// The "search" command end to end (JSON arguments in, the dispatcher, the body, the blocking
// pool, 200 rows of JSON out, the answer on the main loop) on the synthetic catalogue of 100,000
// files, beside Index::search_sorted alone on the same connection in the same run. The command's
// own share (argument reading, hand-offs, serialising) should stay within 1.2x of the search.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "bench_app.hpp"
#include "commands/bodies.hpp"
#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "ks_index/bench/synthetic_catalogue.hpp"  // generator built in by state_bench.cpp
#include "ks_index/catalogue/db.hpp"
#include "ks_index/search/search_sql.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/state.hpp"

namespace {

using kestrun::state::AppState;

constexpr std::size_t kFiles = 100'000;

using kestrun::bench::BenchApp;

std::shared_ptr<AppState> state(std::string& error) {
  static std::shared_ptr<AppState> opened;
  if (opened) return opened;
  const auto folder = ks_index::bench::synthetic_catalogue(kFiles, error);
  if (folder.empty()) return nullptr;
  opened = AppState::open(folder, false);
  if (!opened->opened()) {
    error = opened->opened().error();
    opened.reset();
  }
  return opened;
}

std::string arguments(const std::string& query) {
  return R"({"request":{"filter":{"query":")" + query + R"("},"sort":"relevance","limit":200,"offset":0}})";
}

void BM_SearchSortedAlone(benchmark::State& st, std::string query) {
  std::string error;
  const auto app = state(error);
  if (!app) return st.SkipWithError(error.c_str());
  ks_core::filter::FilterSet filter;
  filter.query = query;
  auto& slot = (*app->opened())->search;
  for (auto _ : st) {
    const std::lock_guard lock(slot.mutex);
    auto r =
        slot.index->search_sorted(filter, ks_index::search::SortBy::relevance, ks_index::search::SortDir::asc, 200, 0);
    if (!r) return st.SkipWithError("the reference search failed");
    benchmark::DoNotOptimize(r);
  }
}

// The serialising of the command's answer alone, to tell it from the hand-offs.
void BM_SearchResultJson(benchmark::State& st, std::string query) {
  std::string error;
  const auto app = state(error);
  if (!app) return st.SkipWithError(error.c_str());
  ks_core::filter::FilterSet filter;
  filter.query = query;
  auto& slot = (*app->opened())->search;
  const std::lock_guard lock(slot.mutex);
  const auto r =
      slot.index->search_sorted(filter, ks_index::search::SortBy::relevance, ks_index::search::SortDir::asc, 200, 0);
  if (!r) return st.SkipWithError("the reference search failed");
  for (auto _ : st) benchmark::DoNotOptimize(ks_index::search::json_text(*r));
}

void BM_SearchCommand(benchmark::State& st, std::string query) {
  std::string error;
  const auto app = state(error);
  if (!app) return st.SkipWithError(error.c_str());
  kestrun::run::Bodies bodies;
  kestrun::run::register_bodies(bodies);
  BenchApp bench_app;
  ks_runtime::Runtime runtime;
  const kestrun::run::Context ctx{bodies, bench_app, runtime, app};
  const std::string args = arguments(query);
  for (auto _ : st) {
    std::atomic<bool> done{false};
    kestrun::run::Answer answer;
    kestrun::run::Message m;
    m.command = "search";
    m.arguments = args;
    m.window = "main";
    m.resolve = [&](kestrun::run::Answer a) {
      answer = std::move(a);
      done = true;
      done.notify_all();
    };
    (void)kestrun::run::invoke_handler(ctx, std::move(m));
    done.wait(false);
    if (answer.form != kestrun::run::Answer::Form::json) return st.SkipWithError(answer.text.c_str());
    benchmark::DoNotOptimize(answer);
  }
  app->history().wait_idle();  // the recorded first pages are written outside the timing
}

BENCHMARK_CAPTURE(BM_SearchSortedAlone, door, std::string("door"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchCommand, door, std::string("door"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchResultJson, door, std::string("door"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchSortedAlone, heavy, std::string("heavy"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchCommand, heavy, std::string("heavy"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
