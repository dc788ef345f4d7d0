// The search on synthetic catalogues of 100,000 and 500,000 files (synthetic_catalogue.hpp), each
// case beside its bare query in the same run:
// - fast path (a typed query in relevance order, no facet) beside the bare FTS5 query of the same
//   expression, "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT 200" (checked to give
//   the ids of our page), from thousands of matches down to a few hundred; and beside the least
//   our page must do ("bare+rows"): that bare query, then its ids' rows with the columns our page
//   reads in one IN list, and the capped count as ours runs it, all stepped without records;
// - general path (facets, other sorts, a deep offset) beside the statement that selects the
//   page's ids, and beside that statement together with the count, both run bare with the same
//   values.
// Ours includes the expansion, the broken-file check, the capped count and loading the 200 files.
// The first run generates the catalogues (minutes for the larger one) and caches them in the
// build folder.
// Beside them, without the synthetic catalogues: importing a user's glossary file of thousands of
// lines, which changes what the search expands to, and a pasted query far longer than any typed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/query.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/tests/expanded_log.hpp"
#include "synthetic_catalogue.hpp"

// Filter sets and sounds are written with designated initializers, naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ks_core::filter::FilterSet;
using ks_core::model::AudioFormat;
using ks_index::db::Index;
using ks_index::testing::ExpandedLog;
using ks_index::search::SortBy;
using ks_index::search::SortDir;

constexpr std::uint32_t kPage = 200;

// One handle per catalogue size, opened on first use.
Index* catalogue(std::size_t files, std::string& error) {
  static std::map<std::size_t, std::unique_ptr<Index>> open;
  if (auto found = open.find(files); found != open.end()) return found->second.get();
  const auto folder = ks_index::bench::synthetic_catalogue(files, error);
  if (folder.empty()) return nullptr;
  auto index = Index::open(folder);
  if (!index) {
    error = index.error().display();
    return nullptr;
  }
  // The page cache the application gives its search handle.
  if (auto r = index->set_page_cache_kib(ks_index::db::kSearchPageCacheKib); !r) {
    error = r.error().display();
    return nullptr;
  }
  auto& slot = open[files];
  slot = std::make_unique<Index>(std::move(*index));
  return slot.get();
}

// Runs a prepared statement to its end; returns the first column of every row.
std::vector<std::int64_t> ids_of(ks_sqlite::Statement& stmt) {
  std::vector<std::int64_t> ids;
  stmt.reset();
  while (true) {
    const auto more = stmt.step();
    if (!more || !*more) break;
    ids.push_back(stmt.row().get<std::int64_t>(0).value_or(-1));
  }
  return ids;
}

struct Case {
  std::string label;
  FilterSet filter;
  SortBy sort = SortBy::relevance;
  SortDir dir = SortDir::asc;
  double offset_fraction = 0;  // of the catalogue's size
};

std::uint32_t offset_of(const Case& c, std::size_t files) {
  return static_cast<std::uint32_t>(c.offset_fraction * static_cast<double>(files));
}

// The catalogue of the benchmark's size; null (the benchmark skipped) when it cannot be had.
Index* catalogue_of(benchmark::State& state) {
  std::string error;
  Index* index = catalogue(static_cast<std::size_t>(state.range(0)), error);
  if (index == nullptr) state.SkipWithError(error.c_str());
  return index;
}

// The bare fast-path query of the expression our search builds for the case's words, bound;
// nullopt (the benchmark skipped) when there is none.
std::optional<ks_sqlite::Statement> bare_query(benchmark::State& state, Index& index, const Case& c) {
  const auto ex = index.fts_expressions(ks_core::query::parse(c.filter.query));
  if (!ex.positive) {
    state.SkipWithError("no match expression");
    return std::nullopt;
  }
  auto stmt = index.connection().prepare("SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT 200");
  if (!stmt || !stmt->bind(1, *ex.positive)) {
    state.SkipWithError("prepare");
    return std::nullopt;
  }
  return std::move(*stmt);
}

void BM_Search(benchmark::State& state, const Case& c) {
  Index* index = catalogue_of(state);
  if (index == nullptr) return;
  const std::uint32_t offset = offset_of(c, static_cast<std::size_t>(state.range(0)));
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = index->search_sorted(c.filter, c.sort, c.dir, kPage, offset);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    total = r->total;
    benchmark::DoNotOptimize(r->rows.data());
  }
  state.counters["matches"] = static_cast<double>(total);
}

// The bare fast-path query of the expression our search builds for the same words.
void BM_BareFts(benchmark::State& state, const Case& c) {
  Index* index = catalogue_of(state);
  if (index == nullptr) return;
  auto stmt = bare_query(state, *index, c);
  if (!stmt) return;
  // The same page: the same ids (ours orders files of equal rank by name, FTS5 by id).
  const auto ours = index->search_sorted(c.filter, c.sort, c.dir, kPage, 0);
  if (!ours) return state.SkipWithError("our search failed");
  std::vector<std::int64_t> ours_ids, bare_ids = ids_of(*stmt);
  for (const auto& f : ours->rows) ours_ids.push_back(f.id);
  std::ranges::sort(ours_ids);
  std::ranges::sort(bare_ids);
  if (ours_ids != bare_ids) return state.SkipWithError("result differs from ours");
  for (auto _ : state) benchmark::DoNotOptimize(ids_of(*stmt));
}

// The bare query, then the rows of its ids with the columns our page reads (one IN list), beside
// the capped count our search ran, values filled in: every step our page needs, without ranking
// ties by name or building records.
void BM_BareFtsRows(benchmark::State& state, const Case& c) {
  Index* index = catalogue_of(state);
  if (index == nullptr) return;
  auto bare = bare_query(state, *index, c);
  if (!bare) return;
  auto& conn = index->connection();
  std::string count_sql;
  std::vector<std::int64_t> ours_ids;
  {
    ExpandedLog log(conn.handle());
    const auto ours = index->search_sorted(c.filter, c.sort, c.dir, kPage, 0);
    if (!ours) return state.SkipWithError("our search failed");
    for (const auto& f : ours->rows) ours_ids.push_back(f.id);
    for (const auto& t : log.texts)
      if (t.starts_with("SELECT COUNT(*) FROM (SELECT 1 FROM fts WHERE fts MATCH ")) count_sql = t;
  }
  if (count_sql.empty()) return state.SkipWithError("not the fast path");
  auto count = conn.prepare(count_sql);
  const std::size_t page_size = ids_of(*bare).size();
  auto rows = conn.prepare("SELECT " + std::string(ks_index::rows::kFileColumns) + " FROM " +
                           std::string(ks_index::rows::kFileFrom) + " WHERE f.id IN (" +
                           ks_index::search::placeholders(page_size) + ")");
  if (!count || !rows) return state.SkipWithError("prepare");
  // The ids of the bare query's page bound to the IN list; the number of rows it gives.
  const auto load = [&rows](const std::vector<std::int64_t>& ids, std::vector<std::int64_t>* seen) -> std::size_t {
    rows->reset();
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!rows->bind(static_cast<int>(i + 1), ids[i])) return 0;
    std::size_t n = 0;
    while (rows->step().value_or(false)) {
      ++n;
      if (seen != nullptr) seen->push_back(rows->row().get<std::int64_t>(0).value_or(-1));
    }
    return n;
  };
  std::vector<std::int64_t> loaded;
  if (load(ids_of(*bare), &loaded) != page_size) return state.SkipWithError("rows missing");
  std::ranges::sort(ours_ids);
  std::ranges::sort(loaded);
  if (ours_ids != loaded) return state.SkipWithError("result differs from ours");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ids_of(*count));
    const auto ids = ids_of(*bare);
    benchmark::DoNotOptimize(load(ids, nullptr));
  }
}

// The statements our search ran that select the page's ids ("ids") or also count the matches
// first ("count+ids"), values filled in, run bare.
template <bool WithCount>
void BM_BareSql(benchmark::State& state, const Case& c) {
  Index* index = catalogue_of(state);
  if (index == nullptr) return;
  const std::uint32_t offset = offset_of(c, static_cast<std::size_t>(state.range(0)));
  std::string ids_sql, count_sql;
  std::vector<std::int64_t> want;
  {
    ExpandedLog log(index->connection().handle());
    const auto ours = index->search_sorted(c.filter, c.sort, c.dir, kPage, offset);
    if (!ours) return state.SkipWithError(ours.error().display().c_str());
    for (const auto& f : ours->rows) want.push_back(f.id);
    for (const auto& t : log.texts) {
      if (t.starts_with("SELECT f.id FROM ")) ids_sql = t;
      if (t.starts_with("SELECT COUNT(*) FROM (SELECT 1 FROM ")) count_sql = t;
    }
  }
  if (ids_sql.empty() || count_sql.empty()) return state.SkipWithError("not the general path");
  auto ids = index->connection().prepare(ids_sql);
  auto count = index->connection().prepare(count_sql);
  if (!ids || !count) return state.SkipWithError("prepare");
  if (ids_of(*ids) != want) return state.SkipWithError("result differs from ours");
  for (auto _ : state) {
    if constexpr (WithCount) benchmark::DoNotOptimize(ids_of(*count));
    benchmark::DoNotOptimize(ids_of(*ids));
  }
}

const std::vector<Case>& fast_cases() {
  static const std::vector<Case> cases = {
      {"d", {.query = "d"}},
      {"do", {.query = "do"}},
      {"doo", {.query = "doo"}},
      {"door", {.query = "door"}},
      {"heavy", {.query = "heavy"}},  // a common word: about a fifth of the files
      {"footsteps gravel", {.query = "footsteps gravel"}},
      {"дверь", {.query = "дверь"}},
      {"шаги", {.query = "шаги"}},
      // Small result sets (under 300 matches), where the search's fixed costs show most.
      {"hinge squeak", {.query = "hinge squeak"}},
      {"hinge squeak metal", {.query = "hinge squeak metal"}},  // fewer than a page on 100,000
      {"hail gutter", {.query = "hail gutter"}},
      {"ливень", {.query = "ливень"}},
      {"хинж", {.query = "хинж"}},
  };
  return cases;
}

const std::vector<Case>& general_cases() {
  static const std::vector<Case> cases = {
      {"door+library+wav+48k",
       {.query = "door", .libraries = {1, 2}, .formats = {AudioFormat::wav}, .sample_rates = {48000}}},
      {"heavy+library", {.query = "heavy", .libraries = {3}}},
      {"door/desc", {.query = "door"}, SortBy::relevance, SortDir::desc},
      {"rain/name", {.query = "rain"}, SortBy::name},
      {"stereo+48k/name", {.sample_rates = {48000}, .channels = {2}}, SortBy::name},
      {"all/name", {}, SortBy::name},
      {"all/duration", {}, SortBy::duration},
      {"all/library", {}, SortBy::library},
      {"starred+noClipping/added", {.no_clipping = true, .starred = true}, SortBy::added, SortDir::desc},
      {"all/name/offset20%", {}, SortBy::name, SortDir::asc, 0.2},
      {"wind/duration/offset1%", {.query = "wind"}, SortBy::duration, SortDir::asc, 0.01},
  };
  return cases;
}

// A fresh catalogue in a temporary folder, removed with the value.
class TempCatalogue {
 public:
  TempCatalogue() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-search-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    if (auto opened = Index::open(dir_)) index_ = std::make_unique<Index>(std::move(*opened));
  }
  ~TempCatalogue() {
    index_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempCatalogue(const TempCatalogue&) = delete;
  TempCatalogue& operator=(const TempCatalogue&) = delete;
  Index* index() { return index_.get(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Index> index_;
};

// A Russian word for number n, distinct for distinct n.
std::string russian_word(std::size_t n) {
  static const char* const letters[] = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к", "л", "м", "н", "о", "п", "р"};
  std::string out = "слово";
  do {
    out += letters[n % 16];
    n /= 16;
  } while (n > 0);
  return out;
}

// A glossary file of `lines` distinct pairs, two Russian and two English forms each.
std::string glossary_text(std::size_t lines) {
  std::string out = "# Kestrun glossary 2\n";
  for (std::size_t i = 0; i < lines; ++i)
    out += russian_word(i) + ", " + russian_word(i + lines) + "\tform" + std::to_string(i) + ", take" +
           std::to_string(i) + "\n";
  return out;
}

// Each iteration imports into a catalogue without user pairs; opening it is not timed.
void BM_ImportGlossary(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string text = glossary_text(lines);
  for (auto _ : state) {
    state.PauseTiming();
    auto catalogue = std::make_unique<TempCatalogue>();
    if (catalogue->index() == nullptr) return state.SkipWithError("no catalogue");
    state.ResumeTiming();
    const auto report = catalogue->index()->import_glossary(text);
    if (!report) return state.SkipWithError(report.error().display().c_str());
    if (report->added != lines) return state.SkipWithError("not every line was added");
    state.PauseTiming();
    catalogue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportGlossary)->ArgName("lines")->Arg(2000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A pasted text of `words` distinct words searched on an empty catalogue: the parse and the
// expansion, or the refusal of a query longer than any typed.
void BM_LongQuery(benchmark::State& state) {
  TempCatalogue catalogue;
  if (catalogue.index() == nullptr) return state.SkipWithError("no catalogue");
  FilterSet filter;
  for (std::int64_t i = 0; i < state.range(0); ++i) filter.query += "word" + std::to_string(i) + " ";
  for (auto _ : state)
    benchmark::DoNotOptimize(catalogue.index()->search_sorted(filter, SortBy::relevance, SortDir::asc, kPage, 0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(filter.query.size()));
}
BENCHMARK(BM_LongQuery)->ArgName("words")->Arg(200)->Arg(256)->Arg(40000)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  for (const auto& c : fast_cases()) {
    for (const long files : {100'000L, 500'000L}) {
      benchmark::RegisterBenchmark(("Fast/ours/" + c.label).c_str(), BM_Search, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Fast/bare/" + c.label).c_str(), BM_BareFts, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Fast/bare+rows/" + c.label).c_str(), BM_BareFtsRows, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const auto& c : general_cases()) {
    for (const long files : {100'000L, 500'000L}) {
      benchmark::RegisterBenchmark(("General/ours/" + c.label).c_str(), BM_Search, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("General/bare-ids/" + c.label).c_str(), BM_BareSql<false>, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("General/bare-count+ids/" + c.label).c_str(), BM_BareSql<true>, c)
          ->Arg(files)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
