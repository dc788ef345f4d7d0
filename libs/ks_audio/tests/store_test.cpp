/*
 * Exercises the SQLite store that keeps one sketch per path hash and treats it as valid only while
 * size and time match. The fixture opens a fresh store in a temporary folder for each test. Tests
 * act through the store's own calls, then inspect or sabotage the same file through a second
 * connection. Because failed writes are absorbed, they are observed through return counts and the
 * captured log. Hooks stop the store between batches or before compaction, to show what other
 * threads can do at that moment.
 */
#include "ks_audio/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_sqlite/query.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::cache::Key;
using ks_audio::sketch::Sketch;
using ks_audio::store::KeyPair;
using ks_audio::store::SketchStore;
using ks_core::log::Level;

// A key whose row hash is that of `text`, as adopt_stable_keys and rekey see key texts.
Key key_of_text(const std::string& text, std::uint64_t size = 100, std::int64_t mtime = 1700000000) {
  // The hash covers `text` alone, so two keys with the same text but another size or time address
  // the same row. The "/lib/" path plays no part in the lookup.
  return Key{"/lib/" + text, text, size, mtime, ks_audio::cache::fnv1a64(text)};
}

// `level` marks every value, so sketches with different levels compare unequal. For 4 columns this
// gives 256 frames, 8 minimums, 8 maximums (two channels) and 12 colour bytes. The ready counts
// equal the column count, which makes the sketch complete.
Sketch make_sketch(std::uint32_t columns, std::int8_t level, std::optional<float> peak = 0.5f) {
  Sketch s;
  s.channels = 2;
  s.columns = columns;
  s.frames = std::uint64_t{columns} * 64;
  s.sample_rate = 48000;
  s.mins.assign(std::size_t{2} * columns, static_cast<std::int8_t>(-level));
  s.maxs.assign(std::size_t{2} * columns, level);
  s.colors.assign(std::size_t{3} * columns, static_cast<std::uint8_t>(level));
  s.peak = peak;
  s.ready_columns = columns;
  s.ready_colors = columns;
  return s;
}

// A missing file counts as 0, so a log file that was removed and one that was emptied look the
// same to the tests.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Members are destroyed in reverse order, so the store closes its database before `dir_` goes
// away. The store sits in an optional so that a test can close it early with reset() and open the
// file again.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "cache" / "nested" / "sketches.db";  // the folders do not exist yet
    auto s = SketchStore::open(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
  }

  // A connection of the test's own, for looking at the file and for breaking it on purpose.
  ks_sqlite::Connection side() {
    // Without the create flag this fails if the store has not made the file, instead of silently
    // producing an empty one.
    auto c = ks_sqlite::Connection::open(path_, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::int64_t rows() {
    auto c = side();
    return ks_sqlite::scalar<std::int64_t>(c, "SELECT COUNT(*) FROM sketches").value().value_or(-1);
  }
  // SQLite integers are signed, so hashes come back as int64 and expected values need the same
  // cast. The ordering makes the list comparable as a whole.
  std::vector<std::int64_t> hashes() {
    auto c = side();
    return ks_sqlite::rows<std::int64_t>(c, "SELECT path_hash FROM sketches ORDER BY path_hash",
                                         [](const ks_sqlite::Row& r) { return r.get<std::int64_t>(0); })
        .value();
  }
  // SQLite names the write-ahead log by adding "-wal" to the full database file name.
  fs::path wal() const { return fs::path(path_.string() + "-wal"); }

  ks_test::TempDir dir_;
  fs::path path_;
  std::optional<SketchStore> store_;
  ks_core::log::ScopedCapture log_;
};

TEST_F(Store, SchemaAndSettingsReadBackAsWritten) {
  auto c = side();
  const auto sql = ks_sqlite::scalar<std::string>(c, "SELECT sql FROM sqlite_master WHERE name = 'sketches'");
  ASSERT_TRUE(sql && *sql);
  // SQLite keeps the text from "CREATE TABLE" and the name on, without "IF NOT EXISTS" and the ";".
  std::string want(ks_audio::store::kCreateTable);
  // 14 is the length of "IF NOT EXISTS " with its trailing space. The pop_back after it drops the
  // semicolon.
  want.erase(want.find("IF NOT EXISTS "), 14);
  want.pop_back();
  EXPECT_EQ(**sql, want);
  // Journal mode and page size are properties of the file, so any connection can read them.
  EXPECT_EQ(ks_sqlite::scalar<std::string>(c, "PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(c.pragma_integer("page_size").value(), 1024);
  // These settings belong to a single connection, so they must be asked of the store's own writer
  // and reader; the side connection would report its own values.
  EXPECT_EQ(store_->writer_pragma("synchronous"), 1);  // NORMAL
  EXPECT_EQ(store_->writer_pragma("busy_timeout"), 5000);
  EXPECT_EQ(store_->reader_pragma("busy_timeout"), 5000);
  EXPECT_EQ(store_->key_scheme(), 0);
  // Opening again keeps the table and its rows.
  store_->put(key_of_text("a"), make_sketch(4, 10));
  // The first store is closed before the second opens, so the row found below must have come from
  // the file.
  store_.reset();
  auto again = SketchStore::open(path_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has(key_of_text("a")));
}

TEST_F(Store, OpenFailsWhereAFileStandsForTheFolder) {
  // A regular file stands where a parent folder is needed, so the folder cannot be made and open
  // must return an error.
  ks_test::write_file(dir_ / "plain", {1, 2, 3});
  EXPECT_FALSE(SketchStore::open(dir_ / "plain" / "sketches.db"));
}

TEST_F(Store, GetAndHasMatchHashSizeAndTimeAndLeaveStaleRows) {
  const auto key = key_of_text("a");
  const auto sketch = make_sketch(16, 40);
  store_->put(key, sketch);
  // Two cases share the stored row's hash and differ by one in size or time, and the last differs
  // in the hash itself. Each must miss in both has() and get().
  const struct {
    const char* name;
    Key key;
    bool found;
  } cases[] = {
      {"same key", key, true},
      {"size changed", key_of_text("a", key.size + 1, key.mtime), false},
      {"time changed", key_of_text("a", key.size, key.mtime + 1), false},
      {"other file", key_of_text("b", key.size, key.mtime), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_->has(c.key), c.found);
    const auto got = store_->get(c.key);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(*got, sketch);
    }
  }
  // The misses on a stale key must not have deleted the row.
  EXPECT_EQ(rows(), 1);
}

TEST_F(Store, KeysWithTheHighBitSetRoundTrip) {
  // Both the size and the hash exceed the signed 64-bit range, so they are stored as negative
  // numbers (the size as −1). The lookup must convert them the same way as the write did.
  const Key key{"/x", "x", ~std::uint64_t{0}, -5, 0xFEDCBA9876543210ull};
  store_->put(key, make_sketch(2, 3));
  EXPECT_TRUE(store_->has(key));
  EXPECT_TRUE(store_->get(key));
}

TEST_F(Store, PutReplacesTheWholeRow) {
  const auto old_key = key_of_text("a", 100, 1);
  const auto new_key = key_of_text("a", 200, 2);
  store_->put(old_key, make_sketch(4, 10));
  // Same text, hence the same hash: this overwrites the first row. The absent peak must replace
  // the earlier 0.5 too, so no column or field of the old sketch may survive.
  store_->put(new_key, make_sketch(8, 20, std::nullopt));
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(store_->get(old_key));
  const auto got = store_->get(new_key);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, make_sketch(8, 20, std::nullopt));
}

TEST_F(Store, AnUndecodableBlobReadsAsNoneAndStays) {
  const auto key = key_of_text("a");
  // Written past put(), since put() would encode a proper sketch. The two bytes do not decode.
  auto c = side();
  ASSERT_TRUE(ks_sqlite::execute(c, "INSERT INTO sketches (path_hash, size, mtime, data) VALUES (?1, ?2, ?3, X'0309')",
                                 static_cast<std::int64_t>(key.hash), static_cast<std::int64_t>(key.size), key.mtime));
  // has() answers from the key columns without decoding the data, so it says yes where get() gives
  // nothing. Callers cannot take has() as a promise that get() will succeed.
  EXPECT_TRUE(store_->has(key));
  EXPECT_FALSE(store_->get(key));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Store, RemovePathsDeletesTheirRowsAndNeverCompacts) {
  const fs::path a = "/lib/a.wav", b = "/lib/b.wav";
  store_->put(Key::of(a), make_sketch(64, 5));
  store_->put(Key::of(b), make_sketch(64, 6));
  const auto wal_before = size_or_zero(wal());
  ASSERT_GT(wal_before, 0u);
  // An empty list must not write at all, which the unchanged log size shows.
  EXPECT_EQ(store_->remove_paths({}), 0u);
  EXPECT_EQ(size_or_zero(wal()), wal_before);
  // The second path has no row. The result counts deleted rows, not paths given, so it is 1.
  const std::vector<fs::path> gone = {a, "/lib/never-stored.wav"};
  EXPECT_EQ(store_->remove_paths(gone), 1u);
  EXPECT_FALSE(store_->has(Key::of(a)));
  EXPECT_TRUE(store_->has(Key::of(b)));
  EXPECT_GT(size_or_zero(wal()), 0u);  // a compaction would have emptied it
}

TEST_F(Store, RetainPathsKeepsOnlyThoseGiven) {
  const std::vector<fs::path> paths = {"/lib/a.wav", "/lib/b.wav", "/lib/c.wav"};
  for (const auto& p : paths) store_->put(Key::of(p), make_sketch(32, 7));
  // The unknown path and the repeated one must neither disturb the deletion nor change the count:
  // three rows less b.wav gives 2.
  const std::vector<fs::path> keep = {paths[1], "/lib/unknown.wav", paths[1]};
  EXPECT_EQ(store_->retain_paths(keep), 2u);
  EXPECT_EQ(hashes(), std::vector<std::int64_t>{static_cast<std::int64_t>(Key::of(paths[1]).hash)});
  EXPECT_EQ(store_->retain_paths(keep), 0u);  // nothing more to delete
}

// Deleting rows in SQLite only marks pages as free, and the file keeps its size until it is
// compacted. The starting size includes the log because recent rows may still be there. Afterwards
// the log must be empty and the main file under a twentieth of that total.
TEST_F(Store, RetainingNothingDeletesAllAndShrinksTheFile) {
  for (int i = 0; i < 300; ++i) store_->put(key_of_text("f" + std::to_string(i)), make_sketch(1024, 9));
  const auto before = size_or_zero(path_) + size_or_zero(wal());
  EXPECT_EQ(store_->retain_paths({}), 300u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(size_or_zero(wal()), 0u);
  EXPECT_LT(size_or_zero(path_) * 20, before);
}

TEST_F(Store, ClearDeletesAllAndCompacts) {
  for (int i = 0; i < 50; ++i) store_->put(key_of_text("f" + std::to_string(i)), make_sketch(512, 9));
  EXPECT_EQ(store_->clear(), 50u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(size_or_zero(wal()), 0u);
  // Clearing an empty store is allowed and reports no rows.
  EXPECT_EQ(store_->clear(), 0u);
}

TEST_F(Store, RekeyMovesRowsSkipsEqualHashesAndReplacesOnCollision) {
  store_->put(key_of_text("old"), make_sketch(4, 1));
  store_->put(key_of_text("taken"), make_sketch(4, 2));
  store_->put(key_of_text("same"), make_sketch(4, 3));
  // One pair for each outcome: equal hashes are skipped and not counted, "old" moves onto the
  // occupied "taken", and "absent" has no row to move. So the count is 1 and three rows become
  // two.
  const std::vector<KeyPair> pairs = {{"same", "same"}, {"old", "taken"}, {"absent", "elsewhere"}};
  EXPECT_EQ(store_->rekey(pairs), 1u);
  EXPECT_EQ(rows(), 2);
  const auto moved = store_->get(key_of_text("taken"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, make_sketch(4, 1));  // the re-keyed row replaced the one under its new hash
  EXPECT_FALSE(store_->has(key_of_text("old")));
  EXPECT_TRUE(store_->has(key_of_text("same")));
}

TEST_F(Store, AdoptStableKeysLeavesASchemeOneStoreAlone) {
  store_->put(key_of_text("old"), make_sketch(4, 1));
  EXPECT_EQ(store_->adopt_stable_keys({}), 0u);  // an empty list still writes the scheme
  EXPECT_EQ(store_->key_scheme(), 1);
  const std::vector<KeyPair> pairs = {{"old", "new"}};
  // With the scheme at 1 the call does nothing, although the row "old" exists and would match. The
  // scheme acts as a once-only gate, which rekey() does not have.
  EXPECT_EQ(store_->adopt_stable_keys(pairs), 0u);
  EXPECT_TRUE(store_->has(key_of_text("old")));
  EXPECT_FALSE(store_->has(key_of_text("new")));
}

TEST_F(Store, AdoptStableKeysRunsInBatchesThatLetOtherWritersIn) {
  std::vector<KeyPair> pairs;
  for (int i = 0; i < 4500; ++i) pairs.emplace_back("old" + std::to_string(i), "new" + std::to_string(i));
  // The batches cover pairs 0–1999, 2000–3999 and 4000–4499, so these indices sit on the edges,
  // where an off-by-one would lose a row.
  const int stored[] = {0, 1999, 2000, 4000, 4499};
  for (const int i : stored) store_->put(key_of_text(pairs[static_cast<std::size_t>(i)].first), make_sketch(4, 1));
  std::vector<std::size_t> batches;
  ks_audio::store::TestHooks hooks;
  // The thread is joined at the end of the lambda, so the hook returns only once the other put()
  // has finished. If the store still held its writer here, the two would wait on each other and
  // the test would hang. The join also means `batches` does not change while the thread reads its
  // size.
  hooks.after_adopt_batch = [&](std::size_t n) {
    batches.push_back(n);
    // Another thread's write must get the writer now.
    std::jthread other(
        [&] { store_->put(key_of_text("between" + std::to_string(batches.size())), make_sketch(2, 2)); });
  };
  store_->set_test_hooks(std::move(hooks));
  EXPECT_EQ(store_->adopt_stable_keys(pairs), 5u);
  // The hook receives the number of pairs in the batch, not of rows moved, so these add up to 4500
  // while only 5 rows were re-keyed. It also runs after the last, partial batch.
  EXPECT_EQ(batches, (std::vector<std::size_t>{2000, 2000, 500}));
  EXPECT_EQ(store_->key_scheme(), 1);
  for (const int i : stored) {
    EXPECT_TRUE(store_->has(key_of_text(pairs[static_cast<std::size_t>(i)].second))) << i;
    EXPECT_FALSE(store_->has(key_of_text(pairs[static_cast<std::size_t>(i)].first))) << i;
  }
  for (int b = 1; b <= 3; ++b) EXPECT_TRUE(store_->has(key_of_text("between" + std::to_string(b)))) << b;
}

// Writes made to fail by a trigger on the test's own connection: each failure is absorbed,
// rolled back and logged with its message and the database's text.
TEST_F(Store, FailedWritesAreLoggedAndChangeNothing) {
  store_->put(key_of_text("a"), make_sketch(4, 1));
  store_->put(key_of_text("b"), make_sketch(4, 2));
  store_->put(Key::of("/lib/x.wav"), make_sketch(4, 3));
  auto c = side();
  // Triggers are part of the database schema, so they also act on the store's own connection.
  // Delete and update triggers fire only for rows that match, which is why "/lib/x.wav" and "a"
  // were stored beforehand; without them those calls would succeed with nothing to do.
  ASSERT_TRUE(
      c.exec("CREATE TRIGGER no_insert BEFORE INSERT ON sketches BEGIN SELECT RAISE(ABORT, 'insert refused'); END;"
             "CREATE TRIGGER no_delete BEFORE DELETE ON sketches BEGIN SELECT RAISE(ABORT, 'delete refused'); END;"
             "CREATE TRIGGER no_update BEFORE UPDATE ON sketches BEGIN SELECT RAISE(ABORT, 'update refused'); END;"));
  const std::vector<fs::path> paths = {"/lib/x.wav"};
  const std::vector<KeyPair> pairs = {{"a", "c"}};
  // put() returns nothing, so its wrapper gives 0 to fit the check shared with the calls that
  // return a count.
  const struct {
    const char* name;
    std::function<std::uint64_t()> run;
    std::string message, error;
  } cases[] = {
      {"put",
       [&] {
         store_->put(key_of_text("n"), make_sketch(4, 3));
         return std::uint64_t{0};
       },
       "эскиз не записан", "insert refused"},
      {"remove_paths", [&] { return store_->remove_paths(paths); }, "эскизы не удалены", "delete refused"},
      {"retain_paths", [&] { return store_->retain_paths({}); }, "эскизы не почищены", "delete refused"},
      {"rekey", [&] { return store_->rekey(pairs); }, "ключи эскизов не обновлены", "update refused"},
      {"adopt_stable_keys", [&] { return store_->adopt_stable_keys(pairs); }, "ключи эскизов не обновлены",
       "update refused"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Cleared for each case so that exactly one record can be demanded of each failure.
    log_->clear();
    EXPECT_EQ(cs.run(), 0u);
    const auto records = log_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[0].target, "ks_audio::store");
    EXPECT_EQ(records[0].message, cs.message);
    ASSERT_FALSE(records[0].fields.empty());
    EXPECT_EQ(records[0].fields[0].name, "error");
    // Only a part of the text is matched, since the database's message may carry more than the
    // trigger's words.
    EXPECT_NE(records[0].fields[0].value.find(cs.error), std::string::npos) << records[0].fields[0].value;
  }
  // The three original rows remain: "n" was not added, and neither deletion took effect.
  EXPECT_EQ(hashes().size(), 3u);
  EXPECT_EQ(store_->key_scheme(), 0);  // the failed batch left the scheme unwritten
  EXPECT_TRUE(store_->has(key_of_text("a")));
}

TEST_F(Store, PutFailureNamesThePath) {
  auto c = side();
  ASSERT_TRUE(c.exec("CREATE TRIGGER no_insert BEFORE INSERT ON sketches BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  store_->put(key_of_text("a"), make_sketch(4, 1));
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 1u);
  const auto& f = records[0].fields;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].name, "path");
  // The logged value is the key's path, not the text "a" that was hashed.
  EXPECT_EQ(f[1].value, "/lib/a");
}

TEST_F(Store, AdoptStopsAtAFailedBatchAndKeepsEarlierOnes) {
  std::vector<KeyPair> pairs;
  // One pair more than a batch of 2000, so pair 2000 is alone in the second batch.
  for (int i = 0; i < 2001; ++i) pairs.emplace_back("old" + std::to_string(i), "new" + std::to_string(i));
  store_->put(key_of_text("old0"), make_sketch(4, 1));
  store_->put(key_of_text("old2000"), make_sketch(4, 1));
  auto c = side();
  // Cast to signed because that is how the column holds the hash. An unsigned literal above the
  // signed range would never match, and the trigger would not fire.
  const auto refused = static_cast<std::int64_t>(ks_audio::cache::fnv1a64("new2000"));
  ASSERT_TRUE(c.exec("CREATE TRIGGER no_2000 BEFORE UPDATE ON sketches WHEN NEW.path_hash = " +
                     std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // The first batch stays committed, so old0 has moved and is counted. The second is rolled back
  // and leaves old2000 in place. The scheme stays 0, so the gate remains open and a later call can
  // still process the list.
  EXPECT_EQ(store_->adopt_stable_keys(pairs), 1u);
  EXPECT_EQ(store_->key_scheme(), 0);
  EXPECT_TRUE(store_->has(key_of_text("new0")));
  EXPECT_TRUE(store_->has(key_of_text("old2000")));
  EXPECT_TRUE(log_->contains(Level::warn, "ks_audio::store", "ключи эскизов не обновлены"));
}

TEST_F(Store, ReadsDoNotWaitForALongRetainHoldingTheWriter) {
  const auto kept = Key::of("/lib/kept.wav");
  store_->put(kept, make_sketch(256, 12));
  for (int i = 0; i < 20; ++i) store_->put(key_of_text("x" + std::to_string(i)), make_sketch(256, 1));
  std::promise<void> in_compaction, release;
  auto released = release.get_future().share();
  ks_audio::store::TestHooks hooks;
  // Runs on the writer thread inside retain_paths(): it reports that compaction is about to start,
  // then blocks there until the test releases it. The promise can be set only once, so this relies
  // on a single compaction.
  hooks.before_compact = [&] {
    in_compaction.set_value();
    released.wait();
  };
  store_->set_test_hooks(std::move(hooks));
  auto entered = in_compaction.get_future();
  const std::vector<fs::path> keep = {"/lib/kept.wav"};
  std::jthread writer([&] { EXPECT_EQ(store_->retain_paths(keep), 20u); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The writer is held now; both reads answer from the reader connection.
  const auto got = store_->get(kept);
  const bool has = store_->has(kept);
  // Results are kept and the writer released before they are checked. An ASSERT that returned
  // early with the writer still blocked would leave the thread's destructor waiting for it.
  release.set_value();
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, make_sketch(256, 12));
  EXPECT_TRUE(has);
}

TEST_F(Store, ConcurrentReadersAndWritersAgree) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 60; ++i) {
        const auto key = key_of_text("t" + std::to_string(t) + "-" + std::to_string(i));
        // Each thread writes its own level (t + 1) under keys no other thread uses, so a read that
        // returned another thread's sketch would show in maxs[0].
        store_->put(key, make_sketch(16, static_cast<std::int8_t>(t + 1)));
        const auto got = store_->get(key);
        EXPECT_TRUE(got && got->maxs[0] == t + 1);
        EXPECT_TRUE(store_->has(key));
        if (i % 10 == 0) {
          // A path that was never stored adds a delete call among the puts without changing the
          // final count.
          const std::vector<fs::path> none = {"/nowhere"};
          EXPECT_EQ(store_->remove_paths(none), 0u);
        }
      }
    });
  }
  // Destroying the threads joins them, so the count below sees finished work: 4 threads × 60 keys
  // = 240 rows.
  threads.clear();
  EXPECT_EQ(rows(), 240);
  // put() absorbs its failures, so an empty log is what shows that no write was refused, for
  // example because the database was busy.
  EXPECT_TRUE(log_->records().empty());
}

// Both ways of hashing a path must agree, the empty path included; otherwise a hash made from the
// path alone would miss the row stored under that path's key.
TEST(StorePathHash, EqualsTheCacheKeyHash) {
  for (const char* p : {"/lib/a.wav", "/Volumes/SFX/x y.wav", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ks_audio::store::path_hash(p), Key::of(p).hash);
  }
}

}  // namespace
