#include "ks_spot/no_replace.hpp"

#include <fcntl.h>

#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::bytes_of;
using ks_spot_test::touch;

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

int no_link(int, const char*, int, const char*) {
  errno = EPERM;  // what FAT answers
  return -1;
}
int no_noreplace_flag(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
int failing_rename(int, const char*, int, const char*) {
  errno = EIO;
  return -1;
}

// The calls of a file system with the no-replace flag, of one that refuses it but has links, and
// of one that has neither (FAT, exFAT, some network shares).
struct FileSystem {
  std::string name;
  no_replace::FsCalls calls;
};
std::vector<FileSystem> file_systems() {
  auto no_flag = no_replace::system_calls();
  no_flag.rename_noreplace = no_noreplace_flag;
  auto neither = no_flag;
  neither.linkat = no_link;
  return {{"the no-replace flag", no_replace::system_calls()}, {"no flag, hard links", no_flag},
          {"no flag, no links", neither}};
}

class ScopedCalls {
 public:
  explicit ScopedCalls(const no_replace::FsCalls& calls) : previous_(no_replace::set_calls(&calls)) {}
  ~ScopedCalls() { no_replace::set_calls(previous_); }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  const no_replace::FsCalls* previous_;
};

TEST(NoReplaceMove, MovesToAFreeName) {
  for (const auto& fs : file_systems()) {
    SCOPED_TRACE(fs.name);
    const TempDir dir;
    const ScopedCalls calls(fs.calls);
    touch(dir / ".a.ks-part", "ours");
    const auto moved = no_replace::move(dir / ".a.ks-part", dir / "a.wav");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(bytes_of(dir / "a.wav"), bytes("ours"));
    EXPECT_EQ(ks_spot_test::names_in(dir.path()), std::set<std::string>{"a.wav"});
  }
}

TEST(NoReplaceMove, NeverReplacesAnExistingName) {
  for (const auto& fs : file_systems()) {
    SCOPED_TRACE(fs.name);
    const TempDir dir;
    const ScopedCalls calls(fs.calls);
    touch(dir / ".a.ks-part", "ours");
    touch(dir / "a.wav", "theirs");
    const auto moved = no_replace::move(dir / ".a.ks-part", dir / "a.wav");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), std::errc::file_exists);
    EXPECT_EQ(bytes_of(dir / "a.wav"), bytes("theirs"));
    EXPECT_EQ(bytes_of(dir / ".a.ks-part"), bytes("ours"));
  }
}

TEST(NoReplaceMove, OfTwoRacingMovesOneWins) {
  for (const auto& fs : file_systems()) {
    SCOPED_TRACE(fs.name);
    for (int round = 0; round < 20; ++round) {
      const TempDir dir;
      const ScopedCalls calls(fs.calls);
      touch(dir / "one", "one");
      touch(dir / "two", "two");
      std::latch start(2);
      bool won[2] = {false, false};
      auto racer = [&](int i, const char* name) {
        start.arrive_and_wait();
        won[i] = no_replace::move(dir / name, dir / "final").has_value();
      };
      std::thread a(racer, 0, "one"), b(racer, 1, "two");
      a.join();
      b.join();
      ASSERT_NE(won[0], won[1]) << "round " << round;
      const char* winner = won[0] ? "one" : "two";
      const char* loser = won[0] ? "two" : "one";
      EXPECT_EQ(bytes_of(dir / "final"), bytes(winner));
      EXPECT_EQ(bytes_of(dir / loser), bytes(loser));  // still there for its owner to remove
    }
  }
}

// On a file system with neither the no-replace flag nor links, the move renames over its own
// reservation. When that last rename fails, the reservation goes; when a stranger swapped their
// file in under the part name just before it, they get it back under that name. Either way the
// final name is left free.
std::filesystem::path g_stranger;  // the stranger's file, swapped in under the part name
int swapping_rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (!g_stranger.empty() && ::renameat(AT_FDCWD, g_stranger.c_str(), from_dir, from) != 0) return -1;
  g_stranger.clear();
  return ::renameat(from_dir, from, to_dir, to);
}

TEST(NoReplaceMove, AFailedOrCaughtLastRenameLeavesThePartNameAndNoFinalName) {
  struct Case {
    std::string name;
    int (*renameat)(int, const char*, int, const char*);
    bool stranger;
    std::errc error;
    std::string left;  // what the part name holds afterwards
  };
  const Case cases[] = {
      {"the rename fails", failing_rename, false, std::errc::io_error, "ours"},
      {"a stranger's file swapped in", swapping_rename, true, std::errc::file_exists, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    auto calls_of = file_systems()[2].calls;
    calls_of.renameat = c.renameat;
    const ScopedCalls calls(calls_of);
    touch(dir / "from", "ours");
    if (c.stranger) {
      touch(dir / "stranger", "theirs");
      g_stranger = dir / "stranger";
    }
    const auto moved = no_replace::move(dir / "from", dir / "to");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
    EXPECT_EQ(ks_spot_test::names_in(dir.path()), std::set<std::string>{"from"});
    EXPECT_EQ(bytes_of(dir / "from"), bytes(c.left));
  }
}

// A step as the recorder logs it, for the expected sequences below.
ks_spot_test::FsStep step(std::string call, const std::filesystem::path& from, const std::filesystem::path& to = {}) {
  return {std::move(call), ks_spot_test::resolved(from), to.empty() ? "" : ks_spot_test::resolved(to)};
}

TEST(NoReplaceMoveDurably, FlushesTheFileBeforeTheMoveAndTheFolderAfter) {
  const auto kinds = file_systems();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    const TempDir dir;
    touch(dir / ".a.ks-part", "ours");
    const auto from = dir / ".a.ks-part", to = dir / "a.wav";
    // What each file system's way of moving adds between the two flushes.
    const std::vector<std::vector<ks_spot_test::FsStep>> moves = {
        {step("rename_noreplace", from, to)},
        {step("rename_noreplace", from, to), step("link", from, to)},
        {step("rename_noreplace", from, to), step("link", from, to), step("reserve", to), step("rename", from, to)},
    };
    std::vector<ks_spot_test::FsStep> want{step("sync", from)};
    want.insert(want.end(), moves[i].begin(), moves[i].end());
    want.push_back(step("sync", dir.path()));

    const ks_spot_test::RecordedCalls calls(kinds[i].calls);
    const auto moved = no_replace::move_durably(from, to);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(calls.steps(), want);
    EXPECT_EQ(bytes_of(to), bytes("ours"));
    EXPECT_EQ(ks_spot_test::names_in(dir.path()), std::set<std::string>{"a.wav"});
  }
}

TEST(NoReplaceMoveDurably, AFailedFlushIsReportedAndAMissingOneIsNot) {
  struct Case {
    std::string name;
    int fail_sync_at;
    int error;
    bool moved;                   // what the move answers
    std::set<std::string> names;  // what the folder holds afterwards
  };
  const Case cases[] = {
      {"the file's: nothing is moved", 1, EIO, false, {"from"}},
      {"the folder's: the file already holds its name", 2, EIO, false, {"to"}},
      // A share or FUSE file system without a flush: the file holds its name, which is success.
      {"no flush for files on this file system", 1, EINVAL, true, {"to"}},
      {"no flush for folders on this file system", 2, EINVAL, true, {"to"}},
      {"flushes not supported at all", 2, EOPNOTSUPP, true, {"to"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    touch(dir / "from", "ours");
    const ks_spot_test::RecordedCalls calls(no_replace::system_calls(), c.fail_sync_at, c.error);
    const auto moved = no_replace::move_durably(dir / "from", dir / "to");
    ASSERT_EQ(moved.has_value(), c.moved);
    if (!c.moved) {
      EXPECT_EQ(moved.error(), std::errc::io_error);
    }
    EXPECT_EQ(ks_spot_test::names_in(dir.path()), c.names);
    EXPECT_EQ(bytes_of(dir / *c.names.begin()), bytes("ours"));
  }
}

TEST(NoReplaceMove, RefusesPathsWithNul) {
  const TempDir dir;
  touch(dir / "from");
  const auto moved = no_replace::move(dir / "from", (dir / "to").native() + std::string(1, '\0') + "x");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::invalid_argument);
  EXPECT_EQ(ks_spot_test::names_in(dir.path()), std::set<std::string>{"from"});
}

}  // namespace
