// The start-up sweep of an earlier run's leftovers.
#include "start/sweep.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"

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

void make(const fs::path& p, Kind kind) {
  fs::create_directories(p.parent_path());
  if (kind == Kind::folder) {
    fs::create_directories(p / "inner");
    std::ofstream(p / "inner" / "door.wav.ks-part") << "half";
  } else {
    std::ofstream(p) << "x";
  }
}

TEST(SweepLeftovers, RemovesOnlyTheProgramsOwnOldLeftovers) {
  const Entry entries[] = {
      {"data/settings.json.4242-0.tmp", Kind::file, 1h, true},
      {"data/settings.json.4242-1.tmp", Kind::file, -1s, false},  // another writer's, just made
      {"data/settings.json", Kind::file, 1h, false},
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
  for (const auto& e : entries) fs::last_write_time(dir / e.path, started - e.age);
  fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "cache" / "link");

  ks_core::log::ScopedCapture log;
  const run::Swept swept = run::sweep_leftovers(dir / "data", dir / "out", started);
  EXPECT_EQ(swept, (run::Swept{1, 2, 2}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(fs::exists(dir / e.path), !e.swept);
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "old.tmp"));
  std::optional<std::string> removed;
  for (const auto& r : log.sink().records())
    if (r.level == Level::info && r.message == "убраны остатки прошлого запуска")
      for (const auto& f : r.fields)
        if (f.name == "removed") removed = f.value;
  EXPECT_EQ(removed, "5");

  // A second start finds nothing more and says nothing.
  log.sink().clear();
  EXPECT_EQ(run::sweep_leftovers(dir / "data", dir / "out", started).total(), 0u);
  EXPECT_FALSE(log.sink().contains(Level::info, "kestrun", "убраны остатки прошлого запуска"));
}

TEST(SweepLeftovers, WithoutAnExportFolderOrADataFolderSweepsWhatThereIs) {
  const TempDir dir;
  const auto started = fs::file_time_type::clock::now();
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

}  // namespace
