// commands/perf.hpp: the nine measurement commands a timing script uses to read the measurement
// mode's stores (measure/perf.hpp), look at the main window and hand in its report. They exist in
// every build; "perf_finish" and "perf_check_sandbox" answer "замер выключен" outside the mode,
// and the lists stay empty there. Their errors are plain texts, not coded messages.
#pragma once

#include <string>

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

// What the user can see of the main window.
struct WindowSight {
  bool visible = false;
  bool minimized = true;
  bool on_screen = false;
  bool focused = false;
  [[nodiscard]] std::string to_json() const;  // {"visible", "minimized", "onScreen", "focused"}
  friend bool operator==(const WindowSight&, const WindowSight&) = default;
};

// Registers the nine bodies; `mode` is the measurement mode they answer for (the program passes
// perf::enabled()).
void register_perf_commands(run::Bodies& bodies, bool mode);

}  // namespace kestrun::commands
