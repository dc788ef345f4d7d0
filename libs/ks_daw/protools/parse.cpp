/*
 * Turns reply texts and the values in them into program values, or into errors that name the
 * command. A body text is trimmed and parsed by reply_value under a depth limit, then read by the
 * record's own from_json in the header's body template. An error text goes through check_errors,
 * which builds an ErrorEnvelope of CommandErrors and splits warnings from refusals. Readers of
 * JSON values report a JsonError, and the functions that know the command wrap it in a DawError.
 * The enumeration readers share after_last_underscore and, for numbers, decimal_u64;
 * pick_target_track builds on selection_state. No state is kept between calls.
 */
#include "ks_daw/protools/parse.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/protools/commands.hpp"

namespace ks_daw::protools::parse {

namespace {

constexpr std::string_view kLogTarget = "ks_daw::protools::parse";
// How much of an array or object an error text shows.
constexpr std::size_t kShownBytes = 64;

// The compact JSON of `v`, cut after kShownBytes (at a character boundary) with "…" for a
// container: its size is the peer's choice.
std::string shown(const ks_core::json::Value& v) {
  auto text = ks_core::json::dump(v);
  if (!v.is_structured() || text.size() <= kShownBytes) return text;
  // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
  // the cut would split a character, so it moves back to that character's first byte: a two-byte
  // character starting at 63 gives a cut of 63. The index is valid because the text is longer than
  // kShownBytes here.
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  text.resize(cut);
  return text + "…";
}

}  // namespace

// A text ending in "_" gives an empty view, which decimal_u64 then refuses. The result points into
// the caller's text and lives no longer than it.
std::string_view after_last_underscore(std::string_view text) noexcept {
  const auto at = text.rfind('_');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::optional<std::uint64_t> decimal_u64(std::string_view text) noexcept {
  // One sign is removed, so "++5" fails at its second plus, and a lone "+" becomes empty and is
  // refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the room left before multiplying, since unsigned arithmetic would wrap silently. With
    // n at 1844674407370955161 a digit 5 passes and gives 18446744073709551615, the maximum; a
    // digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

namespace samples_string {

void write(ks_core::json::Writer& w, std::uint64_t samples) { w.string(std::to_string(samples)); }

std::expected<std::uint64_t, ks_core::json::JsonError> read(const ks_core::json::Value& v) {
  using ks_core::json::JsonError;
  if (v.is_string()) {
    const auto& given = v.get_ref<const std::string&>();
    // Blanks are trimmed here because decimal_u64 accepts none; the error below still quotes the
    // string untrimmed.
    if (const auto n = decimal_u64(ks_core::text::trim(given))) return *n;
    return std::unexpected(JsonError{JsonError::Kind::invalid_value, "не позиция в семплах: «" + given + "»"});
  }
  // The unsigned test comes first so that values above the signed range, such as
  // 9223372036854775808, are read whole. The next line then handles integers stored as signed and
  // lets negatives fall through to the error, as do floats such as 48000.0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::unexpected(JsonError{JsonError::Kind::invalid_value, "не позиция в семплах: " + shown(v)});
}

}  // namespace samples_string

namespace detail {

DawError unreadable(std::uint32_t command, const ks_core::json::JsonError& e) {
  return DawError::bad_response("не разбирается тело ответа: " + e.display(), commands::name(command), command);
}

std::expected<ks_core::json::Value, DawError> reply_value(std::uint32_t command, std::string_view text) {
  text = ks_core::text::trim(text);
  // An empty reply thus reaches the record's reader as an object without keys: a record that
  // requires none reads normally, and one with a required key fails there with that key's error.
  if (text.empty()) text = "{}";
  auto value = ks_core::json::parse(text, kMaxDepth);
  if (!value) return std::unexpected(unreadable(command, value.error()));
  return std::move(*value);
}

}  // namespace detail

std::expected<std::uint64_t, DawError> enum_number(std::string_view value, std::string_view prefix,
                                                   std::uint32_t command) {
  // A foreign prefix is logged and reading goes on: "Rate_48000" read with the prefix "SRate_"
  // still gives 48000.
  if (!value.starts_with(prefix))
    ks_core::log::warn(kLogTarget, "неожиданный префикс значения enum",
                       {{"value", value}, {"expected_prefix", prefix}});
  if (const auto n = decimal_u64(after_last_underscore(value))) return *n;
  return std::unexpected(
      DawError::bad_response("не число в значении «" + std::string(value) + "»", commands::name(command), command));
}

std::expected<std::uint16_t, DawError> bit_depth(std::string_view value, std::uint32_t command) {
  // The suffix has to go before the number is read, because decimal_u64 would refuse "32Float".
  // "BDepth_32Float" becomes "BDepth_32" and gives 32.
  if (value.ends_with("Float")) value.remove_suffix(5);
  const auto n = enum_number(value, "BDepth_", command);
  if (!n) return std::unexpected(n.error());
  // Checking against the three accepted depths first also makes the narrowing to 16 bits lossless.
  if (*n == 16 || *n == 24 || *n == 32) return static_cast<std::uint16_t>(*n);
  return std::unexpected(DawError::bad_response("непонятная разрядность сессии: «" + std::string(value) + "»",
                                                commands::name(command), command));
}

std::optional<double> frame_rate(std::string_view value) {
  constexpr std::string_view prefix = "STCRate_Fps";
  if (!value.starts_with(prefix)) return std::nullopt;
  auto digits = value.substr(prefix.size());
  // Removed before the comparisons below, so "2997Drop" and "2997" both give 29.97.
  if (digits.size() >= 4 && digits.ends_with("Drop")) digits.remove_suffix(4);
  // The fractional NTSC rates are named by their digits without the point.
  if (digits == "23976") return 23.976;
  if (digits == "47952") return 47.952;
  if (digits == "11988") return 119.88;
  if (digits == "2997") return 29.97;
  if (digits == "5994") return 59.94;
  // Reached after the fractional names, which would otherwise read as whole rates: "2997" would
  // become 2997 frames per second. The 32-bit bound keeps the conversion to double exact.
  const auto n = decimal_u64(digits);
  if (!n || *n == 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<double>(*n);
}

SelectionState selection_state(const bodies::TrackInfo& track) {
  const auto& state = track.track_attributes.is_selected;
  if (!state) return SelectionState::unknown;
  // Lower-cased once, so the words compared below must be written in lower case.
  const auto word = ks_core::text::ascii_lower(after_last_underscore(*state));
  if (word == "setexplicitly") return SelectionState::explicitly;
  if (word == "setimplicitly") return SelectionState::implicitly;
  if (word == "none") return SelectionState::not_selected;
  return SelectionState::unknown;
}

bool is_set(const std::optional<std::string>& value) {
  if (!value) return false;
  // A prefix test, so "SetExplicitly" and "SetImplicitly" both count as set, while "None" does
  // not.
  return ks_core::text::ascii_lower(after_last_underscore(*value)).starts_with("set");
}

std::expected<TargetPick, DawError> pick_target_track(std::span<const bodies::TrackInfo> tracks) {
  bool any_known = false;
  // One track with a known state, even "None", is enough to demand an explicit selection. Tracks
  // with "None" and no state give no candidate; two tracks without states are both candidates and
  // end in too_many_tracks; a single track without a state is taken.
  for (const auto& t : tracks) any_known = any_known || selection_state(t) != SelectionState::unknown;
  // Pointers into the caller's span, used within this call; what is returned is copied from the
  // track.
  std::vector<const bodies::TrackInfo*> candidates;
  for (const auto& t : tracks)
    if (!any_known || selection_state(t) == SelectionState::explicitly) candidates.push_back(&t);
  if (candidates.empty()) return std::unexpected(DawError::no_track_selected());
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    for (const auto* t : candidates) names.push_back(t->name);
    return std::unexpected(DawError::too_many_tracks(std::move(names)));
  }
  const auto& track = *candidates.front();
  // Checked before the type, so a track with a blank id is reported as a bad reply even when it is
  // not an audio track.
  if (ks_core::text::trim(track.id).empty())
    return std::unexpected(DawError::bad_response("у дорожки «" + track.name + "» нет id",
                                                  commands::name(commands::get_track_list), commands::get_track_list));
  if (track.type != "TType_Audio") return std::unexpected(DawError::not_audio_track(track.name));
  TargetPick pick;
  pick.track.id = track.id;
  pick.track.name = track.name;
  if (track.color && !ks_core::text::trim(*track.color).empty()) pick.track.color = track.color;
  pick.track.format = TrackFormat::parse(track.format.value_or(""));
  // A track that does not say whether it holds clips is treated as holding some.
  pick.contains_clips = track.track_attributes.contains_clips.value_or(true);
  return pick;
}

namespace {

using ks_core::json::JsonError;
using ks_core::json::Value;

// A key that may be absent or null, else a string.
std::expected<std::optional<std::string>, JsonError> optional_text(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  // Absent and null both give an empty optional, which is a success; any other value that is not a
  // string is an error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  auto text = ks_core::json::as_string(*it, key);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

bool warns(const Value& flag) {
  if (flag.is_boolean()) return flag.get<bool>();
  // An unsigned token above the signed range does not fit; a float never counts.
  if (flag.is_number_unsigned()) {
    // Handled before the signed case because reading such a value as signed could change it.
    // 9223372036854775807 still counts as a warning, 9223372036854775808 does not.
    const auto u = flag.get<std::uint64_t>();
    return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (flag.is_number_integer()) return flag.get<std::int64_t>() != 0;
  if (flag.is_string()) {
    const auto word = after_last_underscore(flag.get_ref<const std::string&>());
    return word == "1" || ks_core::text::ascii_lower(word) == "true";
  }
  return false;
}

}  // namespace

std::expected<CommandError, JsonError> CommandError::from_json(const Value& v) {
  if (!v.is_object()) return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, "errors[]"));
  CommandError e;
  auto type = optional_text(v, "command_error_type");
  if (!type) return std::unexpected(type.error());
  auto text = optional_text(v, "command_error_message");
  if (!text) return std::unexpected(text.error());
  e.command_error_type = std::move(*type);
  e.command_error_message = std::move(*text);
  // Without the key the flag stays false, so check_errors treats the entry as a refusal.
  if (const auto it = v.find("is_warning"); it != v.end()) e.warning = warns(*it);
  return e;
}

std::string CommandError::message() const {
  // An empty message counts as none, so the type can stand in for it.
  const bool has_text = command_error_message && !command_error_message->empty();
  if (has_text && command_error_type) return *command_error_message + " (" + *command_error_type + ")";
  if (has_text) return *command_error_message;
  if (command_error_type) return *command_error_type;
  return "без текста";
}

std::expected<ErrorEnvelope, JsonError> ErrorEnvelope::from_json(const Value& v) {
  const Value* list = nullptr;
  if (v.is_object()) {
    const auto it = v.find("errors");
    if (it == v.end()) return ErrorEnvelope{};
    // Points into v rather than copying the list; v outlives its use here.
    list = &*it;
  } else if (v.is_array()) {
    // The single element must itself be a list: [[{…}]] is read, while [{…}] passes this size test
    // and fails the array test below.
    if (v.size() != 1)
      return std::unexpected(
          ks_core::json::value_error(JsonError::Kind::invalid_value, "ожидался массив из одного списка ошибок"));
    list = &v.front();
  } else {
    return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, "response_error_json"));
  }
  // Both accepted forms meet here. An "errors" key holding null is refused too, unlike an absent
  // key.
  if (!list->is_array()) return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, "errors"));
  ErrorEnvelope envelope;
  envelope.errors.reserve(list->size());
  for (const auto& entry : *list) {
    auto e = CommandError::from_json(entry);
    // One unreadable entry fails the whole envelope, so check_errors reports a bad response even
    // when an earlier entry was a readable refusal.
    if (!e) return std::unexpected(e.error());
    envelope.errors.push_back(std::move(*e));
  }
  return envelope;
}

std::expected<std::vector<CommandError>, DawError> check_errors(std::uint32_t command, std::string_view errors_json) {
  const auto text = ks_core::text::trim(errors_json);
  // "null" has to be caught here, since ErrorEnvelope::from_json accepts just objects and arrays
  // and would return wrong_type.
  if (text.empty() || text == "null" || text == "{}") return std::vector<CommandError>();
  // The lambda brings parse errors and shape errors together as one JsonError, so both get the
  // same wrapping below. The parsed tree ends with it; the envelope owns its strings.
  auto envelope = [&]() -> std::expected<ErrorEnvelope, JsonError> {
    auto value = ks_core::json::parse(text, kMaxDepth);
    if (!value) return std::unexpected(value.error());
    return ErrorEnvelope::from_json(*value);
  }();
  if (!envelope)
    return std::unexpected(DawError::bad_response("не разбирается response_error_json: " + envelope.error().display(),
                                                  commands::name(command), command));
  std::vector<CommandError> warnings;
  for (auto& e : envelope->errors) {
    // Warnings found before the refusal have already been logged but are not returned with it.
    if (!e.is_warning()) return std::unexpected(DawError::command(e.message(), commands::name(command), command));
    const bool info = e.command_error_type && e.command_error_type->ends_with("_Info");
    // Must run before the entry is moved into the list below, because message() reads its strings.
    ks_core::log::emit(info ? ks_core::log::Level::info : ks_core::log::Level::warn, kLogTarget,
                       info ? "сообщение Pro Tools" : "предупреждение Pro Tools",
                       {{"command", command}, {"message", e.message()}});
    warnings.push_back(std::move(e));
  }
  return warnings;
}

}  // namespace ks_daw::protools::parse
