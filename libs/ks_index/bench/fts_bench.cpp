// The full rebuild of the full-text table, which every user pays once after the built-in glossary
// changed: time and peak memory on synthetic catalogues of 100,000 and 500,000 files described in
// Russian and English. Ours reads the files in batches by id; the baseline reads every file into
// memory before writing the first row; the floor inserts the rows the rebuild wrote. Peak memory is the process's
// resident high-water mark, reset just before the timed run (/proc/self/clear_refs), so it covers only the rebuild.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/text/fts.hpp"

namespace {

namespace fs = std::filesystem;
using ks_bench::reset_peak_rss;
using ks_bench::status_kib;
using ks_index::IndexError;

// The plain reading: every file in memory, then the rows.
std::expected<std::uint64_t, IndexError> rebuild_all_at_once(ks_sqlite::Connection& conn,
                                                             const ks_glossary::Glossary& glossary) {
  if (auto r = conn.exec("DELETE FROM fts"); !r) return std::unexpected(IndexError::database(r.error()));
  std::vector<ks_core::model::SoundFile> files;
  {
    auto st = conn.prepare("SELECT " + std::string(ks_index::rows::kFileCoreColumns) + " FROM " +
                           std::string(ks_index::rows::kFileFrom) + " ORDER BY f.id");
    if (!st) return std::unexpected(IndexError::database(st.error()));
    while (st->step().value_or(false)) {
      auto f = ks_index::rows::sound_file(st->row());
      if (!f) return std::unexpected(IndexError::database(f.error()));
      files.push_back(std::move(*f));
    }
  }
  std::uint64_t written = 0;
  for (const auto& f : files) {
    auto n = ks_index::fts::FtsText(f.name, f.folder, f.library_name, f.metadata, glossary).upsert(conn, f.id);
    if (!n) return std::unexpected(n.error());
    written += *n;
  }
  return written;
}

// A catalogue of `count` files in 50 libraries: names, descriptions, tags and folders drawn from
// the built-in glossary's Russian forms and a list of English words, half the files in each.
class Synthetic {
 public:
  explicit Synthetic(std::int64_t count) {
    std::string pattern = (fs::temp_directory_path() / "ks-fts-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    auto opened = ks_index::db::Index::open(dir_);
    if (!opened) return;
    index_.emplace(std::move(*opened));
    fill(count);
  }
  ~Synthetic() {
    index_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ks_index::db::Index* index() { return index_ ? &*index_ : nullptr; }

 private:
  void fill(std::int64_t count) {
    std::vector<std::string> russian;
    for (const auto& pair : ks_glossary::builtin_pairs())
      for (const auto& form : pair.ru) russian.push_back(form);
    const std::vector<std::string> english = {"door",  "slam",   "wood",  "metal", "impact", "whoosh",
                                              "rain",  "wind",   "heavy", "light", "close",  "distant",
                                              "crowd", "engine", "glass", "fire"};
    std::mt19937_64 rng(7);
    const auto pick = [&rng](const std::vector<std::string>& words) {
      return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    };
    auto& conn = index_->connection();
    (void)conn.exec("BEGIN");
    for (int lib = 1; lib <= 50; ++lib)
      (void)conn.exec("INSERT INTO libraries (id, name, root_path, added_at) VALUES (" + std::to_string(lib) +
                      ", 'Библиотека " + std::to_string(lib) + "', '/lib/" + std::to_string(lib) + "', 1)");
    auto st = conn.prepare(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, description, note, tags, category) "
        "VALUES (?1, ?2, ?3, ?4, 'wav', 1000, 1, ?5, ?6, ?7, ?8)");
    for (std::int64_t i = 0; i < count; ++i) {
      const auto& words = (i % 2 == 0) ? russian : english;
      const std::string folder = pick(words) + "/" + pick(words);
      const std::string name = pick(words) + "_" + pick(words) + "_" + std::to_string(i % 100);
      std::string description = pick(words);
      for (int w = 0; w < 5; ++w) description.append(" ").append(pick(words));
      const std::string tags = "[\"" + pick(words) + "\", \"" + pick(words) + "\"]";
      st->reset();
      (void)st->bind_all(i % 50 + 1, folder + "/" + name + "_" + std::to_string(i) + ".wav", folder, name, description,
                         pick(words), tags, std::string("FOLEY"));
      (void)st->execute();
    }
    (void)conn.exec("COMMIT");
    // The table is full before a rebuild, as in the catalogue it runs on, and every row differs
    // from what the rebuild builds (texts not in their search-key form, another library name, no
    // stems): the most a glossary change can leave to rewrite.
    (void)conn.exec(
        "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems)\n"
        "SELECT id, name, description, tags, category, folder, 'old', '' FROM files");
  }

  fs::path dir_;
  std::optional<ks_index::db::Index> index_;
};

using Rebuild = std::expected<std::uint64_t, IndexError> (*)(ks_sqlite::Connection&, const ks_glossary::Glossary&);

template <Rebuild Run>
void BM_Rebuild(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Synthetic catalogue(count);
  auto* index = catalogue.index();
  if (index == nullptr) return state.SkipWithError("no catalogue");
  auto& conn = index->connection();
  double peak_kb = 0, before_kb = 0;
  for (auto _ : state) {
    malloc_trim(0);  // what the set-up freed is not counted
    before_kb = status_kib("VmRSS:");
    (void)reset_peak_rss();
    (void)conn.exec("BEGIN IMMEDIATE");
    const auto written = Run(conn, index->glossary());
    (void)conn.exec("COMMIT");
    peak_kb = status_kib("VmHWM:");
    if (!written || *written != static_cast<std::uint64_t>(count))
      return state.SkipWithError("the rebuild did not write every file");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["peak_rss_MiB"] = peak_kb / 1024.0;
  state.counters["rss_before_MiB"] = before_kb / 1024.0;
  state.counters["peak_growth_MiB"] = (peak_kb - before_kb) / 1024.0;
}

// The floor of a rebuild: the very rows it wrote, copied out first, inserted by a bare loop over
// one prepared statement into the empty full-text table of a fresh catalogue, in one transaction
// as the rebuild runs in its caller's.
void BM_RebuildBareInsert(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  using Row = std::array<std::string, 7>;
  std::vector<std::pair<sqlite3_int64, Row>> rows;
  {
    Synthetic catalogue(count);
    auto* index = catalogue.index();
    if (index == nullptr) return state.SkipWithError("no catalogue");
    sqlite3* db = index->connection().handle();
    (void)index->connection().exec("BEGIN IMMEDIATE");
    const bool rebuilt = ks_index::fts::rebuild(index->connection(), index->glossary()).has_value();
    (void)index->connection().exec("COMMIT");
    if (!rebuilt) return state.SkipWithError("the rebuild failed");
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, name, description, tags, ucs, folder, library_name, stems FROM fts", -1,
                       &read, nullptr);
    while (read != nullptr && sqlite3_step(read) == SQLITE_ROW) {
      auto& [rowid, texts] = rows.emplace_back();
      rowid = sqlite3_column_int64(read, 0);
      for (int c = 0; c < 7; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read, c + 1));
        texts[static_cast<std::size_t>(c)] =
            text == nullptr ? std::string()
                            : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(read, c + 1)));
      }
    }
    sqlite3_finalize(read);
  }
  if (rows.size() != static_cast<std::size_t>(count)) return state.SkipWithError("the rebuilt rows did not copy");
  std::string pattern = (fs::temp_directory_path() / "ks-fts-bare-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary folder");
  const fs::path dir = pattern;
  bool ok = true;
  {
    auto opened = ks_index::db::Index::open(dir);
    if (!opened) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return state.SkipWithError(opened.error().display().c_str());
    }
    sqlite3* db = opened->connection().handle();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    ok = insert != nullptr;
    malloc_trim(0);
    const double before_kb = status_kib("VmRSS:");
    (void)reset_peak_rss();
    for (auto _ : state) {
      ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        sqlite3_bind_int64(insert, 1, rows[i].first);
        for (int c = 0; c < 7; ++c) {
          const auto& text = rows[i].second[static_cast<std::size_t>(c)];
          sqlite3_bind_text(insert, c + 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        }
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
      }
      ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    const double peak_kb = status_kib("VmHWM:");
    sqlite3_finalize(insert);
    state.counters["peak_rss_MiB"] = peak_kb / 1024.0;
    state.counters["peak_growth_MiB"] = (peak_kb - before_kb) / 1024.0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) return state.SkipWithError("the bare insert failed");
  state.SetItemsProcessed(state.iterations() * count);
}

// A rebuild that finds every row up to date already (the glossary changed in no way that touches
// these files): each file's row is read and built, nothing is written.
void BM_RebuildUpToDate(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Synthetic catalogue(count);
  auto* index = catalogue.index();
  if (index == nullptr) return state.SkipWithError("no catalogue");
  auto& conn = index->connection();
  (void)conn.exec("BEGIN IMMEDIATE");
  const bool first = ks_index::fts::rebuild(conn, index->glossary()).has_value();
  (void)conn.exec("COMMIT");
  if (!first) return state.SkipWithError("the first rebuild failed");
  for (auto _ : state) {
    (void)conn.exec("BEGIN IMMEDIATE");
    const auto written = ks_index::fts::rebuild(conn, index->glossary());
    (void)conn.exec("COMMIT");
    if (!written || *written != static_cast<std::uint64_t>(count))
      return state.SkipWithError("the rebuild did not check every file");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK_TEMPLATE(BM_Rebuild, ks_index::fts::rebuild)
    ->Arg(100'000)
    ->Arg(500'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Rebuild, rebuild_all_at_once)
    ->Arg(100'000)
    ->Arg(500'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_RebuildUpToDate)->Arg(100'000)->Arg(500'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RebuildBareInsert)->Arg(100'000)->Arg(500'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
