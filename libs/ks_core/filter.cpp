/*
 * Converts filter sets, quick filters and saved searches to JSON and back, on top of the values
 * and the Writer of ks_core::json. Stored text is parsed first and then takes the same path as an
 * already parsed value: read_filter_set hands each member to read_field, which picks a typed
 * helper by key, and the first error ends the read. Writing passes one Writer down through the
 * nested records, so a filter set lands inside its quick filter or saved search without a detour
 * through text.
 */
#include "ks_core/filter.hpp"

#include "ks_core/json.hpp"
#include "ks_core/query.hpp"

namespace ks_core::filter {
namespace {

using json::JsonError;
using json::Value;
using json::Writer;

using Status = std::expected<void, JsonError>;

JsonError wrong_type(std::string_view what) {
  return json::value_error(JsonError::Kind::wrong_type, std::string(what));
}

// Fills `out` from a JSON array, each element read by `element`; the first failure fails all.
template <class T, class ReadElement>
Status read_list(const Value& v, std::string_view key, std::vector<T>& out, ReadElement element) {
  if (!v.is_array()) return std::unexpected(wrong_type(key));
  // Elements gather in a local vector that replaces `out` after the last one has passed, so a bad
  // element leaves `out` as it was.
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    auto got = element(item);
    if (!got) return std::unexpected(got.error());
    items.push_back(std::move(*got));
  }
  out = std::move(items);
  return {};
}

// The element type of the vector sets the accepted range. For example, 70000 is accepted in the
// u32 sample rates but is out_of_range in the u16 channel counts, whose largest value is 65535.
template <std::integral T>
Status read_integers(const Value& v, std::string_view key, std::vector<T>& out) {
  return read_list(v, key, out, [key](const Value& item) { return json::as_integer<T>(item, key); });
}

Status read_strings(const Value& v, std::string_view key, std::vector<std::string>& out) {
  return read_list(v, key, out, [key](const Value& item) { return json::as_string(item, key); });
}

Status read_flag(const Value& v, std::string_view key, bool& out) {
  auto b = json::as_bool(v, key);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// Reads one key of a filter set into `f`; nullopt for a key that is none of the fourteen.
std::optional<Status> read_field(std::string_view key, const Value& v, FilterSet& f) {
  // A known key returns an engaged optional, holding either success or the error. The caller
  // relies on this to tell a failed key from an unknown one.
  if (key == "query") {
    auto s = json::as_string(v, key);
    if (!s) return std::unexpected(s.error());
    f.query = std::move(*s);
    return Status{};
  }
  if (key == "libraries") return read_integers(v, key, f.libraries);
  if (key == "folders") return read_strings(v, key, f.folders);
  if (key == "collections") return read_integers(v, key, f.collections);
  if (key == "savedSearches") return read_integers(v, key, f.saved_searches);
  if (key == "quickFilters") return read_integers(v, key, f.quick_filters);
  if (key == "formats") return read_list(v, key, f.formats, model::read_audio_format);
  if (key == "sampleRates") return read_integers(v, key, f.sample_rates);
  if (key == "channels") return read_integers(v, key, f.channels);
  if (key == "includeBroken") return read_flag(v, key, f.include_broken);
  if (key == "noClipping") return read_flag(v, key, f.no_clipping);
  if (key == "starred") return read_flag(v, key, f.starred);
  if (key == "covers") return read_integers(v, key, f.covers);
  if (key == "tags") return read_strings(v, key, f.tags);
  return std::nullopt;
}

template <class T>
void write_integers(Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto v : items) w.integer(v);
  w.end_array();
}

void write_strings(Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Writes null rather than nothing, because the callers have already written the key. With no value
// after it the writer would still be waiting for one, and the next key would follow without a
// comma.
void optional_string(Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

// "note" and "category" of a saved search: absent and null both mean none.
Status read_optional_string(const Value& v, std::string_view key, std::optional<std::string>& out) {
  // Null has to be caught before as_string, which refuses it as wrong_type.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto s = json::as_string(v, key);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

}  // namespace

bool is_empty(const FilterSet& f) {
  const auto q = query::parse(f.query);
  if (!q.include.empty() || !q.exclude.empty()) return false;
  // A new facet that narrows the result needs its own term here, or a set using just that facet
  // would count as empty. include_broken adds files instead of removing them: with it alone
  // switched on the result is true, with starred alone it is false.
  return f.libraries.empty() && f.folders.empty() && f.collections.empty() && f.saved_searches.empty() &&
         f.quick_filters.empty() && f.formats.empty() && f.sample_rates.empty() && f.channels.empty() &&
         f.covers.empty() && f.tags.empty() && !f.no_clipping && !f.starred;
}

std::expected<FilterSet, JsonError> read_filter_set(const Value& value) {
  if (!value.is_object()) return std::unexpected(wrong_type("filter"));
  FilterSet f;
  for (const auto& [key, item] : value.items()) {
    const auto status = read_field(key, item, f);
    // An empty optional is an unknown key and is passed over; an engaged one holding an error ends
    // the read, and the partly filled `f` is dropped.
    if (status && !*status) return std::unexpected(status->error());
  }
  return f;
}

std::expected<FilterSet, JsonError> read_filter_set_text(std::string_view text) {
  // Repeated keys have to be caught at this step, since a built object can no longer show that a
  // key was given twice.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_filter_set(*doc);
}

void write(Writer& w, const FilterSet& f) {
  w.begin_object();
  // The key strings below must match those in read_field. That function skips unknown keys, so a
  // name changed on one side would raise no error and the field would read back as its default.
  w.key("query").string(f.query);
  write_integers(w, "libraries", f.libraries);
  write_strings(w, "folders", f.folders);
  write_integers(w, "collections", f.collections);
  write_integers(w, "savedSearches", f.saved_searches);
  write_integers(w, "quickFilters", f.quick_filters);
  // Formats are enumeration values, so they go through the model's own writer instead of
  // write_integers.
  w.key("formats").begin_array();
  for (const auto format : f.formats) model::write(w, format);
  w.end_array();
  write_integers(w, "sampleRates", f.sample_rates);
  write_integers(w, "channels", f.channels);
  w.key("includeBroken").boolean(f.include_broken);
  w.key("noClipping").boolean(f.no_clipping);
  w.key("starred").boolean(f.starred);
  write_integers(w, "covers", f.covers);
  write_strings(w, "tags", f.tags);
  w.end_object();
}

std::string json_text(const FilterSet& filter) {
  Writer w;
  write(w, filter);
  return std::move(w).take();
}

void write(Writer& w, const QuickFilter& q) {
  w.begin_object();
  w.key("id").integer(q.id);
  w.key("label").string(q.label);
  w.key("filter");
  // The key just written is still pending, so the nested object becomes its value and begin_object
  // adds no comma.
  write(w, q.filter);
  w.key("order").integer(q.order);
  w.end_object();
}

void write(Writer& w, const SavedSearch& s) {
  w.begin_object();
  w.key("id").integer(s.id);
  w.key("name").string(s.name);
  optional_string(w.key("note"), s.note);
  optional_string(w.key("category"), s.category);
  w.key("filter");
  write(w, s.filter);
  w.end_object();
}

std::string json_text(const QuickFilter& quick) {
  Writer w;
  write(w, quick);
  return std::move(w).take();
}

std::string json_text(const SavedSearch& saved) {
  Writer w;
  write(w, saved);
  return std::move(w).take();
}

std::expected<SavedSearch, JsonError> read_saved_search(const Value& value) {
  if (!value.is_object()) return std::unexpected(wrong_type("savedSearch"));
  SavedSearch s;
  // Flags are needed because the defaults are also legal input: {"id":0,"name":"","filter":{}} is
  // accepted, so a zero id or an empty name cannot stand for a missing key.
  bool have_id = false, have_name = false, have_filter = false;
  for (const auto& [key, item] : value.items()) {
    if (key == "id") {
      auto id = json::as_integer<model::SavedSearchId>(item, key);
      if (!id) return std::unexpected(id.error());
      s.id = *id;
      have_id = true;
    } else if (key == "name") {
      auto name = json::as_string(item, key);
      if (!name) return std::unexpected(name.error());
      s.name = std::move(*name);
      have_name = true;
    } else if (key == "note" || key == "category") {
      if (auto st = read_optional_string(item, key, key == "note" ? s.note : s.category); !st)
        return std::unexpected(st.error());
    } else if (key == "filter") {
      auto filter = read_filter_set(item);
      if (!filter) return std::unexpected(filter.error());
      s.filter = std::move(*filter);
      have_filter = true;
    }
  }
  // Missing keys are looked for after the loop, so a bad value is reported first: {"name":5} fails
  // with wrong_type for "name", not with missing_key for "id". An empty object reports "id".
  if (!have_id) return std::unexpected(json::value_error(JsonError::Kind::missing_key, "id"));
  if (!have_name) return std::unexpected(json::value_error(JsonError::Kind::missing_key, "name"));
  if (!have_filter) return std::unexpected(json::value_error(JsonError::Kind::missing_key, "filter"));
  return s;
}

}  // namespace ks_core::filter
