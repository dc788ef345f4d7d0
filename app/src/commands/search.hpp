// commands/search.hpp: the search bar, the sidebar's folder tree and tag list, and the history
// window: "search", "list_folders", "list_tags", "heard_since", "list_history". All five run
// their catalogue work on the blocking pool. A search runs on the state's own search connection
// (a newer search overtakes an older one, which answers "cancelled"); the other four hold the
// main catalogue connection only for their catalogue call.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_search_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
