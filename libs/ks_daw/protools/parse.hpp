// ks_daw/protools/parse.hpp: reading what Pro Tools answers. `body` turns a reply body text into
// one of the reply records of bodies.hpp; the small readers turn the values in them (PTSL
// enumeration names, sample positions, timecode rates, selection states, the track list) into
// program values or DawErrors. PTSL enumeration names are read by their part after the last
// "_" ("SRate_48000" gives 48000), so that a prefix Pro Tools renames does not break a spot.
// Every function here is pure apart from one log warning (enum_number) and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/protools/bodies.hpp"
#include "ks_daw/types.hpp"

namespace ks_daw::protools::parse {

// The deepest nesting of arrays and objects a PTSL text may have. The real bodies nest a few
// levels; a text from whoever answers on the port must not reach the recursive copies and
// comparisons of the JSON values with a million open brackets.
inline constexpr std::size_t kMaxDepth = 64;

// An unsigned 64-bit decimal: an optional leading "+", then one or more digits and nothing else
// (no blanks, no "-"); none when it overflows.
[[nodiscard]] std::optional<std::uint64_t> decimal_u64(std::string_view text) noexcept;

// The part of a PTSL value name after its last "_" ("SRate_48000" gives "48000"); all of it
// without one.
[[nodiscard]] std::string_view after_last_underscore(std::string_view text) noexcept;

// A sample position in a body: written as a JSON string of its decimal digits ("48000", "0").
// Read from a string of digits (Unicode blanks around it and one leading "+" allowed) or from a
// JSON integer that is not negative; anything else is invalid_value with the text
// "не позиция в семплах: «" + the string as received + "»" for a string, or
// "не позиция в семплах: " + the value as compact JSON for every other kind (an array or object
// cut after 64 bytes with "…", so a huge reply makes no huge error text).
namespace samples_string {
void write(ks_core::json::Writer& w, std::uint64_t samples);
[[nodiscard]] std::expected<std::uint64_t, ks_core::json::JsonError> read(const ks_core::json::Value& v);
}  // namespace samples_string

template <class R>
concept ReplyRecord = requires(const ks_core::json::Value& v) {
  { R::from_json(v) } -> std::same_as<std::expected<R, ks_core::json::JsonError>>;
};

namespace detail {
[[nodiscard]] std::expected<ks_core::json::Value, DawError> reply_value(std::uint32_t command, std::string_view text);
[[nodiscard]] DawError unreadable(std::uint32_t command, const ks_core::json::JsonError& e);
}  // namespace detail

// The reply record R read from the body text of command `command`. Blanks around the text are
// ignored and a blank text reads as "{}". Any failure (not JSON, text after the value, a key
// given twice, nesting deeper than kMaxDepth, a wrong type, a missing required key) is
// daw.badResponse for the command with the message "не разбирается тело ответа: " and the
// reader's error.
template <ReplyRecord R>
[[nodiscard]] std::expected<R, DawError> body(std::uint32_t command, std::string_view text) {
  auto value = detail::reply_value(command, text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = R::from_json(*value);
  if (!record) return std::unexpected(detail::unreadable(command, record.error()));
  return std::move(*record);
}

// The number after the last "_" of a PTSL value name ("SRate_48000"), read by decimal_u64; the
// whole text when it has no "_". A value not starting with `prefix` is only logged ("неожиданный
// префикс значения enum"). A part that is not a number is daw.badResponse for the command with
// "не число в значении «" + value + "»".
[[nodiscard]] std::expected<std::uint64_t, DawError> enum_number(std::string_view value, std::string_view prefix,
                                                                 std::uint32_t command);

// The session bit depth: 16, 24 or 32 from "BDepth_24" or "BDepth_32Float". enum_number's errors,
// or daw.badResponse "непонятная разрядность сессии: «" + value without "Float" + "»" for any
// other number.
[[nodiscard]] std::expected<std::uint16_t, DawError> bit_depth(std::string_view value, std::uint32_t command);

// Frames per second of a timecode rate name "STCRate_Fps" + digits, optionally + "Drop" (which
// does not change the number): "2997" is 29.97, "23976" 23.976, "25" 25. None for any other
// text, for 0 and for a name without digits; what that means is the caller's business.
[[nodiscard]] std::optional<double> frame_rate(std::string_view value);

// How a track is selected, by the word after the last "_" of its "is_selected" state in any
// letter case: "SetExplicitly", "SetImplicitly", "None"; unknown for any other word and when the
// track has no state.
enum class SelectionState { explicitly, implicitly, not_selected, unknown };
[[nodiscard]] SelectionState selection_state(const bodies::TrackInfo& track);

// Whether an attribute state ("is_hidden") is set: its word after the last "_" starts with
// "set" in any letter case. False when absent.
[[nodiscard]] bool is_set(const std::optional<std::string>& value);

struct TargetPick {
  TrackRef track;
  bool contains_clips = true;  // false only when the track says it holds none
  friend bool operator==(const TargetPick&, const TargetPick&) = default;
};

// The spot target among the entries of a GetTrackList reply. The candidates are the explicitly
// selected tracks, or every track when none has a known selection state. Errors:
// daw.noTrackSelected (no candidate), daw.tooManyTracks (their names in list order),
// daw.badResponse for GetTrackList "у дорожки «name» нет id" (a blank id), daw.notAudioTrack
// (a type other than exactly "TType_Audio", or none). The colour is kept as given unless blank.
[[nodiscard]] std::expected<TargetPick, DawError> pick_target_track(std::span<const bodies::TrackInfo> tracks);

// One entry of the error list Pro Tools returns beside a reply body. Each key is optional.
struct CommandError {
  std::optional<std::string> command_error_type;     // a type name such as "PT_Info"; null reads as absent
  std::optional<std::string> command_error_message;  // null reads as absent
  // "is_warning" judged when read, by its JSON kind: true; an integer other than 0 that fits a
  // signed 64-bit value (never a number with a fraction or exponent: 1.0 is not a warning); a
  // string whose part after the last "_" is "1" or "true" in any letter case ("X_True"). Null,
  // false, lists, objects and an absent key are not warnings. Only the verdict is kept, never
  // the value: it may be any tree the peer sent.
  bool warning = false;

  [[nodiscard]] bool is_warning() const noexcept { return warning; }
  // The text for the log and the refusal: "message (type)", the message alone without a type,
  // the type alone without a message (or with an empty one), "без текста" without either.
  [[nodiscard]] std::string message() const;

  // An object with those keys, others ignored; wrong_type for any other form.
  [[nodiscard]] static std::expected<CommandError, ks_core::json::JsonError> from_json(const ks_core::json::Value& v);
};

// The error JSON: an object whose "errors" list holds the entries (absent: no entries; other
// keys ignored), or a one-element array holding that list ([[…]]).
struct ErrorEnvelope {
  std::vector<CommandError> errors;
  [[nodiscard]] static std::expected<ErrorEnvelope, ks_core::json::JsonError> from_json(const ks_core::json::Value& v);
};

// The warnings of an error JSON text, in order, or the refusal. A text that is blank, "null" or
// "{}" after trimming holds no entries. A text that does not read as an ErrorEnvelope (nesting
// deeper than kMaxDepth included) is daw.badResponse "не разбирается response_error_json: " +
// the reader's error; the first entry
// that is not a warning is daw.command with its message(), and the entries after it are not
// looked at. Both name the command. Each warning before that is logged on
// "ks_daw::protools::parse" with `command` and `message`: at info level as "сообщение Pro Tools"
// when its type ends in "_Info", else at warning level as "предупреждение Pro Tools".
[[nodiscard]] std::expected<std::vector<CommandError>, DawError> check_errors(std::uint32_t command,
                                                                              std::string_view errors_json);

}  // namespace ks_daw::protools::parse
