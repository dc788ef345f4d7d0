// A get of one stored sketch (stereo, 1024 columns, 1024 colours) from a store of 2000 rows,
// beside the bare SELECT of the same row on a raw connection to the same file (prepared once,
// the blob copied out). The difference is what the store adds: its lock, the cached statement
// and decoding the blob.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../tests/audio_fixture.hpp"
#include "big_sketch.hpp"
#include "ks_audio/store.hpp"

namespace {

using ks_audio::cache::Key;
using ks_audio::store::SketchStore;
using ks_bench::big_sketch;

Key key_of(int i) {
  const std::string text = "vol:SFX:/lib/file" + std::to_string(i) + ".wav";
  return Key{text, text, 1000000 + static_cast<std::uint64_t>(i), 1700000000, ks_audio::cache::fnv1a64(text)};
}

struct Fixture {
  ks_test::TempDir dir;
  std::optional<SketchStore> store;
  Fixture() {
    auto s = SketchStore::open(dir / "sketches.db");
    if (!s) return;
    store.emplace(std::move(*s));
    for (int i = 0; i < 2000; ++i) store->put(key_of(i), big_sketch(i));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr int kProbe = 1234;

void BM_StoreGet(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store) return state.SkipWithError("store did not open");
  const auto key = key_of(kProbe);
  const auto want = big_sketch(kProbe);
  if (f.store->get(key) != want) return state.SkipWithError("stored sketch differs");
  for (auto _ : state) benchmark::DoNotOptimize(f.store->get(key));
}
BENCHMARK(BM_StoreGet);

void BM_RawSelect(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store) return state.SkipWithError("store did not open");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((f.dir / "sketches.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return state.SkipWithError("raw open failed");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM sketches WHERE path_hash = ?1 AND size = ?2 AND mtime = ?3", -1, &st,
                     nullptr);
  const auto key = key_of(kProbe);
  const auto select = [&] {
    std::vector<std::uint8_t> out;
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(key.hash));
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(key.size));
    sqlite3_bind_int64(st, 3, key.mtime);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      out.assign(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_reset(st);
    return out;
  };
  if (select() != big_sketch(kProbe).to_blob()) {
    sqlite3_finalize(st);
    sqlite3_close(db);
    return state.SkipWithError("raw row differs");
  }
  for (auto _ : state) benchmark::DoNotOptimize(select());
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSelect);

}  // namespace
