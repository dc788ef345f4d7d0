// ks_daw/error.hpp: DawError, the one error of the workstation link. Every Pro Tools failure the
// editor sees travels as one of these: its display text goes to the log (Russian, with every
// carried value), its coded message to the page with only the values the page words itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/channels.hpp"
#include "ks_core/message.hpp"
#include "ks_daw/host_version.hpp"
#include "ks_spot/error.hpp"

namespace ks_daw::error {

// The three advice texts a format mismatch carries; the page gets a key for each (hint_key).
namespace hint {
inline constexpr std::string_view one_channel = "оставьте включённым один канал или включите «Σ моно»";
inline constexpr std::string_view two_channels = "включите два канала (например, L и R) и выключите «Σ моно»";
inline constexpr std::string_view all_six = "включите все шесть каналов и выключите «Σ моно»";
inline constexpr std::string_view track_format = "выделите дорожку формата звука";
}  // namespace hint

// Which fields a kind fills is listed beside it; the others stay empty or 0. The kinds are in
// their fixed order, each named after its code ("daw.notRunning" …).
struct DawError {
  enum class Kind {
    not_running,         // detail: Pro Tools is gone or silent; the link forgets its session
    no_session,          // no session is open: the user opens one
    no_track_selected,   // the user selects the one target track
    range_occupied,      // sample: clips lie in the range and the trim policy found no room
    too_many_tracks,     // names: several candidates; the user keeps one selected
    not_audio_track,     // track: the selected track takes no audio
    format_mismatch,     // track, format (label), hint (one of error::hint), channels
    channel,             // channel: the channel pick cannot be rendered (its own message)
    unsupported_format,  // track, format (label): a track layout we cannot place onto
    shuffle,             // Shuffle edit mode would move the neighbouring clips
    render,              // detail: rendering the spot's file failed
    old_version,         // found, required: the host lacks the import and spot commands
    command,             // message, command_name, command_id: Pro Tools refused the command
    bad_response,        // message, command_name, command_id: a reply we cannot read
    import_failed,       // path, reason: Pro Tools did not take the rendered file
    spot,                // spot: planning the spot failed (its own message)
    not_implemented,     // what: this build has no live transport
    bad_session_path,    // path: the session's path has no folder for the spot's files; the user
                         // saves the session where it belongs
  };
  Kind kind = Kind::not_running;
  std::string detail;
  std::uint64_t sample = 0;
  std::vector<std::string> names;
  std::string track;
  std::string format;
  std::string hint;
  std::uint16_t channels = 0;
  ks_core::channels::ChannelError channel{ks_core::channels::ChannelError::Kind::none_enabled, 0};
  HostVersion found;
  HostVersion required;
  std::string message;
  std::string_view command_name;  // a name from the command table: static text
  std::uint32_t command_id = 0;
  std::string path;
  std::string reason;
  std::string_view what;  // static text
  ks_spot::SpotError spot;

  [[nodiscard]] static DawError not_running(std::string detail);
  [[nodiscard]] static DawError no_session();
  [[nodiscard]] static DawError no_track_selected();
  [[nodiscard]] static DawError range_occupied(std::uint64_t sample);
  [[nodiscard]] static DawError too_many_tracks(std::vector<std::string> names);
  [[nodiscard]] static DawError not_audio_track(std::string track);
  [[nodiscard]] static DawError format_mismatch(std::string track, std::string format, std::string hint,
                                                std::uint16_t channels);
  [[nodiscard]] static DawError wrap(ks_core::channels::ChannelError e);
  [[nodiscard]] static DawError unsupported_format(std::string track, std::string format);
  [[nodiscard]] static DawError shuffle();
  [[nodiscard]] static DawError render(std::string detail);
  [[nodiscard]] static DawError old_version(HostVersion found, HostVersion required);
  [[nodiscard]] static DawError command(std::string message, std::string_view command_name, std::uint32_t command_id);
  [[nodiscard]] static DawError bad_response(std::string message, std::string_view command_name,
                                             std::uint32_t command_id);
  [[nodiscard]] static DawError import_failed(std::string path, std::string reason);
  [[nodiscard]] static DawError wrap(ks_spot::SpotError e);
  [[nodiscard]] static DawError not_implemented(std::string_view what);
  [[nodiscard]] static DawError bad_session_path(std::string path);

  [[nodiscard]] std::string display() const;  // the Russian log text
  friend bool operator==(const DawError&, const DawError&) = default;
};

// The code of each kind and the parameters it carries: "tracks" (names joined by ", "), "track",
// "format" (format_key), "channels" (decimal), "hint" (hint_key), "found" and "required" (version
// display forms), "command" (the name) and "message", "path". not_running, range_occupied,
// render, not_implemented and bad_session_path carry none, whatever their display text holds;
// channel and spot
// give exactly the wrapped error's own message.
[[nodiscard]] ks_core::UiMessage ui(const DawError& e);

// The page's key for a track format label: "mono" for "моно", "stereo" for "стерео", any other
// label unchanged ("5.1", "Quad").
[[nodiscard]] std::string format_key(std::string_view label);

// The page's key for a mismatch hint: "oneChannel", "twoChannels", "allSix" for those three texts
// of error::hint, "trackFormat" for any other.
[[nodiscard]] std::string_view hint_key(std::string_view hint) noexcept;

}  // namespace ks_daw::error

namespace ks_daw {
using error::DawError;
}
