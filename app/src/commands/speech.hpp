// commands/speech.hpp: voice input for the pages: "speech_start", "speech_stop",
// "speech_cancel" hand over to the listening (speech/session.hpp) and answer null at once; what
// follows reaches the pages only as "speech://event". "open_speech_settings" starts the desktop's
// sound settings (Desktop::programs_found) without waiting for it, whatever the pane: the Linux
// desktop has no privacy lists of its own, and the microphone is chosen there. Without such a
// program, or when it does not start, it answers "app.openFailed" {program}. None of them uses the
// blocking pool.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_speech_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
