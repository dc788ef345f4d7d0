/*
 * Each test lets a child process die from a panic and matches what it wrote to stderr, first with
 * the default hook, then with a replacement that writes its own line and forwards to the hook it
 * displaced.
 */
#include "ks_core/panic.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

ks_core::PanicHook g_previous = nullptr;

void recording_hook(std::string_view message, const std::source_location& where) noexcept {
  const std::string line = "hook: " + std::string(message) + " @" + std::to_string(where.line()) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  g_previous(message, where);
}

TEST(PanicDeathTest, DefaultHookPrintsPlaceAndMessageThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ks_core::panic("всё сломалось"), "ПАНИКА на .*panic_test\\.cpp:[0-9]+: всё сломалось");
}

[[noreturn]] void install_hook_and_panic() {
  g_previous = ks_core::set_panic_hook(&recording_hook);
  ks_core::panic("x");
}
// The panic call sits exactly two lines up, so a line added between them breaks the expected
// number.
constexpr unsigned kPanicLine = __LINE__ - 2;

TEST(PanicDeathTest, InstalledHookRunsWithTheCallersLineAndMayChain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto line = std::to_string(kPanicLine);
  EXPECT_DEATH(install_hook_and_panic(), "hook: x @" + line + "\nПАНИКА на .*panic_test\\.cpp:" + line + ": x");
}

}  // namespace
