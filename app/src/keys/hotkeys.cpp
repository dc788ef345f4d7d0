/*
 * Turns the four direction texts into registered system-wide shortcuts and lets go of them while a
 * new combination is being recorded. A set of keys is checked, then registered through a
 * Registrar, and the outcome is stored in the state, all within one step on the main thread.
 * CAPTURE ties the parts together: its parity says whether shortcuts may be held, and its value
 * names one capture, so a timer can tell its own capture from a later one. Whoever ends a capture
 * must move the counter first and reinstall the stored keys second, because the installing step
 * reads the parity again.
 */
#include "keys/hotkeys.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "contract/dispatch.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/history/history.hpp"
#include "platform/services.hpp"
#include "state/state.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::hotkeys {

// Begins even, so capture is off: the first start makes it 1, its end 2, the next start 3. A timer
// set for generation 1 that finds 2 or 3 knows its capture is over.
std::atomic<std::uint64_t> CAPTURE{0};

namespace {

// Keys accepted without a modifier. They are compared with the parsed shortcut's code exactly, so
// the spelling and case here must match what parse_shortcut yields.
constexpr std::string_view kFreeKeys[] = {"F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

std::mutex hookup_mutex;
Hookup hookup_value;  // under hookup_mutex

// The capture timers sleep on this until their time is up or their capture has ended; whoever
// moves CAPTURE on to end a capture wakes them under the mutex.
std::mutex timer_mutex;
std::condition_variable timer_changed;

// The empty locked block orders the change of CAPTURE against a timer's test under the same mutex:
// a timer has either not tested yet and will see the new value, or is already asleep and gets the
// notification. Without it a wake-up could fall between the test and the sleep and be lost.
void wake_timers() {
  { const std::lock_guard lock(timer_mutex); }
  timer_changed.notify_all();
}

// Returns a copy, so the mutex is not held while the caller runs the spawn function or reads the
// clock.
Hookup hooked() {
  const std::lock_guard lock(hookup_mutex);
  return hookup_value;
}

// Matching is done on the trimmed lower-case form, so spelling variants meet in one name. A piece
// that matches no name falls through to the upper-casing at the end: "f13" becomes "F13".
std::string shown_piece(std::string_view piece) {
  const std::string p = ks_core::text::ascii_lower(ks_core::text::trim(piece));
  if (p == "up" || p == "arrowup") return "↑";
  if (p == "down" || p == "arrowdown") return "↓";
  if (p == "left" || p == "arrowleft") return "←";
  if (p == "right" || p == "arrowright") return "→";
  if (p == "shift") return "Shift";
  if (p == "alt" || p == "option") return "Alt";
  if (p == "ctrl" || p == "control" || p == "cmdorctrl" || p == "commandorcontrol") return "Ctrl";
  if (p == "cmd" || p == "meta" || p == "super" || p == "command") return "Super";
  std::string rest = p;
  // "KeyA" arrives here as "keya", loses three characters and is upper-cased to "A"; "digit7"
  // loses five and returns "7" at once.
  if (p.starts_with("key")) rest = p.substr(3);
  else if (p.size() > 4 && p.starts_with("digit")) return p.substr(5);
  for (char& c : rest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return rest;
}

std::string problem(std::string_view code, std::string_view text) {
  return ks_core::UiMessage(code).with("shortcut", pretty(text)).wire();
}

// Returns a reference into `keys`, so the result lives only as long as that object does.
const std::string& text_of(const dto::GlobalJoystick& keys, dto::JoyDirection d) {
  switch (d) {
    case dto::JoyDirection::up: return keys.up;
    case dto::JoyDirection::down: return keys.down;
    case dto::JoyDirection::left: return keys.left;
    case dto::JoyDirection::right: return keys.right;
  }
  // Reached only by a value outside the four enumerators; it keeps the function from running off
  // its end.
  return keys.up;
}

// This order decides more than the listing: of two equal shortcuts the earlier slot keeps its key
// and the later one becomes the duplicate.
constexpr dto::JoyDirection kSlots[] = {dto::JoyDirection::up, dto::JoyDirection::down, dto::JoyDirection::left,
                                        dto::JoyDirection::right};

std::string joined(const std::vector<std::string>& shown) {
  std::string out;
  for (const auto& s : shown) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The stored keys; the defaults when the store cannot give them.
dto::GlobalJoystick stored_keys(state::AppState& state) {
  try {
    return state.settings().get().global_joystick;
  } catch (const std::exception&) {
    return dto::GlobalJoystick{};
  }
}

// One installation as one step on the main thread: capture mode is read there, next to the
// registry's calls, so an end of capture cannot slip in between. `only_while_capturing`: a
// capture's start, which has nothing to do once that capture is over again.
dto::GlobalJoystickStatus install_on_main(run::App& app, state::AppState& state, const dto::GlobalJoystick& keys,
                                          bool only_while_capturing) {
  auto step = [&]() -> std::optional<dto::GlobalJoystickStatus> {
    const bool capturing = CAPTURE.load() % 2 == 1;
    // An empty optional means "nothing was done", which differs from an empty status; the caller
    // then gets the status the state already holds.
    if (only_while_capturing && !capturing) return std::nullopt;
    // May be null before the desktop services exist. The registrar then fails each call with a
    // reason, so the installation still runs through and yields a status.
    platform::Services* services = platform::handed_over();
    PlatformRegistrar registrar(services != nullptr ? &services->shortcuts() : nullptr, app.main_thread());
    Installed done = install(registrar, keys, capturing);
    // The status is handed over here and moved out only on the next line; the other order would
    // store an emptied one.
    state.set_global_keys(std::move(done.registrations), done.status);
    return std::move(done.status);
  };
  auto ran = app.main_thread().run_and_wait(step);
  // A loop that has ended runs nothing: the step here then finds every registry call refused and
  // says so.
  std::optional<dto::GlobalJoystickStatus> status = ran ? std::move(*ran) : step();
  return status ? std::move(*status) : state.global_status();
}

// The timer of one capture: ends it when the time is up and it is still running.
void run_timer(run::App& app, std::weak_ptr<state::AppState> weak, std::uint64_t generation,
               timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at) {
  // An alternate signal stack belongs to a single thread, so this one needs its own for a handler
  // to run after a stack overflow.
  ks_core::thread::install_signal_stack();
  ks_core::thread::set_name("ks-hotkey-capture");
  (void)timed_queue::wait_until(clock, timer_mutex, timer_changed, at,
                                [generation] { return CAPTURE.load() != generation; });
  // The exchange alone decides, whatever ended the wait. With generation 5, only one caller can
  // move 5 to 6; if the page has ended the capture (6) or a new one runs (7), the exchange fails
  // and the timer leaves the keys alone.
  std::uint64_t expected = generation;
  if (!CAPTURE.compare_exchange_strong(expected, generation + 1)) return;
  wake_timers();  // a second start's timer of this capture has nothing left to wait for
  ks_core::log::info(kLogTarget, "запись сочетания не дождалась нажатия — клавиши вернулись");
  // Only a weak reference is held during the wait, so a pending timer does not keep the state
  // alive.
  const auto state = weak.lock();
  if (!state) return;
  (void)apply(app, *state, stored_keys(*state));
}

// std::thread reports a refused thread by throwing; the exception becomes an error value here, so
// capture can log it and go on.
std::expected<void, std::string> spawn_detached(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Splits at each "+" and keeps empty pieces, so malformed text stays recognisable in a message:
// "Ctrl++" gives "Ctrl", "" and "", joined to "Ctrl++" again.
std::string pretty(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // `start` is 0 only for the first piece, since each later one begins after a "+".
    if (start != 0) out += '+';
    out += shown_piece(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) return out;
    start = plus + 1;
  }
}

// Each text takes one way out: skipped, one problem, or accepted. The tests run from unreadable
// through missing modifier to duplicate, so a text with several faults reports the first of them.
Checked check(const dto::GlobalJoystick& keys) {
  Checked out;
  for (const dto::JoyDirection direction : kSlots) {
    const std::string& text = text_of(keys, direction);
    if (ks_core::text::trim(text).empty()) continue;
    const auto shortcut = platform::parse_shortcut(text);
    if (!shortcut) {
      out.problems.push_back(problem("hotkey.unknown", text));
      continue;
    }
    bool free_key = false;
    for (const auto key : kFreeKeys) free_key = free_key || shortcut->code == key;
    // "F13" passes alone and "Ctrl+KeyA" by its modifier. "Shift+KeyA" is refused as
    // "hotkey.needsModifier", "Cmd+KeyA" as "hotkey.menu", as Shift and Command do not count here.
    if (!free_key && !shortcut->has(platform::Modifier::control) && !shortcut->has(platform::Modifier::option)) {
      out.problems.push_back(
          problem(shortcut->has(platform::Modifier::command) ? "hotkey.menu" : "hotkey.needsModifier", text));
      continue;
    }
    bool repeated = false;
    // Ids are compared, not texts, so two spellings of one shortcut count as a repeat. Refused
    // texts are not in the list and block nothing.
    for (const auto& a : out.accepted) repeated = repeated || a.shortcut.id() == shortcut->id();
    if (repeated) out.problems.push_back(problem("hotkey.duplicate", text));
    else out.accepted.push_back({direction, *shortcut});
  }
  return out;
}

std::expected<void, std::string> PlatformRegistrar::register_shortcut(const platform::Shortcut& shortcut) {
  if (registry_ == nullptr) return std::unexpected("службы рабочего стола не подключены");
  // Two results are nested: the outer one fails when the main loop could not run the call, the
  // inner one when the registry refused it. Both come back as plain text.
  auto done = main_.run_and_wait([this, shortcut] { return registry_->register_shortcut(shortcut); });
  if (!done) return std::unexpected(done.error().display());
  return *done;
}

std::expected<void, std::string> PlatformRegistrar::unregister_all() {
  if (registry_ == nullptr) return std::unexpected("службы рабочего стола не подключены");
  auto done = main_.run_and_wait([this] { return registry_->unregister_all(); });
  if (!done) return std::unexpected(done.error().display());
  return *done;
}

Installed install(Registrar& registrar, const dto::GlobalJoystick& keys, bool capturing) {
  // Letting go comes first even when nothing will be registered: capture and a switched-off
  // setting rely on it, and a key from the former set could otherwise stand in the way of the new
  // one.
  if (auto let_go = registrar.unregister_all(); !let_go)
    ks_core::log::warn(kLogTarget, "глобальные клавиши не сняты", {{"error", let_go.error()}});
  Installed out;
  if (capturing || !keys.enabled) return out;
  Checked checked = check(keys);
  out.status.problems = std::move(checked.problems);
  std::vector<std::string> shown;
  // A refusal affects its own direction only, so the status can be active and still carry
  // problems.
  for (const Accepted& a : checked.accepted) {
    const std::string& text = text_of(keys, a.direction);
    if (auto registered = registrar.register_shortcut(a.shortcut); !registered) {
      ks_core::log::warn(kLogTarget, "глобальное сочетание не встало",
                         {{"error", registered.error()}, {"direction", dto::name(a.direction)}});
      out.status.problems.push_back(problem("hotkey.taken", text));
      continue;
    }
    out.registrations.emplace_back(a.shortcut.id(), a.direction);
    shown.push_back(pretty(text));
  }
  ks_core::log::info(kLogTarget, "глобальные клавиши джойстика стоят", {{"keys", joined(shown)}});
  out.status.active = !out.registrations.empty();
  return out;
}

dto::GlobalJoystickStatus apply(run::App& app, state::AppState& state, const dto::GlobalJoystick& keys) {
  // During a capture this registers nothing and does not remember `keys`; the end of the capture
  // reads the stored settings, so a new set has to be saved there to take effect.
  return install_on_main(app, state, keys, false);
}

void capture(run::App& app, const std::shared_ptr<state::AppState>& state, bool active) {
  if (!active) {
    std::uint64_t seen = CAPTURE.load();
    // An even count means there is nothing to end. A failed exchange means another end moved the
    // count first, and that one restores the keys.
    if (seen % 2 == 0 || !CAPTURE.compare_exchange_strong(seen, seen + 1)) return;
    wake_timers();
    // Must follow the exchange: with the count still odd, the installation would take capture for
    // running and register nothing.
    if (state) (void)apply(app, *state, stored_keys(*state));
    return;
  }
  // A compare-and-swap, not an add: two starts at once must not make the count even again.
  std::uint64_t generation = CAPTURE.load();
  // The weak exchange may fail without cause and reloads `generation` each time. The loop ends
  // either by making 4 into 5, where the local copy is raised to match, or by finding an odd
  // value, which joins the running capture.
  while (generation % 2 == 0) {
    if (CAPTURE.compare_exchange_weak(generation, generation + 1)) {
      ++generation;
      break;
    }
  }
  // The default keys are only a placeholder: an installation during capture returns before it
  // reads them.
  if (state) (void)install_on_main(app, *state, dto::GlobalJoystick{}, true);

  const Hookup h = hooked();
  timed_queue::WaitClock& clock = h.clock != nullptr ? *h.clock : timed_queue::steady_wait_clock();
  const auto at = clock.now() + std::chrono::duration_cast<timed_queue::WaitClock::duration>(kCaptureLimit);
  // The application and the clock are captured by reference and must outlive the thread. A joining
  // start sets a further timer for the same generation; the earliest to expire ends the capture.
  auto body = [&app, weak = std::weak_ptr<state::AppState>(state), generation, &clock, at] {
    run_timer(app, weak, generation, clock, at);
  };
  const auto started = h.spawn ? h.spawn(std::move(body)) : spawn_detached(std::move(body));
  if (!started) ks_core::log::warn(kLogTarget, "срок записи сочетания не поставлен", {{"error", started.error()}});
}

// Timers already started keep the clock they were given; a new hookup counts from the next capture
// on.
void hook_up(Hookup hookup) {
  const std::lock_guard lock(hookup_mutex);
  hookup_value = std::move(hookup);
}

}  // namespace kestrun::hotkeys
