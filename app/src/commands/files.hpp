// commands/files.hpp: loose files, stars, a sound's location and showing a sound or a library
// folder in the file manager: "choose_external", "open_external", "list_external",
// "set_starred", "file_location", "reveal_file", "reveal_library". Their blocking work runs on
// the blocking pool; "reveal_library" holds the main catalogue connection only for its lookup.
//
// The application handle offers no way to the desktop services or the blocking pool, so the
// program (and the command host) hands them over once with `hook_up` before the first command;
// until then the bodies that need them answer "app.internal".
#pragma once

#include <string>
#include <string_view>

#include "scan/scan.hpp"

namespace kestrun::run {
class Bodies;
}
namespace kestrun::platform {
class Services;
class Desktop;
}  // namespace kestrun::platform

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

// Any thread: hands the folder or address to the system's "open" program without waiting for it.
// Empty on success; else the wire text of "app.openFailed" {program: "open"}, after WARN
// "не запустился" {error, program}.
[[nodiscard]] std::string system_open(platform::Desktop& desktop, std::string_view target);

void register_files_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
