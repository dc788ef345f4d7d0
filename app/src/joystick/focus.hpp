// Area joystick/: the joystick window's side of the program: the window itself (joywin.hpp) and handing the
// keyboard back to the program the user works in. It includes the libraries, platform/, settings/, state/ (with
// hookup.hpp, the desktop services) and contract/; commands/ and start/ include it.
// joystick/focus.hpp: a click in the joystick window makes this program the active one and takes
// the keyboard from the workstation. So the program notes which other program was in front
// (remember_front, while the joystick window is about) and, after a joystick action from that
// window, brings that program back to the front (give_focus_back).
//
//   focus::remember_front(services.workspace());   // main thread, pointer over the window
//   commands::give_focus_back(*call.app);          // any thread, after the action
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrun::platform {
class Workspace;
}
namespace kestrun::run {
class App;
}

namespace kestrun::focus {

inline constexpr std::string_view kLogTarget = "kestrun::focus";

// The process id of the program last seen in front that is not this one; 0 for none yet. Only
// ever overwritten with another program's id, never cleared. Written and read on the main thread.
extern std::atomic<std::int32_t> FRONT;

// Main thread. Notes the program in front in FRONT, unless there is none or it is this process
// (then FRONT keeps what it had).
void remember_front(platform::Workspace& workspace);

// Main thread. Activates the program noted in FRONT, unless none is noted, it is already in front
// or it has quit (all silent). An activation that cannot be asked for logs DEBUG "программа не
// вернулась вперёд" {pid}.
void restore_front(platform::Workspace& workspace);

}  // namespace kestrun::focus

namespace kestrun::commands {

// Any thread. Has restore_front run on the main thread over the hooked-up desktop services: at
// once when called there, else posted without waiting. When the loop takes no more work (or no
// services are hooked up) DEBUG "фокус не возвращён" {error}, and nothing else happens.
void give_focus_back(run::App& app);

}  // namespace kestrun::commands
