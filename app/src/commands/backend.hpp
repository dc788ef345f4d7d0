// commands/backend.hpp: the commands answered from the state alone: "get_backend_info",
// "scanning_libraries", "set_daw_watch". They only read or flip the state, so all three are
// synchronous; "get_backend_info" gives the desktop's programs as far as they are known, and
// "desktop://programs" the rest once their search has ended.
#pragma once

namespace kestrun::dto {
struct DesktopOffer;
}
namespace kestrun::run {
class Bodies;
}
namespace kestrun::ipc {
class Emitter;
}
namespace kestrun::platform {
struct DesktopPrograms;
}

namespace kestrun::commands {

void register_backend_commands(run::Bodies& bodies);

// What the page is told of the programs found.
[[nodiscard]] dto::DesktopOffer offer_of(const platform::DesktopPrograms& found);
// Sends "desktop://programs" with offer_of(found) to every window; a failed emit is logged at
// DEBUG. Any thread: the program hands it to Desktop::find_programs.
void announce_desktop_programs(ipc::Emitter& emitter, const platform::DesktopPrograms& found);

}  // namespace kestrun::commands
