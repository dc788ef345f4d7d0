// Area keys/: the global joystick keys, pressed in any program: checking the user's four texts, holding them in
// the desktop's registry, and capture mode. It includes the libraries, platform/, contract/, state/.
// keys/hotkeys.hpp: the four joystick directions as system-wide shortcuts. The settings keep one
// shortcut text per direction (`dto::GlobalJoystick`); `check` finds what is wrong with them as
// coded messages, `install` lets go of every shortcut and registers the good ones, and `apply`
// does that through the program's registry and stores the id-to-direction map and the status in
// the state, where a press looks its direction up (run::on_global_shortcut). While the settings
// page records a new combination, capture mode holds no shortcut, so the keys reach the page; it
// ends when the page says so or 30 s after it began, whichever is first, and the stored keys come
// back.
//
//   const auto status = hotkeys::apply(app, *state, settings.global_joystick);  // start-up, a save
//   hotkeys::capture(*call.app, call.state, true);                              // the page records
//   const auto now = call.state->global_status();
//
// Threads: apply and capture may be called on any thread, the main one too. Each installation
// runs on the main thread as one step (reading capture mode, the registry's calls, storing the
// result), so installations never interleave and none registers a key while capture is on. The
// capture timer is a thread of its own, "ks-hotkey-capture", waiting on the hooked-up clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/dto.hpp"
#include "contract/dto_results.hpp"
#include "platform/shortcuts.hpp"

namespace ks_runtime {
class MainThread;
}
namespace kestrun::run {
class App;
}
namespace kestrun::state {
class AppState;
}
namespace kestrun::timed_queue {
class WaitClock;
}

namespace kestrun::hotkeys {

inline constexpr std::string_view kLogTarget = "kestrun::hotkeys";
inline constexpr std::chrono::seconds kCaptureLimit{30};

// The capture generation: odd while capture mode is on; every start and every end adds one.
extern std::atomic<std::uint64_t> CAPTURE;

// The form a shortcut text is shown in: each "+"-separated piece trimmed and named as a PC
// keyboard prints it ("Ctrl+Alt+Up" is "Ctrl+Alt+↑", "Cmd+KeyA" "Super+A", "Digit7" "7", "f13"
// "F13"), joined with "+".
// Any text has one; "" for an empty text.
[[nodiscard]] std::string pretty(std::string_view text);

// A direction whose text names a usable shortcut.
struct Accepted {
  dto::JoyDirection direction = dto::JoyDirection::up;
  platform::Shortcut shortcut;
};
struct Checked {
  std::vector<Accepted> accepted;     // in the order up, down, left, right
  std::vector<std::string> problems;  // the wire texts of the coded messages, in that order too
};
// Validation only. A blank text is skipped; one the registry cannot read is "hotkey.unknown"; a
// key other than F13-F20 without Control or Alt is "hotkey.menu" when it has Command, else
// "hotkey.needsModifier"; a shortcut equal to one accepted for an earlier direction is
// "hotkey.duplicate". Each problem's `shortcut` is the pretty form of its text.
[[nodiscard]] Checked check(const dto::GlobalJoystick& keys);

// The part of the registry that install uses; the error is the registry's own text.
class Registrar {
 public:
  virtual ~Registrar() = default;
  [[nodiscard]] virtual std::expected<void, std::string> register_shortcut(const platform::Shortcut& shortcut) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unregister_all() = 0;
};

// The platform's registry, each call carried out on the main thread (at once when the caller is
// there) and waited for. A null registry (no desktop services hooked up) and a stopped loop fail
// every call with their reason.
class PlatformRegistrar final : public Registrar {
 public:
  PlatformRegistrar(platform::Shortcuts* registry, ks_runtime::MainThread& main) : registry_(registry), main_(main) {}
  [[nodiscard]] std::expected<void, std::string> register_shortcut(const platform::Shortcut& shortcut) override;
  [[nodiscard]] std::expected<void, std::string> unregister_all() override;

 private:
  platform::Shortcuts* registry_;
  ks_runtime::MainThread& main_;
};

using Registrations = std::vector<std::pair<std::uint32_t, dto::JoyDirection>>;
struct Installed {
  Registrations registrations;  // shortcut id and direction, in slot order
  dto::GlobalJoystickStatus status;
};
// Lets go of every shortcut (a failure is only WARN "глобальные клавиши не сняты" {error}); then,
// unless capturing or `keys.enabled` is false (no registrations, the empty status, nothing else
// checked or logged), registers each accepted key. A refused one is WARN "глобальное сочетание
// не встало" {error, direction} and the problem "hotkey.taken", after check's problems; the rest
// still register. Ends with INFO "глобальные клавиши джойстика стоят" {keys: the pretty forms of
// the registered texts, joined by spaces}. `active` is whether anything registered.
[[nodiscard]] Installed install(Registrar& registrar, const dto::GlobalJoystick& keys, bool capturing);

// Installs `keys` through the hooked-up desktop services' registry (capturing while CAPTURE is
// odd), stores the result with AppState::set_global_keys and returns the status. Any thread; on a
// thread other than the main one it waits for the main thread to carry it out.
dto::GlobalJoystickStatus apply(run::App& app, state::AppState& state, const dto::GlobalJoystick& keys);

// Starts (`active`) or ends capture mode. A start while capturing joins the running capture;
// either way every shortcut is let go of, the state gets the empty status, and a timer thread is
// set: 30 s after it, unless the capture of that generation has ended meanwhile, INFO "запись
// сочетания не дождалась нажатия — клавиши вернулись" and the stored keys (the defaults when the
// settings cannot be read) are applied; a state that is gone by then is left alone. A timer that
// cannot be started is WARN "срок записи сочетания не поставлен" {error}: the page's end is then
// the only one. An end while capturing applies the stored keys; an end while not capturing, or
// one that another end or the timer beat, does nothing. Any thread.
void capture(run::App& app, const std::shared_ptr<state::AppState>& state, bool active);

// Starts a detached thread running `body`; the error text when the system refuses one.
using Spawn = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;
// What the capture timer waits on and starts its thread with; null members take the steady clock
// and a detached std::thread. Set before the first capture; both must outlive its timers.
struct Hookup {
  timed_queue::WaitClock* clock = nullptr;
  Spawn spawn;
};
void hook_up(Hookup hookup);

}  // namespace kestrun::hotkeys
