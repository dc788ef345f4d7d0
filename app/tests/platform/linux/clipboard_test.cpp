// The clipboard on the test's X display: what copy_text puts there, xclip -o reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ks_core/testing/temp_dir.hpp"
#include "logs/logging.hpp"
#include "logs/report.hpp"
#include "logs/support.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/programs.hpp"
#include "platform/test_support.hpp"

namespace {

// Puts long Cyrillic texts on the clipboard through the desktop object and compares them whole
// with what xclip reads from the CLIPBOARD selection. The first test hands its own text to
// copy_text; the second lets copy_log make a report from a logs folder, then builds the expected
// report separately. Both need DISPLAY set and drop WAYLAND_DISPLAY from the process before the
// desktop is made.
TEST(Clipboard, FourHundredCyrillicLinesReadBack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_under_xvfb.sh";
  ::unsetenv("WAYLAND_DISPLAY");
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "2026-12-15 строка журнала №" + std::to_string(i) + " — «звук»\n";
  kestrun::platform::linux_os::LinuxPrograms programs;
  kestrun::platform::linux_os::LinuxDesktop desktop(programs, nullptr);
  const auto copied = desktop.copy_text(text);
  ASSERT_TRUE(copied) << copied.error().display();
  const auto back = platform_test::capture({"xclip", "-o", "-selection", "clipboard"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

// The whole support report, as "copy_log" makes it from a logs folder of 450 Cyrillic lines.
TEST(Clipboard, TheSupportReportReadsBackWhole) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_under_xvfb.sh";
  ::unsetenv("WAYLAND_DISPLAY");
  ks_core::testing::TempDir logs;
  {
    // The inner scope closes the stream, so all the lines are flushed to the file before copy_log
    // reads the folder.
    std::ofstream out(logs / "kestrun.log.2026-12-16.txt", std::ios::binary);
    for (int i = 1; i <= 450; ++i)
      out << "2026-12-16T10:00:00.000000Z  INFO kestrun::scan: этап 3: волны файл=«гром №" << i << "»\n";
  }
  kestrun::platform::linux_os::LinuxPrograms programs;
  kestrun::platform::linux_os::LinuxDesktop desktop(programs, nullptr);
  const auto copied = kestrun::support::copy_log(desktop, "0.1.0", "запущен, сессия не открыта", "2025.6", logs.path());
  ASSERT_TRUE(copied) << copied.error();
  // 450 lines were written, but the count stops at 400, the same limit tail_lines gets below.
  EXPECT_EQ(*copied, 400u);
  // The version, state and "2025.6" must repeat the arguments given to copy_log, or the texts
  // differ.
  const std::string want = kestrun::logging::report(
      {"0.1.0", kestrun::logging::system_line(desktop.system_facts()), "запущен, сессия не открыта", "2025.6"},
      kestrun::logging::tail_lines(logs.path(), 400));
  const auto back = platform_test::capture({"xclip", "-o", "-selection", "clipboard"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, want);
}

}  // namespace
