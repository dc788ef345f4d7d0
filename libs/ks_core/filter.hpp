// ks_core/filter.hpp: the filter set, the one description of what the catalogue is to show (the
// typed query plus every facet the page can set), and the two stored records that carry one, the
// quick filter and the saved search. The page sends a filter set with every search; the catalogue
// stores filter sets as JSON text (saved searches, quick filters, history) and turns them into
// SQL conditions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"

namespace ks_core::filter {

// Lists keep the order and repetitions they were given; no value is checked beyond its type (a
// negative id, a zero rate or an unknown tag is carried as it is). The default value (empty query,
// empty lists, flags off) is also what every missing JSON key reads as.
struct FilterSet {
  std::string query;                         // the search box text, see ks_core::query::parse
  std::vector<std::int64_t> libraries;       // library ids
  std::vector<std::string> folders;          // folders as in SoundFile::folder, with their sub-folders
  std::vector<std::int64_t> collections;     // collection ids
  std::vector<std::int64_t> saved_searches;  // saved searches whose filter applies too, nested
  std::vector<std::int64_t> quick_filters;   // quick filters whose filter applies too, nested
  std::vector<model::AudioFormat> formats;
  std::vector<std::uint32_t> sample_rates;  // Hz
  std::vector<std::uint16_t> channels;      // channel counts
  bool include_broken = false;              // also files with a read error
  bool no_clipping = false;                 // only files whose peak is unknown or below clipping
  bool starred = false;                     // only starred files
  std::vector<std::int64_t> covers;         // pack-cover ids
  std::vector<std::string> tags;            // tag keys
  friend bool operator==(const FilterSet&, const FilterSet&) = default;
};

// True when the filter set restricts nothing: its query parses to no term at all, every list is
// empty, and no_clipping and starred are off. include_broken is not looked at.
[[nodiscard]] bool is_empty(const FilterSet& filter);

// Strict readers, one for stored text and one for an already parsed value (command arguments);
// both follow the same rules (two names, since a std::string would convert to either argument). The value must be an
// object; keys are matched exactly and unknown ones are skipped with their value; a missing key takes its default; null
// is accepted for no key. Errors: syntax and duplicate_key (text only), wrong_type (also a non-object, a null, or a
// list element of another type), out_of_range (an integer too wide for its field: i64 ids, u32
// rates, u16 channel counts), invalid_value (a format name other than the six lower-case ones).
// Nothing is partly read.
[[nodiscard]] std::expected<FilterSet, json::JsonError> read_filter_set_text(std::string_view text);
[[nodiscard]] std::expected<FilterSet, json::JsonError> read_filter_set(const json::Value& value);

// The compact object with all fourteen keys in field order, nested at the writer's current place;
// json_text gives the same bytes as the stored text. Never fails.
void write(json::Writer& w, const FilterSet& filter);
[[nodiscard]] std::string json_text(const FilterSet& filter);

// A stored filter shown as a button.
struct QuickFilter {
  std::int64_t id = 0;
  std::string label;
  FilterSet filter;
  std::int64_t order = 0;  // position among the quick filters
  friend bool operator==(const QuickFilter&, const QuickFilter&) = default;
};

// A named stored search.
struct SavedSearch {
  model::SavedSearchId id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> category;
  FilterSet filter;
  friend bool operator==(const SavedSearch&, const SavedSearch&) = default;
};

// Keys in field order, absent values as null, the filter set as a nested object.
void write(json::Writer& w, const QuickFilter& quick);
void write(json::Writer& w, const SavedSearch& saved);
[[nodiscard]] std::string json_text(const QuickFilter& quick);
[[nodiscard]] std::string json_text(const SavedSearch& saved);

// Reads the argument of a saved-search update: "id" (integer), "name" (string) and "filter" (read
// as read_filter_set does) are required (missing_key); "note" and "category" may be absent or null
// (both: absent) or a string; any other type fails (wrong_type); unknown keys are skipped.
[[nodiscard]] std::expected<SavedSearch, json::JsonError> read_saved_search(const json::Value& value);

}  // namespace ks_core::filter
