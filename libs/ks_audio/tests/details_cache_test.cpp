/*
 * Checks a cache that keeps computed audio details both in memory and as files in a folder.
 * Trimming and clearing are tried on files of chosen size and modification time with no audio
 * involved, while the later tests run generated sound files through details_with. Tests that touch
 * the disk take a fresh temporary folder, and that folder is what several Cache objects in one
 * test share. A second Cache on it starts with nothing in memory and must answer from the files,
 * so the disk tests compute with one Cache, alter the files if needed, then open another.
 */
#include "ks_audio/details_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "ks_core/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = ks_audio::cache;
using ks_test::Bytes;

// The modification time is set by hand because trimming orders files by it and clearing measures
// age from it. A failed assertion here leaves only this helper; the calling test goes on.
void file_at(const fs::path& path, std::size_t size, std::int64_t mtime) {
  ks_test::write_file(path, Bytes(size, 1));
  const timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Size and mtime are fixed, so two results with the same hash have equal keys, and a test can
// rebuild a key by calling this again.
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
    // Zero switches the limit off instead of asking for an empty folder.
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
    // Creation order differs from age order, so a trim that went by creation would delete c first
    // and fail.
    file_at(dir / "c.kspk", 100, 3000);
    file_at(dir / "a.kspk", 100, 1000);
    file_at(dir / "b.kssp", 100, 2000);
    // Being both the oldest and the largest file, the store would be the first to go if trimming
    // looked at it, and even the 300 byte case would then be over its limit.
    file_at(dir / "sketches.db", 5000, 1);
    cache::Cache cache(dir.path());
    cache.set_limit(c.limit);
    // With a limit of 299 the 300 bytes are over, so a goes and 200 remain: 100 freed. With 100, a
    // and b both go before the total fits: 200 freed.
    EXPECT_EQ(cache.trim(), c.freed);
    for (const char* name : {"a.kspk", "b.kssp", "c.kspk"}) {
      // Going through string_view compares the text; two const char pointers would compare
      // addresses.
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
  // One byte short of 1 << 26, so nothing is trimmed yet although the 200 bytes on disk already
  // exceed the limit of 150. The single byte noted next reaches the threshold, and deleting a
  // brings the folder to 100.
  cache.note_written((1ULL << 26) - 1);
  EXPECT_TRUE(fs::exists(dir / "a.kspk"));
  cache.note_written(1);
  EXPECT_FALSE(fs::exists(dir / "a.kspk"));
  // The count starts again after a trim, and a changed limit is the one used next.
  cache.set_limit(50);
  // If the count had not gone back to zero, this call would already trim and b would be gone one
  // step too early.
  cache.note_written((1ULL << 26) - 1);
  EXPECT_TRUE(fs::exists(dir / "b.kspk"));
  cache.note_written(1);
  EXPECT_FALSE(fs::exists(dir / "b.kspk"));
}

TEST(DetailsCacheClear, OlderThanAnAgeAndEverything) {
  const ks_test::TempDir dir;
  file_at(dir / "a.kspk", 10, 1000);
  file_at(dir / "b.kssp", 20, std::time(nullptr) - 3600);
  // A modification time ahead of the clock makes this file younger than any age that is zero or
  // more, so only the clear without an age removes it.
  file_at(dir / "future.kspk", 40, std::time(nullptr) + 3600);
  file_at(dir / "sketches.db", 7, 1000);
  cache::Cache cache(dir.path());
  const cache::Key key = details_of(1, 1).key;
  cache.remember(details_of(1, 1));
  cache.remember_tile(key, 0, std::make_shared<const std::vector<std::uint8_t>>(5, 0));

  // An age reaching before 1970 does nothing.
  EXPECT_EQ(cache.clear_details_older(std::chrono::seconds(std::time(nullptr) + 100000)), 0u);
  EXPECT_TRUE(cache.peek_details(key));
  // Only a.kspk is older than two hours, hence 10 bytes; b.kssp is one hour old. The remembered
  // details and tile are dropped all the same, although no file belongs to them.
  EXPECT_EQ(cache.clear_details_older(std::chrono::hours(2)), 10u);
  EXPECT_TRUE(fs::exists(dir / "b.kssp"));
  EXPECT_FALSE(cache.peek_details(key));
  EXPECT_FALSE(cache.peek_tile(key, 0));

  cache.remember(details_of(1, 1));
  // Age zero puts the cutoff at the present moment: b.kssp goes with its 20 bytes, and the file
  // dated an hour ahead stays.
  EXPECT_EQ(cache.clear_details_older(std::chrono::seconds(0)), 20u);
  EXPECT_TRUE(fs::exists(dir / "future.kspk"));
  EXPECT_FALSE(cache.peek_details(key));
  EXPECT_EQ(cache.clear_details(), 40u);
  EXPECT_TRUE(cache::entries(dir.path()).empty());
  // The store's 7 bytes outlast all the clears, and entries() does not list it.
  EXPECT_EQ(cache.sketches_size(), 7u);
}

TEST(DetailsCacheMemory, RememberPeekForgetAndWeights) {
  const ks_test::TempDir dir;
  cache::Cache cache(dir.path());
  // A point weighs 12 bytes, so four points with 24 hueline bytes and 3 colour bytes make 48 + 24
  // + 3 = 75.
  EXPECT_EQ(details_of(1, 4).weight(), 12u * 4 + 24 + 3);
  const auto held = cache.remember(details_of(1, 4));
  EXPECT_EQ(cache.peek_details(held->key), held);
  // The modification time is part of the key, so a sound changed after it was remembered is not
  // found under its new key.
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
  // The name merely begins like the store's; counting by prefix would give 1123 instead of 100 +
  // 20 + 3.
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
        // Each thread cycles through seven keys of its own, such as 1000 to 1006 for t = 1, so
        // insertions also meet keys that are already present.
        const auto d = cache.remember(details_of(t * 1000 + i % 7, 3));
        (void)cache.peek_details(d->key);
        cache.remember_tile(d->key, i, std::make_shared<const std::vector<std::uint8_t>>(8, 0));
        (void)cache.peek_tile(d->key, i);
        if (i % 50 == 0) (void)cache.clear_details();
        // At i = 0 this sets the limit to 0, which means none; later rounds set 60, 120 and 180.
        if (i % 60 == 0) cache.set_limit(i);
        // The four threads note 800 MiB together, enough to reach the 64 MiB threshold many times
        // while other calls are in progress.
        cache.note_written(1ULL << 20);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(cache::entries(dir.path()).empty());
}

}  // namespace

namespace {

// The member order matters: sound and cache_dir are built from dir, so dir has to be declared
// first. The cache folder is only named here and not created, which lets tests check whether a
// call made it. The constructor uses EXPECT because a fatal assertion returns, which a constructor
// does not allow.
struct SoundFixture {
  ks_test::TempDir dir;
  fs::path sound = dir / "tone.wav";
  fs::path cache_dir = dir / "cache";
  SoundFixture() { EXPECT_TRUE(ks_test::make_wave(sound, 48000, 2, 0.5)); }
};

// Levels are compared one at a time first so that a failure names the level; the whole mipmap then
// covers its remaining fields. The size assertion keeps the index valid for b. Keys are left out
// on purpose of reuse: a sound whose modification time changed has a new key but must give the
// same details.
void expect_same_details(const cache::FileDetails& a, const cache::FileDetails& b) {
  ASSERT_EQ(a.mipmap.levels.size(), b.mipmap.levels.size());
  for (std::size_t l = 0; l < a.mipmap.levels.size(); ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(a.mipmap.levels[l], b.mipmap.levels[l]);
  }
  EXPECT_EQ(a.mipmap, b.mipmap);
  EXPECT_EQ(a.hueline, b.hueline);
  EXPECT_EQ(a.colors, b.colors);
  EXPECT_EQ(a.spectro_columns, b.spectro_columns);
  EXPECT_EQ(a.spectro_hop, b.spectro_hop);
  EXPECT_EQ(a.spectro_rows, b.spectro_rows);
}

TEST(DetailsCacheCompute, FreshEqualsLoadedLevelByLevel) {
  SoundFixture f;
  const auto key = cache::Key::of(f.sound);
  int sketches = 0;
  cache::Cache first(f.cache_dir);
  // The progress callback doubles as a sign of real work: it runs when details are computed and
  // not when they are loaded from files.
  const auto fresh = first.details_with(f.sound, {}, [&](const ks_audio::sketch::SketchProgress&) { ++sketches; });
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_GT(sketches, 0);
  EXPECT_TRUE(fs::exists(f.cache_dir / key.peaks_file_name()));
  EXPECT_TRUE(fs::exists(f.cache_dir / key.spectro_file_name()));
  EXPECT_TRUE(first.peek_tile(key, 0));
  EXPECT_EQ((*fresh)->spectro_rows, 160u);
  EXPECT_EQ(*first.details_with(f.sound, {}), *fresh);  // the memory hit

  // Nothing is in this object's memory, so the files have to supply the answer. The comparison is
  // exact, which requires the fresh result to carry the same rounding as the stored one.
  cache::Cache second(f.cache_dir);
  const auto loaded = second.details_with(f.sound, {});
  ASSERT_TRUE(loaded);
  expect_same_details(**fresh, **loaded);
}

TEST(DetailsCacheCompute, AMissingSpectrogramFileRecomputesBoth) {
  SoundFixture f;
  const auto key = cache::Key::of(f.sound);
  {
    cache::Cache c(f.cache_dir);
    ASSERT_TRUE(c.details_with(f.sound, {}));
  }
  const auto peaks_path = f.cache_dir / key.peaks_file_name();
  // Backdating the peaks file makes a rewrite visible: its time stays at 1000 if the file is kept.
  // The sound itself is untouched, so the key still matches.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, peaks_path.c_str(), old, 0), 0);
  fs::remove(f.cache_dir / key.spectro_file_name());
  cache::Cache c(f.cache_dir);
  ASSERT_TRUE(c.details_with(f.sound, {}));
  EXPECT_TRUE(fs::exists(f.cache_dir / key.spectro_file_name()));
  struct stat st {};
  ASSERT_EQ(::stat(peaks_path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);  // rewritten, not kept
}

// The tests run as root too, where permissions do not stop a write: a plain file where the
// cache folder should be fails every write the same way a read-only folder does.
TEST(DetailsCacheCompute, AnUnwritableFolderWarnsTwiceAndStillAnswers) {
  SoundFixture f;
  ks_test::write_file(f.cache_dir, Bytes{0});
  ks_core::log::ScopedCapture log;
  cache::Cache c(f.cache_dir);
  const auto got = c.details_with(f.sound, {});
  ASSERT_TRUE(got);
  EXPECT_GT((*got)->mipmap.frames, 0u);
  // The messages are matched as Russian text, saying that the peaks cache and the spectrogram
  // cache were not written, so rewording the log means changing these lines too.
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "ks_audio::cache", "кеш peaks не записан"));
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "ks_audio::cache", "кеш спектрограммы не записан"));
  EXPECT_TRUE(c.peek_details((*got)->key));
}

TEST(DetailsCacheCompute, CancelledAndUnreadable) {
  SoundFixture f;
  cache::Cache c(f.cache_dir);
  ks_audio::analysis::PassControl control;
  // The flag is already set before the call, so the pass must stop at its first check. The pause
  // hook still runs exactly once, and not even the cache folder is created.
  control.cancel = std::make_shared<const std::atomic<bool>>(true);
  int paused = 0;
  control.pause = [&] { ++paused; };
  const auto stopped = c.details_with(f.sound, control);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ks_audio::AudioError::Kind::cancelled);
  EXPECT_EQ(paused, 1);
  EXPECT_FALSE(fs::exists(f.cache_dir));
  const auto missing = c.details_with(f.dir / "none.wav", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ks_audio::AudioError::Kind::unreadable);
}

TEST(DetailsCacheCompute, RequantisesLikeThePeaksFile) {
  ks_audio::peaks::Mipmap m;
  m.channels = 2;
  ks_audio::peaks::Level l;
  l.channels = 2;
  using P = ks_audio::peaks::PeakPoint;
  // Four points over two channels make two per channel, which must replace the wrong count of 99.
  // The 3.0 is clamped to the value of 32767, the NaN becomes 0, and 1.0 comes back exactly. The
  // 0.1 is compared after the same round trip because it may not survive rounding unchanged.
  l.points = {P{0.1f, 3.0f, std::nanf("")}, P{-0.3f, 0.7f, 0.2f}, P{0, 0, 0}, P{1, 1, 1}};
  l.point_count = 99;
  m.levels = {l};
  const auto q = cache::requantised(m);
  EXPECT_EQ(q.levels[0].point_count, 2u);
  EXPECT_EQ(q.levels[0].points[0].min, cache::from_q14(cache::q14(0.1f)));
  EXPECT_EQ(q.levels[0].points[0].max, cache::from_q14(32767));
  EXPECT_EQ(q.levels[0].points[0].rms, 0.0f);
  EXPECT_EQ(q.levels[0].points[3].max, 1.0f);
}

}  // namespace

namespace {

void flip_last_byte(const fs::path& path) {
  auto bytes = ks_test::read_file(path);
  ASSERT_FALSE(bytes.empty());
  // XOR with a nonzero value is certain to change the byte while the file keeps its length, so a
  // size check alone cannot notice the damage.
  bytes.back() ^= 0x5A;
  ks_test::write_file(path, bytes);
}

void cut_to(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

// Reads eight bytes at the offset, lowest byte first, adds delta and writes them back in the same
// order. Carries work across bytes: FF 00 plus 1 becomes 00 01.
void add_to_u64(const fs::path& path, std::size_t at, std::uint64_t delta) {
  auto bytes = ks_test::read_file(path);
  ASSERT_GE(bytes.size(), at + 8);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  v += delta;
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  ks_test::write_file(path, bytes);
}

// Every damaged or stale cache file is found out by details_with and computed again, and the
// files written then are accepted by the next cache.
TEST(DetailsCacheCompute, EveryRejectedFileIsComputedAgain) {
  struct Case {
    const char* name;
    std::function<void(const SoundFixture&, const cache::Key&)> spoil;
  };
  const auto peaks_of = [](const SoundFixture& f, const cache::Key& k) { return f.cache_dir / k.peaks_file_name(); };
  const auto spectro_of = [](const SoundFixture& f, const cache::Key& k) {
    return f.cache_dir / k.spectro_file_name();
  };
  const Case cases[] = {
      {"flipped payload byte", [&](const SoundFixture& f, const cache::Key& k) { flip_last_byte(peaks_of(f, k)); }},
      {"files of another sound",
       [&](const SoundFixture& f, const cache::Key& k) {
         const auto other = f.dir / "other.wav";
         ASSERT_TRUE(ks_test::make_wave(other, 48000, 2, 0.5));
         cache::Cache c(f.cache_dir);
         ASSERT_TRUE(c.details_with(other, {}));
         const auto ok = cache::Key::of(other);
         // The copied files are well formed but were written for another key. Without
         // overwrite_existing the copy would fail, as the first run has already written the
         // targets.
         fs::copy_file(peaks_of(f, ok), peaks_of(f, k), fs::copy_options::overwrite_existing);
         fs::copy_file(spectro_of(f, ok), spectro_of(f, k), fs::copy_options::overwrite_existing);
       }},
      {"another stored size", [&](const SoundFixture& f, const cache::Key& k) { add_to_u64(peaks_of(f, k), 38, 1); }},
      {"the sound touched since",
       [&](const SoundFixture& f, const cache::Key&) {
         // This alters the key and not the samples, so the files stay intact but no longer belong
         // to the sound.
         const timespec t[2] = {{2000000000, 0}, {2000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.sound.c_str(), t, 0), 0);
       }},
      {"spectrogram one byte short",
       [&](const SoundFixture& f, const cache::Key& k) {
         cut_to(spectro_of(f, k), fs::file_size(spectro_of(f, k)) - 1);
       }},
      {"truncated level data",
       [&](const SoundFixture& f, const cache::Key& k) { cut_to(peaks_of(f, k), 70 + k.identity.size() + 40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundFixture f;
    std::shared_ptr<const cache::FileDetails> first;
    {
      cache::Cache made(f.cache_dir);
      auto got = made.details_with(f.sound, {});
      ASSERT_TRUE(got);
      first = *got;
    }
    // The first Cache is gone by now, and first keeps its details alive for the comparison. The
    // key passed is the one from before the spoiling.
    c.spoil(f, first->key);
    int computed = 0;
    const auto count = [&](const ks_audio::sketch::SketchProgress&) { ++computed; };
    cache::Cache again(f.cache_dir);
    const auto got = again.details_with(f.sound, {}, count);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_GT(computed, 0);
    expect_same_details(*first, **got);

    // With the counter reset, a third Cache that reports no progress shows that the rewritten
    // files were accepted.
    computed = 0;
    cache::Cache later(f.cache_dir);
    const auto loaded = later.details_with(f.sound, {}, count);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(computed, 0);
    expect_same_details(**got, **loaded);
  }
}

TEST(DetailsCacheSketchPass, OnlyTheSketchAndNothingCached) {
  SoundFixture f;
  cache::Cache c(f.cache_dir);
  const auto got = c.sketch_pass(f.sound, {});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->key, cache::Key::of(f.sound));
  EXPECT_EQ(got->sketch.frames, 24000u);
  EXPECT_EQ(got->sketch.channels, 2u);
  // 24000 frames in 375 columns come to 64 frames per column.
  EXPECT_EQ(got->sketch.columns, 375u);
  EXPECT_EQ(got->sketch.ready_columns, got->sketch.columns);
  // The peak is optional, so it must be known to be present before it is dereferenced.
  ASSERT_TRUE(got->sketch.peak);
  EXPECT_NEAR(*got->sketch.peak, 0.5f, 0.01f);
  EXPECT_FALSE(fs::exists(f.cache_dir));
  EXPECT_FALSE(c.peek_details(got->key));
  EXPECT_FALSE(c.peek_tile(got->key, 0));

  ks_audio::analysis::PassControl stop;
  stop.cancel = std::make_shared<const std::atomic<bool>>(true);
  const auto cancelled = c.sketch_pass(f.sound, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ks_audio::AudioError::Kind::cancelled);
  const auto missing = c.sketch_pass(f.dir / "none.wav", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ks_audio::AudioError::Kind::unreadable);
}

}  // namespace
