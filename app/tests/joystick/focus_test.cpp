// Handing the keyboard back, on the simulated workspace: which program is noted, when an
// activation is asked for, and on which thread it happens. The same rules on a real X display
// are in tests/platform/linux/workspace_test.cpp.
#include "joystick/focus.hpp"

#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "commands/files.hpp"
#include "contract/ipc.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/log.hpp"
#include "ks_runtime/main_thread.hpp"
#include "platform/sim/services.hpp"

namespace kestrun::focus {
namespace {

using platform::sim::SimWorkspace;

// The real process id, so a simulated front window with this pid counts as the program's own; the
// other two pids are plain numbers that only have to differ from it.
const std::int32_t kOwn = static_cast<std::int32_t>(::getpid());
constexpr std::int32_t kEditor = 4242;
constexpr std::int32_t kOther = 5151;

// Matches on the target or the message, because a failed hand-over is logged by the commands under
// their own target, not kLogTarget.
std::size_t focus_lines(ks_core::log::ScopedCapture& log) {
  std::size_t n = 0;
  for (const auto& r : log->records())
    if (r.target == kLogTarget || r.message == "фокус не возвращён") ++n;
  return n;
}

TEST(RememberFront, NotesOtherProgramsAndKeepsThemWhileThisOneIsInFront) {
  SimWorkspace ws;
  // FRONT is a global that outlives each test, so every test here stores its own starting value
  // first.
  FRONT.store(0);
  struct Step {
    std::optional<std::int32_t> front;
    std::int32_t noted;  // FRONT afterwards
  };
  // The order matters, since each step starts from the FRONT the previous one left: 0 stays 0
  // through no front and kOwn, becomes 4242 at kEditor, survives kOwn and no front, then becomes
  // 5151 at kOther and survives kOwn.
  const Step steps[] = {{std::nullopt, 0}, {kOwn, 0}, {kEditor, kEditor}, {kOwn, kEditor},
                        {std::nullopt, kEditor}, {kOther, kOther}, {kOwn, kOther}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.front.value_or(-1));
    ws.set_front(s.front);
    remember_front(ws);
    EXPECT_EQ(FRONT.load(), s.noted);
  }
}

TEST(RestoreFront, ActivatesOnlyANotedProgramThatRunsAndIsBehind) {
  ks_core::log::ScopedCapture log;
  struct Case {
    const char* what;
    std::int32_t noted;
    std::optional<std::int32_t> front;
    bool quit;
    bool activated;
  };
  // The last row differs from "behind this program" only in quit, so the missing activation there
  // can come only from the program having ended.
  const Case cases[] = {
      {"nothing noted yet", 0, kOwn, false, false},
      {"behind this program", kEditor, kOwn, false, true},
      {"no program in front", kEditor, std::nullopt, false, true},
      {"already in front", kEditor, kEditor, false, false},
      {"has quit", kEditor, kOwn, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new workspace for each case, so activations count from zero and a quit program does not
    // carry over.
    SimWorkspace ws;
    ws.set_front(c.front);
    if (c.quit) ws.quit(kEditor);
    FRONT.store(c.noted);
    restore_front(ws);
    EXPECT_EQ(ws.activations().size(), c.activated ? 1u : 0u);
    if (c.activated) {
      EXPECT_EQ(ws.activations()[0].pid, kEditor);
      EXPECT_EQ(ws.front_pid(), kEditor);
    }
  }
  EXPECT_EQ(focus_lines(log), 0u);  // none of these is a failure
}

TEST(RestoreFront, ARefusedActivationIsLoggedWithThePid) {
  ks_core::log::ScopedCapture log;
  SimWorkspace ws;
  ws.set_front(kOwn);
  ws.refuse_next();
  FRONT.store(kEditor);
  restore_front(ws);
  EXPECT_TRUE(ws.activations().empty());
  // Fatal on purpose: back() below needs at least one line.
  ASSERT_EQ(focus_lines(log), 1u);
  EXPECT_TRUE(log->contains(ks_core::log::Level::debug, kLogTarget, "программа не вернулась вперёд"));
  EXPECT_NE(log->lines().back().find("pid=4242"), std::string::npos) << log->lines().back();
}

// The services give_focus_back reaches, hooked up for one test.
struct Hooked {
  // services is built before this body runs, so the hooked pointer is valid; the destructor
  // unhooks it before the member is destroyed.
  explicit Hooked(ks_runtime::MainThread& main) : services(main) {
    commands::hook_up({&services, {}});
  }
  ~Hooked() { commands::hook_up({}); }
  platform::sim::SimServices services;
};

TEST(GiveFocusBack, RunsAtOnceOnTheMainThreadAndIsPostedFromOthers) {
  testing::FakeApp app;
  Hooked hooked(app.loop());
  auto& ws = hooked.services.sim_workspace;
  ws.set_front(kOwn);
  FRONT.store(kEditor);

  commands::give_focus_back(app);  // the test's thread is the fake app's main thread
  ASSERT_EQ(ws.activations().size(), 1u);
  EXPECT_EQ(ws.activations()[0].thread, std::this_thread::get_id());

  // The first activation brought kEditor to the front; without this reset the second call would
  // find it already there and ask for nothing.
  ws.set_front(kOwn);
  // Joining first means the post has been made when the count is checked, and TestLoop runs posted
  // work only inside run_until, so the count is still 1.
  std::thread([&] { commands::give_focus_back(app); }).join();
  EXPECT_EQ(ws.activations().size(), 1u);  // posted, not yet run
  ASSERT_TRUE(app.loop().run_until([&] { return ws.activations().size() == 2; }));
  EXPECT_EQ(ws.activations()[1].pid, kEditor);
  EXPECT_EQ(ws.activations()[1].thread, std::this_thread::get_id());
}

// An application whose loop has ended: posting fails.
class EndedApp final : public run::App {
 public:
  EndedApp() { loop_.stop(); }
  ipc::Emitter& emitter() override { return emitter_; }
  ks_runtime::MainThread& main_thread() override { return loop_; }
  void exit(int) override {}

 private:
  ipc::RecordingEmitter emitter_;
  ks_runtime::MainQueue loop_;
};

TEST(GiveFocusBack, AnEndedLoopOnlyLogs) {
  ks_core::log::ScopedCapture log;
  EndedApp app;
  // Declared after app, so it is unhooked and destroyed while the loop it refers to still exists.
  Hooked hooked(app.main_thread());
  FRONT.store(kEditor);
  // From another thread the call has to post, which is the step that fails here; on the main
  // thread it would run at once.
  std::thread([&] { commands::give_focus_back(app); }).join();
  EXPECT_TRUE(hooked.services.sim_workspace.activations().empty());
  EXPECT_TRUE(log->contains(ks_core::log::Level::debug, "kestrun::commands", "фокус не возвращён"));
}

}  // namespace
}  // namespace kestrun::focus
