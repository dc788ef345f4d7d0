/*
 * Checks reading and writing of fade settings as JSON, the stamp taken of a source file, and a
 * cache that finds an earlier render by its key. The settings tests are tables that compare a text
 * with the settings it reads as, or with the kind and detail of the error. The cache tests use
 * real files in a temporary directory. Order matters there: write the source, fix its time, build
 * the key, write the render, remember it, then look up, because both the key and the entry record
 * the state of files on disk. The last test moves a clock by hand.
 */
#include "ks_daw/spotter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "print.hpp"

namespace {

using ks_core::json::JsonError;
using ks_daw::SpotFadeSettings;
using ks_spot::FadePlacement;
using ks_spot::FadeProfile;
using ks_spot::FadeUnit;

// The whole text is compared, so key order, the absence of spaces and the written defaults are
// pinned. The adjoining raw literals join into one string.
TEST(SpotFadeSettings, DefaultsWriteExactly) {
  EXPECT_EQ(SpotFadeSettings().to_json(),
            R"({"sync":{"length":0,"unit":"frames","placement":"plus","likeHandles":false},)"
            R"("fill":{"length":2,"unit":"frames","placement":"plus","likeHandles":false},)"
            R"("crossfade":{"length":4,"unit":"frames","placement":"plus","likeHandles":false},)"
            R"("fadeInPreset":"KS Lin In","fadeOutPreset":"KS Lin Out","crossfadePreset":"KS Equal Power"})");
}

TEST(SpotFadeSettings, MissingPresetsWriteAsNullAndReadBack) {
  SpotFadeSettings s;
  // All four values differ from the written defaults (0, frames, plus, false), so a member lost in
  // writing or in reading shows up in the final comparison.
  s.sync = {12, FadeUnit::ms, FadePlacement::minus, true};
  s.fade_in_preset.reset();
  s.crossfade_preset = "";
  const auto text = s.to_json();
  EXPECT_NE(text.find(R"("fadeInPreset":null)"), std::string::npos) << text;
  const auto back = SpotFadeSettings::read(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);
}

// Each row: the JSON text and what it reads as, given as the changes from the defaults.
TEST(SpotFadeSettings, ReadsTheTolerantForms) {
  // This text has no likeHandles, which then reads as false, as in the profile below; length, unit
  // and placement are given.
  const std::string sync = R"({"length":3,"unit":"ms","placement":"minus"})";
  const FadeProfile sync3{3, FadeUnit::ms, FadePlacement::minus, false};
  const auto with = [](auto change) {
    SpotFadeSettings s;
    change(s);
    return s;
  };
  struct Case {
    std::string text;
    SpotFadeSettings want;
  };
  // An object is read by key, with unknown keys ignored. An array is read by position: sync, fill,
  // crossfade, the fade-in, fade-out and crossfade presets, and seventh the older single name.
  // Positions left off the end keep their defaults, so an array holding one profile changes sync
  // alone.
  const Case cases[] = {
      {"{}", SpotFadeSettings()},
      {R"({"fadePreset":"My Fade"})", with([](auto& s) { s.fade_in_preset = s.fade_out_preset = "My Fade"; })},
      {R"({"fadePreset":"A","fadeInPreset":"B"})", with([](auto& s) {
         // The specific name wins over the older one, which still fills the side that was not
         // named.
         s.fade_in_preset = "B";
         s.fade_out_preset = "A";
       })},
      {R"({"fadePreset":"A","fadeInPreset":null})", with([](auto& s) {
         // For the specific key a null is a value of its own: it clears the preset instead of
         // letting "A" through.
         s.fade_in_preset.reset();
         s.fade_out_preset = "A";
       })},
      {R"({"fadeInPreset":null})", with([](auto& s) { s.fade_in_preset.reset(); })},
      {R"({"preset":"A"})", with([](auto& s) { s.fade_in_preset = s.fade_out_preset = "A"; })},
      {R"({"fadePreset":null})", SpotFadeSettings()},  // null counts as absent
      // The older single name never reaches the crossfade.
      {R"({"fadePreset":"A","crossfadePreset":null})", with([](auto& s) {
         s.fade_in_preset = s.fade_out_preset = "A";
         s.crossfade_preset.reset();
       })},
      {R"({"other":[1,2],"sync":)" + sync + "}", with([&](auto& s) { s.sync = sync3; })},
      {"[" + sync + "]", with([&](auto& s) { s.sync = sync3; })},
      {"[" + sync + "," + sync + "," + sync + R"(,null,"O","X","P"])", with([&](auto& s) {
         s.sync = s.fill = s.crossfade = sync3;
         s.fade_in_preset.reset();  // given as null, so the older name does not apply
         s.fade_out_preset = "O";
         s.crossfade_preset = "X";
       })},
      {"[" + sync + "," + sync + "," + sync + R"(,"I",null,null,"P"])", with([&](auto& s) {
         s.sync = s.fill = s.crossfade = sync3;
         s.fade_in_preset = "I";
         s.fade_out_preset.reset();
         s.crossfade_preset.reset();
       })},
      {"[]", SpotFadeSettings()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = SpotFadeSettings::read(c.text);
    // A failed read ends the test here, before the result is dereferenced, so the rows after it do
    // not run.
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SpotFadeSettings, RefusesWithTheReadersErrors) {
  const std::string p = R"({"length":3,"unit":"ms","placement":"minus"})";
  struct Case {
    std::string text;
    JsonError::Kind kind;
    std::string detail;  // a part of the error's detail
  };
  // The older name has two spellings, so giving both is a duplicate, reported as fadePreset
  // whichever comes first. The array row holds three profiles and five strings, eight elements
  // where seven positions exist, and the detail must mention the 8.
  const Case cases[] = {
      {R"({"fadePreset":"A","preset":"B"})", JsonError::Kind::duplicate_key, "fadePreset"},
      {R"({"preset":"B","fadePreset":"A"})", JsonError::Kind::duplicate_key, "fadePreset"},
      {R"({"fadeInPreset":"A","fadeInPreset":"B"})", JsonError::Kind::duplicate_key, "fadeInPreset"},
      {"[" + p + "," + p + "," + p + R"(,"a","b","c","d","e"])", JsonError::Kind::invalid_value, "8"},
      {R"({"fadeInPreset":5})", JsonError::Kind::wrong_type, "fadeInPreset"},
      {R"({"fadePreset":true})", JsonError::Kind::wrong_type, "fadePreset"},
      {R"({"sync":null})", JsonError::Kind::wrong_type, ""},
      {R"({"fill":{"length":2}})", JsonError::Kind::missing_key, "unit"},
      {R"(["KS Lin In"])", JsonError::Kind::wrong_type, ""},  // position 0 is the sync profile
      {R"("KS Lin In")", JsonError::Kind::wrong_type, ""},
      {"null", JsonError::Kind::wrong_type, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = SpotFadeSettings::read(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    // Only a part of the detail is looked for, so its wording may change as long as it still names
    // the key.
    EXPECT_NE(got.error().detail.find(c.detail), std::string::npos) << got.error().detail;
  }
}

// UTIME_OMIT leaves the access time alone; only the modification time is set, to the nanosecond. A
// link is followed, so its target gets the time. ASSERT_EQ needs a function returning void, and on
// failure it leaves only this helper, not the calling test.
void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written
// before the next call looks at the file. An existing file is truncated and rewritten in place.
void write_file(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(SourceStamp, ModificationInNanosecondsAndSize) {
  const ks_core::testing::TempDir dir;
  const auto file = dir / "a.wav";
  write_file(file, "12345");
  set_mtime(file, 1'700'000'000, 123'456'789);
  const auto s = ks_daw::SourceStamp::of(file);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->path, file);
  // Seconds times 10^9 plus nanoseconds: 1'700'000'000 s and 123'456'789 ns. Comparing inside
  // EXPECT_TRUE spares the test from printing the wide integer.
  EXPECT_TRUE(s->modified == static_cast<ks_daw::spotter::u128>(1'700'000'000'123'456'789ULL));
  EXPECT_EQ(s->size, 5u);

  set_mtime(file, -5, 0);  // before the epoch
  const auto old = ks_daw::SourceStamp::of(file);
  ASSERT_TRUE(old);
  // Five seconds before the epoch gives 0 rather than an error or a wrapped, huge value.
  EXPECT_TRUE(old->modified == 0);

  const auto missing = ks_daw::SourceStamp::of(dir / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(SourceStamp, FollowsSymbolicLinks) {
  const ks_core::testing::TempDir dir;
  write_file(dir / "a.wav", "123");
  std::filesystem::create_symlink(dir / "a.wav", dir / "link.wav");
  const auto s = ks_daw::SourceStamp::of(dir / "link.wav");
  ASSERT_TRUE(s);
  // The size is that of the target, three bytes, while the path stays that of the link.
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(s->path, dir / "link.wav");
}

// The test framework builds a new fixture for each test, so no test sees the entries or files of
// another.
class SpotterTest : public ::testing::Test {
 protected:
  // The source must exist, since its stamp is dereferenced straight away. The stamp is taken at
  // this call: touching the source later leaves a finished key as it was, and a second call gives
  // a different one.
  ks_daw::RenderKey key_for(const std::filesystem::path& source) {
    ks_daw::RenderKey k;
    k.channels = {0, 1};
    k.channel_mode = 0;
    k.source = *ks_daw::SourceStamp::of(source);
    k.envelope = ks_spot::Envelope{480, ks_spot::EnvelopeShape::sine};
    // The folder is only a part of the key here; it is never created on disk.
    k.folder = dir_ / "Audio Files";
    k.normalize = -100;
    k.render_from = 0;
    k.render_to = 48000;
    k.session_rate = 48000;
    k.file_rate = 44100;
    k.bit_depth = 24;
    return k;
  }
  ks_core::testing::TempDir dir_;
  ks_daw::Spotter spotter_;
};

TEST_F(SpotterTest, DeletedRenderAnswersNoneAndItsEntryIsGone) {
  write_file(dir_ / "src.wav", "source");
  const auto render = dir_ / "src_KS001.wav";
  write_file(render, "render");
  const auto key = key_for(dir_ / "src.wav");
  // The render is written before this call, because a lookup compares the file with the state it
  // had when remembered.
  spotter_.remember(key, render);
  EXPECT_EQ(spotter_.lookup(key), render);

  std::filesystem::remove(render);
  EXPECT_EQ(spotter_.lookup(key), std::nullopt);
  // The file coming back does not revive the entry: it was dropped, so the spot renders again.
  write_file(render, "render");
  EXPECT_EQ(spotter_.lookup(key), std::nullopt);
}

TEST_F(SpotterTest, AFolderInPlaceOfTheRenderIsNoHit) {
  write_file(dir_ / "src.wav", "source");
  const auto key = key_for(dir_ / "src.wav");
  std::filesystem::create_directory(dir_ / "render.wav");
  // The path exists, so a mere existence check would count it as a hit; a directory must not.
  spotter_.remember(key, dir_ / "render.wav");
  EXPECT_EQ(spotter_.lookup(key), std::nullopt);
}

// Any regular file at the remembered path used to count as the render: one rewritten in place,
// or put there in its stead, was imported as if it were the spot's. Each change below is of a
// file that is still regular, at the same path.
TEST_F(SpotterTest, OnlyTheVeryFileRememberedIsReused) {
  struct Case {
    std::string_view what;
    std::function<void(const std::filesystem::path&)> change;
    bool reused;
  };
  // Reading changes neither content nor modification time, so it must not cost the hit. The longer
  // file gets its old time back after the append, so the time cannot give it away. Its stream
  // closes at the end of its own statement, before the time is set; a later flush would move the
  // time again.
  const Case cases[] = {
      {"untouched", [](const auto&) {}, true},
      {"read again", [](const auto& p) { std::ifstream in(p); std::string s; in >> s; }, true},
      {"rewritten in place, same size", [](const auto& p) { write_file(p, "RENDER"); }, false},
      {"a nanosecond later", [](const auto& p) { set_mtime(p, 1'700'000'000, 1); }, false},
      {"longer", [](const auto& p) { std::ofstream(p, std::ios::app) << "+"; set_mtime(p, 1'700'000'000, 0); }, false},
      {"another file moved in",
       [](const auto& p) {
         // This file has the same size, bytes and modification time as the remembered one, so only
         // its identity as a different file can turn the lookup into a miss.
         const auto other = p.parent_path() / "other.wav";
         write_file(other, "render");
         set_mtime(other, 1'700'000'000, 0);
         std::filesystem::rename(other, p);
       },
       false},
      {"a link to a copy",
       [](const auto& p) {
         // The copy comes first, while the render still exists to be copied. The link then leads
         // to equal bytes at the same path, but in another file.
         const auto copy = p.parent_path() / "copy.wav";
         std::filesystem::copy_file(p, copy);
         std::filesystem::remove(p);
         std::filesystem::create_symlink(copy, p);
       },
       false},
  };
  write_file(dir_ / "src.wav", "source");
  const auto key = key_for(dir_ / "src.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto render = dir_ / "r.wav";
    // Clears what the last row left. If that was a link, this removes the link and not its target,
    // so the copy needs its own removal; copy_file would fail on a copy already there.
    std::filesystem::remove(render);
    std::filesystem::remove(dir_ / "copy.wav");
    write_file(render, "render");
    set_mtime(render, 1'700'000'000, 0);
    spotter_.remember(key, render);
    c.change(render);
    EXPECT_EQ(spotter_.lookup(key).has_value(), c.reused);
    // One key serves the whole table, so the cache holds one entry or none. The size is read after
    // the lookup, which is what finds the change and drops the entry.
    EXPECT_EQ(spotter_.size(), c.reused ? 1u : 0u) << "a changed file's entry is dropped";
  }
}

// The cache grew by one entry for every distinct spot of the session, for ever.
TEST_F(SpotterTest, HoldsTheMostRecentlyUsedRenders) {
  write_file(dir_ / "src.wav", "source");
  write_file(dir_ / "r.wav", "render");
  // Keys differ only in render_to, so a single render file can stand behind hundreds of entries.
  auto key = [&](std::uint64_t n) {
    auto k = key_for(dir_ / "src.wav");
    k.render_to = n;
    return k;
  };
  const auto cap = ks_daw::Spotter::kCapacity;
  EXPECT_EQ(cap, 256u);
  // Fills the cache with keys 0 to 255 in order, which leaves key 0 the least recently used.
  for (std::uint64_t n = 0; n < cap; ++n) spotter_.remember(key(n), dir_ / "r.wav");
  EXPECT_EQ(spotter_.size(), cap);
  ASSERT_TRUE(spotter_.lookup(key(0)));  // the oldest is used again: key 1 is now the least recent
  // The 257th key pushes out exactly one entry. Without the lookup above that would be key 0; now
  // it is key 1.
  spotter_.remember(key(cap), dir_ / "r.wav");
  EXPECT_EQ(spotter_.size(), cap);
  EXPECT_TRUE(spotter_.lookup(key(0)));
  EXPECT_FALSE(spotter_.lookup(key(1)));
  EXPECT_TRUE(spotter_.lookup(key(2)));
  EXPECT_TRUE(spotter_.lookup(key(cap)));
  // Remembering a key again moves it up, without a second entry.
  spotter_.remember(key(2), dir_ / "r.wav");
  EXPECT_EQ(spotter_.size(), cap);
}

TEST_F(SpotterTest, RememberReplacesTheEarlierPath) {
  write_file(dir_ / "src.wav", "source");
  write_file(dir_ / "one.wav", "1");
  write_file(dir_ / "two.wav", "2");
  const auto key = key_for(dir_ / "src.wav");
  spotter_.remember(key, dir_ / "one.wav");
  spotter_.remember(key, dir_ / "two.wav");
  // Both files are still there and unchanged, so the answer shows that the later path took the
  // place of the earlier.
  EXPECT_EQ(spotter_.lookup(key), dir_ / "two.wav");
}

TEST_F(SpotterTest, EveryFieldTellsRendersApart) {
  write_file(dir_ / "src.wav", "source");
  write_file(dir_ / "r.wav", "render");
  // A fixed time makes the touch below differ from it by exactly one nanosecond.
  set_mtime(dir_ / "src.wav", 1'700'000'000, 0);
  const auto base = key_for(dir_ / "src.wav");
  spotter_.remember(base, dir_ / "r.wav");

  set_mtime(dir_ / "src.wav", 1'700'000'000, 1);  // touched: one nanosecond later
  const auto touched = key_for(dir_ / "src.wav");
  struct Case {
    const char* name;
    ks_daw::RenderKey key;
  };
  // Copies the base and edits one part, so a miss can come only from that part.
  const auto changed = [&](auto change) {
    auto k = base;
    change(k);
    return k;
  };
  const Case cases[] = {
      {"touched source", touched},
      {"other normalisation", changed([](auto& k) { k.normalize = -300; })},
      {"no normalisation", changed([](auto& k) { k.normalize.reset(); })},
      {"channel order", changed([](auto& k) {
         k.channels = {1, 0};
       })},
      {"channel mode", changed([](auto& k) { k.channel_mode = 1; })},
      {"envelope shape", changed([](auto& k) { k.envelope->shape = ks_spot::EnvelopeShape::linear; })},
      {"no envelope", changed([](auto& k) { k.envelope.reset(); })},
      {"folder", changed([&](auto& k) { k.folder = dir_ / "Other"; })},
      {"range", changed([](auto& k) { k.render_to = 48001; })},
      {"selection within the range", changed([](auto& k) { k.clip_from = 100; })},
      {"file rate", changed([](auto& k) { k.file_rate = 48000; })},
      {"bit depth", changed([](auto& k) { k.bit_depth = 16; })},
      {"reverse", changed([](auto& k) { k.reverse = true; })},
      {"swap", changed([](auto& k) { k.swap_lr = true; })},
      {"size", changed([](auto& k) { k.source.size += 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality is checked apart from the lookup: two keys may share a hash, and then equality
    // alone keeps their renders apart.
    EXPECT_FALSE(c.key == base);
    EXPECT_EQ(spotter_.lookup(c.key), std::nullopt);
  }
  const auto same = base;
  // Equal keys must hash alike, or a lookup could search the wrong bucket and miss.
  EXPECT_EQ(ks_daw::spotter::RenderKeyHash{}(same), ks_daw::spotter::RenderKeyHash{}(base));
  // The base entry survived the misses. The source on disk was touched meanwhile, so a lookup goes
  // by the stamp in the key and does not look at the source again.
  EXPECT_EQ(spotter_.lookup(same), dir_ / "r.wav");
}

TEST_F(SpotterTest, ThreadsShareTheCache) {
  write_file(dir_ / "src.wav", "source");
  write_file(dir_ / "r.wav", "render");
  const auto base = key_for(dir_ / "src.wav");
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // 4 × 60 entries: all within the cache's capacity, so every one is still there after.
      for (std::uint64_t i = 0; i < 60; ++i) {
        auto k = base;
        // Thread t uses t * 1000 + 1 to t * 1000 + 60, so the threads never share a key, and the
        // added 1 keeps clear of the base's 0.
        k.render_from = t * 1000 + i + 1;  // base keeps render_from 0
        spotter_.remember(k, dir_ / "r.wav");
        EXPECT_EQ(spotter_.lookup(k), dir_ / "r.wav");
        EXPECT_EQ(spotter_.lookup(base), std::nullopt);  // never remembered
      }
    });
  // The threads hold base by reference, so they must end before it goes out of scope.
  for (auto& th : threads) th.join();
  auto last = base;
  // The last key of the last thread: t = 3 and i = 59 give 3060.
  last.render_from = 3 * 1000 + 60;
  // Holds 240 entries against the capacity when compiling; a smaller cache would evict entries and
  // make the lookup below miss.
  static_assert(4 * 60 <= ks_daw::Spotter::kCapacity);
  EXPECT_EQ(spotter_.lookup(last), dir_ / "r.wav");
}

// The clock is advanced by hand, so the test needs no sleep and its counts are exact. A start
// later than the clock's present counts as no time passed.
TEST(ElapsedMs, CountsWholeMillisecondsOnTheKitsClock) {
  ks_runtime::ManualClock clock;
  const auto since = clock.now();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(ks_daw::spotter::elapsed_ms(clock, since), 1500u);
  EXPECT_EQ(ks_daw::spotter::elapsed_ms(clock, clock.now()), 0u);
  EXPECT_EQ(ks_daw::spotter::elapsed_ms(clock, clock.now() + std::chrono::seconds(3)), 0u);  // in the future
}

}  // namespace
