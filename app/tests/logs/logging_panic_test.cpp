#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ks_core/panic.hpp"
#include "ks_core/testing/child_test.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "ks_runtime/runtime.hpp"
#include "logs/logging.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = kestrun::logging;
using ks_core::testing::TempDir;
using kestrun::testing::ScopedTimeZone;
using kestrun::testing::ScopedUmask;

// Every line of every file in the folder (a crash at UTC midnight may split the run).
std::vector<std::string> all_lines(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

volatile std::uintptr_t g_bad_address = 16;

// ThreadSanitizer keeps SIGSEGV to itself unless TSAN_OPTIONS has allow_user_segv_handler=1.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerOwnsSegv = true;
#else
constexpr bool kSanitizerOwnsSegv = false;
#endif

void crash_unnamed_thread_exception() {
  std::thread([] { throw std::runtime_error("поток упал"); }).join();
}
void crash_thread_non_exception() {
  std::thread([] { throw 42; }).join();
}
void crash_segv() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }
void crash_panic_on_main() { ks_core::panic("инвариант нарушен"); }
constexpr unsigned kPanicLine = __LINE__ - 1;
void crash_panic_on_named_thread() {
  std::thread([] {
    ks_core::thread::set_name("ks-preview-window-long-name");
    ks_core::panic("окно");
  }).join();
}

// Each crash, in a child process, appends exactly one crash line with the right thread name,
// place and message, then a backtrace, to the day's file; the time is local with its offset.
TEST(PanicHookDeathTest, OneErrorLineWithThreadPlaceMessageAndBacktrace) {
  struct Case {
    std::string_view what;
    void (*crash)();
    std::string thread;
    std::string location;  // a regular expression
    std::string message;   // likewise
  };
  const std::string here = fmt::format(".*logging_panic_test\\.cpp:{}", kPanicLine);
  const Case cases[] = {
      {"exception on an unnamed thread", &crash_unnamed_thread_exception, "(без имени)", "\\?", "поток упал"},
      {"not an exception object", &crash_thread_non_exception, "(без имени)", "\\?", "\\(без текста\\)"},
      {"SIGSEGV on main", &crash_segv, "main", "0x[0-9a-f]+", "сигнал SIGSEGV \\(адрес 0x10\\)"},
      {"panic on main", &crash_panic_on_main, "main", here, "инвариант нарушен"},
      {"panic on a named thread", &crash_panic_on_named_thread, "ks-preview-window-long-name",
       ".*logging_panic_test\\.cpp:[0-9]+", "окно"},
  };
  const ScopedTimeZone zone("MSK-3");  // the child inherits it; the line shows the local offset
  const ScopedUmask usual(022);        // inherited too; alone it would give 0755 and 0644
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (kSanitizerOwnsSegv && c.crash == &crash_segv) continue;
    TempDir dir;
    const auto logs = dir / "nested" / "logs";
    EXPECT_DEATH(
        {
          lg::install_panic_hook(logs);
          c.crash();
        },
        "");
    const auto lines = all_lines(logs);
    std::string thread_pattern;
    for (const char ch : c.thread) {
      if (ch == '(' || ch == ')') thread_pattern += '\\';
      thread_pattern += ch;
    }
    const std::string head =
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\\+03:00 ERROR "
        "kestrun::panic: ПАНИКА в потоке «" +
        thread_pattern + "» на " + c.location + ": " + c.message;
    std::size_t heads = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(" ERROR kestrun::panic: ") != std::string::npos) {
        ++heads;
        at = i;
      }
    ASSERT_EQ(heads, 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_THAT(lines[at], testing::MatchesRegex(head));
    // backtrace_symbols_fd lines: "binary(symbol+0x1f)[0x55…]".
    ASSERT_GT(lines.size(), at + 3);
    EXPECT_THAT(lines[at + 1], testing::ContainsRegex("\\[0x[0-9a-f]+\\]$"));
    // The logs are in the private data folder.
    EXPECT_EQ(fs::status(logs).permissions(), fs::perms(0700));
    for (const auto& f : fs::directory_iterator(logs)) EXPECT_EQ(f.status().permissions(), fs::perms(0600)) << f.path();
  }
}

// ---- a stack overflow, in a child process started afresh -----------------------------------------

constexpr std::string_view kOverflowLogsVar = "KS_OVERFLOW_LOGS";
constexpr std::string_view kOverflowOnVar = "KS_OVERFLOW_ON";  // main, runtime or blocking
constexpr const char* kOverflowChildTest = "StackOverflowChild.RecursesUntilTheStackEnds";

volatile bool g_stop_recursing = false;

// Never returns while g_stop_recursing is unset; the array makes each frame large.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_stop_recursing) return pad[0];
  return recurse(depth + 1) + pad[0];
}

ks_runtime::Task<void> overflow_task() {
  (void)recurse(0);
  co_return;
}

TEST(StackOverflowChild, RecursesUntilTheStackEnds) {
  const char* logs = std::getenv(std::string(kOverflowLogsVar).c_str());
  const char* on = std::getenv(std::string(kOverflowOnVar).c_str());
  if (logs == nullptr || on == nullptr) GTEST_SKIP() << "the stack-overflow test starts this one itself";
  ::alarm(60);  // a child that never overflows ends by SIGALRM, which the parent reports
  lg::install_panic_hook(logs);
  const std::string_view where = on;
  if (where == "main") {
    (void)recurse(0);
  } else if (where == "runtime") {
    ks_runtime::RuntimeOptions options;
    options.workers = 1;
    ks_runtime::Runtime runtime(std::move(options));
    runtime.spawn_detached("overflow", overflow_task());
    for (;;) ::pause();
  } else if (where == "blocking") {
    ks_runtime::BlockingPool pool;
    ASSERT_TRUE(pool.submit([] { (void)recurse(0); }));
    for (;;) ::pause();
  }
  FAIL() << "no overflow for " << where;
}

// A thread that overflows its stack still writes the crash line: the handler runs on a stack of
// its own. The child runs without the sanitizer's own signal stack and SIGSEGV handler, which
// would otherwise stand in for ours.
TEST(PanicHook, StackOverflowStillWritesTheCrashLine) {
  if (kSanitizerOwnsSegv) GTEST_SKIP() << "the sanitizer keeps SIGSEGV";
  struct Case {
    std::string_view on;
    std::string_view thread;
  };
  const Case cases[] = {{"main", "main"}, {"runtime", "ks-runtime-1"}, {"blocking", "ks-blocking-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    TempDir dir;
    const auto logs = dir / "logs";
    const auto spawned = ks_core::testing::spawn_child_test(
        {.test = kOverflowChildTest,
         .drop = {"KS_OVERFLOW_", "ASAN_OPTIONS="},
         .add = {ks_core::testing::asan_options_with("handle_segv=0:use_sigaltstack=0"),
                 fmt::format("{}={}", kOverflowLogsVar, logs.native()), fmt::format("{}={}", kOverflowOnVar, c.on)}});
    ASSERT_TRUE(spawned) << std::strerror(spawned.error());
    const pid_t child = *spawned;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const auto lines = all_lines(logs);
    std::size_t heads = 0;
    std::string head;
    for (const auto& line : lines)
      if (line.find(" ERROR kestrun::panic: ") != std::string::npos) {
        ++heads;
        head = line;
      }
    ASSERT_EQ(heads, 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_THAT(head, testing::ContainsRegex(fmt::format(
                          "ПАНИКА в потоке «{}» на 0x[0-9a-f]+: сигнал SIGSEGV \\(адрес 0x[0-9a-f]+\\)$", c.thread)));
  }
}

TEST(PanicLine, LocalTimeWithOffsetAndCutAtAWholeCharacter) {
  struct Case {
    std::int64_t micros;
    long offset;
    std::string_view want;
  };
  const Case cases[] = {
      {1'797'386'701'123'456, 3 * 3600, "2026-12-16T05:05:01.123456+03:00"},
      {1'797'386'701'000'001, -(5 * 3600 + 30 * 60), "2026-12-15T20:35:01.000001-05:30"},
      {0, 0, "1970-01-01T00:00:00.000000+00:00"},
      {-1, 0, "1969-12-31T23:59:59.999999+00:00"},
      {1'709'251'199'999'999, 20700, "2024-03-01T05:44:59.999999+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[512];
    const auto n = lg::format_panic_line(buf, c.micros, c.offset, "main", "a.cpp:7", "сбой");
    EXPECT_EQ(std::string_view(buf, n),
              std::string(c.want) + " ERROR kestrun::panic: ПАНИКА в потоке «main» на a.cpp:7: сбой\n");
  }
  // Too long for the buffer: cut, but never inside a character, and still ended by a newline.
  for (std::size_t size = 60; size < 140; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buf(size);
    const auto n = lg::format_panic_line(buf, 0, 0, "поток", "a.cpp:7", "ёёёёёёёёёёёёёёёёёёёё");
    ASSERT_LE(n, size);
    const std::string_view got(buf.data(), n);
    EXPECT_TRUE(got.ends_with('\n'));
    EXPECT_TRUE(ks_core::text::is_valid_utf8(got));
  }
}

// A thread name, a place or a message from outside (an exception's text naming a file) cannot
// add a line to the log or reach a terminal as a control sequence.
TEST(PanicLine, OutsideTextIsEscaped) {
  struct Case {
    std::string_view thread, location, message;
    std::string_view want;  // after "ПАНИКА в потоке "
  };
  const Case cases[] = {
      {"main", "?", "cannot open: \"/sfx/a\nb\x1b[2J.wav\"", R"(«main» на ?: cannot open: "/sfx/a\nb\x1b[2J.wav")"},
      {"ks\x7f\xc2\x85", "a.cpp:7", R"(C:\n)", R"(«ks\x7f\xc2\x85» на a.cpp:7: C:\\n)"},
      {"main", "x\ny", "\xff\r", R"(«main» на x\ny: \xff\x0d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[512];
    const auto n = lg::format_panic_line(buf, 0, 0, c.thread, c.location, c.message);
    EXPECT_EQ(std::string_view(buf, n),
              "1970-01-01T00:00:00.000000+00:00 ERROR kestrun::panic: ПАНИКА в потоке " + std::string(c.want) + "\n");
  }
}

}  // namespace
