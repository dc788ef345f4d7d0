// commands/saved.hpp: saved searches and quick filters: "list_saved_searches",
// "create_saved_search", "update_saved_search", "delete_saved_search", "list_quick_filters",
// "create_quick_filter", "update_quick_filter", "delete_quick_filter". Each runs its catalogue
// work on the blocking pool under the command connection; references between stored filters are
// left to the search.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_saved_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
