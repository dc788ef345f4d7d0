/*
 * Builds PlaybackError values through factories that set the kind and fill just the payload that
 * kind uses, then reads them back by switching on the kind. For an audio error both display() and
 * ui() pass the work on to the wrapped AudioError; the other kinds get their text or message code
 * here.
 */
#include "ks_playback/error.hpp"

#include <utility>

namespace ks_playback::error {

PlaybackError PlaybackError::from_audio(ks_audio::AudioError e) {
  PlaybackError out;
  out.kind = Kind::audio;
  out.audio = std::move(e);
  return out;
}

PlaybackError PlaybackError::no_device() {
  PlaybackError out;
  out.kind = Kind::no_device;
  return out;
}

namespace {
PlaybackError with_text(PlaybackError::Kind kind, std::string text) {
  PlaybackError out;
  out.kind = kind;
  out.detail = std::move(text);
  return out;
}
}  // namespace

PlaybackError PlaybackError::device(std::string text) { return with_text(Kind::device, std::move(text)); }
PlaybackError PlaybackError::stream(std::string text) { return with_text(Kind::stream, std::move(text)); }
PlaybackError PlaybackError::format(std::string name) { return with_text(Kind::format, std::move(name)); }

std::string PlaybackError::display() const {
  switch (kind) {
    case Kind::audio: return audio.display();
    case Kind::no_device: return "нет устройства вывода звука";
    case Kind::device: return "устройство вывода не настраивается: " + detail;
    case Kind::stream: return "поток вывода не запускается: " + detail;
    case Kind::format: return "формат семплов устройства не поддерживается: " + detail;
  }
  // Reached when kind holds a value outside the enumerators.
  return detail;
}

ks_core::UiMessage ui(const PlaybackError& e) {
  switch (e.kind) {
    case PlaybackError::Kind::audio: return ks_audio::error::ui(e.audio);
    case PlaybackError::Kind::no_device: return ks_core::UiMessage("playback.noDevice");
    // Device, stream and format share one code and detail is left out, so the exact cause can be
    // read from display() alone.
    default: return ks_core::UiMessage("playback.device");
  }
}

}  // namespace ks_playback::error
