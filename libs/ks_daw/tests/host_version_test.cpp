/*
 * Checks that display and a message parameter give the same text for a host version.
 */
#include "ks_daw/host_version.hpp"

#include <gtest/gtest.h>

#include "ks_core/message.hpp"

namespace {

TEST(HostVersion, DisplayAndMessageParameter) {
  struct Case {
    ks_daw::HostVersion v;
    std::string_view text;
  };
  // A zero third number is left out: 2025, 6, 0 gives 2025.6.
  const Case cases[] = {{{2025, 6, 0}, "2025.6"}, {{2024, 10, 2}, "2024.10.2"}, {{0, 0, 0}, "0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks_daw::display(c.v), c.text);
    EXPECT_EQ(ks_core::UiMessage("daw.hostTooOld").with("version", c.v).params.at("version"), c.text);
  }
}

}  // namespace
