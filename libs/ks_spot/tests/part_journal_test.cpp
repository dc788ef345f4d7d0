// Part files in flight are remembered in the data folder, so that the next start removes those of
// a render that was killed, and nothing else.
#include "ks_spot/part_journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/part_file.hpp"
#include "ks_spot/plan.hpp"
#include "ks_spot/render.hpp"

namespace part_journal_test {
namespace {

namespace fs = std::filesystem;
using ks_core::testing::TempDir;
using ks_spot::part_journal::Journal;

// Installs a journal for its lifetime.
struct Installed {
  Journal journal;
  ks_spot::part_journal::Journal* previous;
  explicit Installed(fs::path file) : journal(std::move(file)), previous(ks_spot::part_journal::install(&journal)) {}
  ~Installed() { ks_spot::part_journal::install(previous); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// Puts a journal that lives elsewhere in place for its lifetime.
struct Using {
  Journal* previous;
  explicit Using(Journal& journal) : previous(ks_spot::part_journal::install(&journal)) {}
  ~Using() { ks_spot::part_journal::install(previous); }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;
};

std::size_t lines_in(const fs::path& file) {
  const auto bytes = ks_spot_test::bytes_of(file);
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

TEST(PartJournal, RemembersAPartFileOnlyWhileItIsThere) {
  const TempDir data, session;
  const Installed installed(data / "parts");
  auto folder = ks_spot::part_file::Folder::open(session.path());
  ASSERT_TRUE(folder);
  auto claimed = ks_spot::part_file::PartFile::create(*folder, ".a.ks-part");
  auto removed = ks_spot::part_file::PartFile::create(*folder, ".b.ks-part");
  ASSERT_TRUE(claimed && removed);
  EXPECT_EQ(lines_in(data / "parts"), 2u);
  ASSERT_TRUE(claimed->claim(*folder, "a.wav"));
  removed->unlink_if_ours(*folder, ".b.ks-part");
  EXPECT_EQ(lines_in(data / "parts"), 0u);

  // A finished render leaves nothing for the next start.
  ks_spot::PlanInput in;
  in.file_rate = in.session_rate = 48000;
  in.sel_end = in.file_len = 100;
  in.cursor = 1'000'000;
  ks_spot::RenderOptions options;
  options.name = "door";
  const ks_spot_test::MemorySource source(1, std::vector<float>(100, 0.5f), 48000);
  ASSERT_TRUE(ks_spot::render::render(source, ks_spot::plan::plan(in).value(), session.path(), options));
  EXPECT_EQ(lines_in(data / "parts"), 0u);
}

// A render killed while it writes: the next start removes its part file, unless another file has
// taken that name since.
TEST(PartJournal, TheNextStartRemovesOnlyTheVeryFileLeftBehind) {
  struct Case {
    std::string what;
    bool replaced;  // another file took the part name after the kill
  };
  const Case cases[] = {{"the part file still there", false}, {"a file that took its name since", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir data, session;
    {
      const Installed killed_run(data / "parts");
      auto folder = ks_spot::part_file::Folder::open(session.path());
      ASSERT_TRUE(folder);
      auto part = ks_spot::part_file::PartFile::create(*folder, ".door_KS001.wav.ks-part");
      ASSERT_TRUE(part);
      ASSERT_EQ(::write(part->fd(), "half", 4), 4);
      // The process dies here: neither claimed nor removed.
    }
    if (c.replaced) {
      ks_spot_test::touch(session / "theirs", "theirs");
      fs::rename(session / "theirs", session / ".door_KS001.wav.ks-part");
    }
    std::optional<Journal> next_start(std::in_place, data / "parts");
    EXPECT_EQ(next_start->sweep(), c.replaced ? 0u : 1u);
    if (c.replaced) {
      EXPECT_EQ(ks_spot_test::bytes_of(session / ".door_KS001.wav.ks-part"),
                (std::vector<unsigned char>{'t', 'h', 'e', 'i', 'r', 's'}));
    } else {
      EXPECT_TRUE(ks_spot_test::names_in(session.path()).empty());
    }
    EXPECT_EQ(lines_in(data / "parts"), 0u);
    next_start.reset();
    EXPECT_EQ(Journal(data / "parts").sweep(), 0u);  // a second start finds nothing more
  }
}

// Two copies of the program on one data folder: a start of the second removes nothing of the
// first's renders in flight, and neither copy's changes erase the other's records.
TEST(PartJournal, TwoRunningCopiesKeepEachOthersPartFiles) {
  const TempDir data, session;
  auto folder = ks_spot::part_file::Folder::open(session.path());
  ASSERT_TRUE(folder);
  std::optional<Journal> second;
  {
    const Installed first(data / "parts");
    ASSERT_TRUE(ks_spot::part_file::PartFile::create(*folder, ".first.ks-part"));
    second.emplace(data / "parts");
    EXPECT_EQ(second->sweep(), std::nullopt);
    EXPECT_TRUE(fs::exists(session / ".first.ks-part"));
    {
      const Using by_second(*second);
      ASSERT_TRUE(ks_spot::part_file::PartFile::create(*folder, ".second.ks-part"));
    }
    EXPECT_EQ(lines_in(data / "parts"), 2u);
  }
  // The first copy was killed with its part file; a start while the second runs leaves it.
  EXPECT_EQ(Journal(data / "parts").sweep(), std::nullopt);
  EXPECT_EQ(lines_in(data / "parts"), 2u);

  // Once the second is gone too, the next start removes both leftovers.
  second.reset();
  EXPECT_EQ(Journal(data / "parts").sweep(), 2u);
  EXPECT_TRUE(ks_spot_test::names_in(session.path()).empty());
  EXPECT_EQ(lines_in(data / "parts"), 0u);
}

// A session drive not mounted at the next start: its record waits for a start that reaches it.
TEST(PartJournal, ARecordWhoseFolderIsAwayIsKeptForALaterStart) {
  const TempDir data, drive;
  fs::create_directory(drive / "session");
  {
    const Installed killed_run(data / "parts");
    auto folder = ks_spot::part_file::Folder::open(drive / "session");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(ks_spot::part_file::PartFile::create(*folder, ".door.ks-part"));
  }
  fs::rename(drive / "session", drive / "away");
  EXPECT_EQ(Journal(data / "parts").sweep(), 0u);
  EXPECT_EQ(lines_in(data / "parts"), 1u);
  fs::rename(drive / "away", drive / "session");
  EXPECT_EQ(Journal(data / "parts").sweep(), 1u);
  EXPECT_TRUE(ks_spot_test::names_in(drive / "session").empty());
  EXPECT_EQ(lines_in(data / "parts"), 0u);
}

TEST(PartJournal, ADamagedOrMissingJournalCountsAsEmpty) {
  const TempDir data, session;
  ks_spot_test::touch(session / "keep", "x");
  ks_spot_test::touch(data / "parts", "1 2\nnot a line\n1 2 zz\n0 0 " + std::string(4, '0') + "\n");
  EXPECT_EQ(Journal(data / "parts").sweep(), 0u);
  EXPECT_EQ(Journal(data / "missing").sweep(), 0u);
  EXPECT_EQ(ks_spot_test::names_in(session.path()), std::set<std::string>{"keep"});
}

}  // namespace
}  // namespace part_journal_test
