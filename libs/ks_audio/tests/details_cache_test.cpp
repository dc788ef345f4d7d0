#include "ks_audio/details_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = ks_audio::cache;
using ks_test::Bytes;

void file_at(const fs::path& path, std::size_t size, std::int64_t mtime) {
  ks_test::write_file(path, Bytes(size, 1));
  const timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

cache::FileDetails details_of(std::uint64_t hash, std::size_t points) {
  cache::FileDetails d;
  d.key.hash = hash;
  d.key.size = 10;
  d.key.mtime = 20;
  ks_audio::peaks::Level level;
  level.points.resize(points);
  d.mipmap.levels = {level};
  d.hueline.bytes.assign(24, 0);
  d.colors.assign(3, 0);
  return d;
}

TEST(DetailsCacheTrim, DeletesOldestFirstDownToTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<const char*> left;
    std::uint64_t freed;
  };
  // Three files of 100 bytes, oldest first: a, b, c; the sketch store is never counted.
  const Case cases[] = {
      {"no limit", 0, {"a.kspk", "b.kssp", "c.kspk"}, 0},
      {"exactly at the limit", 300, {"a.kspk", "b.kssp", "c.kspk"}, 0},
      {"one byte over", 299, {"b.kssp", "c.kspk"}, 100},
      {"down to one", 100, {"c.kspk"}, 200},
      {"below every file", 1, {}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ks_test::TempDir dir;
    file_at(dir / "c.kspk", 100, 3000);
    file_at(dir / "a.kspk", 100, 1000);
    file_at(dir / "b.kssp", 100, 2000);
    file_at(dir / "sketches.db", 5000, 1);
    cache::Cache cache(dir.path());
    cache.set_limit(c.limit);
    EXPECT_EQ(cache.trim(), c.freed);
    for (const char* name : {"a.kspk", "b.kssp", "c.kspk"}) {
      const bool kept = std::find_if(c.left.begin(), c.left.end(),
                                     [&](const char* n) { return std::string_view(n) == name; }) != c.left.end();
      EXPECT_EQ(fs::exists(dir / name), kept) << name;
    }
    EXPECT_TRUE(fs::exists(dir / "sketches.db"));
  }
}

TEST(DetailsCacheTrim, RunsAfterEach64MiBWrittenWithTheLatestLimit) {
  const ks_test::TempDir dir;
  file_at(dir / "a.kspk", 100, 1000);
  file_at(dir / "b.kspk", 100, 2000);
  cache::Cache cache(dir.path());
  EXPECT_EQ(cache.limit(), 1ULL << 30);
  cache.set_limit(150);
  cache.note_written((1ULL << 26) - 1);
  EXPECT_TRUE(fs::exists(dir / "a.kspk"));
  cache.note_written(1);
  EXPECT_FALSE(fs::exists(dir / "a.kspk"));
  // The count starts again after a trim, and a changed limit is the one used next.
  cache.set_limit(50);
  cache.note_written((1ULL << 26) - 1);
  EXPECT_TRUE(fs::exists(dir / "b.kspk"));
  cache.note_written(1);
  EXPECT_FALSE(fs::exists(dir / "b.kspk"));
}

TEST(DetailsCacheClear, OlderThanAnAgeAndEverything) {
  const ks_test::TempDir dir;
  file_at(dir / "a.kspk", 10, 1000);
  file_at(dir / "b.kssp", 20, std::time(nullptr) - 3600);
  file_at(dir / "future.kspk", 40, std::time(nullptr) + 3600);
  file_at(dir / "sketches.db", 7, 1000);
  cache::Cache cache(dir.path());
  const cache::Key key = details_of(1, 1).key;
  cache.remember(details_of(1, 1));
  cache.remember_tile(key, 0, std::make_shared<const std::vector<std::uint8_t>>(5, 0));

  // An age reaching before 1970 does nothing.
  EXPECT_EQ(cache.clear_details_older(std::chrono::seconds(std::time(nullptr) + 100000)), 0u);
  EXPECT_TRUE(cache.peek_details(key));
  EXPECT_EQ(cache.clear_details_older(std::chrono::hours(2)), 10u);
  EXPECT_TRUE(fs::exists(dir / "b.kssp"));
  EXPECT_FALSE(cache.peek_details(key));
  EXPECT_FALSE(cache.peek_tile(key, 0));

  cache.remember(details_of(1, 1));
  EXPECT_EQ(cache.clear_details_older(std::chrono::seconds(0)), 20u);
  EXPECT_TRUE(fs::exists(dir / "future.kspk"));
  EXPECT_FALSE(cache.peek_details(key));
  EXPECT_EQ(cache.clear_details(), 40u);
  EXPECT_TRUE(cache::entries(dir.path()).empty());
  EXPECT_EQ(cache.sketches_size(), 7u);
}

TEST(DetailsCacheMemory, RememberPeekForgetAndWeights) {
  const ks_test::TempDir dir;
  cache::Cache cache(dir.path());
  EXPECT_EQ(details_of(1, 4).weight(), 12u * 4 + 24 + 3);
  const auto held = cache.remember(details_of(1, 4));
  EXPECT_EQ(cache.peek_details(held->key), held);
  auto other_time = held->key;
  other_time.mtime += 1;
  EXPECT_FALSE(cache.peek_details(other_time));
  cache.forget(held->key);
  EXPECT_FALSE(cache.peek_details(held->key));

  // Details over the whole budget stay alone until the next insertion.
  const auto big = cache.remember(details_of(2, (100u << 20) / 12 + 1));
  EXPECT_TRUE(cache.peek_details(big->key));
  cache.remember(details_of(3, 1));
  EXPECT_FALSE(cache.peek_details(big->key));
  EXPECT_TRUE(cache.peek_details(details_of(3, 1).key));
}

TEST(DetailsCacheFiles, SketchStoreSize) {
  const ks_test::TempDir dir;
  cache::Cache cache(dir.path());
  EXPECT_EQ(cache.sketches_size(), 0u);
  ks_test::write_file(dir / "sketches.db", Bytes(100, 0));
  ks_test::write_file(dir / "sketches.db-wal", Bytes(20, 0));
  ks_test::write_file(dir / "sketches.db-shm", Bytes(3, 0));
  ks_test::write_file(dir / "sketches.dbx", Bytes(1000, 0));
  EXPECT_EQ(cache.sketches_size(), 123u);
  EXPECT_EQ(cache.dir(), dir.path());
}

}  // namespace

namespace {

// Lookups, insertions, clears and trims from several threads at once; run under ThreadSanitizer.
TEST(DetailsCacheThreads, SharedUseIsRaceFree) {
  const ks_test::TempDir dir;
  cache::Cache cache(dir.path());
  cache.set_limit(1);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        const auto d = cache.remember(details_of(t * 1000 + i % 7, 3));
        (void)cache.peek_details(d->key);
        cache.remember_tile(d->key, i, std::make_shared<const std::vector<std::uint8_t>>(8, 0));
        (void)cache.peek_tile(d->key, i);
        if (i % 50 == 0) (void)cache.clear_details();
        if (i % 60 == 0) cache.set_limit(i);
        cache.note_written(1ULL << 20);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(cache::entries(dir.path()).empty());
}

}  // namespace
