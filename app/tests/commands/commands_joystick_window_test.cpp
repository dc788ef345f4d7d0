// The joystick window's commands that only ask: whether the window exists, and the note of the
// program in front as the pointer enters it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "command_host.hpp"
#include "joystick/focus.hpp"
#include "joystick/joywin.hpp"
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

}  // namespace
