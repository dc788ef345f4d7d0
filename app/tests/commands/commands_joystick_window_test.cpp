// The joystick window's commands that only ask (whether the window exists, the note of the program
// in front as the pointer enters it) and the global keys' capture mode and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "command_host.hpp"
#include "joystick/focus.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "start/run.hpp"

namespace {

using kestrun::testing::CommandHost;
namespace focus = kestrun::focus;

TEST(JoystickWindowCommands, OpenFollowsTheWindowUpToItsCloseButton) {
  CommandHost host;
  auto& windows = host.platform().sim_windows;
  kestrun::run::connect_window_events(host.app(), windows, [&] { return host.state_ptr(); });
  EXPECT_EQ(host.invoke("joystick_window_open").text, "false");
  ASSERT_EQ(host.invoke("toggle_joystick_window").text, "true");
  EXPECT_EQ(host.invoke("joystick_window_open", "{}", "joystick").text, "true");

  windows.request_close("joystick");
  EXPECT_EQ(host.invoke("joystick_window_open").text, "false");
  // The settings are not what it answers from.
  ASSERT_TRUE(host.state().settings().flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(host.state().settings().get().joystick_window.open);
  kestrun::joywin::POSITION.clear();
}

TEST(JoystickWindowCommands, HoverNotesTheProgramInFrontButNeverThisOne) {
  CommandHost host;
  auto& workspace = host.platform().sim_workspace;
  focus::FRONT.store(0);
  workspace.set_front(5151);
  EXPECT_EQ(host.invoke("joystick_hover", "{}", "joystick").text, "null");
  EXPECT_EQ(focus::FRONT.load(), 5151);

  workspace.set_front(static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(host.invoke("joystick_hover", "{}", "joystick").text, "null");
  EXPECT_EQ(focus::FRONT.load(), 5151);
  focus::FRONT.store(0);
}

// Capture lets go of the keys whatever they are; its end installs the stored ones again.
TEST(JoystickWindowCommands, CaptureAnswersTheStatusAfterTheChange) {
  CommandHost host;
  kestrun::hotkeys::hook_up({&host.wait_clock(), {}});  // the capture timer never falls due here
  const auto& calls = host.platform().sim_shortcuts;
  auto status = [&](std::string_view args) {
    return kestrun::testing::parsed(host.invoke("joystick_capture", std::string(args)));
  };
  const nlohmann::json idle = {{"active", false}, {"problems", nlohmann::json::array()}};
  const nlohmann::json installed = {{"active", true}, {"problems", nlohmann::json::array()}};

  // Not capturing: an end changes nothing and answers the status as it is.
  EXPECT_EQ(status(R"({"active": false})"), idle);
  EXPECT_EQ(calls.registered().size(), 0U);

  EXPECT_EQ(status(R"({"active": true})"), idle);
  EXPECT_EQ(kestrun::testing::parsed(host.invoke("global_joystick_status")), idle);
  EXPECT_EQ(status(R"({"active": false})"), installed);  // the defaults, F13 to F16
  EXPECT_EQ(calls.registered().size(), 4U);
  EXPECT_EQ(kestrun::testing::parsed(host.invoke("global_joystick_status")), installed);

  // The dispatcher's own check of the argument.
  EXPECT_EQ(host.invoke("joystick_capture", R"({"active": "yes"})").form, kestrun::run::Answer::Form::error);
  kestrun::hotkeys::hook_up({});
}

TEST(JoystickWindowCommands, StatusNamesTheSlotThatLacksAModifier) {
  CommandHost host;
  auto saved =
      host.state().settings().update([](kestrun::settings::Settings& s) { s.global_joystick.up = "Shift+F5"; });
  ASSERT_TRUE(saved);
  (void)kestrun::hotkeys::apply(host.app(), host.state(), saved->global_joystick);
  const auto got = kestrun::testing::parsed(host.invoke("global_joystick_status"));
  EXPECT_EQ(got["active"], true);
  ASSERT_EQ(got["problems"].size(), 1U);
  const auto problem = nlohmann::json::parse(got["problems"][0].get<std::string>());
  EXPECT_EQ(problem["code"], "hotkey.needsModifier");
  EXPECT_EQ(problem["params"]["shortcut"], "Shift+F5");
}

}  // namespace
