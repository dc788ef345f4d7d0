/*
 * Checks reading the newest lines of log files, first within one file and then across a folder of
 * daily files. The single-file tests compare last_lines with whole_file_walk, a slow forward
 * model, over a grid of contents, block sizes and line counts, so a result that depends on where a
 * block ends shows up as a mismatch. The folder tests write numbered lines, so the text of a
 * returned line shows which file it came from and whether the order held. Each test works in its
 * own temporary folder.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/text.hpp"
#include "logs/logging.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::logging::last_lines;
using kestrun::logging::tail_lines;
using ks_core::testing::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// reader opens it. Opening truncates, which lets one test reuse the same name.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string numbered(std::string_view prefix, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{} {}\n", prefix, i);
  return out;
}

// The plain walk the backward reader must match: the whole file as lossy text, split into lines.
std::vector<std::string> whole_file_walk(std::string_view bytes, std::size_t n) {
  const std::string text = ks_core::text::from_lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A final newline ends the last line and starts no new one: "a\n" gives one line, "\n\n" gives
  // two empty ones, and "" gives none.
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

TEST(LastLines, MatchesTheWholeFileWalk) {
  const std::string_view contents[] = {
      "",
      "\n",
      "\n\n",
      "a",
      "a\n",
      "a\r\n",
      "a\r",  // a last line without newline keeps its carriage return
      "a\r\nb",
      "a\r\nb\r\n",
      "\r\n\r\n",
      "x\ry\n",  // a lone carriage return is part of the line
      "one\n\ntwo\n\n",
      "ёж\r\nпро\r\nщука",
      "\xff\xfe\n\xe2\x82\n\xe2\x82",  // invalid UTF-8, also cut at the end
      "long line that crosses several blocks\r\nand another one\nend",
  };
  // Blocks of 1 to 3 bytes split "\r\n" pairs and multi-byte characters across reads, while the
  // largest takes each of these contents whole.
  const std::size_t blocks[] = {1, 2, 3, 7, 64 * 1024};
  const std::size_t counts[] = {0, 1, 2, 3, 5, 400};
  TempDir dir;
  for (const auto content : contents) {
    const auto file = dir / "f.txt";
    write_file(file, content);
    for (const auto block : blocks)
      for (const auto n : counts) {
        SCOPED_TRACE(fmt::format("content {:?} block {} n {}", content, block, n));
        const auto got = last_lines(file, n, block);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, whole_file_walk(content, n));
      }
  }
  EXPECT_FALSE(last_lines(dir / "missing.txt", 5));
}

TEST(TailLines, TakesTheNewestLinesAcrossDailyFiles) {
  TempDir dir;
  write_file(dir / "kestrun.log.2026-12-12.txt", numbered("old", 1000));
  write_file(dir / "kestrun.log.2026-12-13.txt", numbered("new", 150));
  write_file(dir / "kestrun.log.2026-13-40.txt", numbered("not a date", 10));  // never read
  write_file(dir / "notes.txt", numbered("notes", 10));
  const auto got = tail_lines(dir.path(), 400);
  ASSERT_EQ(got.size(), 400u);
  // The newer file supplies all its 150 lines, leaving 250 for the older: 1000 - 250 + 1 = 751 is
  // its first, at indexes 0 to 249.
  EXPECT_EQ(got.front(), "old 751");
  EXPECT_EQ(got[249], "old 1000");
  EXPECT_EQ(got[250], "new 1");
  EXPECT_EQ(got.back(), "new 150");

  // Fewer lines than asked: everything, oldest file first, the older naming included.
  write_file(dir / "kestrun.log.2026-12-01", "first\r\n");
  const auto all = tail_lines(dir.path(), 5000);
  // 1 + 1000 + 150 lines; the two files without a valid dated name add nothing.
  ASSERT_EQ(all.size(), 1151u);
  EXPECT_EQ(all.front(), "first");
  EXPECT_EQ(all[1], "old 1");
  EXPECT_TRUE(tail_lines(dir.path(), 0).empty());
}

TEST(TailLines, NoFolderGivesNoLines) {
  TempDir dir;
  EXPECT_TRUE(tail_lines(dir / "missing", 400).empty());
}

}  // namespace
