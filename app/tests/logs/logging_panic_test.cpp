#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ks_core/panic.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "logs/logging.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = kestrun::logging;
using ks_core::testing::TempDir;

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
  ::setenv("TZ", "MSK-3", 1);  // the child inherits it; the line shows the local offset
  ::tzset();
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
  }
  ::unsetenv("TZ");
  ::tzset();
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
