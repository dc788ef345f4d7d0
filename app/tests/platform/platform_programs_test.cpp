// The program runner on real children: argument vectors, piped input, the time limit, reaping.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ks_core/testing/temp_dir.hpp"
#include "platform/linux/programs.hpp"
#include "platform/sim/programs.hpp"
#include "platform/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrun::platform::ProgramError;
using kestrun::platform::linux_os::LinuxPrograms;
using platform_test::children_of_self;

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the test.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinuxPrograms, ArgumentsArriveUnchangedWithoutAShell) {
  ks_core::testing::TempDir dir;
  const auto record = dir.path() / "args";
  platform_test::write_recorder(dir.path(), "record-args", record);
  platform_test::PathOverride path(dir.path(), /*keep_system=*/true);
  LinuxPrograms programs;
  // Each would be split, globbed or expanded by a shell.
  const std::vector<std::string> args = {"two words", "-rf", "$HOME", "*", "a;b", "Звук «x»", ""};
  // The program name is element 0, and the recorder is expected to report only what follows it.
  // The empty last argument has to survive too.
  std::vector<std::string> argv = {"record-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(programs.start(argv));
  const auto got = platform_test::read_record(record);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, args);
}

TEST(LinuxPrograms, NoZombieAfterAHundredStarts) {
  LinuxPrograms programs;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(programs.start({"true"}));
  // start() does not report the child's end, so the count is polled until it reaches zero. The
  // process table is then read as a second, independent check that no finished child is left
  // waiting.
  ASSERT_TRUE(platform_test::eventually([&] { return LinuxPrograms::unreaped() == 0; }));
  for (const auto& c : children_of_self()) EXPECT_NE(c.state, 'Z') << "zombie " << c.pid;
}

TEST(LinuxPrograms, RunHandsTheWholeInputToTheChild) {
  ks_core::testing::TempDir dir;
  const auto out = dir.path() / "out";
  std::string input;
  // Each line takes 14 bytes plus its digits: 56000 + 14890 = 70890 bytes in all, above the 65536
  // a Linux pipe holds by default. One write cannot take it all, so the runner has to continue as
  // the child reads.
  for (int i = 0; i < 4000; ++i) input += "строка " + std::to_string(i) + "\n";  // beyond one pipe buffer
  LinuxPrograms programs;
  // With sh -c the argument after the script becomes $0, so the output path reaches the shell
  // without being pasted into its text.
  ASSERT_TRUE(programs.run({"sh", "-c", "cat > \"$0\"", out.string()}, input, 10s));
  EXPECT_EQ(slurp(out), input);
}

TEST(LinuxPrograms, RunFailuresAreTheirOwnKinds) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProgramError::Kind kind;
    int status;
    bool input = false;  // a megabyte on its input; else none, so the exit is not raced by EPIPE
  };
  // A child ended by a signal is reported as 128 plus the signal number, so signal 9 gives 137. An
  // empty vector has no program to start, and an argument with a NUL cannot be passed as a C
  // string; both are refused before anything runs.
  const Case cases[] = {
      {"exit 3", {"sh", "-c", "exit 3"}, ProgramError::Kind::exit_status, 3},
      {"killed", {"sh", "-c", "kill -9 $$"}, ProgramError::Kind::exit_status, 128 + 9},
      {"missing", {"kestrun-no-such-program"}, ProgramError::Kind::not_started, 0},
      {"empty", {}, ProgramError::Kind::not_started, 0},
      {"nul", {"echo", std::string("a\0b", 3)}, ProgramError::Kind::not_started, 0},
      // Closes its input at once: the write fails (EPIPE, not a signal that ends us).
      {"closed input", {"sh", "-c", "exec 0<&-; exec sleep 30"}, ProgramError::Kind::write_failed, 0, true},
  };
  const std::string input(1 << 20, 'x');
  LinuxPrograms programs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = programs.run(c.argv, c.input ? input : std::string(), 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    EXPECT_EQ(got.error().status, c.status);
  }
  // This includes the child that closed its input and would sleep for 30 s: run() has to end and
  // reap it before returning the error.
  EXPECT_TRUE(children_of_self().empty());
}

TEST(LinuxPrograms, AChildThatNeverReadsIsCutOffAtTheLimitAndReaped) {
  LinuxPrograms programs;
  const auto began = std::chrono::steady_clock::now();
  // The megabyte fills the pipe and sleep reads none of it, so the limit has to cover the writing
  // as well as the wait for the exit.
  const auto got = programs.run({"sleep", "30"}, std::string(1 << 20, 'x'), 100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ProgramError::Kind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // not the child's own 30 s
  EXPECT_TRUE(children_of_self().empty());
}

// The queued answer goes to the first call, and with the queue empty the next call succeeds. The
// refused start is recorded as well.
TEST(SimPrograms, RecordsAndAnswersInQueueOrder) {
  kestrun::platform::sim::SimPrograms sim;
  sim.queue(std::unexpected(ProgramError{ProgramError::Kind::not_started, 0, "x"}));
  EXPECT_FALSE(sim.start({"xdg-open", "/a"}));
  EXPECT_TRUE(sim.run({"xclip"}, "text", 5s));
  const auto started = sim.started();
  ASSERT_EQ(started.size(), 2U);
  EXPECT_EQ(started[0].argv, (std::vector<std::string>{"xdg-open", "/a"}));
  EXPECT_EQ(started[1].input, "text");
  EXPECT_EQ(started[1].limit, 5s);
}

}  // namespace
