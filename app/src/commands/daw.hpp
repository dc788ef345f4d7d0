// commands/daw.hpp: the workstation commands the pages call. "get_daw_state" reads Pro Tools
// afresh (a full poll of the link, without its busy lock, so it may run beside a spot or a joystick
// step), remembers the state and answers it. Every failure of the workstation is a state
// ("disconnected", "sessionClosed", "error"), never an error answer. It emits nothing: the DAW
// watch and the joystick steps announce changes.
//
// "joystick" runs one joystick press (daw/joystick.hpp) and answers its result; from the joystick
// window ("fromWindow") it first hands the keyboard back to the program that was in front.
// "joystick_spot" passes the window's Spot button to the main window ("joystick://spot") and
// hands the keyboard back. "set_after_spot" stores the after-spot step, answers the whole saved
// settings and sends them to every window ("settings://changed"); a failed save sends nothing.
// "check_fade_preset" and "install_fade_presets" look for and write the fade presets in the Pro
// Tools folder (logs/support.hpp), on the blocking pool; the install logs INFO "пресеты фейдов
// Kestrun" {folder, items}.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_daw_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
