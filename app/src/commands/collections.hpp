// commands/collections.hpp: the user's tree of collections: "list_collections",
// "create_collection", "rename_collection", "set_collection_note", "update_collection",
// "move_collection", "delete_collection", "add_to_collection", "remove_from_collection",
// "collections_of_file". Each runs its catalogue work on the blocking pool and holds the command
// connection from its first statement to its last, so a create and its read-back, or a move's
// ancestor walk, are never interleaved with another writer.
//
// The one registration of the catalogue's organising commands: it also registers the saved
// searches and quick filters of commands/saved.hpp.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_collection_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
