// The first page of AppState::search on a synthetic catalogue of 100,000 files, beside
// Index::search_sorted with the same values on the same (search slot) connection, in one run: the
// slot's generation, interrupt, lock and history send should cost next to nothing against the
// search itself. The catalogue is the one the catalogue's own search benchmarks generate and
// cache in the build folder.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "ks_index/catalogue/db.hpp"
#include "ks_index/search/search_sql.hpp"
#include "contract/requests.hpp"
#include "state/state.hpp"

// The generator is shared with the catalogue's benchmarks; built here as part of this binary.
#include "ks_index/bench/synthetic_catalogue.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

using kestrun::state::AppState;

constexpr std::size_t kFiles = 100'000;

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

kestrun::dto::SearchRequest request(const std::string& query) {
  kestrun::dto::SearchRequest r;
  r.filter.query = query;
  r.limit = 200;
  r.offset = 0;
  return r;
}

void first_page(benchmark::State& st, const std::string& query, bool through_state) {
  std::string error;
  const auto app = state(error);
  if (!app) return st.SkipWithError(error.c_str());
  const auto r = request(query);
  auto& slot = (*app->opened())->search;
  const auto direct = [&] {
    const std::lock_guard lock(slot.mutex);
    return slot.index->search_sorted(r.filter, r.sort, r.dir, r.limit, r.offset);
  };
  const auto reference = direct();
  const auto ours = app->search(r);
  if (!reference || !ours || ours->total != reference->total || ours->rows.size() != reference->rows.size())
    return st.SkipWithError("result differs from the reference");
  for (auto _ : st) {
    if (through_state) benchmark::DoNotOptimize(app->search(r));
    else benchmark::DoNotOptimize(direct());
  }
  app->history().wait_idle();  // the recorded searches are written outside the timing
}

void BM_SearchSorted(benchmark::State& st, std::string query) { first_page(st, query, false); }
void BM_AppStateSearch(benchmark::State& st, std::string query) { first_page(st, query, true); }

BENCHMARK_CAPTURE(BM_SearchSorted, door, std::string("door"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AppStateSearch, door, std::string("door"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchSorted, heavy, std::string("heavy"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AppStateSearch, heavy, std::string("heavy"))->Unit(benchmark::kMillisecond);

}  // namespace
