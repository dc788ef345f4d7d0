// commands/bodies.hpp: every command body of the program, registered in one call where the
// program is put together (the app shell, the test host, the tests' command host).
#pragma once

namespace kestrun::run {

class Bodies;

// Registers the body of every command the program answers. A command of the table that has none
// answers "app.internal" (app/tests/data/unrouted.txt lists them).
void register_bodies(Bodies& bodies);

}  // namespace kestrun::run
