// daw/joystick.hpp: one joystick press, from the joystick window or a global key: up and down
// select the visible track above or below the selected one, left and right put the cursor on the
// previous or next clip boundary of that track.
//
// Presses on one axis (tracks; boundaries) while a step on it is in flight are folded into the
// next, larger step of that series (the link's nudge): a held key costs one workstation exchange
// per pass, not per press. A folded press answers "folded" at once and reports nothing. The press
// that began the series answers the result of its last pass, after the DAW state the pages show
// has taken the step in ("daw://state", only when it changed), the INFO line "джойстик", the
// measurement's record and "joystick://result" to every window. It never fails: a refused step is
// the outcome "refused" with the coded message.
//
//   const auto result = co_await daw::joystick(daw::emitter(app), state, dto::JoyDirection::down);
#pragma once

#include <memory>

#include "contract/dto_results.hpp"
#include "daw/events.hpp"
#include "ks_runtime/task.hpp"

namespace kestrun::state {
class AppState;
}

namespace kestrun::daw {

// "tookMs" runs on the link's clock, from the press that began the series to its result.
[[nodiscard]] ks_runtime::Task<dto::JoystickResult> joystick(Emitter emit, std::shared_ptr<state::AppState> state,
                                                             dto::JoyDirection direction);

}  // namespace kestrun::daw
