// The background stage on a catalogue where everything is already measured (every start after
// the first): one batch of peaks_and_missing beside the plain store reads it is made of, and a
// whole pass over 20,000 files, which pages the catalogue 500 at a time and queues nothing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_audio/cache.hpp"
#include "ks_audio/identity.hpp"
#include "ks_audio/store.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/library/libraries.hpp"
#include "scan/scan_derived.hpp"

namespace {

using kestrun::scan::DerivedPreview;

// A fresh folder under the system's temporary folder, removed again at exit.
struct Folder {
  // mkdtemp replaces the X's inside pattern with the name it made, so pattern holds the real path
  // afterwards. On failure folder stays empty, and the destructor then has nothing to remove.
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-bench-XXXXXX").native();
    if (mkdtemp(pattern.data())) folder = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return folder; }
  std::filesystem::path folder;
};

// Members are destroyed in reverse order, so the store and the index close before dir deletes the
// folder that holds their files. Keep dir first.
struct Fixture {
  Folder dir;
  std::optional<ks_index::db::Index> index;
  std::optional<ks_audio::store::SketchStore> store;
  std::string error;
};

// The fixture stores sketches under this key and the baseline reads them back with it. It has to
// equal the key peaks_and_missing looks up, or that benchmark's check before timing finds peaks
// missing.
ks_audio::cache::Key key_of(const ks_index::library::DerivedCandidate& c) {
  const std::string text = c.path.string();
  return ks_audio::cache::Key{text, ks_audio::identity::identity(text), c.size, c.mtime,
                              ks_audio::cache::fnv1a64(ks_audio::identity::identity(text))};
}

// `files` readable files without a peak, each with a stored sketch of 1024 columns.
Fixture& fixture(std::int64_t files) {
  // One fixture per file count, built on the first call and shared by later ones: both batch
  // benchmarks use the one for 500. The map lives until exit, so returned references stay valid. A
  // fixture that failed to open is kept too, and returns the same error each time.
  static std::map<std::int64_t, std::unique_ptr<Fixture>> made;
  auto& f = made[files];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  auto index = ks_index::db::Index::open(f->dir.path());
  auto store = ks_audio::store::SketchStore::open(f->dir.path() / "cache" / "sketches.db");
  if (!index || !store) {
    f->error = "cannot open the catalogue or the store";
    return *f;
  }
  auto& conn = index->connection();
  (void)conn.exec("INSERT INTO libraries (name, root_path, added_at) VALUES ('Lib', '/lib', 1)");
  (void)conn.exec("BEGIN");
  // One transaction around all the rows spares a commit per insert. Only rows are made; no audio
  // is written under /lib.
  for (std::int64_t i = 0; i < files; ++i) {
    (void)conn.exec(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, header_read, "
        "sample_rate) VALUES (1, 'f" +
        std::to_string(i) + ".wav', '', 'f" + std::to_string(i) + "', 'wav', 1000, 20, 1, 48000)");
  }
  (void)conn.exec("COMMIT");
  ks_audio::sketch::Sketch sketch;
  sketch.columns = 1024;
  sketch.mins.assign(1024, -40);
  sketch.maxs.assign(1024, 40);
  sketch.frames = 65536;
  sketch.channels = 1;
  sketch.ready_columns = 1024;
  sketch.sample_rate = 48000;
  sketch.peak = 0.3f;
  // Each page starts after the last id of the one before, so 20,000 files take 40 full pages and
  // an empty one that ends the loop.
  for (ks_core::model::FileId after = 0;;) {
    const auto page = index->derived_candidates(after, 500);
    if (!page || page->empty()) break;
    for (const auto& c : *page) store->put(key_of(c), sketch);
    after = page->back().id;
  }
  // Filled last: after an error both optionals are still empty, so callers must check error before
  // using them.
  f->index.emplace(std::move(*index));
  f->store.emplace(std::move(*store));
  return *f;
}

// The baseline: one get per file, with the making of its key inside the timing. The batch itself
// is read beforehand.
void BM_StoreReadsOfABatch(benchmark::State& st) {
  auto& f = fixture(500);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  const auto batch = f.index->derived_candidates(0, 500).value();
  for (auto _ : st)
    for (const auto& c : batch) benchmark::DoNotOptimize(f.store->get(key_of(c)));
  st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(BM_StoreReadsOfABatch)->Unit(benchmark::kMillisecond);

void BM_PeaksAndMissingOfABatch(benchmark::State& st) {
  auto& f = fixture(500);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  const auto batch = f.index->derived_candidates(0, 500).value();
  // Checked once untimed, so that the loop measures 500 hits and no misses.
  if (const auto got = kestrun::scan::peaks_and_missing(*f.store, batch);
      got.peaks.size() != 500 || !got.missing.empty())
    return st.SkipWithError("not every file has its stored peak");
  for (auto _ : st) benchmark::DoNotOptimize(kestrun::scan::peaks_and_missing(*f.store, batch));
  st.SetItemsProcessed(st.iterations() * 500);
}
BENCHMARK(BM_PeaksAndMissingOfABatch)->Unit(benchmark::kMillisecond);

// Offers the real store but drops whatever is queued and reports nothing pending. It holds a
// reference, so the store must outlive it.
class Idle final : public DerivedPreview {
 public:
  explicit Idle(const ks_audio::store::SketchStore& store) : store_(store) {}
  const ks_audio::store::SketchStore* store() const override { return &store_; }
  ks_audio::service::PreviewStats stats() const override { return {}; }
  unsigned idle_workers() const override { return 1; }
  void background(std::vector<std::filesystem::path>) override {}
  std::uint64_t background_pending() const override { return 0; }

 private:
  const ks_audio::store::SketchStore& store_;
};

void BM_PassOverAMeasuredCatalogue(benchmark::State& st) {
  auto& f = fixture(20'000);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  Idle preview(*f.store);
  kestrun::timed_queue::ManualWaitClock clock;
  for (auto _ : st) {
    const auto got = kestrun::scan::run_derived(
        *f.index, preview, [](std::uint64_t, std::uint64_t) {}, clock);
    // The result counts queued files; anything but 0 means some sketch was not found, and the
    // timing would not be that of a measured catalogue.
    if (!got || *got != 0) return st.SkipWithError("the pass queued files or failed");
  }
  st.SetItemsProcessed(st.iterations() * 20'000);
}
BENCHMARK(BM_PassOverAMeasuredCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace
