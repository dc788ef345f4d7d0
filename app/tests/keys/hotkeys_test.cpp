// The global joystick keys: the check and display form of the four texts, the installation over
// the simulated registry with its log lines, apply on the main thread, and capture mode on a
// manual clock with its timer thread (joined by the test), also racing the page's end.
#include "keys/hotkeys.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/files.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/history/history.hpp"
#include "platform/sim/services.hpp"
#include "state/state.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::hotkeys {
namespace {

using namespace std::chrono_literals;
using dto::GlobalJoystick;
using dto::JoyDirection;
using ks_core::log::Level;

// {"code":…,"params":{"shortcut":…}} for the problem.
std::string problem(std::string_view code, std::string_view shown) {
  // Takes the display form, not the text the user typed: "Cmd+K" is expected back as "Super+K".
  // The comparison is on the finished wire string, so code and parameter are both pinned.
  return ks_core::UiMessage(code).with("shortcut", std::string(shown)).wire();
}

// The defaults for down, left and right match those of an untouched GlobalJoystick, so
// keys("Shift+F5") puts just the up key to the test and the other three stay acceptable.
GlobalJoystick keys(std::string up, std::string down = "F14", std::string left = "F15", std::string right = "F16") {
  GlobalJoystick k;
  k.up = std::move(up);
  k.down = std::move(down);
  k.left = std::move(left);
  k.right = std::move(right);
  return k;
}

// Keeps the order of the accepted list, so a comparison with the result also fixes the order in
// which the directions are handled.
std::vector<JoyDirection> directions(const std::vector<Accepted>& accepted) {
  std::vector<JoyDirection> out;
  for (const auto& a : accepted) out.push_back(a.direction);
  return out;
}

TEST(Pretty, ShowsEachPieceInItsShortForm) {
  struct Case {
    std::string_view text, shown;
  };
  // Names are matched without regard to case or surrounding blanks, modifiers and arrows get their
  // short form, and a name with no short form, such as Numpad5, is shown in capitals.
  const Case cases[] = {
      {"Ctrl+Alt+Up", "Ctrl+Alt+↑"},   {"F14", "F14"},           {"f13", "F13"},
      {"Shift+F5", "Shift+F5"},        {"Cmd+K", "Super+K"},     {"Control+Alt+KeyP", "Ctrl+Alt+P"},
      {"Meta+ArrowLeft", "Super+←"},   {"Super+Digit7", "Super+7"}, {" option + right ", "Alt+→"},
      {"CmdOrCtrl+KeyS", "Ctrl+S"},
      {"", ""},                 {"Numpad5", "NUMPAD5"},
      // "digit" is longer than four characters: the empty rest stands for it.
      {"Digit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pretty(c.text), c.shown);
  }
}

TEST(Check, AcceptsTheUsableKeysAndNamesEveryProblem) {
  struct Case {
    const char* name;
    GlobalJoystick keys;
    std::vector<JoyDirection> accepted;
    std::vector<std::string> problems;
  };
  // Up, down, left, right is the order the check works in; for duplicates this decides which key
  // wins, because the earlier direction keeps the shortcut.
  const std::vector<JoyDirection> all = {JoyDirection::up, JoyDirection::down, JoyDirection::left,
                                         JoyDirection::right};
  const std::vector<JoyDirection> not_up = {JoyDirection::down, JoyDirection::left, JoyDirection::right};
  // In the duplicate case up takes F13 first, then down's "f13" turns out to be the same key, so
  // down is dropped and the problem shows "F13". A blank text means no key for that direction: it
  // is neither accepted nor reported.
  const Case cases[] = {
      {"defaults", GlobalJoystick{}, all, {}},
      {"duplicate", keys("F13", "f13"), {JoyDirection::up, JoyDirection::left, JoyDirection::right},
       {problem("hotkey.duplicate", "F13")}},
      {"shift is no modifier", keys("Shift+F5"), not_up, {problem("hotkey.needsModifier", "Shift+F5")}},
      {"command alone is the menus'", keys("Cmd+K"), not_up, {problem("hotkey.menu", "Super+K")}},
      {"F21 is past the free keys", keys("F21"), not_up, {problem("hotkey.needsModifier", "F21")}},
      {"control and alt", keys("Ctrl+Alt+Up"), all, {}},
      {"unknown key with control", keys("Ctrl+Blorp"), not_up, {problem("hotkey.unknown", "Ctrl+BLORP")}},
      {"meta is not a modifier", keys("Meta+K"), not_up, {problem("hotkey.unknown", "Super+K")}},
      {"all blank", keys(" ", "", "\t", ""), {}, {}},
      // An unacceptable text is never compared: the later F13 is still the first accepted one.
      {"only accepted keys are compared", keys("Shift+KeyA", "Shift+KeyA", "F13", "F13"), {JoyDirection::left},
       {problem("hotkey.needsModifier", "Shift+A"), problem("hotkey.needsModifier", "Shift+A"),
        problem("hotkey.duplicate", "F13")}},
      // Short and long names of one shortcut are one shortcut.
      {"same shortcut spelt twice", keys("Control+Alt+ArrowUp", "ctrl+option+up"),
       {JoyDirection::up, JoyDirection::left, JoyDirection::right}, {problem("hotkey.duplicate", "Ctrl+Alt+↑")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted keys and problems come from one call, so a rejected key has to be absent from the
    // first list and present in the second.
    const Checked got = check(c.keys);
    EXPECT_EQ(directions(got.accepted), c.accepted);
    EXPECT_EQ(got.problems, c.problems);
  }
}

// The registry the installations reach, and the state they store into; the test's thread is the
// main thread.
struct Rig {
  // Member order matters: the folder must outlive the state opened in it, and the loop must exist
  // before the services that are built on it. Destruction runs the other way round.
  ks_core::testing::TempDir dir;
  testing::FakeApp app;
  platform::sim::SimServices services{app.loop()};
  platform::sim::SimShortcuts& registry = services.sim_shortcuts;
  std::shared_ptr<state::AppState> state = state::AppState::open(dir.path(), false);
  ks_core::log::ScopedCapture log;

  // The commands are given the address of a member, so the destructor has to take it back; its
  // body runs before the members are destroyed, while the services are still alive.
  Rig() { commands::hook_up({&services, {}}); }
  ~Rig() { commands::hook_up({}); }

  // Gives the bare key codes without modifiers: Ctrl+Alt+Up appears here as "ArrowUp".
  [[nodiscard]] std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& s : registry.registered()) out.emplace_back(s.code);
    return out;
  }
  // The prefix test leaves out the "unregister all" lines, which contain the word but do not start
  // with it.
  [[nodiscard]] std::size_t registers_logged() const {
    const auto entries = registry.log();
    return static_cast<std::size_t>(std::ranges::count_if(entries, [](const std::string& l) {
      return l.starts_with("register ");
    }));
  }
};

TEST(Install, TheDefaultsRegisterFourKeysAndSaySo) {
  Rig rig;
  PlatformRegistrar registrar(&rig.registry, rig.app.loop());
  const Installed got = install(registrar, GlobalJoystick{}, false);
  // The parse result is dereferenced unchecked, so the helper is meant for texts known to parse.
  // The id is what links a registered key to its direction.
  const auto f = [](const char* text) { return platform::parse_shortcut(text)->id(); };
  EXPECT_EQ(got.registrations, (Registrations{{f("F13"), JoyDirection::up},
                                              {f("F14"), JoyDirection::down},
                                              {f("F15"), JoyDirection::left},
                                              {f("F16"), JoyDirection::right}}));
  EXPECT_EQ(got.status.to_json(), R"({"active":true,"problems":[]})");
  // Old keys are let go before the new ones are asked for, even on a first installation; the new
  // ones follow in direction order.
  EXPECT_EQ(rig.registry.log(), (std::vector<std::string>{"unregister all", "register F13", "register F14",
                                                          "register F15", "register F16"}));
  // The records are held in a local because the iterator found below points into them.
  const auto records = rig.log->records();
  const auto line = std::ranges::find_if(records, [](const auto& r) {
    return r.level == Level::info && r.message == "глобальные клавиши джойстика стоят";
  });
  ASSERT_NE(line, records.end());
  ASSERT_EQ(line->fields.size(), 1u);
  EXPECT_EQ(line->fields[0].value, "F13 F14 F15 F16");
}

TEST(Install, ARefusedKeyIsTakenAndTheOthersStillRegister) {
  Rig rig;
  // Must come before the installation: F15 itself is a valid key, so the check passes it and the
  // refusal arises at the registry.
  rig.registry.hold_elsewhere(platform::parse_shortcut("F15")->id());
  PlatformRegistrar registrar(&rig.registry, rig.app.loop());
  const Installed got = install(registrar, keys("Shift+F5"), false);
  // Up fell at the check and left at the registry, which leaves down and right.
  EXPECT_EQ(rig.codes(), (std::vector<std::string>{"F14", "F16"}));
  EXPECT_EQ(got.registrations.size(), 2u);
  // The check's problems come first, then what the registry refused.
  EXPECT_EQ(got.status.problems,
            (std::vector<std::string>{problem("hotkey.needsModifier", "Shift+F5"), problem("hotkey.taken", "F15")}));
  // Two of the four keys are missing and the status is still active; problems are reported beside
  // that flag and do not clear it.
  EXPECT_TRUE(got.status.active);
  EXPECT_TRUE(rig.log->contains(Level::warn, kLogTarget, "глобальное сочетание не встало"));
  EXPECT_TRUE(rig.log->contains(Level::info, kLogTarget, "глобальные клавиши джойстика стоят"));
}

TEST(Install, AFailedUnregisterOnlyWarns) {
  Rig rig;
  // The failure is a matter for the log alone: registration goes on, and the user-facing status
  // lists no problem for it.
  rig.registry.fail_unregister(true);
  PlatformRegistrar registrar(&rig.registry, rig.app.loop());
  const Installed got = install(registrar, GlobalJoystick{}, false);
  EXPECT_EQ(got.registrations.size(), 4u);
  EXPECT_EQ(got.status.to_json(), R"({"active":true,"problems":[]})");
  EXPECT_TRUE(rig.log->contains(Level::warn, kLogTarget, "глобальные клавиши не сняты"));
}

TEST(Install, DisabledOrCapturingLetsGoOfEverythingAndChecksNothing) {
  struct Case {
    const char* name;
    bool enabled, capturing;
  };
  const Case cases[] = {{"disabled", false, false}, {"capturing", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    PlatformRegistrar registrar(&rig.registry, rig.app.loop());
    (void)install(registrar, GlobalJoystick{}, false);
    // The first installation leaves four keys standing, so there is something to let go of;
    // clearing the log leaves the second call's lines by themselves.
    rig.registry.clear_log();
    // If the check ran, this set would give three problems: Meta+K unknown, Shift+F5 without a
    // modifier, and the second F13 a duplicate. The empty list below therefore shows that it did
    // not run.
    GlobalJoystick invalid = keys("Meta+K", "Shift+F5", "F13", "f13");
    invalid.enabled = c.enabled;
    const Installed got = install(registrar, invalid, c.capturing);
    EXPECT_TRUE(got.registrations.empty());
    EXPECT_EQ(got.status.to_json(), R"({"active":false,"problems":[]})");
    EXPECT_EQ(rig.registry.log(), std::vector<std::string>{"unregister all"});
    EXPECT_TRUE(rig.registry.registered().empty());
  }
}

TEST(Install, WithoutDesktopServicesEveryKeyIsTaken) {
  testing::FakeApp app;
  // With no registry behind the registrar a valid key still passes the check, and then counts as
  // taken by someone else. Three blank texts keep the expected list to one entry.
  PlatformRegistrar registrar(nullptr, app.loop());
  const Installed got = install(registrar, keys("F13", "", "", ""), false);
  EXPECT_TRUE(got.registrations.empty());
  EXPECT_EQ(got.status.problems, std::vector<std::string>{problem("hotkey.taken", "F13")});
}

TEST(Apply, StoresTheMapForPressesAndTheStatus) {
  Rig rig;
  const auto status = apply(rig.app, *rig.state, keys("Ctrl+Alt+Up", "Cmd+K"));
  // Looked up under the long spelling though installed under the short one: both parse to the same
  // id, which is the key of the map.
  EXPECT_EQ(rig.state->global_key(platform::parse_shortcut("Control+Alt+ArrowUp")->id()), JoyDirection::up);
  EXPECT_EQ(rig.state->global_key(platform::parse_shortcut("F16")->id()), JoyDirection::right);
  // A key the check turned down must not reach the map, or a press of it would still move the
  // joystick.
  EXPECT_EQ(rig.state->global_key(platform::parse_shortcut("Cmd+K")->id()), std::nullopt);
  // The caller's answer and the stored status have to agree, since both describe the same
  // installation.
  EXPECT_EQ(status.to_json(), rig.state->global_status().to_json());
  EXPECT_EQ(status.problems, std::vector<std::string>{problem("hotkey.menu", "Super+K")});
}

// A bug this guards against: waiting on the main thread for a step posted to the main thread.
TEST(Apply, OnTheMainThreadRunsAtOnceAndFromAnotherWaitsForIt) {
  Rig rig;
  EXPECT_EQ(apply(rig.app, *rig.state, GlobalJoystick{}).to_json(), R"({"active":true,"problems":[]})");
  // An empty queue shows that the step ran inside the call and was not posted to the loop.
  EXPECT_EQ(rig.app.loop().queued(), 0u);

  // The worker writes the string before it sets this flag, and the test reads the string after the
  // join, so the string itself needs no lock.
  std::atomic<bool> done{false};
  std::string from_worker;
  std::thread worker([&] {
    from_worker = apply(rig.app, *rig.state, keys("F17", "", "", "")).to_json();
    done = true;
    (void)rig.app.loop().post([] {});  // the loop looks at `done` again
  });
  // The loop has to run before the join: the worker's call waits for a step on this thread, and
  // joining first would leave each waiting for the other.
  ASSERT_TRUE(rig.app.loop().run_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(from_worker, R"({"active":true,"problems":[]})");
  // The four defaults from the first call are gone, because an installation replaces the earlier
  // keys and does not add to them.
  EXPECT_EQ(rig.codes(), std::vector<std::string>{"F17"});
}

// Capture mode over the manual clock; each timer thread is started by the test's spawn, so the
// test can wait for it to end and join it.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global to the process. Left odd by an earlier test, it would make the apply
    // below install nothing, and each later expectation would fail for the wrong reason.
    ASSERT_EQ(CAPTURE.load() % 2, 0u) << "an earlier test left capture mode on";
    hook_up({&clock_, [this](std::move_only_function<void()> body) -> std::expected<void, std::string> {
               // Refuses before a thread exists, so started() does not count the attempt and
               // TearDown has nothing to wait for.
               if (refuse_spawn_) return std::unexpected("no threads left");
               const std::lock_guard lock(threads_mutex_);
               // The count goes up after the body has returned, so a test that has seen it knows
               // the timer's work is finished, not merely begun.
               threads_.emplace_back([this, body = std::move(body)]() mutable {
                 body();
                 ended_.fetch_add(1);
                 (void)rig_.app.loop().post([] {});  // the loop looks at the count again
               });
               return {};
             }});
    (void)apply(rig_.app, *rig_.state, rig_.state->settings().get().global_joystick);
    // Drops the lines of the installation above, so that the tests count registrations from
    // capture mode alone.
    rig_.registry.clear_log();
  }
  // The order is needed: end a capture still on, move the clock past every remaining limit, run
  // the loop until the threads have ended, then join. Joining first could hang on a thread that
  // needs a step on this one. The hook goes last, because it refers to the clock and to this
  // fixture.
  void TearDown() override {
    capture(rig_.app, rig_.state, false);
    clock_.advance(kCaptureLimit);
    EXPECT_TRUE(timers_end(started()));
    const std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) t.join();
    hook_up({});
  }

  // Ended threads stay in the vector until TearDown, so this is the number started since SetUp,
  // not the number still running.
  [[nodiscard]] std::size_t started() {
    const std::lock_guard lock(threads_mutex_);
    return threads_.size();
  }
  // Runs the main loop until `n` timer threads have ended.
  [[nodiscard]] bool timers_end(std::size_t n) {
    return rig_.app.loop().run_until([&] { return ended_.load() >= n; }, 20s);
  }
  // A start makes the counter odd and an end makes it even, so one number tells both whether
  // capture is on and which capture it is.
  [[nodiscard]] bool capturing() const { return CAPTURE.load() % 2 == 1; }

  Rig rig_;
  timed_queue::ManualWaitClock clock_;
  bool refuse_spawn_ = false;
  std::atomic<std::size_t> ended_{0};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // under threads_mutex_
};

TEST_F(Capture, StartLetsGoOfTheKeysAndTheTimerBringsThemBack) {
  const auto before = CAPTURE.load();
  capture(rig_.app, rig_.state, true);
  EXPECT_EQ(CAPTURE.load(), before + 1);
  EXPECT_TRUE(rig_.registry.registered().empty());
  EXPECT_EQ(rig_.state->global_status().to_json(), R"({"active":false,"problems":[]})");
  EXPECT_EQ(rig_.state->global_key(platform::parse_shortcut("F13")->id()), std::nullopt);

  // One millisecond short of the limit nothing may end; the single millisecond added below is what
  // tips it over.
  clock_.advance(kCaptureLimit - 1ms);
  EXPECT_EQ(ended_.load(), 0u);
  EXPECT_TRUE(capturing());
  clock_.advance(1ms);
  ASSERT_TRUE(timers_end(1));
  EXPECT_FALSE(capturing());
  EXPECT_EQ(rig_.codes(), (std::vector<std::string>{"F13", "F14", "F15", "F16"}));
  EXPECT_EQ(rig_.state->global_status().to_json(), R"({"active":true,"problems":[]})");
  const auto records = rig_.log->records();
  const auto line = std::ranges::find_if(records, [](const auto& r) {
    return r.message == "запись сочетания не дождалась нажатия — клавиши вернулись";
  });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->level, Level::info);
  // The line carries the timer thread's name, which shows that the timer and not the page ended
  // this capture.
  EXPECT_EQ(line->thread, "ks-hotkey-capture");
}

TEST_F(Capture, TwoStartsShareAGenerationAndTheFirstTimerEndsIt) {
  capture(rig_.app, rig_.state, true);
  const auto generation = CAPTURE.load();
  clock_.advance(10s);
  capture(rig_.app, rig_.state, true);
  // The second start finds capture already on and leaves the counter alone, so both timers watch
  // the same generation and the first to run out ends it for both.
  EXPECT_EQ(CAPTURE.load(), generation);
  clock_.advance(20s);  // 30 s after the first start, 20 s after the second
  ASSERT_TRUE(timers_end(2));
  EXPECT_EQ(CAPTURE.load(), generation + 1);
  // Four registrations are one return of the keys; eight would mean that both timers had brought
  // them back.
  EXPECT_EQ(rig_.registers_logged(), 4u);
  clock_.advance(10s);  // the second start's time: nothing more
  capture(rig_.app, rig_.state, false);
  EXPECT_EQ(CAPTURE.load(), generation + 1);
  EXPECT_EQ(rig_.registers_logged(), 4u);
}

TEST_F(Capture, ThePagesEndComesFirstAndTheTimerThenDoesNothing) {
  capture(rig_.app, rig_.state, true);
  const auto generation = CAPTURE.load();
  clock_.advance(10s);
  capture(rig_.app, rig_.state, false);
  EXPECT_EQ(CAPTURE.load(), generation + 1);
  EXPECT_EQ(rig_.codes(), (std::vector<std::string>{"F13", "F14", "F15", "F16"}));
  // The clock now stands at 40 s, past the timer's limit of 30 s, but the generation it was
  // started for is already over.
  clock_.advance(30s);
  ASSERT_TRUE(timers_end(1));
  EXPECT_EQ(CAPTURE.load(), generation + 1);
  EXPECT_EQ(rig_.registers_logged(), 4u);
  EXPECT_FALSE(rig_.log->contains(Level::info, kLogTarget, "запись сочетания не дождалась нажатия"));
}

TEST_F(Capture, AnEndWhileNotCapturingDoesNothing) {
  // The counter is even here. An end that added one without looking would switch capture on
  // instead of leaving it off.
  const auto before = CAPTURE.load();
  capture(rig_.app, rig_.state, false);
  EXPECT_EQ(CAPTURE.load(), before);
  EXPECT_TRUE(rig_.registry.log().empty());
}

TEST_F(Capture, KeysSavedDuringCaptureRegisterOnlyWhenItEnds) {
  capture(rig_.app, rig_.state, true);
  ASSERT_TRUE(rig_.state->settings().update([](settings::Settings& s) { s.global_joystick.up = "Ctrl+Alt+Up"; }));
  // What a save does with its new keys.
  EXPECT_EQ(apply(rig_.app, *rig_.state, rig_.state->settings().get().global_joystick).to_json(),
            R"({"active":false,"problems":[]})");
  EXPECT_TRUE(rig_.registry.registered().empty());
  // Both the start and the save let go of keys without registering any, so the new shortcut cannot
  // fire while the user is still pressing keys.
  EXPECT_EQ(rig_.registers_logged(), 0u);
  capture(rig_.app, rig_.state, false);
  EXPECT_EQ(rig_.codes(), (std::vector<std::string>{"ArrowUp", "F14", "F15", "F16"}));
  EXPECT_EQ(rig_.state->global_key(platform::parse_shortcut("Ctrl+Alt+Up")->id()), JoyDirection::up);
}

TEST_F(Capture, AnOlderTimerNeverEndsANewerCapture) {
  capture(rig_.app, rig_.state, true);
  clock_.advance(20s);
  capture(rig_.app, rig_.state, false);
  capture(rig_.app, rig_.state, true);
  // Start, end and start again have moved the counter by three, so it is odd once more but differs
  // from the value the first timer knows.
  const auto newer = CAPTURE.load();
  clock_.advance(15s);  // past the first timer's time, 15 s into the newer capture
  ASSERT_TRUE(timers_end(1));
  EXPECT_EQ(CAPTURE.load(), newer);
  EXPECT_TRUE(rig_.registry.registered().empty());
  // The clock reaches 50 s, which is 30 s after the newer start at 20 s, so now its own timer may
  // end it.
  clock_.advance(15s);
  ASSERT_TRUE(timers_end(2));
  EXPECT_EQ(CAPTURE.load(), newer + 1);
  EXPECT_EQ(rig_.codes(), (std::vector<std::string>{"F13", "F14", "F15", "F16"}));
}

TEST_F(Capture, ATimerThatCannotStartLeavesTheEndToThePage) {
  // Set after SetUp, and it still takes effect, because the hook reads the flag at each spawn.
  refuse_spawn_ = true;
  capture(rig_.app, rig_.state, true);
  EXPECT_TRUE(rig_.log->contains(Level::warn, kLogTarget, "срок записи сочетания не поставлен"));
  // Twice the limit passes with no thread to notice it, so capture stays on until the page ends
  // it.
  clock_.advance(kCaptureLimit * 2);
  EXPECT_TRUE(capturing());
  capture(rig_.app, rig_.state, false);
  EXPECT_EQ(rig_.codes(), (std::vector<std::string>{"F13", "F14", "F15", "F16"}));
}

// For ThreadSanitizer too: the time running out on one thread while the page ends the capture on
// the main thread; exactly one of them brings the keys back.
TEST_F(Capture, ThePageAndTheTimerRacingEndItOnce) {
  // Which side wins depends on scheduling, so the race is repeated; the expectations hold for
  // either winner.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Threads pile up over the rounds, so each round waits for one more than it found.
    const std::size_t timers = started();
    capture(rig_.app, rig_.state, true);
    // Removes the previous round's registrations as well, so the count of four below belongs to
    // this round.
    rig_.registry.clear_log();
    std::thread mover([&] { clock_.advance(kCaptureLimit); });
    capture(rig_.app, rig_.state, false);
    // Joined before the wait, so the time has certainly passed and this round's timer can end even
    // if the page won.
    mover.join();
    ASSERT_TRUE(timers_end(timers + 1));
    EXPECT_FALSE(capturing());
    EXPECT_EQ(rig_.registers_logged(), 4u);
    EXPECT_EQ(rig_.codes().size(), 4u);
  }
}

}  // namespace
}  // namespace kestrun::hotkeys
