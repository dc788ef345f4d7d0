// ks_index/search/search_sql.hpp: what one search of the page puts in and gets out, and the SQL pieces
// it is built from. Index::search_sorted (catalogue/db.hpp) turns a filter set into full-text expressions
// (search_expand.hpp) and SQL conditions, counts the matches up to a cap, reads the ids of the
// requested page in the requested order and loads those files. A typed query in relevance order
// without any facet takes a shorter road over the full-text table's own ranking.
//
//   auto page = index.search_sorted(filter, SortBy::relevance, SortDir::asc, 200, 0);
//   if (!page) return std::unexpected(page.error());  // interrupted: page.error().interrupted()
//
// Values from the filter set are always bound as parameters: only fixed clause texts, "?"
// placeholders, "NULL" and fixed numbers enter a statement text. A query text longer than any
// typed one (parse_query) fails the search, and a saved search holding one, as invalid.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"
#include "ks_core/query.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_index/search/search_expand.hpp"

namespace ks_index::search {

// The count reads at most kCountCap + 1 rows: enough to tell "more than kCountCap".
inline constexpr std::uint64_t kCountCap = 10000;
// Files loaded per statement when a page is read by id, far below SQLite's parameter limit.
inline constexpr std::size_t kIdChunk = 500;
// How deep saved searches and quick filters may nest inside each other.
inline constexpr int kMaxNesting = 8;
// The longest query text a search accepts, in bytes and in terms (words and phrases, repeats
// counted once): far above any typed query, far below the texts that would cost seconds of
// expansion.
inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxQueryTerms = 256;
// A peak at or above this (dBFS) counts as clipping; noClipping keeps files below it.
inline constexpr std::string_view kClippingThreshold = "-0.0003";

// The statement that selects the ids of the starred files (stars are kept by library root and
// relative path, so they survive rescans).
inline constexpr std::string_view kStarredFiles =
    "SELECT f2.id FROM stars s JOIN libraries l2 ON l2.root_path = s.library_root "
    "JOIN files f2 ON f2.library_id = l2.id AND f2.rel_path = s.rel_path";

enum class SortBy {
  relevance,
  name,
  duration,
  library,
  description,
  sample_rate,
  bit_depth,
  channels,
  category,
  added,
  starred,
  peak,
};
enum class SortDir { asc, desc };

// The JSON names: "relevance", "name", "duration", "library", "description", "sampleRate",
// "bitDepth", "channels", "category", "added", "starred", "peak"; "asc", "desc".
[[nodiscard]] std::string_view name(SortBy sort) noexcept;
[[nodiscard]] std::string_view name(SortDir dir) noexcept;
// Read from the JSON string of the name, or from an object whose only key is the name and whose
// value is null. An unknown name: invalid_value, listing the accepted names; another JSON type:
// wrong_type.
[[nodiscard]] std::expected<SortBy, ks_core::json::JsonError> read_sort_by(const ks_core::json::Value& value);
[[nodiscard]] std::expected<SortDir, ks_core::json::JsonError> read_sort_dir(const ks_core::json::Value& value);

// One page of a search.
struct SearchResult {
  std::vector<ks_core::model::SoundFile> rows;  // in the requested order
  std::uint64_t total = 0;                      // matching files, at most kCountCap
  bool total_capped = false;                    // more than kCountCap match
  std::uint64_t took_ms = 0;                    // from the call to the end of reading the page
  std::vector<ExpandedTerm> expanded_terms;     // of the included words, in query order
};
// {"rows":[…],"total":…,"totalCapped":…,"tookMs":…,"expandedTerms":[…]}, keys in this order.
void write(ks_core::json::Writer& w, const SearchResult& result);
[[nodiscard]] std::string json_text(const SearchResult& result);

// A value bound to one "?" of a clause.
using SqlValue = std::variant<std::int64_t, std::string>;

// The SQL conditions collected from a filter set, and the stored filters already inlined.
struct Conditions {
  std::vector<std::string> clauses;  // joined with " AND "
  std::vector<SqlValue> params;      // bound in order to the "?" of the clauses, in clause order
  std::vector<std::int64_t> saved_searches_seen;
  std::vector<std::int64_t> quick_filters_seen;
};

// The ORDER BY text (without "ORDER BY"). Missing values sort last in both directions, files
// without a usable duration last for duration, starred files first in ascending order; the last
// key is the id, except in relevance order with a match, which ends with the name.
[[nodiscard]] std::string order_sql(SortBy sort, bool has_match, bool descending);
// n "?" joined with ", "; "NULL" for 0, so that an IN list of nothing matches nothing.
[[nodiscard]] std::string placeholders(std::size_t n);
// For LIKE ... ESCAPE '\': every "\" doubled, then "\" before every "%" and "_".
[[nodiscard]] std::string escape_like(std::string_view text);

// The query of a search box text (ks_core::query::parse). A text of more than kMaxQueryBytes
// bytes is refused before parsing, one of more than kMaxQueryTerms terms after: invalid, with the
// limit in the Russian detail ("запрос слишком длинный: больше 4096 байт").
[[nodiscard]] std::expected<ks_core::query::Query, IndexError> parse_query(std::string_view text);

}  // namespace ks_index::search
