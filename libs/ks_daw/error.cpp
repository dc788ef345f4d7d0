/*
 * Builds DawError values and later turns them into two kinds of text. A factory starts from of(),
 * which sets the kind and leaves the other fields at their defaults, then fills the fields that
 * kind uses; display() and ui() switch on the kind and read those fields back. A new kind
 * therefore needs a factory and a case in both switches, agreeing on the fields. Errors from the
 * channel and spot modules are stored whole and asked for their own wording. No state is kept
 * between calls.
 */
#include "ks_daw/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace ks_daw::error {

namespace {

// Shared by display() and ui(), so the log and the page list tracks alike. The separator goes in
// front of a name once there is text before it: "A", "B", "C" give "A, B, C", a single name stays
// bare, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Common start of the factories. Untouched fields keep their defaults, which matters because the
// defaulted operator== compares them all: two errors of one kind are equal exactly when their
// filled fields are.
DawError of(DawError::Kind kind) {
  DawError e;
  e.kind = kind;
  return e;
}

}  // namespace

DawError DawError::not_running(std::string detail) {
  auto e = of(Kind::not_running);
  e.detail = std::move(detail);
  return e;
}
DawError DawError::no_session() { return of(Kind::no_session); }
DawError DawError::no_track_selected() { return of(Kind::no_track_selected); }
DawError DawError::range_occupied(std::uint64_t sample) {
  auto e = of(Kind::range_occupied);
  e.sample = sample;
  return e;
}
DawError DawError::too_many_tracks(std::vector<std::string> names) {
  auto e = of(Kind::too_many_tracks);
  e.names = std::move(names);
  return e;
}
DawError DawError::not_audio_track(std::string track) {
  auto e = of(Kind::not_audio_track);
  e.track = std::move(track);
  return e;
}
// The format label and hint text are stored in their log wording; ui() translates them through
// format_key and hint_key. Pass one of the error::hint constants here, since hint_key recognises
// them by exact text.
DawError DawError::format_mismatch(std::string track, std::string format, std::string hint_text,
                                   std::uint16_t channels) {
  auto e = of(Kind::format_mismatch);
  e.track = std::move(track);
  e.format = std::move(format);
  e.hint = std::move(hint_text);
  e.channels = channels;
  return e;
}
DawError DawError::wrap(ks_core::channels::ChannelError inner) {
  auto e = of(Kind::channel);
  e.channel = inner;
  return e;
}
DawError DawError::unsupported_format(std::string track, std::string format) {
  auto e = of(Kind::unsupported_format);
  e.track = std::move(track);
  e.format = std::move(format);
  return e;
}
DawError DawError::shuffle() { return of(Kind::shuffle); }
DawError DawError::render(std::string detail) {
  auto e = of(Kind::render);
  e.detail = std::move(detail);
  return e;
}
DawError DawError::old_version(HostVersion found, HostVersion required) {
  auto e = of(Kind::old_version);
  e.found = found;
  e.required = required;
  return e;
}
// The message is owned, but command_name is kept as a view, so its characters must outlive the
// error and its copies. A name built in a temporary string would dangle.
DawError DawError::command(std::string message, std::string_view command_name, std::uint32_t command_id) {
  auto e = of(Kind::command);
  e.message = std::move(message);
  e.command_name = command_name;
  e.command_id = command_id;
  return e;
}
// Carries the same three fields as a refused command, so it reuses that factory and then
// overwrites the kind. A field added to command() reaches this kind too.
DawError DawError::bad_response(std::string message, std::string_view command_name, std::uint32_t command_id) {
  auto e = command(std::move(message), command_name, command_id);
  e.kind = Kind::bad_response;
  return e;
}
DawError DawError::import_failed(std::string path, std::string reason) {
  auto e = of(Kind::import_failed);
  e.path = std::move(path);
  e.reason = std::move(reason);
  return e;
}
DawError DawError::wrap(ks_spot::SpotError inner) {
  auto e = of(Kind::spot);
  e.spot = std::move(inner);
  return e;
}
// Stores only a view of the text, so the caller must pass something that outlives the error, such
// as a string literal.
DawError DawError::not_implemented(std::string_view what) {
  auto e = of(Kind::not_implemented);
  e.what = what;
  return e;
}

DawError DawError::bad_session_path(std::string session_path) {
  auto e = of(Kind::bad_session_path);
  e.path = std::move(session_path);
  return e;
}

// Shows track formats and hints as stored, unlike ui(), which maps them to keys. The switch has no
// default label, so a compiler with the usual enum warning can point out a kind added without a
// text.
std::string DawError::display() const {
  switch (kind) {
    case Kind::not_running: return fmt::format("Pro Tools не запущен или не отвечает ({})", detail);
    case Kind::no_session: return "в Pro Tools не открыта сессия";
    case Kind::no_track_selected: return "в Pro Tools не выделена дорожка — выделите одну дорожку, куда ставить звук";
    case Kind::range_occupied:
      return fmt::format(
          "в диапазоне на дорожке есть клипы (с {} семпла) — выделите свободный диапазон или включите «ставить поверх»",
          sample);
    case Kind::too_many_tracks:
      return fmt::format("в Pro Tools выделено несколько дорожек ({}) — выделите одну, куда ставить звук",
                         joined(names));
    case Kind::not_audio_track:
      return fmt::format("дорожка «{}» в Pro Tools — не аудиодорожка: выделите аудиодорожку", track);
    case Kind::format_mismatch:
      return fmt::format("ставится {}-канальный звук, а дорожка «{}» — {}: {}", channels, track, format, hint);
    case Kind::channel: return channel.display();
    case Kind::unsupported_format:
      return fmt::format("дорожка «{}» — {}: пока умеем ставить на моно, стерео и 5.1", track, format);
    case Kind::shuffle:
      return "в Pro Tools включён режим Shuffle — спот сдвинул бы соседние клипы; переключите в Slip, Spot или Grid";
    case Kind::render: return fmt::format("рендер для спота не удался: {}", detail);
    // The ks_daw:: qualifier is needed: inside this member function a bare display would find
    // DawError::display, which takes no argument, instead of the version formatter.
    case Kind::old_version:
      return fmt::format(
          "нужен Pro Tools {} или новее, а запущен {}: в старых версиях нет команд импорта и спота — обновите Pro "
          "Tools",
          ks_daw::display(required), ks_daw::display(found));
    case Kind::command:
      return fmt::format("Pro Tools отказал на команде {} ({}): {}", command_id, command_name, message);
    case Kind::bad_response:
      return fmt::format("непонятный ответ на команду {} ({}): {}", command_id, command_name, message);
    case Kind::import_failed: return fmt::format("Pro Tools не импортировал файл {}: {}", path, reason);
    case Kind::spot: return spot.display();
    case Kind::not_implemented: return fmt::format("живой транспорт PTSL не собран: {}", what);
    case Kind::bad_session_path:
      return fmt::format("у сессии Pro Tools нет своей папки (путь «{}»): звуку для спота некуда лечь", path);
  }
  // Reached only if kind holds a value outside the enumeration, as the cases above all return.
  return {};
}

// Message codes and parameter names are matched by the page, so changing one here means changing
// it there as well. Details left out of a message can still be found in the display() text.
ks_core::UiMessage ui(const DawError& e) {
  using Kind = DawError::Kind;
  using ks_core::UiMessage;
  switch (e.kind) {
    case Kind::not_running: return UiMessage("daw.notRunning");
    case Kind::no_session: return UiMessage("daw.noSession");
    case Kind::no_track_selected: return UiMessage("daw.noTrackSelected");
    case Kind::range_occupied: return UiMessage("daw.rangeOccupied");
    case Kind::too_many_tracks: return UiMessage("daw.tooManyTracks").with("tracks", joined(e.names));
    case Kind::not_audio_track: return UiMessage("daw.notAudioTrack").with("track", e.track);
    case Kind::format_mismatch:
      return UiMessage("daw.formatMismatch")
          .with("track", e.track)
          .with("format", format_key(e.format))
          .with("channels", e.channels)
          .with("hint", hint_key(e.hint));
    // Not a recursive call: a ChannelError does not convert to DawError, so argument-dependent
    // lookup picks the ui() that belongs to the channel error's own namespace.
    case Kind::channel: return ui(e.channel);
    case Kind::unsupported_format:
      return UiMessage("daw.unsupportedFormat").with("track", e.track).with("format", format_key(e.format));
    case Kind::shuffle: return UiMessage("daw.shuffle");
    case Kind::render: return UiMessage("daw.render");
    case Kind::old_version: return UiMessage("daw.oldVersion").with("found", e.found).with("required", e.required);
    case Kind::command: return UiMessage("daw.command").with("command", e.command_name).with("message", e.message);
    case Kind::bad_response: return UiMessage("daw.badResponse").with("command", e.command_name);
    case Kind::import_failed: return UiMessage("daw.importFailed").with("path", e.path);
    case Kind::spot: return ks_spot::error::ui(e.spot);
    case Kind::not_implemented: return UiMessage("daw.notImplemented");
    case Kind::bad_session_path: return UiMessage("daw.badSessionPath");
  }
  return UiMessage("daw.notRunning");
}

// Matches the exact lower-case Russian labels byte for byte. Other labels pass through, so "5.1"
// stays "5.1", and an empty label stays empty.
std::string format_key(std::string_view label) {
  if (label == "моно") return "mono";
  if (label == "стерео") return "stereo";
  return std::string(label);
}

// Compares against the same constants that callers store, so rewording a hint in the header keeps
// the mapping intact. An empty or unfamiliar text falls to "trackFormat", which is also how
// hint::track_format itself gets its key.
std::string_view hint_key(std::string_view text) noexcept {
  if (text == hint::one_channel) return "oneChannel";
  if (text == hint::two_channels) return "twoChannels";
  if (text == hint::all_six) return "allSix";
  return "trackFormat";
}

}  // namespace ks_daw::error
