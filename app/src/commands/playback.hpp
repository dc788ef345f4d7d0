// commands/playback.hpp: the audition commands, each one message to the playback controller:
// "play" and "seek" wait for the controller's answer (at most 5 s of its clock) on the blocking
// pool, never on a runtime worker or the main thread; "play" then records the listen, and a
// listen that cannot be recorded leaves the play standing. "stop", "set_gain", "set_rate",
// "set_channels", "set_loop" and "set_listen_processing" (swap and reverse in one message, so a
// playing sound restarts once) run on the main thread and answer once the message is queued:
// null, or why it could not be ("app.playbackUnavailable", "app.internal"). The controller
// bounds the values (gain, rate); the commands pass them on as given.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_playback_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
