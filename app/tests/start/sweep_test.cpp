// The start-up sweep of an earlier run's leftovers and the narrowing of the data folder.
#include "start/sweep.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_spot/part_file.hpp"
#include "ks_spot/part_journal.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = kestrun::run;
using ks_core::log::Level;
using ks_core::testing::TempDir;
using namespace std::chrono_literals;

enum class Kind { file, folder };

struct Entry {
  const char* path;  // under the test folder: data/… is the data folder, out/… the export folder
  Kind kind;
  fs::file_time_type::duration age;  // before the start; negative: made after it
  bool swept;
};

// Parents are made on demand, so the rows may stand in any order. A folder gets a file two levels
// down, so it goes away only if the sweep removes it with everything in it.
void make(const fs::path& p, Kind kind) {
  fs::create_directories(p.parent_path());
  if (kind == Kind::folder) {
    fs::create_directories(p / "inner");
    std::ofstream(p / "inner" / "door.wav.ks-part") << "half";
  } else {
    std::ofstream(p) << "x";
  }
}

// Each row is built, aged and then checked for survival after one sweep. Most of the spared rows
// differ from a swept one in a single respect, such as name, age or place, so a failing path in
// the trace points at the rule that broke.
TEST(SweepLeftovers, RemovesOnlyTheProgramsOwnOldLeftovers) {
  const Entry entries[] = {
      {"data/settings.json.4242-0.tmp", Kind::file, 1h, true},
      {"data/settings.json.4242-1.tmp", Kind::file, -1s, false},  // another writer's, just made
      {"data/settings.json", Kind::file, 1h, false},
      {"data/parts-in-flight.4242-7.tmp", Kind::file, 1h, true},
      {"data/parts-in-flight.lock", Kind::file, 1h, false},
      {"data/settings.json.backup.tmp", Kind::file, 1h, false},  // not a name the program makes
      {"data/notes.tmp", Kind::file, 1h, false},
      {"data/logs/kestrun.tmp", Kind::file, 1h, false},  // outside the cache
      {"out/.ks-export-4242-1700000000000000000", Kind::folder, 1h, true},
      {"out/.ks-export-4242-1800000000000000000", Kind::folder, -1s, false},
      {"out/.ks-export-notes", Kind::folder, 1h, false},
      {"out/.door_KS001.wav.ks-part", Kind::file, 1h, true},
      {"out/.door_KS002.wav.ks-part", Kind::file, 500ms, false},  // within the margin before the start
      {"out/door_KS001.wav", Kind::file, 1h, false},
      {"out/take.tmp", Kind::file, 1h, false},
      {"data/cache/ab/0123.peaks.tmp", Kind::file, 1h, true},
      {"data/cache/0456.sketch.tmp", Kind::file, 1h, true},
      {"data/cache/ab/0123.peaks", Kind::file, 1h, false},
      {"data/cache/0789.peaks.tmp", Kind::file, -1s, false},
      {"elsewhere/old.tmp", Kind::file, 1h, false},  // reached from the cache only by a link
  };
  const TempDir dir;
  const auto started = fs::file_time_type::clock::now();
  for (const auto& e : entries) make(dir / e.path, e.kind);
  // Times are set after the tree is built, because making something inside a folder refreshes that
  // folder's own modification time. An age of 1h gives a stamp one hour before the start, and -1s
  // gives one a second after it.
  for (const auto& e : entries) fs::last_write_time(dir / e.path, started - e.age);
  // The link leads from the cache to a folder holding an hour-old .tmp file. Its name and age
  // would get it swept inside the cache, so a walk that followed links would delete a file outside
  // the program's folders.
  fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "cache" / "link");

  ks_core::log::ScopedCapture log;
  const run::Swept swept = run::sweep_leftovers(dir / "data", dir / "out", started);
  // The counts are, in order, the data folder, the export folder and the cache. Two each: the
  // settings and parts-in-flight temporaries, one .ks-export folder and one .ks-part file, and the
  // .tmp files of peaks and sketch.
  EXPECT_EQ(swept, (run::Swept{2, 2, 2}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(fs::exists(dir / e.path), !e.swept);
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "old.tmp"));
  // Stays empty unless the info record carries a removed field, so a sweep that logs nothing fails
  // below just as a wrong sum does. The expected value is the total of the three counts, 2 + 2 +
  // 2.
  std::optional<std::string> removed;
  for (const auto& r : log.sink().records())
    if (r.level == Level::info && r.message == "убраны остатки прошлого запуска")
      for (const auto& f : r.fields)
        if (f.name == "removed") removed = f.value;
  EXPECT_EQ(removed, "6");

  // A second start finds nothing more and says nothing.
  log.sink().clear();
  // The start time is the same as before, so the rows stamped after it, and the one 500ms before
  // it, must be spared again. With a later start they could count as old.
  EXPECT_EQ(run::sweep_leftovers(dir / "data", dir / "out", started).total(), 0u);
  EXPECT_FALSE(log.sink().contains(Level::info, "kestrun", "убраны остатки прошлого запуска"));
}

// An absent folder, stored or not, must not stop the sweep of the others or add to its counts.
TEST(SweepLeftovers, WithoutAnExportFolderOrADataFolderSweepsWhatThereIs) {
  const TempDir dir;
  const auto started = fs::file_time_type::clock::now();
  // One-digit numbers are enough for the name to count as the program's own, as the last case
  // shows by removing this folder.
  make(dir / "out" / ".ks-export-1-2", Kind::folder);
  make(dir / "data" / "cache" / "x.tmp", Kind::file);
  fs::last_write_time(dir / "out" / ".ks-export-1-2", started - 1h);
  fs::last_write_time(dir / "data" / "cache" / "x.tmp", started - 1h);
  struct Case {
    const char* name;
    fs::path data;
    std::optional<fs::path> out;
    run::Swept want;
  };
  // The cases share one tree and depend on their order. The second removes the cache file, so the
  // third finds nothing and the last counts just the export folder. Moving a case changes the
  // counts the others must expect.
  const Case cases[] = {
      {"a missing data folder and no export folder", dir / "nowhere", std::nullopt, {}},
      {"no export folder stored", dir / "data", std::nullopt, {0, 0, 1}},
      {"a stored export folder that is gone", dir / "data", dir / "gone", {}},  // the cache was swept already
      {"the export folder", dir / "data", dir / "out", {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run::sweep_leftovers(c.data, c.out, started), c.want);
  }
}

// Two copies of the program on one data folder: the second's start takes nothing of the first's
// work, however old it looks (an export still rendering, a cache file still being written).
TEST(SweepLeftovers, WhileAnotherCopyRunsNothingIsRemoved) {
  const TempDir dir;
  const auto started = fs::file_time_type::clock::now();
  const fs::path paths[] = {dir / "out" / ".ks-export-4242-1700000000000000000",
                            dir / "data" / "settings.json.4242-0.tmp", dir / "data" / "cache" / "x.tmp"};
  for (const auto& p : paths) {
    // A name whose single dot is the leading one has no extension, so .ks-export-… becomes a
    // folder and the two .tmp paths become files.
    make(p, p.extension() == ".tmp" ? Kind::file : Kind::folder);
    fs::last_write_time(p, started - 1h);
  }
  {
    // The journal's lifetime plays the other running copy. While it exists the sweep must return
    // zero counts and leave the three paths alone, although their names and ages qualify.
    const ks_spot::part_journal::Journal running(dir / "data" / run::kPartJournal);
    EXPECT_EQ(run::sweep_leftovers(dir / "data", dir / "out", started), run::Swept{});
    for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
  }
  // The same call with the same start time now takes one item from each place. That proves it was
  // the live journal, and not a name or an age, that held the first sweep back.
  EXPECT_EQ(run::sweep_leftovers(dir / "data", dir / "out", started), (run::Swept{1, 1, 1}));
}

// The bug: a render killed while it wrote left its part file (up to 259 MB) in the session's
// folder for ever; the sweep covered only the data folder, the export folder and the cache.
TEST(SweepLeftovers, RemovesAKilledRendersPartFileButNotAFileThatTookItsName) {
  const TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "session" / "Audio Files");
  // Taken before the part files are made, so they are newer than the start. Their removal
  // therefore cannot rest on the age rule that the other leftovers follow.
  const auto started = fs::file_time_type::clock::now();
  {
    ks_spot::part_journal::Journal killed_run(dir / "data" / run::kPartJournal);
    // The call hands back the journal that was installed before. It is put back at the end of the
    // block, because killed_run is destroyed there and the installed pointer would be left
    // dangling.
    auto* previous = ks_spot::part_journal::install(&killed_run);
    auto folder = ks_spot::part_file::Folder::open(dir / "session" / "Audio Files");
    ASSERT_TRUE(folder);
    // The returned objects are dropped at once and the files stay on disk, which is the state a
    // killed render leaves behind.
    ASSERT_TRUE(ks_spot::part_file::PartFile::create(*folder, ".door_KS001.wav.ks-part"));
    ASSERT_TRUE(ks_spot::part_file::PartFile::create(*folder, ".door_KS002.wav.ks-part"));
    ks_spot::part_journal::install(previous);
  }
  std::ofstream(dir / "session" / "theirs") << "theirs";
  // Renaming a file made elsewhere over the part file puts a different file under the same name.
  // Writing to that name directly would have kept the original file, and the case would test
  // nothing.
  fs::rename(dir / "session" / "theirs", dir / "session" / "Audio Files" / ".door_KS002.wav.ks-part");

  // Without an export folder the session folder is reachable only through what the journal
  // recorded. Of the two recorded names, the sweep takes the first and leaves the one that now
  // belongs to another file.
  const run::Swept swept = run::sweep_leftovers(dir / "data", std::nullopt, started);
  EXPECT_EQ(swept.part_files, 1u);
  EXPECT_FALSE(fs::exists(dir / "session" / "Audio Files" / ".door_KS001.wav.ks-part"));
  EXPECT_TRUE(fs::is_regular_file(dir / "session" / "Audio Files" / ".door_KS002.wav.ks-part"));
  EXPECT_EQ(run::sweep_leftovers(dir / "data", std::nullopt, started).total(), 0u);
}

// The mask drops the file type and keeps the permission bits, so 0100644 gives 0644. lstat reports
// a link itself and not its target. A failed call gives 0, which matches none of the modes
// expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A data folder with one file; `widened`: 0755 and 0644 as an older version may have left them.
void make_data_folder(const fs::path& root, bool widened) {
  fs::create_directory(root);
  std::ofstream(root / "settings.json") << "{}";
  ::chmod(root.c_str(), widened ? 0755 : 0700);
  ::chmod((root / "settings.json").c_str(), widened ? 0644 : 0600);
}

// The lines of the data folder's own target as {message, {field, value}...}.
using Line = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
// Keeps records in logged order and fields in the order they were attached. Comparing the result
// with a full vector therefore also catches an extra line, a missing field or a changed order.
std::vector<Line> data_lines(const ks_core::log::CaptureSink& sink, Level level) {
  std::vector<Line> lines;
  for (const auto& r : sink.records()) {
    if (r.target != "kestrun::data" || r.level != level) continue;
    Line line{r.message, {}};
    for (const auto& f : r.fields) line.second.emplace_back(f.name, f.value);
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(TightenDataFolder, LogsWhatItNarrowedOrWhyItCouldNot) {
  enum class Folder { widened, private_already, missing };
  struct Case {
    const char* name;
    Folder folder;
    std::optional<std::uint64_t> changed;  // nullopt: the walk fails
  };
  // The count covers the folder itself as well as its contents: 0755 on the folder and 0644 on
  // settings.json make two changes.
  const Case cases[] = {
      {"widened", Folder::widened, 2},
      {"private already: nothing to say", Folder::private_already, 0},
      {"missing", Folder::missing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so modes narrowed by one case cannot make the next look
    // private already.
    const TempDir dir;
    const fs::path root = dir / "data";
    if (c.folder != Folder::missing) make_data_folder(root, c.folder == Folder::widened);
    ks_core::log::ScopedCapture log;
    const auto got = run::tighten_data_folder(root);

    const auto info = data_lines(log.sink(), Level::info);
    const auto warn = data_lines(log.sink(), Level::warn);
    // A failed walk must both return the error and log it once as a warning with the same text.
    // The mode checks are skipped, since there is no folder to look at.
    if (!c.changed) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::errc::no_such_file_or_directory);
      EXPECT_TRUE(info.empty());
      EXPECT_EQ(warn, (std::vector<Line>{{"права папки данных не сужены",
                                          {{"dir", root.string()}, {"error", got.error().message()}}}}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.changed);
    EXPECT_TRUE(warn.empty());
    if (*c.changed == 0) EXPECT_TRUE(info.empty());
    else
      EXPECT_EQ(info, (std::vector<Line>{{"права папки данных сужены до владельца",
                                          {{"dir", root.string()}, {"changed", std::to_string(*c.changed)}}}}));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
  }
}

// submit_tighten returns nothing to the caller, so its refusal shows only in the log and in the
// untouched modes.
TEST(SubmitTighten, WithoutAWorkingPoolSaysWhyAndWalksNothing) {
  ks_runtime::BlockingPool stopped;
  stopped.stop();
  struct Case {
    const char* name;
    ks_runtime::BlockingPool* pool;
    const char* error;
  };
  const Case cases[] = {
      {"no pool", nullptr, "no blocking pool"},
      {"a stopped pool", &stopped, "blocking pool stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path root = dir / "data";
    // Made with wide modes on purpose: if a walk ran after all, settings.json would drop from 0644
    // to 0600 and the last check would fail.
    make_data_folder(root, true);
    ks_core::log::ScopedCapture log;
    run::submit_tighten(c.pool, root);
    // Checked straight after the call, with no waiting, so the warning has to come from the
    // calling thread and not from a queued task.
    EXPECT_EQ(data_lines(log.sink(), Level::warn),
              (std::vector<Line>{{"права папки данных не сужены", {{"dir", root.string()}, {"error", c.error}}}}));
    EXPECT_EQ(mode_of(root / "settings.json"), 0644u);
  }
}

}  // namespace
