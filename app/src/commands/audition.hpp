// commands/audition.hpp: the audition commands that only hand a setting to the playback controller.
// "set_listen_processing" sends swap and reverse together, so a playing sound restarts once, and
// answers as soon as the command is queued: null, or why it could not be ("app.playbackUnavailable",
// "app.internal"). Main thread; never waits.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_audition_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
