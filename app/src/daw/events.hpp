// Area daw/: the application side of the workstation link: its events to the pages, the session watch, the spot.
// It includes the libraries (ks_daw, ks_runtime, ks_spot), contract/ (with off_main.hpp, the blocking runner)
// and state/; start/ and commands/ include it.
// daw/events.hpp: how the workstation tasks (the watch, the spot and its fades follow-up, the
// joystick steps) tell the pages what happened. Each task gets its own copy of an `Emitter`; every
// event goes to every window, and a failed emit is dropped, since the next change sends the whole
// state again.
//
//   const auto events = daw::emitter(app);
//   daw::send(events, events::spot_fades_waiting, "null");
//   daw::show_step(events, *state, co_await link.step_track(1, false));
#pragma once

#include <expected>
#include <string_view>

#include "ks_daw/error.hpp"
#include "ks_daw/types.hpp"

namespace kestrun::ipc {
class Emitter;
}
namespace kestrun::run {
class App;
}
namespace kestrun::state {
class AppState;
}
namespace kestrun::dto {
struct SpotFades;
struct JoystickResult;
}  // namespace kestrun::dto

namespace kestrun::daw {

inline constexpr std::string_view kLogTarget = "kestrun::daw";

// A copyable handle on the application's event emitter, which must outlive every copy (the
// program's lives as long as the process). Any thread.
class Emitter {
 public:
  explicit Emitter(ipc::Emitter& target) noexcept : target_(&target) {}
  // Emits the event with the payload (a JSON text) to every window; a bad name or a failed
  // emit is dropped without a log line.
  void operator()(std::string_view event, std::string_view payload_json) const;

 private:
  ipc::Emitter* target_;
};

[[nodiscard]] Emitter emitter(run::App& app);

// The payload as its JSON record, to every window.
void send(const Emitter& emit, std::string_view event, const dto::SpotFades& payload);
void send(const Emitter& emit, std::string_view event, const dto::JoystickResult& payload);
// A payload that is already a JSON text ("null" for "spot://fades-waiting"). A text that the
// strict reader refuses is not emitted: WARN "событие не собралось" {error, event}.
void send(const Emitter& emit, std::string_view event, std::string_view payload_json);

// After a navigation step (a joystick step, the after-spot move): updates the stored DAW state by
// the step's result and, only when that changed it, sends "daw://state" with the new state. An
// edge, a failed step or a step onto the track already targeted sends nothing. Holds the state's
// DAW mutex only to compare and store.
void show_step(const Emitter& emit, state::AppState& state,
               const std::expected<ks_daw::NavOutcome, ks_daw::DawError>& result);

}  // namespace kestrun::daw
