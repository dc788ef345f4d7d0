// The commands the dispatcher answers from the application state alone.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "contract/dispatch.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/json.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/history/history.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/state.hpp"

namespace {

namespace run = kestrun::run;
using kestrun::state::AppState;
using ks_core::testing::TempDir;

// Fixture for commands that need no main loop turn. The state is opened by the test and not by the
// constructor, so that a test can first put broken files into the directory the state will read.
class InlineCommands : public ::testing::Test {
 protected:
  TempDir dir;
  kestrun::testing::FakeApp app;
  run::Bodies bodies;
  std::unique_ptr<ks_runtime::Runtime> runtime = std::make_unique<ks_runtime::Runtime>();
  // Null until open_state() runs; call() passes it on as it is, so open the state first.
  std::shared_ptr<AppState> state;

  InlineCommands() { run::register_bodies(bodies); }
  // Members are destroyed in reverse order, which would drop the state before the runtime.
  // Resetting here stops the runtime while the state, the bodies and the application still exist.
  ~InlineCommands() override { runtime.reset(); }

  void open_state() { state = AppState::open(dir.path(), false); }

  // Synchronous commands answer before invoke_handler returns.
  run::Answer call(std::string command, std::string args = "{}", std::string window = "main") {
    // The reply callback writes to this local by reference, which works only because the answer
    // comes before invoke_handler returns. An asynchronous command must not go through here: its
    // answer could arrive after the local is gone.
    std::optional<run::Answer> got;
    run::Message m{std::move(command), std::move(args), std::move(window), nullptr,
                   [&](run::Answer a) { got = std::move(a); }};
    EXPECT_TRUE(run::invoke_handler(run::Context{bodies, app, *runtime, state}, std::move(m)));
    return got.value_or(run::Answer::error("no answer"));
  }
};

TEST_F(InlineCommands, BackendInfoOfACleanStart) {
  open_state();
  EXPECT_EQ(call("get_backend_info"),
            run::Answer::json(R"({"appVersion":"1.0.0-beta.6","buildCommit":"e8c6687","ptslSdk":"2026.11",)"
                              R"("ipcVersion":21,"mock":false,"startupError":null,"startupNotices":[],"desktop":null})"));
}

TEST_F(InlineCommands, BackendInfoCarriesTheStoredOpenErrorAndNotices) {
  std::filesystem::create_directories(dir / "library.db");  // the catalogue cannot open
  std::ofstream(dir / "settings.json") << "{not json";
  open_state();
  // Must be fatal, because the error is dereferenced below.
  ASSERT_TRUE(state->open_error());

  const run::Answer a = call("get_backend_info");
  ASSERT_EQ(a.form, run::Answer::Form::json) << a.text;
  const auto v = ks_core::json::parse(a.text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ipcVersion"], 21);
  EXPECT_EQ((*v)["startupError"], *state->open_error());
  // Compared with what the state holds and not with a fixed number, so the test does not depend on
  // how many notices the broken settings produce.
  EXPECT_EQ((*v)["startupNotices"].size(), state->notices().size());
}

TEST_F(InlineCommands, ScanningLibrariesListsTheClaimsInOrder) {
  open_state();
  EXPECT_EQ(call("scanning_libraries").text, "[]");
  // The ids are deliberately unsorted: the answer has to keep the order of claiming, and releasing
  // 2 from the middle must leave 5 before 9.
  for (const std::int64_t id : {5, 2, 9}) ASSERT_TRUE(state->claim_scan(id));
  EXPECT_EQ(call("scanning_libraries"), run::Answer::json("[5,2,9]"));
  state->release_scan(2);
  EXPECT_EQ(call("scanning_libraries"), run::Answer::json("[5,9]"));
}

TEST_F(InlineCommands, SetDawWatchChangesOnlyTheCallingWindowsFlag) {
  struct Case {
    const char* window;
    bool watch;
    bool main_after, joystick_after;
  };
  // Both flags start opposite to the value sent, so a flag that moves wrongly shows.
  const Case cases[] = {
      {"joystick", true, false, true}, {"joystick", false, true, false}, {"main", true, true, false},
      {"main", false, false, true},    {"settings", true, true, false},  // any other window counts as the main one
  };
  open_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + (c.watch ? " on" : " off"));
    // For {"main", true, true, false} both flags start false; afterwards main is true and joystick
    // is still false, so a write to the wrong flag or to both fails.
    state->watch_main.store(!c.watch);
    state->watch_joystick.store(!c.watch);
    EXPECT_EQ(call("set_daw_watch", c.watch ? R"({"watch":true})" : R"({"watch":false})", c.window),
              run::Answer::null());
    EXPECT_EQ(state->watch_main.load(), c.main_after);
    EXPECT_EQ(state->watch_joystick.load(), c.joystick_after);
  }
}

// The flags are not set beforehand, so the expected values are those of a newly opened state: main
// on, joystick off. The string "yes" is refused and not read as true.
TEST_F(InlineCommands, SetDawWatchWithoutABooleanChangesNothing) {
  open_state();
  const run::Answer a = call("set_daw_watch", R"({"watch":"yes"})", "joystick");
  EXPECT_EQ(a.form, run::Answer::Form::error);
  EXPECT_TRUE(state->watch_main.load());
  EXPECT_FALSE(state->watch_joystick.load());
}

}  // namespace
