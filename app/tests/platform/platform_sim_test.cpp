// The simulated dialogs and windows that other areas' tests drive.
#include <gtest/gtest.h>

#include "ks_runtime/main_thread.hpp"
#include "platform/sim/services.hpp"

namespace {

using kestrun::platform::DialogRequest;
using kestrun::platform::DialogResult;
using kestrun::platform::WindowPosition;

// Two answers are queued for three dialogs, so the third shows what an empty queue gives. The
// answers go out in queue order, whatever kind of dialog asks.
TEST(SimDialogs, AnswersInQueueOrderOnTheMainThreadThenCancels) {
  ks_runtime::MainQueue main;
  kestrun::platform::sim::SimServices services(main);
  auto& dialogs = services.sim_dialogs;
  const DialogResult first{DialogResult::Outcome::chosen, {"/a/один.wav", "/b.wav"}, 1};
  const DialogResult second{DialogResult::Outcome::no_local_path, {}, 2};
  dialogs.queue(first);
  dialogs.queue(second);
  std::vector<DialogResult> answers;
  std::vector<bool> on_main;
  for (const auto kind : {DialogRequest::Kind::files, DialogRequest::Kind::folders, DialogRequest::Kind::save}) {
    DialogRequest request;
    request.kind = kind;
    services.dialogs().show(request, [&](DialogResult r) {
      answers.push_back(std::move(r));
      on_main.push_back(main.on_main_thread());
      // The third answer ends the loop from inside its own callback, and nothing else here stops
      // it. If an answer were lost, main.run() would keep waiting and the test would hang rather
      // than fail.
      if (answers.size() == 3) main.stop();
    });
  }
  EXPECT_TRUE(answers.empty());  // never answered inside show()
  main.run();
  ASSERT_EQ(answers.size(), 3U);
  EXPECT_EQ(answers[0], first);
  EXPECT_EQ(answers[1], second);
  EXPECT_EQ(answers[2].outcome, DialogResult::Outcome::cancelled);  // nothing queued
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
  ASSERT_EQ(dialogs.shown().size(), 3U);
  EXPECT_EQ(dialogs.shown()[1].kind, DialogRequest::Kind::folders);
}

TEST(SimWindows, StatesAndCallbacksFollowTheWindowManagerActions) {
  kestrun::platform::sim::SimWindows windows;
  std::vector<std::string> closing;
  std::vector<WindowPosition> moves;
  windows.on_close_requested([&](std::string_view label) { closing.emplace_back(label); });
  windows.on_moved([&](std::string_view, WindowPosition at) { moves.push_back(at); });
  kestrun::platform::WindowSpec joystick;
  joystick.label = "joystick";
  joystick.x = 100;
  joystick.y = 200;
  ASSERT_TRUE(windows.create(joystick));
  EXPECT_FALSE(windows.create(joystick));  // the label is taken
  EXPECT_EQ(windows.position("joystick"), (WindowPosition{100, 200}));
  EXPECT_TRUE(windows.focused("joystick"));

  windows.minimise("joystick");
  EXPECT_TRUE(windows.minimised("joystick"));
  EXPECT_FALSE(windows.visible("joystick"));
  EXPECT_FALSE(windows.on_screen("joystick"));
  // Raising a minimised window also restores it: it is on screen and focused again without a
  // separate call.
  ASSERT_TRUE(windows.bring_to_front("joystick"));
  EXPECT_TRUE(windows.focused("joystick") && windows.on_screen("joystick"));

  windows.move("joystick", {5, 6});
  // A close request reports the label to the callback and also removes the window, so the queries
  // below run against a label that no longer exists.
  windows.request_close("joystick");
  // There is one entry because creating the window at 100,200, minimising it and raising it are
  // not reported as moves.
  EXPECT_EQ(moves, (std::vector<WindowPosition>{{5, 6}}));
  EXPECT_EQ(closing, std::vector<std::string>{"joystick"});
  EXPECT_FALSE(windows.exists("joystick"));
  EXPECT_TRUE(windows.minimised("joystick"));  // an unknown label counts as minimised
}

}  // namespace
