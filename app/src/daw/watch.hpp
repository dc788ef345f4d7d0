// daw/watch.hpp: the session watch, the task that keeps the DAW state the pages show fresh. The
// set-up spawns it once on the runtime and it runs for the rest of the process.
//
// It reads the workstation only while a window wants the state (the state's `watch_main` or
// `watch_joystick`) and no spot or its fades follow-up works (`spot_busy()`), and otherwise
// looks again every 300 ms. While connected it polls every 250 ms, every fourth poll a full one;
// without Pro Tools or a session (or on any other error) it makes a full poll every 2 s. Each
// reading is stored in the state and sent to every window as "daw://state" only when it differs
// from the stored one. It never takes the link's workstation lock, so a joystick step may run
// beside a poll.
//
//   runtime.spawn_detached("kestrun::daw::watch", daw::watch(daw::emitter(app), state, steady_clock));
#pragma once

#include <chrono>
#include <memory>

#include "daw/events.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {
class Clock;
}
namespace kestrun::state {
class AppState;
}

namespace kestrun::daw {

inline constexpr std::chrono::milliseconds kWatchIdle{300};
inline constexpr std::chrono::milliseconds kWatchConnected{250};
inline constexpr std::chrono::milliseconds kWatchDisconnected{2000};
// One poll in this many, counted over polls only, is a full one.
inline constexpr unsigned kFullPollEvery = 4;

// Never returns; ends when its task is cancelled or destroyed (the runtime's end). Every sleep
// runs on `clock`, which must outlive the task.
[[nodiscard]] ks_runtime::Task<void> watch(Emitter emit, std::shared_ptr<state::AppState> state,
                                           const ks_runtime::Clock& clock);

}  // namespace kestrun::daw
