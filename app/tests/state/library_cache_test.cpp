/*
 * Checks what the library reports about its cache and what the full and the gentle clean remove.
 * The fixture opens the application state on a temporary catalogue, and the tests then plant cache
 * files with chosen ages and write sketch rows over a separate SQLite connection. After a clean
 * they compare the returned byte count with the files and rows that are left. A last test opens
 * the state on a broken catalogue and expects the open error from each of the functions.
 */
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "state/library.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::state::AppState;

// Runs SQL on the sketch store through a connection of the test's own, as another writer would.
void store_sql(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // The application has the same store open, so a lock held by it is waited out for up to five
  // seconds instead of failing the statement at once.
  sqlite3_busy_timeout(conn, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  // The error text is allocated by SQLite and must be released with its own function; null is
  // accepted when the statement succeeded.
  sqlite3_free(error);
  sqlite3_close(conn);
}

// The blob length sets how much room the row takes, which lets a test control how far the store
// shrinks or grows. Reusing a hash replaces the row.
std::string put_row(std::int64_t hash, int bytes) {
  return "INSERT OR REPLACE INTO sketches VALUES (" + std::to_string(hash) + ", 1, 1, zeroblob(" +
         std::to_string(bytes) + "))";
}

// Returns -1 when the count cannot be read. If the prepare fails, the statement stays null;
// stepping it then gives an error code, not a row, and finalizing it does nothing.
std::int64_t rows(const fs::path& db) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(conn, "SELECT count(*) FROM sketches", -1, &st, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return n;
}

class LibraryCache : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    state = AppState::open(dir.path(), false);
    ASSERT_TRUE(state->opened());
    // A borrowed pointer: the opened state owns the cache, so it is valid only while state is
    // held.
    cache = (*state->opened())->cache.get();
    db = cache->dir() / "sketches.db";
    ASSERT_NE((*state->opened())->preview->store(), nullptr);
    // The service's pass thread clears a cache folder without the current format mark when it
    // starts, which on a fresh folder takes every derived file: the tests write theirs after it.
    const auto mark = cache->dir() / "FORMAT";
    ASSERT_TRUE(ks_test::wait_until([&] { return fs::exists(mark); }));
  }

  // A cache file of `bytes` bytes last used `age` ago.
  fs::path cache_file(std::string_view name, std::size_t bytes, std::chrono::hours age) {
    const auto path = cache->dir() / name;
    ks_test::write_file(path, ks_test::Bytes(bytes, 7));
    // The age has to be set after the write, since writing the file would set its time to now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  std::shared_ptr<AppState> state;
  ks_audio::cache::Cache* cache = nullptr;
  fs::path db;
};

TEST_F(LibraryCache, InfoCountsTheDerivedFilesAndTheSketchStore) {
  cache_file("0000000000000001.kspk", 100, std::chrono::hours(0));
  cache_file("0000000000000002.kssp", 50, std::chrono::hours(0));
  cache_file("notes.txt", 1000, std::chrono::hours(0));  // not derived data
  // The limit is stored in the settings and then applied to the running state. Two gigabytes are
  // counted in binary, so 2147483648 bytes are expected below.
  ASSERT_TRUE(state->settings().update([](auto& s) { s.cache_limit_gb = 2.0; }));
  state->apply_settings(state->settings().get());

  const auto info = kestrun::library::cache_info(*state);
  ASSERT_TRUE(info) << info.error();
  // 100 + 50 bytes; the 1000 bytes of the text file must not be included.
  EXPECT_EQ(info->details_bytes, 150u);
  EXPECT_EQ(info->sketches_bytes, cache->sketches_size());
  EXPECT_GT(info->sketches_bytes, 0u);
  EXPECT_EQ(info->limit_bytes, 2ull << 30);
  EXPECT_EQ(info->folder, cache->dir().string());

  const auto freed = kestrun::library::clear_cache(*state);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_GE(*freed, 150u);
  EXPECT_FALSE(fs::exists(cache->dir() / "0000000000000001.kspk"));
  EXPECT_TRUE(fs::exists(cache->dir() / "notes.txt"));
}

TEST_F(LibraryCache, GentleCleanDeletesFilesUnusedForTheSetDays) {
  // One day puts the border at 24 hours: the files unused for 25 hours go, giving 100 + 50 bytes,
  // and the one used 23 hours ago stays. The text file is far older but is not derived data, so
  // its age does not matter.
  ASSERT_TRUE(state->settings().update([](auto& s) { s.cache_gentle_days = 1; }));
  const auto old_peaks = cache_file("00000000000000a1.kspk", 100, std::chrono::hours(25));
  const auto old_spectro = cache_file("00000000000000a2.kssp", 50, std::chrono::hours(25));
  const auto recent = cache_file("00000000000000a3.kspk", 10, std::chrono::hours(23));
  const auto other = cache_file("old.txt", 10, std::chrono::hours(1000));

  const auto freed = kestrun::library::clear_cache_gently(*state);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 150u);
  EXPECT_FALSE(fs::exists(old_peaks));
  EXPECT_FALSE(fs::exists(old_spectro));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(LibraryCache, GentleCleanKeepsOnlyTheSketchesOfCataloguedFiles) {
  const fs::path root = dir.path() / "lib";
  const auto library = add_library(root.string());
  add_file(library, "kept.wav");
  // Rows are keyed by a hash of the file's full path. SQLite integers are signed, so a hash with
  // its top bit set is stored as a negative number, hence the cast below. Row 42 stands for a
  // sketch with no catalogued file.
  const auto kept = ks_audio::store::path_hash(root / "kept.wav");
  store_sql(db, put_row(static_cast<std::int64_t>(kept), 100) + "; " + put_row(42, 200000));

  const auto freed = kestrun::library::clear_cache_gently(*state);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_GT(*freed, 100000u);  // the large row went and the store was compacted
  EXPECT_EQ(rows(db), 1);

  // Removes the files and their libraries from the catalogue, so the remaining sketch no longer
  // has an owner.
  ks_index::testing::exec(conn(), "DELETE FROM files; DELETE FROM libraries");
  ASSERT_TRUE(kestrun::library::clear_cache_gently(*state));
  EXPECT_EQ(rows(db), 0);  // an empty catalogue keeps nothing
}

TEST_F(LibraryCache, ASketchStoreGrowingMeanwhileCountsZero) {
  store_sql(db, put_row(42, 100));
  // The store's maintenance seam is not const; the service owns the store, and nothing else
  // runs on it here.
  auto* store = const_cast<ks_audio::store::SketchStore*>((*state->opened())->preview->store());
  const fs::path path = db;
  // The hook runs between the deletion of row 42 and the compaction. It adds 300000 bytes where
  // about 100 were removed, so the store ends up larger than it began; the freed size must then be
  // 0 and not a negative difference wrapped into a huge unsigned number.
  store->set_test_hooks({.after_adopt_batch = {}, .before_compact = [path] { store_sql(path, put_row(43, 300000)); }});

  const auto freed = kestrun::library::clear_cache_gently(*state);
  // Taken off before the assertions, so that a failing one cannot leave the hook installed.
  store->set_test_hooks({});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, 0u);
  // Row 43 arrived after the deletion step and survives this clean.
  EXPECT_EQ(rows(db), 1);
}

TEST(LibraryCacheClosed, WithoutACatalogueEveryFunctionAnswersTheOpenError) {
  ks_core::testing::TempDir dir;
  // A folder sits where the database file should be, so the catalogue cannot open. The state
  // object still exists and carries the error.
  fs::create_directories(dir / "library.db");
  const auto state = AppState::open(dir.path(), false);
  ASSERT_FALSE(state->opened());
  const auto want = state->opened().error();
  EXPECT_EQ(kestrun::library::cache_info(*state).error(), want);
  EXPECT_EQ(kestrun::library::clear_cache(*state).error(), want);
  EXPECT_EQ(kestrun::library::clear_cache_gently(*state).error(), want);
}

}  // namespace
