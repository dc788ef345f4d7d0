// commands/daw.hpp: the workstation commands the pages call. "get_daw_state" reads Pro Tools
// afresh (a full poll of the link, without its busy lock, so it may run beside a spot or a joystick
// step), remembers the state and answers it. Every failure of the workstation is a state
// ("disconnected", "sessionClosed", "error"), never an error answer. It emits nothing: the DAW
// watch and the joystick steps announce changes.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_daw_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
