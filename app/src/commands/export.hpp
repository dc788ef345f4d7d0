// commands/export.hpp: exporting a sound into a folder of the user's: "choose_export_folder" asks
// for the folder once and keeps it in the settings; "export_to_folder" writes one sound there on
// the blocking pool, never over an existing file.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_export_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
