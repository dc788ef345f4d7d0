// ks_playback/error.hpp: PlaybackError, the one error of the preview player. Its display text goes
// to the log; its coded message goes to the page.
#pragma once

#include <string>

#include "ks_audio/error.hpp"
#include "ks_core/message.hpp"

namespace ks_playback::error {

struct PlaybackError {
  enum class Kind {
    audio,      // the file could not be opened again; `audio` tells why
    no_device,  // the system has no default output device
    device,     // the device's configuration cannot be read
    stream,     // the output stream cannot be built, started or fed
    format,     // the device's sample format is not one the mixer writes
  };
  Kind kind = Kind::stream;
  ks_audio::AudioError audio;  // audio only
  std::string detail;          // device, stream: the layer's text; format: the format's name

  [[nodiscard]] static PlaybackError from_audio(ks_audio::AudioError e);
  [[nodiscard]] static PlaybackError no_device();
  [[nodiscard]] static PlaybackError device(std::string text);
  [[nodiscard]] static PlaybackError stream(std::string text);
  [[nodiscard]] static PlaybackError format(std::string name);

  [[nodiscard]] std::string display() const;  // the Russian log text
};

// The wrapped AudioError's message for audio; "playback.noDevice"; "playback.device" for the rest.
[[nodiscard]] ks_core::UiMessage ui(const PlaybackError& e);

}  // namespace ks_playback::error

namespace ks_playback {
using error::PlaybackError;
}
