/*
 * Reads a command's arguments from the page's JSON into typed values, guided by the command's
 * table entry. read_arguments parses the text and read_object walks the entry's specs; for each
 * one read_value checks the form and boxes the result in a std::any, and check_limits then looks
 * at lengths, list sizes and characters. The first failure ends the reading. A value of the wrong
 * form is refused with a plain text naming the command and key, while one past a limit goes
 * through messages::coded, so that the page can show the user something.
 */
#include "contract/dispatch_args.hpp"

#include <algorithm>
#include <limits>

#include "ks_core/channels.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/fade_presets.hpp"
#include "ks_daw/nav.hpp"
#include "ks_index/history/history.hpp"
#include "contract/messages.hpp"
#include "contract/requests.hpp"

namespace kestrun::run {
namespace {

namespace json = ks_core::json;
using json::JsonError;
using json::Value;

// Why one value was refused; the caller puts the command and key in front.
using Read = std::expected<std::any, std::string>;

std::string_view type_name(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Floats are tested before the general number test, so what reaches the next line is an integer.
  if (v.is_number_float()) return "number";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Returns the std::unexpected itself, so readers with different value types can all return it
// directly.
std::unexpected<std::string> wrong(const Value& v, std::string_view expected) {
  return std::unexpected("ожидался тип " + std::string(expected) + ", найден " + std::string(type_name(v)));
}

template <class T>
std::expected<T, std::string> integer(const Value& v) {
  // A float token (30.0 as well as 3.5) is no integer, whatever its value.
  if (!v.is_number_integer()) return wrong(v, "integer");
  // The parser stores non-negative literals as unsigned, and these are compared in 64 bits before
  // the cast. For a 32-bit target 4294967295 fits and 4294967296 is refused; for a signed 64-bit
  // target anything above 9223372036854775807 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else {
    const auto s = v.get<std::int64_t>();
    bool fits = false;
    // The unsigned case tests the sign first, because -1 cast to 64 bits unsigned would become the
    // largest value. With the sign known, the cast cannot change the number.
    if constexpr (std::is_unsigned_v<T>)
      fits = s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
    else
      fits = s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             s <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    if (fits) return static_cast<T>(s);
  }
  return std::unexpected("число " + json::dump(v) + " вне допустимого диапазона");
}

// The std::any holds exactly T, and std::any_cast matches types exactly, so a changed T here also
// has to change where the value is taken out, check_limits included.
template <class T>
Read boxed(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::any(std::move(*r));
}

// Keeps only the reader's detail text; the command and key are added later by argument_rejection.
template <class T>
Read from_reader(std::expected<T, JsonError> r) {
  if (!r) return std::unexpected(std::move(r.error().detail));
  return std::any(std::move(*r));
}

// Tests for an object before calling the reader, so a wrong type is worded the same for each
// record.
Read record(const Value& v, std::string_view type, auto reader) {
  if (!v.is_object()) return wrong(v, type);
  return from_reader(reader(v));
}

// Enumerations are exact strings here; the shared readers also take {"name": null}, a form the
// command arguments do not have.
Read enumeration(const Value& v, auto reader) {
  if (!v.is_string()) return wrong(v, "string");
  return from_reader(reader(v));
}

template <class T>
Read list(const Value& v, auto element) {
  if (!v.is_array()) return wrong(v, "array");
  std::vector<T> out;
  out.reserve(v.size());
  std::size_t i = 0;
  // Stops at the first bad element and names its index from zero: [1, "x"] read as integers gives
  // "элемент 1: ожидался тип integer, найден string".
  for (const Value& item : v) {
    auto e = element(item);
    if (!e) return std::unexpected("элемент " + std::to_string(i) + ": " + e.error());
    out.push_back(std::move(*e));
    ++i;
  }
  return std::any(std::move(out));
}

std::expected<std::string, std::string> text(const Value& v) {
  if (!v.is_string()) return wrong(v, "string");
  return v.get<std::string>();
}

// Accepts a range in two forms, [start, end] or {"start": …, "end": …}. The array needs exactly
// two elements; the object needs both keys, and other keys in it are ignored.
std::expected<LoopRange, std::string> loop_range(const Value& v) {
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected("ожидались два числа [start, end]");
    const auto s = integer<std::uint64_t>(v[0]);
    if (!s) return std::unexpected("start: " + s.error());
    const auto e = integer<std::uint64_t>(v[1]);
    if (!e) return std::unexpected("end: " + e.error());
    return LoopRange{*s, *e};
  }
  if (!v.is_object()) return wrong(v, "object");
  LoopRange out;
  // Each key is paired with the field it fills, so both take the same checks, and "start" is
  // reported first when both are bad.
  for (const auto& [key, field] : {std::pair{"start", &out.start}, std::pair{"end", &out.end}}) {
    const auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("нет ключа «") + key + "»");
    const auto n = integer<std::uint64_t>(*it);
    if (!n) return std::unexpected(std::string("«") + key + "»: " + n.error());
    *field = *n;
  }
  return out;
}

// Checks the keys in the order id, label, filter, order and reports the first that is missing or
// wrong. The result is filled only after all four have been read.
std::expected<ks_core::filter::QuickFilter, std::string> quick_filter(const Value& v) {
  if (!v.is_object()) return wrong(v, "object");
  ks_core::filter::QuickFilter out;
  // Returns a pointer into `v` to avoid copying the filter; it is valid as long as `v` is, which
  // covers this whole function.
  const auto field = [&](const char* key) -> std::expected<const Value*, std::string> {
    const auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("нет ключа «") + key + "»");
    return &*it;
  };
  const auto under = [](const char* key, std::string e) { return std::unexpected("«" + std::string(key) + "»: " + e); };
  const auto id = field("id");
  if (!id) return std::unexpected(id.error());
  const auto id_value = integer<std::int64_t>(**id);
  if (!id_value) return under("id", id_value.error());
  const auto label = field("label");
  if (!label) return std::unexpected(label.error());
  auto label_value = text(**label);
  if (!label_value) return under("label", label_value.error());
  const auto filter = field("filter");
  if (!filter) return std::unexpected(filter.error());
  // Tested here so that a filter of the wrong type gets the common type wording, placed under its
  // key, before the filter's own reader sees it.
  if (!(*filter)->is_object()) return under("filter", wrong(**filter, "object").error());
  auto filter_value = ks_core::filter::read_filter_set(**filter);
  if (!filter_value) return under("filter", filter_value.error().detail);
  const auto order = field("order");
  if (!order) return std::unexpected(order.error());
  const auto order_value = integer<std::int64_t>(**order);
  if (!order_value) return under("order", order_value.error());
  out.id = *id_value;
  out.label = std::move(*label_value);
  out.filter = std::move(*filter_value);
  out.order = *order_value;
  return out;
}

// Picks the reader for a table type, and with it the C++ type that ends up in the std::any. A new
// ArgType needs a case here, or its values are refused by the last line.
Read read_value(ArgType type, const Value& v) {
  switch (type) {
    case ArgType::i64: return boxed(integer<std::int64_t>(v));
    case ArgType::u64: return boxed(integer<std::uint64_t>(v));
    case ArgType::u32: return boxed(integer<std::uint32_t>(v));
    case ArgType::number:
      // Integer tokens are welcome here, unlike floats in the integer reader: 30 is read as 30.0.
      if (!v.is_number()) return wrong(v, "number");
      return std::any(v.get<double>());
    case ArgType::boolean:
      if (!v.is_boolean()) return wrong(v, "boolean");
      return std::any(v.get<bool>());
    case ArgType::text:
    case ArgType::json_text: return boxed(text(v));
    case ArgType::list_i64: return list<std::int64_t>(v, integer<std::int64_t>);
    case ArgType::list_text: return list<std::string>(v, text);
    case ArgType::filter_set: return record(v, "object", ks_core::filter::read_filter_set);
    case ArgType::quick_filter: return boxed(quick_filter(v));
    case ArgType::saved_search: return record(v, "object", ks_core::filter::read_saved_search);
    case ArgType::channel_pick: return record(v, "object", ks_core::channels::ChannelPick::from_json);
    case ArgType::loop_range: return boxed(loop_range(v));
    // The settings record is defined above the contract: its body reads the object with the
    // record's own reader (argument_rejection gives its refusal the same form as these).
    case ArgType::settings:
      if (!v.is_object()) return wrong(v, "object");
      // Boxes a copy of the JSON value, so it stays valid after the parsed document is gone.
      return std::any(v);
    case ArgType::search_request: return record(v, "object", dto::SearchRequest::from_json);
    case ArgType::preview_request: return record(v, "object", dto::PreviewRequest::from_json);
    case ArgType::spot_request: return record(v, "object", dto::SpotRequest::from_json);
    case ArgType::export_request: return record(v, "object", dto::ExportRequest::from_json);
    case ArgType::after_spot: return enumeration(v, ks_daw::nav::after_spot_from_json);
    case ArgType::preset_window: return enumeration(v, ks_daw::fade_presets::preset_window_from_json);
    case ArgType::joy_direction: return enumeration(v, dto::read_joy_direction);
    case ArgType::speech_settings_pane: return enumeration(v, dto::read_speech_settings_pane);
    case ArgType::history_kind: {
      if (!v.is_string()) return wrong(v, "string");
      const auto k = ks_index::history::kind_from_name(v.get_ref<const std::string&>());
      if (!k) return std::unexpected("значение «" + v.get<std::string>() + "» не из listens, searches, spots");
      return std::any(*k);
    }
    // read_object skips channel specs before it calls this function, so this case only completes
    // the switch.
    case ArgType::channel: break;  // not in the JSON
  }
  return std::unexpected(std::string("тип аргумента не читается"));
}

std::string prefix(std::string_view command) { return "команда «" + std::string(command) + "»: "; }
std::string prefix(const Entry& e) { return prefix(e.name); }

// --- limits of well-formed values ---

// A value of the right form past a limit of the contract.
struct LimitError {
  enum class Kind {
    name_too_long,  // more than kMaxNameChars code points: the user shortens it
    name_invalid,   // a NUL or another control character: pasted from elsewhere, the user retypes it
    list_too_long,  // more than kMaxListEntries entries: the user picks fewer
    color_invalid,  // not "#rrggbb": a page bug, nothing for the user to do
  };
  Kind kind = Kind::name_too_long;
  std::string where;  // the command and key, for the log

  // The Russian wording with the place in front; the page's wording comes from ui().
  [[nodiscard]] std::string display() const {
    switch (kind) {
      case Kind::name_too_long: return where + "название длиннее " + std::to_string(kMaxNameChars) + " знаков";
      case Kind::name_invalid: return where + "в названии управляющий символ";
      case Kind::list_too_long: return where + "в списке больше " + std::to_string(kMaxListEntries) + " элементов";
      case Kind::color_invalid: return where + "цвет не в виде #rrggbb";
    }
    return where;
  }
};

// The page's side of the same error. Only the two size limits carry a "max", since there the user
// needs the number to correct the input.
ks_core::UiMessage ui(const LimitError& e) {
  using Kind = LimitError::Kind;
  switch (e.kind) {
    case Kind::name_too_long:
      return ks_core::UiMessage("app.nameTooLong").with("max", static_cast<std::uint64_t>(kMaxNameChars));
    case Kind::name_invalid: return ks_core::UiMessage("app.nameInvalid");
    case Kind::list_too_long:
      return ks_core::UiMessage("app.listTooLong").with("max", static_cast<std::uint64_t>(kMaxListEntries));
    case Kind::color_invalid: return ks_core::UiMessage("app.colorInvalid");
  }
  // Reached only by a value outside the enumeration, as the cases above return for each named
  // kind.
  return ks_core::UiMessage("app.internal");
}

using Checked = std::expected<void, LimitError::Kind>;

// The text arguments that name something the user keeps.
constexpr std::pair<std::string_view, std::string_view> kNameArgs[] = {
    {"rename_library", "name"},    {"create_collection", "name"},   {"rename_collection", "name"},
    {"update_collection", "name"}, {"create_saved_search", "name"},
};

Checked check_name(std::string_view name) {
  // The bodies trim a name before they keep it, so a pasted name's surrounding blanks (tabs and
  // newlines too) are not a fault; what is kept must hold no control character.
  name = ks_core::text::trim(name);
  // The readers take only valid UTF-8, so each code point is counted once.
  std::size_t count = 0;
  // next_code_point moves `pos`, while the loop counts characters and not bytes: "звук" is 8 bytes
  // but counts as 4. The length is judged after the loop, so a name that is too long and also
  // holds a control character is reported as invalid. An empty name passes.
  for (std::size_t pos = 0; pos < name.size(); ++count) {
    const char32_t c = ks_core::text::next_code_point(name, pos);
    if (ks_core::text::is_control(c)) return std::unexpected(LimitError::Kind::name_invalid);
  }
  if (count > kMaxNameChars) return std::unexpected(LimitError::Kind::name_too_long);
  return {};
}

Checked check_color(std::string_view color) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The size is tested first, so color[0] exists and exactly six digits remain: "#1a2B3c" passes,
  // "#fff" does not.
  if (color.size() != 7 || color[0] != '#' || !std::all_of(color.begin() + 1, color.end(), hex))
    return std::unexpected(LimitError::Kind::color_invalid);
  return {};
}

Checked check_filter(const ks_core::filter::FilterSet& f) {
  // Each list is measured on its own, not their sum, and a list of exactly kMaxListEntries entries
  // passes. The sizes come before the tag names, so the loop over the tags is bounded too.
  for (const std::size_t size :
       {f.libraries.size(), f.folders.size(), f.collections.size(), f.saved_searches.size(), f.quick_filters.size(),
        f.formats.size(), f.sample_rates.size(), f.channels.size(), f.covers.size(), f.tags.size()})
    if (size > kMaxListEntries) return std::unexpected(LimitError::Kind::list_too_long);
  // Tags follow the same rule as names, and the first bad one decides the error.
  for (const auto& tag : f.tags)
    if (auto checked = check_name(tag); !checked) return checked;
  return {};
}

// The limits of one value already read; the list sizes of list arguments are checked before.
Checked check_limits(const Entry& entry, const ArgSpec& spec, const std::any& value) {
  // The pointer form of any_cast gives null when the type differs, so this chain picks the check
  // by what read_value boxed. Types not listed fall through to the end and have no limits here.
  if (const auto* text_value = std::any_cast<std::string>(&value)) {
    // A name limit applies to the pair of command and key, so a "name" argument of a command
    // outside the table is not checked.
    for (const auto& [command, key] : kNameArgs)
      if (command == entry.name && key == spec.key) return check_name(*text_value);
    if (entry.name == "update_collection" && spec.key == "color") return check_color(*text_value);
    return {};
  }
  if (const auto* filter = std::any_cast<ks_core::filter::FilterSet>(&value)) return check_filter(*filter);
  if (const auto* quick = std::any_cast<ks_core::filter::QuickFilter>(&value)) return check_filter(quick->filter);
  if (const auto* request = std::any_cast<dto::SearchRequest>(&value)) return check_filter(request->filter);
  if (const auto* saved = std::any_cast<ks_core::filter::SavedSearch>(&value)) {
    // The name is checked before the filter, so a saved search with both at fault reports the
    // name.
    if (auto checked = check_name(saved->name); !checked) return checked;
    return check_filter(saved->filter);
  }
  return {};
}

// Puts the command and key into the error's `where`, in the same form as argument_rejection, so
// log lines for both kinds of refusal read alike.
std::string limit_error(const Entry& entry, const ArgSpec& spec, LimitError::Kind kind) {
  return messages::coded(LimitError{kind, prefix(entry) + "аргумент «" + std::string(spec.key) + "»: "});
}

std::string missing(const Entry& e, const ArgSpec& a) {
  return prefix(e) + "нет аргумента «" + std::string(a.key) + "»";
}

// Walks the entry's specs and not the object's keys, so keys the table does not know are ignored.
// A null `object` means that no arguments came: optional ones are then left out, and the first
// required one is reported as missing.
std::expected<Args, std::string> read_object(const Entry& entry, const Value* object, bool has_channel) {
  Args args;
  for (const ArgSpec& a : entry.args) {
    // A channel comes beside the JSON, so only its presence is checked and nothing is put into the
    // Args; the body finds it in Call::channel.
    if (a.type == ArgType::channel) {
      if (!has_channel && !a.optional) return std::unexpected(missing(entry, a));
      continue;
    }
    const Value* v = nullptr;
    if (object != nullptr) {
      const auto it = object->find(a.key);
      if (it != object->end()) v = &*it;
    }
    // A null counts as absent for an optional argument. For a required one it goes on to
    // read_value, which refuses it by type, with "null" as the type found.
    if (v == nullptr || (a.optional && v->is_null())) {
      if (a.optional) continue;
      return std::unexpected(missing(entry, a));
    }
    // Measured before read_value, so an oversized list is refused without being copied element by
    // element. A value that is not an array passes on to get the type error instead.
    if ((a.type == ArgType::list_i64 || a.type == ArgType::list_text) && v->is_array() && v->size() > kMaxListEntries)
      return std::unexpected(limit_error(entry, a, LimitError::Kind::list_too_long));
    auto got = read_value(a.type, *v);
    if (!got) return std::unexpected(argument_rejection(entry.name, a.key, got.error()));
    if (auto checked = check_limits(entry, a, *got); !checked)
      return std::unexpected(limit_error(entry, a, checked.error()));
    // Only arguments that were given are stored, so Args::has tells a body whether an optional one
    // came.
    args.put(a.key, std::move(*got));
  }
  return args;
}

}  // namespace

// Shared with bodies that read an object themselves, such as the settings, so that their refusals
// look like those made here.
std::string argument_rejection(std::string_view command, std::string_view key, std::string_view detail) {
  return prefix(command) + "аргумент «" + std::string(key) + "»: " + std::string(detail);
}

bool Args::has(std::string_view key) const {
  for (const auto& kv : values_)
    if (kv.first == key) return true;
  return false;
}

std::expected<Args, std::string> read_arguments(const Entry& entry, std::string_view json_text, bool has_channel) {
  // An empty or blank text is taken as no arguments, the same as {}, because the parser would
  // refuse it.
  if (json_text.find_first_not_of(" \t\r\n") == std::string_view::npos) return read_object(entry, nullptr, has_channel);
  try {
    const auto doc = json::parse(json_text);
    if (!doc) return std::unexpected(prefix(entry) + "аргументы не читаются: " + doc.error().detail);
    // A valid document that is an array, a string or null is refused here, as the key lookup in
    // read_object needs an object.
    if (!doc->is_object()) return std::unexpected(prefix(entry) + "аргументы должны быть объектом JSON");
    // The Args own their values, so the parsed document can end with this scope.
    return read_object(entry, &*doc, has_channel);
  } catch (const std::exception& e) {
    // The readers do not throw; a failed allocation may.
    return std::unexpected(prefix(entry) + "аргументы не читаются: " + e.what());
  }
}

std::expected<Args, std::string> read_arguments(const Entry& entry, const RawBytes&, bool has_channel) {
  // Raw bytes have no keys to look up, so such a call is accepted only if each argument of the
  // entry is optional or is a channel that came with the message.
  return read_object(entry, nullptr, has_channel);
}

}  // namespace kestrun::run
