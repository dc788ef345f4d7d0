// commands/joystick_window.hpp: the joystick window's commands and those of the global joystick
// keys. "toggle_joystick_window" opens or closes the window on the main thread (joystick/joywin.hpp)
// and answers true when it opened it, false when it closed it, or "app.windowFailed";
// "joystick_window_open" says whether a window labelled "joystick" exists (the settings are not
// asked); "joystick_hover" notes the program in front as the pointer enters the window, so that a
// click there can hand the keyboard back to it, and answers null. "joystick_capture" starts
// (`active` true) or ends capture mode of the global keys while the settings page records a
// combination (keys/hotkeys.hpp) and answers their status after it: during capture
// {"active": false, "problems": []}; "global_joystick_status" answers the status of the keys'
// last installation. None uses the blocking pool.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_joystick_window_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
