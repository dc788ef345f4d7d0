/*
 * Checks how daily log files are recognised by name and how old ones are deleted. The date read
 * from a name decides a file's age; its modification time plays no part, so the tests can create
 * files now and pass any day as today. Each rotation runs in a fresh temporary folder, and its
 * outcome is checked three ways: the returned count, the names left in the folder, and the
 * captured log lines.
 */
#include "logs/log_rotation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = kestrun::log_rotation;
using namespace std::chrono;
using ks_core::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }

// A set, because the directory iterator gives no fixed order; folders and links are listed too.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogFileDate, AcceptsDailyNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<year_month_day> date;
  };
  const Case cases[] = {
      {"kestrun.log.2026-12-13.txt", 2026y / 12 / 13},
      {"kestrun.log.2026-12-01", 2026y / 12 / 1},  // the older naming, without ".txt"
      {"kestrun.log.2024-02-29.txt", 2024y / 2 / 29},
      {"kestrun.log.2026-13-40.txt", std::nullopt},  // no such date
      {"kestrun.log.2025-02-29.txt", std::nullopt},
      {"kestrun.log.2026-12-13.log", std::nullopt},
      {"kestrun.log.2026-12-13.txt.bak", std::nullopt},
      {"kestrun.log.2026-1-13.txt", std::nullopt},
      {"kestrun.log.2026+12-13.txt", std::nullopt},
      {"kestrun.log.", std::nullopt},
      {"notes.txt", std::nullopt},
      {"other.log.2026-12-13.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lr::log_file_date(c.name), c.date);
  }
  // New files get the ".txt" form, with month and day padded to two digits as the parser demands.
  EXPECT_EQ(lr::log_file_name(2026y / 3 / 5), "kestrun.log.2026-03-05.txt");
}

TEST(RotateLogs, KeepsTodayAndTheFourDaysBefore) {
  struct Case {
    year_month_day today;
    std::uint64_t removed;
  };
  // Five days are kept, today included: on 2026-12-05 that is 12-01 to 12-05, on 2026-12-06 it is
  // 12-02 to 12-06.
  const Case cases[] = {
      {2026y / 12 / 13, 2},  // both 2026-12-01 files go
      {2026y / 12 / 5, 0},   // 2026-12-01 is today minus 4: kept
      {2026y / 12 / 6, 2},   // today minus 5
      {2027y / 1 / 1, 2},    // across a year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lr::log_file_name(c.today));
    TempDir dir;
    for (const auto* name :
         {"kestrun.log.2026-12-01.txt", "kestrun.log.2026-12-01", "notes.txt", "kestrun.log.2026-13-40.txt"})
      touch(dir / name);
    // Its date is old enough in every case, so its type alone saves it.
    fs::create_directory(dir / "kestrun.log.2026-11-01.txt");  // a folder is not a log file
    touch(dir / "target.txt");
    fs::create_symlink(dir / "target.txt", dir / "kestrun.log.2026-11-02.txt");  // nor is a link

    ks_core::log::ScopedCapture capture;
    EXPECT_EQ(lr::rotate_logs(dir.path(), c.today), c.removed);
    std::set<std::string> kept = {"notes.txt", "kestrun.log.2026-13-40.txt", "kestrun.log.2026-11-01.txt",
                                  "kestrun.log.2026-11-02.txt", "target.txt"};
    if (c.removed == 0) kept.insert({"kestrun.log.2026-12-01.txt", "kestrun.log.2026-12-01"});
    EXPECT_EQ(names_in(dir.path()), kept);
    // A rotation that removes nothing stays silent.
    if (c.removed > 0) {
      EXPECT_EQ(capture->lines(), std::vector<std::string>{"INFO kestrun::log_rotation: ротация логов: старые файлы "
                                                           "удалены removed=2 keep_days=5"});
    } else {
      EXPECT_TRUE(capture->lines().empty());
    }
  }
}

TEST(RotateLogs, UnreadableFolderIsAWarning) {
  TempDir dir;
  ks_core::log::ScopedCapture capture;
  // A missing folder yields zero and a warning, not an exception.
  EXPECT_EQ(lr::rotate_logs(dir / "missing", 2026y / 12 / 13), 0u);
  ASSERT_EQ(capture->records().size(), 1u);
  const auto line = capture->lines()[0];
  // Just the start is compared, since the reason in brackets is left open.
  EXPECT_TRUE(line.starts_with("WARN kestrun::log_rotation: ротация логов: папка \"" + (dir / "missing").string() +
                               "\" не читается ("))
      << line;
}

// Escaping keeps a quote inside the path from looking like its end.
TEST(QuotedPath, EscapesQuotesAndBackslashes) { EXPECT_EQ(lr::quoted("/a b/\"c\"\\d"), R"("/a b/\"c\"\\d")"); }

}  // namespace
