// commands/files.hpp: loose files, stars, a sound's location and showing a sound or a library
// folder in the file manager: "choose_external", "open_external", "list_external",
// "set_starred", "file_location", "reveal_file", "reveal_library". Their blocking work runs on
// the blocking pool; "reveal_library" holds the main catalogue connection only for its lookup.
//
// What the bodies reach beyond the call comes from the hookup (state/hookup.hpp); until the
// program hands it over the bodies that need it answer "app.internal".
#pragma once

#include <string>
#include <string_view>

#include "state/hookup.hpp"

namespace kestrun::run {
class Bodies;
}
namespace kestrun::platform {
class Desktop;
}

namespace kestrun::commands {

// Any thread: hands the folder or address to the system's "open" program without waiting for it.
// Empty on success; else the wire text of "app.openFailed" {program: "open"}, after WARN
// "не запустился" {error, program}.
[[nodiscard]] std::string system_open(platform::Desktop& desktop, std::string_view target);

void register_files_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
