// commands/speech.hpp: voice input for the pages: "speech_start", "speech_stop",
// "speech_cancel" hand over to the listening (speech/session.hpp) and answer null at once; what
// follows reaches the pages only as "speech://event". "open_speech_settings" starts the desktop's
// settings for the pane without waiting for it. The Linux desktop has no privacy lists of its own:
// "microphone" and "speechRecognition" both open `gnome-control-center sound`, "dictation"
// `gnome-control-center keyboard`. None of them uses the blocking pool.
#pragma once

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

void register_speech_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
