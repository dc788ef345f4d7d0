/*
 * Checks the registry of sound files opened by path rather than through a catalogued library. An
 * open resolves the path, reads the header and puts the entry at the front of a list of at most
 * twenty, under an id that counts down from -1. The single-threaded tests share the fixture's
 * temporary folder and its registry, so ids and list order follow from the order of the opens
 * within a test. The last two tests build a registry around a reader that can be held in the
 * middle of a header read, which makes the overlap of two threads certain instead of a matter of
 * timing.
 */
#include "ks_index/library/external.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_media/meta.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ks_index::external::ExternalFiles;
using ks_test::Bytes;

// A readable PCM WAVE: stereo 16-bit at 48 kHz with `frames` sample frames.
Bytes small_wave(std::uint32_t frames) {
  using ks_test::chunk, ks_test::operator+;
  // A frame is two channels of two bytes, hence the block size of 4 and the factor 4 below: 480
  // frames give 1920 bytes of data.
  return ks_test::wave(chunk("fmt ", ks_test::fmt(2, 48000, 4, 16)) +
                       chunk("data", ks_test::zeros(static_cast<std::size_t>(frames) * 4)));
}

// GoogleTest builds a new fixture for each test, so a test starts with an empty registry and its
// first successful open gets -1.
class Loose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // The registry reports resolved paths. Without resolving the root as well, the path
    // comparisons would fail wherever the temporary directory itself lies behind a symlink.
    root = fs::canonical(tmp.path());
  }
  // Creates missing parent folders and returns the path under the resolved root, so the result can
  // be compared directly with what the registry reports. The default wave lasts 10 ms (480 frames
  // at 48000 a second).
  fs::path add(const fs::path& rel, const Bytes& bytes = small_wave(480)) {
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    ks_test::write_file(p, bytes);
    return p;
  }
  // Builds the expected error with the message type itself, so a case states a code and its
  // parameters and does not depend on how the wire form encodes them.
  static std::string wire(std::string_view code, std::initializer_list<std::pair<std::string, std::string>> params) {
    ks_core::UiMessage m(code);
    for (const auto& [k, v] : params) m = std::move(m).with(k, v);
    return m.wire();
  }
  // Keeps the registry's own order, the most recently opened entry first, so one comparison checks
  // both which entries are held and how they are ordered.
  std::vector<std::int64_t> held_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& e : loose.files()) ids.push_back(e.file.id);
    return ids;
  }

  ks_test::TempDir tmp;
  fs::path root;
  ExternalFiles loose;
};

// With no library behind the file, library_id is 0 and the parent folder's name stands in for the
// library name. The folder is an absolute path and rel_path is just the file name.
TEST_F(Loose, TheFirstFileIsDescribedFromItsFolderAndHeader) {
  const fs::path p = add("Грозы/Close Thunder.wav", small_wave(4800));
  const auto f = loose.open(p);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->id, -1);
  EXPECT_EQ(f->library_id, 0);
  EXPECT_EQ(f->library_name, "Грозы");
  EXPECT_EQ(f->folder, (root / "Грозы").string());
  EXPECT_EQ(f->rel_path, "Close Thunder.wav");
  EXPECT_EQ(fs::path(f->folder) / f->rel_path, p);  // folder joined with rel_path gives the path
  EXPECT_EQ(f->name, "Close Thunder");
  EXPECT_EQ(f->ext, "wav");
  EXPECT_EQ(f->size, fs::file_size(p));
  EXPECT_GT(f->mtime, 0);
  ASSERT_TRUE(f->props);
  // The duration is counted in sample frames, not in seconds: 4800 frames at 48000 a second are a
  // tenth of a second.
  EXPECT_EQ(f->props->duration, 4800u);
  EXPECT_EQ(f->props->sample_rate, 48000u);
  EXPECT_EQ(f->props->channels, 2u);
  EXPECT_FALSE(f->offline || f->clipped || f->starred);
  EXPECT_FALSE(f->error || f->peak_db || f->added_at || f->cover_id);
  // next_id() gives the id handed out last, not the one to come: 0 before the first success, then
  // -1 after it.
  EXPECT_EQ(loose.next_id(), -1);
}

// Only the ext field is lower-cased; name and rel_path keep the spelling on disk, since rel_path
// has to lead back to the file.
TEST_F(Loose, AnExtensionInCapitalsIsAcceptedAndLowerCased) {
  const auto f = loose.open(add("RAIN.WAV"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->ext, "wav");
  EXPECT_EQ(f->name, "RAIN");
  EXPECT_EQ(f->rel_path, "RAIN.WAV");
}

// An entry is identified by its canonical path, so links, dots and parent steps that lead to one
// file find the same entry.
TEST_F(Loose, TheSameFileThroughAnotherPathKeepsItsIdAndMovesToTheFront) {
  const fs::path a = add("lib/a.wav", small_wave(100));
  const fs::path b = add("lib/b.wav");
  fs::create_directories(root / "other");
  fs::create_symlink(a, root / "link.wav");
  fs::create_directory_symlink(root / "lib", root / "dirlink");
  ASSERT_EQ(loose.open(a)->id, -1);
  ASSERT_EQ(loose.open(b)->id, -2);
  const auto first = loose.open(a).value();
  // Damaged after the first read: a re-open must return the facts read then, not read again.
  ks_test::write_file(a, ks_test::text("not a wave at all"));

  // Four spellings of a.wav: a link to the file, a step out of another folder, a link to the
  // folder and a plain dot.
  const fs::path other_paths[] = {root / "link.wav", root / "other/../lib/a.wav", root / "dirlink/a.wav",
                                  root / "lib/./a.wav"};
  for (const fs::path& via : other_paths) {
    SCOPED_TRACE(via.string());
    ASSERT_TRUE(loose.open(b));  // put the other one in front first
    const auto again = loose.open(via);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, first);
    // Opening b put -2 in front, so -1 standing first shows that the lookup itself moved the
    // entry. The unchanged next_id() below shows that no id was spent on it.
    EXPECT_EQ(held_ids(), (std::vector<std::int64_t>{-1, -2}));
    EXPECT_EQ(loose.files().front().canonical, a);
    EXPECT_EQ(loose.next_id(), -2);
  }
}

// Opening file i gives id -(i + 1), so 21 opens use -1 to -21 and the list holds -21 down to -2.
// Re-opening paths[1] moves -2 to the front and leaves -3 last. Opening paths[0] again then reads
// it as a new file, -22, and pushes out -3, which leaves -22, -2, -21 and so on down to -4.
TEST_F(Loose, TheTwentyFirstFileDropsTheOldestWhichComesBackUnderANewId) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 21; ++i) paths.push_back(add("f" + std::to_string(i) + ".wav"));
  for (int i = 0; i < 21; ++i) ASSERT_EQ(loose.open(paths[static_cast<std::size_t>(i)])->id, -(i + 1));
  ASSERT_EQ(loose.files().size(), 20u);
  EXPECT_EQ(loose.files().front().file.id, -21);
  EXPECT_EQ(loose.files().back().file.id, -2);  // -1, the oldest, is gone

  // Re-opening one that is held does not drop anything; the one that was dropped is read anew.
  ASSERT_EQ(loose.open(paths[1])->id, -2);
  EXPECT_EQ(loose.files().size(), 20u);
  EXPECT_EQ(loose.files().back().file.id, -3);
  const auto back = loose.open(paths[0]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, -22);
  EXPECT_EQ(loose.files().size(), 20u);
  EXPECT_EQ(loose.files().front().file.id, -22);
  EXPECT_EQ(loose.files()[1].file.id, -2);
  EXPECT_EQ(loose.files().back().file.id, -4);  // -3 was now the oldest
}

TEST_F(Loose, ErrorsAreWireTextsAndChangeNothing) {
  add("sub/rain.wav");
  add("notes.txt", ks_test::text("hello"));
  add("README", ks_test::text("hello"));
  // The content is a readable wave, so the refusal rests on the name alone: a leading dot starts a
  // name and not an extension.
  add(".wav");
  add("dot.", ks_test::text("x"));
  // The explicit length of 12 keeps the zero bytes of the size field; a plain C string would end
  // after the fifth byte. The header is cut off after WAVE, with no chunk behind it.
  add("Damaged.wav", ks_test::text(std::string_view("RIFF\x04\0\0\0WAVE", 12)));
  fs::create_directory_symlink(root / "sub", root / "sublink");
  // The 14 bytes include the NUL in the middle. The part before it names sub/rain.wav, which
  // exists, so a path cut short at the NUL would open and the case would fail.
  const std::string nul_path = (root / "sub").string() + std::string("/rain.wav\0.txt", 14);
  const std::string r = root.string();

  struct Case {
    std::string name;
    fs::path path;
    std::string wire;
  };
  // The path in the error depends on how far the open got. One that cannot be resolved is repeated
  // as the caller gave it, with its parent steps. One that resolves but is then refused is given
  // in canonical form, as when sublink/../Damaged.wav comes back as Damaged.wav in the root.
  const Case cases[] = {
      {"missing, reported as given", fs::path(r + "/sub/../missing.wav"),
       wire("external.unreadable", {{"path", r + "/sub/../missing.wav"}})},
      {"missing relative path", fs::path("no/such/file.wav"),
       wire("external.unreadable", {{"path", "no/such/file.wav"}})},
      {"empty path", fs::path(), wire("external.unreadable", {{"path", ""}})},
      {"NUL byte, refused before it reaches the system", fs::path(nul_path),
       wire("external.unreadable", {{"path", nul_path}})},
      {"a folder", root / "sub/.", wire("external.notFile", {{"path", r + "/sub"}})},
      {"a link to a folder", root / "sublink", wire("external.notFile", {{"path", r + "/sub"}})},
      {"text file", root / "notes.txt", wire("external.unsupported", {{"ext", "txt"}, {"path", r + "/notes.txt"}})},
      {"no extension", root / "README", wire("external.unsupported", {{"ext", ""}, {"path", r + "/README"}})},
      {"only a leading dot", root / ".wav", wire("external.unsupported", {{"ext", ""}, {"path", r + "/.wav"}})},
      {"a trailing dot", root / "dot.", wire("external.unsupported", {{"ext", ""}, {"path", r + "/dot."}})},
      {"damaged header, canonical path", root / "sublink/../Damaged.wav",
       wire("external.unreadable", {{"path", r + "/Damaged.wav"}})},
  };
  // The cases share one registry, so the checks for an empty list and for next_id() of 0 also
  // cover the failures before the current one. The log capture is made anew in each round and
  // holds that round's records alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture capture;
    const auto got = loose.open(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.wire);
    EXPECT_TRUE(got.error().starts_with(ks_core::message::kWirePrefix));
    EXPECT_TRUE(loose.files().empty());
    EXPECT_EQ(loose.next_id(), 0);
    // Only an unreadable header is logged.
    const bool damaged = c.name.starts_with("damaged");
    EXPECT_EQ(capture->contains(ks_core::log::Level::warn, "ks_index::external", "сторонний файл не прочитан"),
              damaged);
    if (damaged) {
      const auto records = capture->records();
      ASSERT_EQ(records.size(), 1u);
      ASSERT_EQ(records[0].fields.size(), 2u);
      EXPECT_EQ(records[0].fields[0].name, "path");
      EXPECT_EQ(records[0].fields[0].value, r + "/Damaged.wav");
      EXPECT_EQ(records[0].fields[1].name, "reason");
      // The reason's wording is left open; it only has to be there.
      EXPECT_FALSE(records[0].fields[1].value.empty());
    }
  }
  // No id was used up by the failures.
  EXPECT_EQ(loose.open(root / "sub/rain.wav")->id, -1);
}

// Holds header reads of one file name until `wanted` callers are inside at once or it is
// released. The waits are bounded so that a wrong lock order fails the test instead of hanging it;
// a passing run never waits them out.
class HeldReads {
 public:
  HeldReads(std::string name, int wanted) : name_(std::move(name)), wanted_(wanted) {}

  // Counts the caller in and wakes the others, so with `wanted` at 2 the first reader sleeps until
  // the second arrives and then both go on. The lock ends before the real read, which lets the
  // reads themselves overlap. Files of other names pass straight through.
  ks_index::meta::FileFacts operator()(const fs::path& path) {
    if (path.filename() == name_) {
      std::unique_lock lock(mutex_);
      ++inside_;
      changed_.notify_all();
      changed_.wait_for(lock, kBound, [&] { return released_ || inside_ >= wanted_; });
    }
    return ks_index::meta::read(path);
  }
  // Tells the test that n callers have reached the held read; false means that the bound ran out
  // first.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return inside_ >= n; });
  }
  // The flag stays set, so a reader arriving later is not held either. Setting it under the mutex
  // keeps a waiter from missing it between its check and its sleep.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static constexpr std::chrono::seconds kBound{20};

 private:
  const std::string name_;
  const int wanted_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Counts arrivals and is not lowered when a reader leaves, so a waiter that wakes late still
  // sees its condition met.
  int inside_ = 0;
  bool released_ = false;
};

// Fault guarded: the header was read with the registry locked, so one file on a sleeping share
// held up every other caller, also those asking for a file that was already held.
TEST_F(Loose, AHeldHeaderReadDoesNotHoldUpALookupOfAnotherFile) {
  const fs::path known = add("known.wav");
  const fs::path slow = add("slow.wav");
  HeldReads reads("slow.wav", 2);  // a second reader never comes: held until released
  // The reader holds a mutex and cannot be copied, so the registry gets a lambda that refers to
  // it. `reads` is declared before the registry and therefore outlives it.
  ExternalFiles shared([&reads](const fs::path& p) { return reads(p); });
  ASSERT_EQ(shared.open(known).value().id, -1);

  // A future from std::async waits for its thread when destroyed. The futures are declared after
  // the registry and the reader, so a failed assertion that leaves early still ends the threads
  // while both exist.
  auto slow_open = std::async(std::launch::async, [&] { return shared.open(slow); });
  ASSERT_TRUE(reads.wait_inside(1));
  auto lookup = std::async(std::launch::async, [&] { return shared.open(known); });
  const bool done_while_held = lookup.wait_for(HeldReads::kBound) == std::future_status::ready;
  // Releasing before the result is checked lets the slow open finish in a failing run too.
  reads.release();
  EXPECT_TRUE(done_while_held);
  const auto again = lookup.get();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, -1);
  const auto slow_file = slow_open.get();
  ASSERT_TRUE(slow_file) << slow_file.error();
  EXPECT_EQ(slow_file->id, -2);
}

// Both callers are inside the header read together, so both have found the file missing from the
// registry. The one that finishes second must take over the entry already stored instead of adding
// another, or there would be two entries and next_id() would be -2.
TEST_F(Loose, TwoCallersOpeningTheSameNewFileAtOnceGetOneEntryAndId) {
  const fs::path p = add("both.wav");
  HeldReads reads("both.wav", 2);  // both reads run at once
  ExternalFiles shared([&reads](const fs::path& path) { return reads(path); });
  auto first = std::async(std::launch::async, [&] { return shared.open(p); });
  auto second = std::async(std::launch::async, [&] { return shared.open(root / "." / "both.wav"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->id, -1);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(shared.files().size(), 1u);
  EXPECT_EQ(shared.next_id(), -1);
}

}  // namespace
