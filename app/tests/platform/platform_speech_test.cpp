// The names the voice input's log gives the microphone permission.
#include <gtest/gtest.h>

#include "platform/speech.hpp"

namespace {

namespace ps = kestrun::platform::speech;

// The log printed the permission's four-character code as a number (status=1735552628).
TEST(RecordPermissionName, NamesTheKnownValuesAndSpellsOutOthers) {
  struct Case {
    std::uint32_t permission;
    const char* name;
  };
  const Case cases[] = {
      {ps::kGranted, "granted"},
      {ps::kDeniedMic, "denied"},
      {ps::kUndetermined, "undetermined"},
      {ps::four_cc("abcd"), "abcd"},  // a code the service may add later
      {0, "unknown"},
      {0x41424300, "unknown"},  // a NUL among the characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ps::record_permission_name(c.permission), c.name);
  }
}

}  // namespace
