// commands/library.hpp: the library list and its changes: "list_libraries", "add_library",
// "scan_folder", "rescan_library", "rename_library", "remove_library". They only put targets
// on the scan queue; the scans run later on the scan worker. `register_library_commands`
// registers these with the cover and loose-file bodies (covers.hpp, files.hpp).
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_library_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
