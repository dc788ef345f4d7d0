// state/hookup.hpp: what the command bodies and the areas they call reach beyond a call: the
// desktop services, the scans' set-up and the clocks. The application handle offers no way to
// them, so the program (and the command host) hands them over once with `hook_up` before the
// first command.
#pragma once

#include <string>

#include "state/scan_handles.hpp"

namespace kestrun::platform {
class Services;
}
namespace ks_runtime {
class Clock;
}
namespace kestrun::timed_queue {
class WaitClock;
}

namespace kestrun::commands {

// What the library, cover and file bodies use beyond the call: both outlive every command.
struct Hookup {
  platform::Services* services = nullptr;
  scan::App scan;  // the events, the pool and the clock the scan worker runs with
  // What the commands' own time limits run on; none: the steady clock.
  const ks_runtime::Clock* clock = nullptr;
  // What the program's plain threads started by commands wait on (the joystick window's
  // watcher); none: the steady one.
  timed_queue::WaitClock* wait_clock = nullptr;
};
void hook_up(Hookup hookup);
[[nodiscard]] Hookup hooked();
// The answer of a body that finds no desktop services hooked up: "app.internal", with its WARN line.
[[nodiscard]] std::string not_hooked();

}  // namespace kestrun::commands
