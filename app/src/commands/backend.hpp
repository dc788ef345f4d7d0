// commands/backend.hpp: the commands answered from the state alone: "get_backend_info",
// "scanning_libraries", "set_daw_watch". They only read or flip the state, so all three are
// synchronous.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_backend_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
