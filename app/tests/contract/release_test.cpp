/*
 * Checks by table whether a developer variable switches anything on in a given build kind, and
 * what is logged once a page's backend mark has been read. A row opens its log capture before the
 * call and then compares the result together with the logged lines, so a right answer with a
 * missing or extra warning still fails. The page table passes the mark it has just read on to the
 * logging call, which tests the two functions as a pair.
 */
#include "contract/release.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ks_core/log.hpp"
#include "scoped_env.hpp"

namespace {

using kestrun::release::BuildKind;
using kestrun::release::env_switch;

using kestrun::testing::ScopedEnv;

TEST(EnvSwitch, ReleaseNeverSwitchesOnAndSaysSoForAnAcceptedValue) {
  struct Case {
    BuildKind build;
    const char* name;
    // Unset and empty are separate inputs: nullopt reaches ScopedEnv as a null pointer, while ""
    // is passed on as an empty string.
    std::optional<std::string> value;
    bool on;
    bool warned;
  };
  const Case cases[] = {
      {BuildKind::release, "KS_MOCK", "1", false, true},
      {BuildKind::release, "KS_MOCK", "true", false, true},
      {BuildKind::release, "KS_MOCK", "yes", false, false},   // not an accepted value
      {BuildKind::release, "KS_MOCK", "TRUE", false, false},  // case counts
      {BuildKind::release, "KS_MOCK", " 1", false, false},    // so do spaces
      {BuildKind::release, "KS_PERF", std::nullopt, false, false},
      {BuildKind::development, "KS_MOCK", "1", true, false},
      {BuildKind::development, "KS_MOCK", "true", true, false},
      {BuildKind::development, "KS_MOCK", "yes", false, false},
      {BuildKind::development, "KS_MOCK", "", false, false},
      {BuildKind::development, "KS_MOCK", "\xff", false, false},
      {BuildKind::development, "KS_PERF", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}={}", c.build == BuildKind::release ? "release" : "development", c.name,
                             c.value.value_or("(unset)")));
    ScopedEnv env(c.name, c.value ? c.value->c_str() : nullptr);
    ks_core::log::ScopedCapture capture;
    EXPECT_EQ(env_switch(c.build, c.name, {"1", "true"}), c.on);
    if (c.warned) {
      // The whole list is compared, so a second line or a changed level, target or field fails
      // too.
      EXPECT_EQ(capture->lines(), std::vector<std::string>{fmt::format(
                                      "WARN kestrun::release: переменная разработчика в релизной сборке не действует "
                                      "variable={}",
                                      c.name)});
    } else {
      EXPECT_TRUE(capture->lines().empty());
    }
  }
}

TEST(EnvSwitch, ThisBuildFollowsItsKind) {
  ScopedEnv env("KS_MOCK", "1");
  // The expected side is computed from the build's own kind, so the test holds in both: with the
  // value 1 it wants true in development and false otherwise.
  EXPECT_EQ(env_switch("KS_MOCK", {"1"}), kestrun::release::kBuildKind == BuildKind::development);
}

// A page built with KS_MOCK=1 stayed packed after a plain rebuild, and nothing said so. Then a
// native page beside the mock workstation was taken for a stale build, though it is the only one.
TEST(PageBackend, ReadsTheMarkAndWarnsWhenThePageAndTheNativeSideDisagree) {
  struct Case {
    const char* html;
    bool native_mock;
    const char* page;
    // Both "sim" rows warn whichever way native_mock stands, and both "native" rows stay quiet, so
    // the mark decides here and not a plain comparison of the two sides.
    bool warned;
  };
  // "simulated" must read as unknown: the mark is matched whole, not by its first letters.
  const Case cases[] = {
      {R"(<head><meta name="ks-backend" content="sim"></head>)", true, "sim", true},
      {R"(<head><meta name="ks-backend" content="native"></head>)", false, "native", false},
      {R"(<head><meta name="ks-backend" content="sim"></head>)", false, "sim", true},
      {R"(<head><meta name="ks-backend" content="native"></head>)", true, "native", false},
      {R"(<head><meta name="ks-backend" content="simulated"></head>)", false, "unknown", false},
      {"<head></head>", false, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    ks_core::log::ScopedCapture log;
    const auto page = kestrun::release::page_backend(c.html);
    EXPECT_EQ(page, c.page);
    kestrun::release::log_backends(page, c.native_mock);
    EXPECT_TRUE(log->contains(ks_core::log::Level::info, "kestrun::release", "бэкенды страницы и программы"));
    EXPECT_EQ(log->contains(ks_core::log::Level::warn, "kestrun::release", "страница собрана для другого бэкенда"),
              c.warned);
  }
}

}  // namespace
