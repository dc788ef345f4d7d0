/*
 * Feeds a table of handle settings to handles() and compares both lengths it returns with one
 * expected value per row, covering rounding, limits, bad numbers and the choice of unit.
 */
#include "state/daw_handles.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using kestrun::daw::handles;
using kestrun::dto::HandleSettings;
using kestrun::dto::HandleUnit;
using ks_spot::HandleLength;

TEST(Handles, ClampRoundAndFallBackToZeroInTheirUnit) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    HandleSettings settings;
    HandleLength want;
  };
  // Halves round up, and a value past the limit ends on the limit: 600000.6 ms gives 600000, not
  // 600001. Infinity does not count as "past the limit"; like NaN it becomes 0, in the unit that
  // was asked for.
  const Case cases[] = {
      {"whole file ignores the lengths",
       {.ms = 5.0, .whole_file = true, .unit = HandleUnit::frames},
       HandleLength::whole_file()},
      {"ms as given", {.ms = 250.0}, HandleLength::ms(250)},
      {"ms half rounds up", {.ms = 2.5}, HandleLength::ms(3)},
      {"ms just below half rounds down", {.ms = 2.49}, HandleLength::ms(2)},
      {"ms above the limit", {.ms = 600000.6}, HandleLength::ms(600000)},
      {"ms negative", {.ms = -0.5}, HandleLength::ms(0)},
      {"ms NaN", {.ms = nan}, HandleLength::ms(0)},
      {"ms infinite", {.ms = inf}, HandleLength::ms(0)},
      {"frames by the unit, ms ignored",
       {.ms = 99.0, .unit = HandleUnit::frames, .frames = 10.5},
       HandleLength::frames(11)},
      {"frames above the limit", {.unit = HandleUnit::frames, .frames = 1e9}, HandleLength::frames(432000)},
      {"frames NaN", {.unit = HandleUnit::frames, .frames = nan}, HandleLength::frames(0)},
      {"frames minus infinity", {.unit = HandleUnit::frames, .frames = -inf}, HandleLength::frames(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings hold a single length for both sides, so head and tail must each equal the same
    // expected value.
    const auto [head, tail] = handles(c.settings);
    EXPECT_EQ(head, c.want);
    EXPECT_EQ(tail, c.want);
  }
}

}  // namespace
