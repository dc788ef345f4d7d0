// The clipboard on the test's X display: what copy_text puts there, xclip -o reads back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/desktop.hpp"
#include "platform/linux/programs.hpp"
#include "platform/test_support.hpp"

namespace {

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

}  // namespace
