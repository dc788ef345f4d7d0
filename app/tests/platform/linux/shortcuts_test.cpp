// The global joystick keys on a real X display (run_under_xvfb.sh brings up Xvfb and openbox, here
// with a configuration whose only key binding is Ctrl+Alt+Left): the keys are grabbed, an XTest
// press reaches the handler and runs a joystick step on the mock workstation, which reports it as
// "joystick://result"; a key another X client holds is taken, and so is one the window manager
// holds.
#include "platform/linux/shortcuts.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "keys/hotkeys.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/history/history.hpp"
#include "ks_runtime/main_thread.hpp"
#include "ks_runtime/runtime.hpp"
#include "platform/linux/x_errors.hpp"
#include "start/run.hpp"
#include "state/state.hpp"

// Xlib's macros (None above all) after everything else.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using kestrun::dto::GlobalJoystick;
using kestrun::platform::linux_os::X11Shortcuts;
namespace hotkeys = kestrun::hotkeys;
namespace run = kestrun::run;
using namespace std::chrono_literals;

// Runs the default main context until `done` holds; false after 60 s, a safety limit only.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TestApp final : public run::App {
 public:
  kestrun::ipc::Emitter& emitter() override { return events; }
  ks_runtime::MainThread& main_thread() override { return main; }
  void exit(int) override {}
  kestrun::ipc::RecordingEmitter events;
  ks_runtime::MainQueue main;  // this thread; nothing is posted to it here
};

// Another X client: presses keys through XTest and may hold a grab of its own.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  [[nodiscard]] bool connected() const { return display_ != nullptr; }

  [[nodiscard]] unsigned keycode(KeySym sym) const { return XKeysymToKeycode(display_, sym); }
  // Holds each key down in order, then lets them go in the reverse order.
  void chord(const std::vector<unsigned>& keycodes) {
    for (const unsigned k : keycodes) XTestFakeKeyEvent(display_, k, True, 0);
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, 0);
    XSync(display_, False);
  }
  void grab(unsigned keycode) {
    XGrabKey(display_, static_cast<int>(keycode), 0, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
  }
  // Whether someone else holds the combination, polled until it is (the window manager takes its
  // keys a moment after it starts) or 60 s, a safety limit only, have passed.
  [[nodiscard]] bool eventually_held_elsewhere(unsigned keycode, unsigned mask) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      int error = 0;
      {
        kestrun::platform::linux_os::XErrorTrap trap(display_);
        XGrabKey(display_, static_cast<int>(keycode), mask, DefaultRootWindow(display_), False, GrabModeAsync,
                 GrabModeAsync);
        error = trap.error();
        if (error == 0) XUngrabKey(display_, static_cast<int>(keycode), mask, DefaultRootWindow(display_));
      }
      if (error == BadAccess) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  [[nodiscard]] bool num_lock_on() const {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    const unsigned mask = XkbKeysymToModifiers(display_, XK_Num_Lock);
    return mask != 0 && (state.locked_mods & mask) != 0;
  }

 private:
  Display* display_;
};

// The program's side: the registry with on_global_shortcut as its handler, over a mock
// workstation's state and a runtime for the steps.
struct Program {
  ks_core::testing::TempDir dir;
  TestApp app;
  std::shared_ptr<kestrun::state::AppState> state = kestrun::state::AppState::open(dir.path(), true);
  ks_runtime::Runtime runtime{ks_runtime::RuntimeOptions{}};
  X11Shortcuts registry{""};
  std::vector<std::pair<std::uint32_t, bool>> handled;  // what the handler got, in order

  Program() {
    registry.set_handler([this](std::uint32_t id, bool pressed) {
      handled.emplace_back(id, pressed);
      run::on_global_shortcut(id, pressed, state,
                              [&](kestrun::dto::JoyDirection d) { run::spawn_shortcut_step(runtime, app, state, d); });
    });
  }
  ~Program() { (void)registry.unregister_all(); }

  kestrun::dto::GlobalJoystickStatus install(const GlobalJoystick& keys) {
    hotkeys::PlatformRegistrar registrar(&registry, app.main);
    auto done = hotkeys::install(registrar, keys, false);
    state->set_global_keys(std::move(done.registrations), done.status);
    return done.status;
  }
  [[nodiscard]] std::vector<nlohmann::json> results() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events.sent())
      if (e.name == "joystick://result") out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
};

std::string taken(std::string_view shown) {
  return ks_core::UiMessage("hotkey.taken").with("shortcut", std::string(shown)).wire();
}

GlobalJoystick only_up(std::string up) {
  GlobalJoystick keys;
  keys.up = std::move(up);
  keys.down = keys.left = keys.right = "";
  return keys;
}

TEST(X11Shortcuts, TheDefaultsAreGrabbedAndAPressOfF14StepsDown) {
  OtherClient other;
  ASSERT_TRUE(other.connected()) << "no X display";
  Program program;
  EXPECT_EQ(program.install(GlobalJoystick{}).to_json(), R"({"active":true,"problems":[]})");

  other.chord({192});  // F14: evdev 184 + 8
  const std::uint32_t f14 = kestrun::platform::parse_shortcut("F14")->id();
  ASSERT_TRUE(pump_until([&] { return program.handled.size() == 2 && !program.results().empty(); }));
  EXPECT_EQ(program.handled, (std::vector<std::pair<std::uint32_t, bool>>{{f14, true}, {f14, false}}));
  const auto results = program.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["direction"], "down");
}

TEST(X11Shortcuts, AKeyAnotherClientHoldsIsTakenAndTheOthersStillWork) {
  OtherClient other;
  ASSERT_TRUE(other.connected()) << "no X display";
  other.grab(193);  // F15
  Program program;
  const auto status = program.install(GlobalJoystick{});
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.problems, std::vector<std::string>{taken("F15")});
  EXPECT_EQ(program.state->global_key(kestrun::platform::parse_shortcut("F15")->id()), std::nullopt);

  other.chord({194});  // F16 is ours
  ASSERT_TRUE(pump_until([&] { return !program.results().empty(); }));
  EXPECT_EQ(program.results()[0]["direction"], "right");
}

TEST(X11Shortcuts, ModifiedKeysFireWithAndWithoutNumLock) {
  OtherClient other;
  ASSERT_TRUE(other.connected()) << "no X display";
  const unsigned ctrl = other.keycode(XK_Control_L), alt = other.keycode(XK_Alt_L);
  const unsigned num_lock = other.keycode(XK_Num_Lock);
  struct Case {
    const char* text;
    unsigned key;
    bool with_num_lock;
  };
  const Case cases[] = {
      {"Ctrl+Alt+Up", 111, false},       // ArrowUp: evdev 103
      {"Control+Alt+KeyP", 33, false},   // KeyP: evdev 25
      {"Control+Alt+KeyP", 33, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.with_num_lock ? " with Num Lock" : ""));
    Program program;
    ASSERT_EQ(program.install(only_up(c.text)).to_json(), R"({"active":true,"problems":[]})");
    if (c.with_num_lock) {
      other.chord({num_lock});
      ASSERT_TRUE(other.num_lock_on());
    }
    other.chord({ctrl, alt, c.key});
    const bool stepped = pump_until([&] { return !program.results().empty(); });
    if (c.with_num_lock) other.chord({num_lock});
    ASSERT_TRUE(stepped);
    EXPECT_EQ(program.results()[0]["direction"], "up");
  }
}

TEST(X11Shortcuts, AKeyTheWindowManagerHoldsIsTaken) {
  OtherClient other;
  ASSERT_TRUE(other.connected()) << "no X display";
  ASSERT_TRUE(other.eventually_held_elsewhere(113, ControlMask | Mod1Mask))  // ArrowLeft: evdev 105
      << "the window manager never took Ctrl+Alt+Left";
  Program program;
  const auto status = program.install(only_up("Ctrl+Alt+Left"));
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.problems, std::vector<std::string>{taken("Ctrl+Alt+←")});
}

TEST(X11Shortcuts, WithoutADisplayEveryKeyIsTaken) {
  X11Shortcuts registry(":4077");  // no such display
  ks_runtime::MainQueue main;
  hotkeys::PlatformRegistrar registrar(&registry, main);
  const auto done = hotkeys::install(registrar, GlobalJoystick{}, false);
  EXPECT_TRUE(done.registrations.empty());
  EXPECT_EQ(done.status.problems,
            (std::vector<std::string>{taken("F13"), taken("F14"), taken("F15"), taken("F16")}));
}

}  // namespace

#pragma GCC diagnostic pop
