#include "ks_index/search/search_sql.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "ks_core/json.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::search {
namespace {

using ks_core::json::JsonError;

constexpr std::array<std::string_view, 12> kSortNames = {
    "relevance", "name",     "duration", "library", "description", "sampleRate",
    "bitDepth",  "channels", "category", "added",   "starred",     "peak",
};
constexpr std::array<std::string_view, 2> kDirNames = {"asc", "desc"};

// The name a JSON value carries: a string, or an object of one key whose value is null.
template <std::size_t N>
std::expected<std::size_t, JsonError> read_name(const ks_core::json::Value& value,
                                                const std::array<std::string_view, N>& names, std::string_view what) {
  std::string given;
  if (value.is_string()) {
    given = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    given = value.begin().key();
  } else {
    return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, std::string(what)));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == given) return i;
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
  return std::unexpected(ks_core::json::value_error(JsonError::Kind::invalid_value,
                                                    "unknown variant `" + given + "`, expected one of " + expected));
}

}  // namespace

std::string_view name(SortBy sort) noexcept { return kSortNames[static_cast<std::size_t>(sort)]; }
std::string_view name(SortDir dir) noexcept { return kDirNames[static_cast<std::size_t>(dir)]; }

std::expected<SortBy, JsonError> read_sort_by(const ks_core::json::Value& value) {
  const auto i = read_name(value, kSortNames, "sort");
  if (!i) return std::unexpected(i.error());
  return static_cast<SortBy>(*i);
}

std::expected<SortDir, JsonError> read_sort_dir(const ks_core::json::Value& value) {
  const auto i = read_name(value, kDirNames, "dir");
  if (!i) return std::unexpected(i.error());
  return static_cast<SortDir>(*i);
}

void write(ks_core::json::Writer& w, const SearchResult& result) {
  w.begin_object();
  w.key("rows").begin_array();
  for (const auto& file : result.rows) ks_core::model::write(w, file);
  w.end_array();
  w.key("total").integer(result.total);
  w.key("totalCapped").boolean(result.total_capped);
  w.key("tookMs").integer(result.took_ms);
  w.key("expandedTerms").begin_array();
  for (const auto& term : result.expanded_terms) write(w, term);
  w.end_array();
  w.end_object();
}

std::string json_text(const SearchResult& result) {
  ks_core::json::Writer w;
  write(w, result);
  return std::move(w).take();
}

std::string order_sql(SortBy sort, bool has_match, bool descending) {
  const std::string d = descending ? "DESC" : "ASC";
  const std::string c = db::kCollation;
  const auto nulls_last = [&d](std::string_view col) {
    return std::string(col) + " IS NULL, " + std::string(col) + " " + d + ", f.id";
  };
  switch (sort) {
    case SortBy::relevance:
      if (has_match) return "rank " + d + ", f.name COLLATE " + c + " " + d;
      [[fallthrough]];
    case SortBy::name: return "f.name COLLATE " + c + " " + d + ", f.id";
    case SortBy::duration:
      return "CASE WHEN f.duration_samples IS NULL OR COALESCE(f.sample_rate, 0) = 0 THEN 1 ELSE 0 END, "
             "CAST(f.duration_samples AS REAL) / NULLIF(f.sample_rate, 0) " +
             d + ", f.id";
    case SortBy::library:
      return "(SELECT name FROM libraries WHERE id = f.library_id) COLLATE " + c + " " + d + ", f.library_id " + d +
             ", f.folder COLLATE " + c + " " + d + ", f.name COLLATE " + c + " " + d + ", f.id";
    case SortBy::description:
      return "COALESCE(f.description, '') = '', f.description COLLATE " + c + " " + d + ", f.name COLLATE " + c + " " +
             d + ", f.id";
    case SortBy::sample_rate: return nulls_last("f.sample_rate");
    case SortBy::bit_depth: return nulls_last("f.bit_depth");
    case SortBy::channels: return nulls_last("f.channels");
    case SortBy::added: return nulls_last("f.added_at");
    case SortBy::peak: return nulls_last("f.peak_db");
    case SortBy::category:
      return "COALESCE(f.category, '') = '', f.category COLLATE " + c + " " + d + ", f.subcategory COLLATE " + c + " " +
             d + ", f.id";
    case SortBy::starred:
      return "CASE WHEN f.id IN (" + std::string(kStarredFiles) + ") THEN 0 ELSE 1 END " + d + ", f.name COLLATE " + c +
             ", f.id";
  }
  return "f.id";
}

std::string placeholders(std::size_t n) {
  if (n == 0) return "NULL";
  std::string out = "?";
  for (std::size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

std::expected<ks_core::query::Query, IndexError> parse_query(std::string_view text) {
  // Checked before parsing: every term costs a glossary look-up, a did-you-mean search and a
  // part of the full-text expression, and a pasted text of 40,000 words took seconds.
  if (text.size() > kMaxQueryBytes)
    return std::unexpected(IndexError::invalid(fmt::format("запрос слишком длинный: больше {} байт", kMaxQueryBytes)));
  auto query = ks_core::query::parse(text);
  if (query.include.size() + query.exclude.size() > kMaxQueryTerms)
    return std::unexpected(
        IndexError::invalid(fmt::format("запрос слишком длинный: больше {} слов и фраз", kMaxQueryTerms)));
  return query;
}

}  // namespace ks_index::search

namespace ks_index::db {
namespace {

using ks_core::filter::FilterSet;
using ks_core::model::SoundFile;
using search::Conditions;
using search::SqlValue;

constexpr std::string_view kNotMatching = "f.id NOT IN (SELECT rowid FROM fts WHERE fts MATCH ?)";
constexpr std::string_view kMatching = "f.id IN (SELECT rowid FROM fts WHERE fts MATCH ?)";
const std::string kCountLimit = std::to_string(search::kCountCap + 1);

// Binds the values to ?1, ?2, … in order: a list whose length is known only at run time.
template <class T>
std::expected<void, IndexError> bind_values(ks_sqlite::Statement& stmt, std::span<const T> values) {
  int index = 0;
  for (const auto& value : values) {
    std::expected<void, ks_sqlite::Error> bound;
    if constexpr (std::is_same_v<T, SqlValue>) {
      bound = std::visit([&](const auto& v) { return stmt.bind(++index, v); }, value);
    } else {
      bound = stmt.bind(++index, value);
    }
    if (!bound) return statement::checked(std::move(bound));
  }
  return {};
}

template <class T>
void push_in(Conditions& conditions, std::string_view before, std::span<const T> values, std::string_view after) {
  if (values.empty()) return;
  conditions.clauses.push_back(std::string(before) + search::placeholders(values.size()) + std::string(after));
  for (const T& v : values) {
    if constexpr (std::is_integral_v<T>) conditions.params.emplace_back(static_cast<std::int64_t>(v));
    else conditions.params.emplace_back(std::string(v));
  }
}

std::string_view trim_slashes(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// The match expression of a query's expressions: positive, less the negative when there is one.
std::optional<std::string> match_of(const search::Expressions& ex) {
  if (!ex.positive) return std::nullopt;
  if (!ex.negative) return *ex.positive;
  return "(" + *ex.positive + ") NOT (" + *ex.negative + ")";
}

// A stored filter's whole filter set (query and facets, not includeBroken) as one clause, its
// values appended to `outer`; none when it restricts nothing.
std::expected<std::optional<std::string>, IndexError> nested_conditions(Index& index, const FilterSet& filter,
                                                                        Conditions& outer, int depth);

// The collections and every collection below them, each once.
std::expected<std::vector<std::int64_t>, IndexError> collection_subtrees(ks_sqlite::Connection& conn,
                                                                         std::span<const std::int64_t> roots) {
  using Link = std::pair<std::int64_t, std::optional<std::int64_t>>;  // id, parent
  const auto links = statement::rows<Link>(conn, "SELECT id, parent_id FROM collections",
                                           [](const ks_sqlite::Row& row) -> std::expected<Link, ks_sqlite::Error> {
                                             ks_sqlite::Columns c(row);
                                             auto id = c.next<std::int64_t>();
                                             if (!id) return std::unexpected(id.error());
                                             auto parent = c.next<std::optional<std::int64_t>>();
                                             if (!parent) return std::unexpected(parent.error());
                                             return Link{*id, *parent};
                                           });
  if (!links) return std::unexpected(links.error());
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;  // in the order read
  for (const auto& [id, parent] : *links)
    if (parent) children[*parent].push_back(id);
  std::vector<std::int64_t> ids(roots.begin(), roots.end());
  std::unordered_set<std::int64_t> listed(roots.begin(), roots.end());
  // Walking the list while it grows: a collection stands for its whole sub-tree, and a loop in
  // the parent links ends where it meets a listed collection.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto found = children.find(ids[i]);
    if (found == children.end()) continue;
    for (const std::int64_t child : found->second)
      if (listed.insert(child).second) ids.push_back(child);
  }
  return ids;
}

// Appends one condition per facet the filter sets (values of one facet are alternatives, the
// facets must all hold), stored filters inlined as nested conditions.
std::expected<void, IndexError> push_groups(Index& index, const FilterSet& filter, Conditions& conditions, int depth) {
  if (depth > search::kMaxNesting) return std::unexpected(IndexError::filter_cycle());
  push_in<std::int64_t>(conditions, "f.library_id IN (", filter.libraries, ")");
  push_in<std::int64_t>(conditions, "f.cover_id IN (", filter.covers, ")");
  if (!filter.tags.empty()) {
    std::vector<std::string> keys;
    keys.reserve(filter.tags.size());
    for (const auto& tag : filter.tags) keys.push_back(ks_core::text::search_key(tag));
    push_in<std::string>(conditions, "f.id IN (SELECT file_id FROM file_tags WHERE key IN (", keys, "))");
  }
  if (!filter.folders.empty()) {
    std::vector<std::string> parts;
    for (const auto& folder : filter.folders) {
      const std::string_view t = trim_slashes(folder);
      parts.emplace_back("(f.folder = ? OR f.folder LIKE ? ESCAPE '\\')");
      conditions.params.emplace_back(std::string(t));
      conditions.params.emplace_back(search::escape_like(t) + "/%");
    }
    conditions.clauses.push_back("(" + fmt::to_string(fmt::join(parts, " OR ")) + ")");
  }
  if (!filter.collections.empty()) {
    const auto ids = collection_subtrees(index.connection(), filter.collections);
    if (!ids) return std::unexpected(ids.error());
    push_in<std::int64_t>(conditions, "f.id IN (SELECT file_id FROM collection_items WHERE collection_id IN (", *ids,
                          "))");
  }
  if (!filter.formats.empty()) {
    std::vector<std::string> names;
    for (const auto format : filter.formats) names.emplace_back(ks_core::model::name(format));
    push_in<std::string>(conditions, "f.format IN (", names, ")");
  }
  push_in<std::uint32_t>(conditions, "f.sample_rate IN (", filter.sample_rates, ")");
  if (filter.starred) conditions.clauses.push_back("f.id IN (" + std::string(search::kStarredFiles) + ")");
  if (filter.no_clipping)
    conditions.clauses.push_back("(f.peak_db IS NULL OR f.peak_db < " + std::string(search::kClippingThreshold) + ")");
  push_in<std::uint16_t>(conditions, "f.channels IN (", filter.channels, ")");

  // A saved search or quick filter is inlined at most once per search: a second reference to it
  // anywhere is a cycle. One deleted since restricts nothing, though its id counts as seen.
  const auto inline_stored = [&](std::span<const std::int64_t> ids, std::vector<std::int64_t>& seen,
                                 const auto& load) -> std::expected<void, IndexError> {
    for (const std::int64_t id : ids) {
      if (std::ranges::find(seen, id) != seen.end()) return std::unexpected(IndexError::filter_cycle());
      seen.push_back(id);
      auto stored = load(id);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) continue;
      auto clause = nested_conditions(index, (*stored)->filter, conditions, depth + 1);
      if (!clause) return std::unexpected(clause.error());
      if (*clause) conditions.clauses.push_back(std::move(**clause));
    }
    return {};
  };
  if (auto r = inline_stored(filter.saved_searches, conditions.saved_searches_seen,
                             [&index](std::int64_t id) { return index.saved_search(id); });
      !r)
    return r;
  return inline_stored(filter.quick_filters, conditions.quick_filters_seen,
                       [&index](std::int64_t id) { return index.quick_filter(id); });
}

std::expected<std::optional<std::string>, IndexError> nested_conditions(Index& index, const FilterSet& filter,
                                                                        Conditions& outer, int depth) {
  Conditions inner;
  inner.saved_searches_seen = outer.saved_searches_seen;
  inner.quick_filters_seen = outer.quick_filters_seen;
  const auto query = search::parse_query(filter.query);
  if (!query) return std::unexpected(query.error());
  const auto ex = index.fts_expressions(*query);
  if (auto match = match_of(ex)) {
    inner.clauses.emplace_back(kMatching);
    inner.params.emplace_back(std::move(*match));
  } else if (ex.negative) {
    inner.clauses.emplace_back(kNotMatching);
    inner.params.emplace_back(*ex.negative);
  }
  if (auto r = push_groups(index, filter, inner, depth); !r) return std::unexpected(r.error());
  outer.saved_searches_seen = std::move(inner.saved_searches_seen);
  outer.quick_filters_seen = std::move(inner.quick_filters_seen);
  if (inner.clauses.empty()) return std::optional<std::string>{};
  for (auto& v : inner.params) outer.params.push_back(std::move(v));
  return std::optional<std::string>("(" + fmt::to_string(fmt::join(inner.clauses, " AND ")) + ")");
}

// The file columns with the star read through a join instead of a subquery per row: the same
// values (a star is kept once per library root and relative path), one lookup less per row.
std::string star_joined_columns() {
  constexpr std::string_view columns = rows::kFileColumns;
  constexpr std::string_view star =
      "EXISTS(SELECT 1 FROM stars s WHERE s.library_root = l.root_path AND s.rel_path = f.rel_path)";
  static_assert(columns.find(star) != std::string_view::npos);
  const auto at = columns.find(star);
  return std::string(columns.substr(0, at)) + "s.rel_path IS NOT NULL" + std::string(columns.substr(at + star.size()));
}

// One page of the fast path. The rank is bm25, the table's own ranking, computed once per match
// by SQLite's sorter: FTS5's ORDER BY rank ranks every match too, but then computes the rank of
// each row again when the column is read, which doubled the cost of a small page with a widened
// query. The same sort of the same matches in rowid order gives the same page, ties in the same
// order. The page's rows come out in that order and are put in (rank, name) order here: SQLite's
// sorter would copy all 32 columns of every row into a temporary tree first.
std::expected<std::vector<SoundFile>, IndexError> fast_page(ks_sqlite::Connection& conn, const std::string& match,
                                                            std::int64_t limit, std::int64_t offset) {
  static const std::string sql =
      "SELECT " + star_joined_columns() +
      ", m.rnk FROM (\n"
      "                 SELECT rowid AS rid, bm25(fts) AS rnk FROM fts\n"
      "                 WHERE fts MATCH ?1 ORDER BY rnk LIMIT ?2 OFFSET ?3\n"
      "             ) m\n"
      "             CROSS JOIN files f ON f.id = m.rid\n"
      "             CROSS JOIN libraries l ON l.id = f.library_id\n"
      "             LEFT JOIN stars s ON s.library_root = l.root_path AND s.rel_path = f.rel_path";
  constexpr int kRankColumn = 31;
  constexpr std::int64_t kReservedRows = 1000;
  auto stmt = statement::checked(conn.prepare_cached(sql));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = statement::checked((*stmt)->bind_all(match, limit, offset)); !b) return std::unexpected(b.error());
  // SQLite stores no NaN: a rank that is not a number is NULL, which sorts first, as here.
  std::vector<std::optional<double>> ranks;
  std::vector<SoundFile> files;
  // A page of the usual size is read without growing; a page asked far larger grows as it fills.
  const auto expected_rows = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kReservedRows));
  ranks.reserve(expected_rows);
  files.reserve(expected_rows);
  while (true) {
    const auto more = statement::checked((*stmt)->step());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const auto row = (*stmt)->row();
    // Read in place: a record is some 700 bytes of strings and optionals, moved once per copy.
    if (auto read = statement::checked(rows::sound_file_into(row, files.emplace_back())); !read)
      return std::unexpected(read.error());
    const auto rank = statement::checked(row.get<std::optional<double>>(kRankColumn));
    if (!rank) return std::unexpected(rank.error());
    ranks.push_back(*rank);
  }
  const auto before = [&](std::size_t a, std::size_t b) {
    if (ranks[a] != ranks[b]) return ranks[a] < ranks[b];
    return compare(files[a].name, files[b].name) < 0;
  };
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Mostly in order already: only files of equal rank may need their names' order.
  if (std::ranges::is_sorted(order, before)) return files;
  // Each name's search key built once for the sort: the collation built both at every comparison
  // of names outside its in-place cases, a tenth of a small search with many ties.
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& file : files) keys.push_back(ks_core::text::search_key(file.name));
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (ranks[a] != ranks[b]) return ranks[a] < ranks[b];
    return compare_built(keys[a], files[a].name, keys[b], files[b].name) < 0;
  });
  std::vector<SoundFile> out;
  out.reserve(files.size());
  for (const std::size_t i : order) out.push_back(std::move(files[i]));
  return out;
}

}  // namespace

std::expected<std::vector<SoundFile>, IndexError> Index::files_in_order(std::span<const ks_core::model::FileId> ids) {
  if (ids.empty()) return std::vector<SoundFile>{};
  std::unordered_map<ks_core::model::FileId, SoundFile> by_id;
  for (std::size_t start = 0; start < ids.size(); start += search::kIdChunk) {
    const auto chunk = ids.subspan(start, std::min(search::kIdChunk, ids.size() - start));
    auto stmt = statement::checked(conn_.prepare("SELECT " + std::string(rows::kFileColumns) + " FROM " +
                                                 std::string(rows::kFileFrom) + " WHERE f.id IN (" +
                                                 search::placeholders(chunk.size()) + ")"));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_values(*stmt, chunk); !b) return std::unexpected(b.error());
    auto files = statement::rows<SoundFile>(*stmt, rows::sound_file);
    if (!files) return std::unexpected(files.error());
    for (auto& file : *files) {
      const auto id = file.id;
      by_id.insert_or_assign(id, std::move(file));
    }
  }
  std::vector<SoundFile> out;
  out.reserve(ids.size());
  for (const auto id : ids) {
    auto found = by_id.find(id);
    if (found == by_id.end()) continue;  // gone, or already given once
    out.push_back(std::move(found->second));
    by_id.erase(found);
  }
  return out;
}

std::expected<search::SearchResult, IndexError> Index::search_sorted(const FilterSet& filter, search::SortBy sort,
                                                                     search::SortDir dir, std::uint32_t limit,
                                                                     std::uint32_t offset) {
  const auto started = std::chrono::steady_clock::now();
  const auto query = search::parse_query(filter.query);
  if (!query) return std::unexpected(query.error());
  auto ex = fts_expressions(*query);
  const auto match = match_of(ex);

  Conditions conditions;
  if (!match && ex.negative) {
    conditions.clauses.emplace_back(kNotMatching);
    conditions.params.emplace_back(*ex.negative);
  }
  if (!filter.include_broken) {
    // Only when a broken file exists, so that a catalogue without any keeps the fast path.
    const auto broken =
        statement::scalar<std::int64_t>(conn_, "SELECT EXISTS(SELECT 1 FROM files WHERE error IS NOT NULL)");
    if (!broken) return std::unexpected(broken.error());
    if (broken->value_or(0) != 0) conditions.clauses.emplace_back("f.error IS NULL");
  }
  if (auto r = push_groups(*this, filter, conditions, 0); !r) return std::unexpected(r.error());

  const std::int64_t page_limit = limit == 0 ? -1 : std::int64_t{limit};
  search::SearchResult result;
  std::int64_t count = 0;
  if (match && sort == search::SortBy::relevance && dir == search::SortDir::asc && conditions.clauses.empty()) {
    const auto n = statement::scalar<std::int64_t>(
        conn_, "SELECT COUNT(*) FROM (SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT " + kCountLimit + ")", *match);
    if (!n) return std::unexpected(n.error());
    count = n->value_or(0);

    // A count below the cap is exact: a page starting at or past it holds nothing, and ranking
    // the matches again to learn that doubled the cost of a word found nowhere.
    const bool past_the_matches = count <= static_cast<std::int64_t>(search::kCountCap) && offset >= count;
    if (!past_the_matches) {
      auto files = fast_page(conn_, *match, page_limit, std::int64_t{offset});
      if (!files) return std::unexpected(files.error());
      result.rows = std::move(*files);
    }
  } else {
    std::string source = "files f";
    std::vector<std::string> clauses;
    std::vector<SqlValue> values;
    if (match) {
      // CROSS JOIN keeps the full-text table the outer loop. With a plain JOIN the planner, which
      // has no statistics, walks an indexed facet (a library, a sample rate) and runs the MATCH
      // once per file: a word with one library selected took a minute on 100,000 files.
      source = "fts CROSS JOIN files f ON f.id = fts.rowid";
      clauses.emplace_back("fts MATCH ?");
      values.emplace_back(*match);
    }
    for (auto& c : conditions.clauses) clauses.push_back(std::move(c));
    for (auto& v : conditions.params) values.push_back(std::move(v));
    const std::string where = clauses.empty() ? "" : "WHERE " + fmt::to_string(fmt::join(clauses, " AND "));

    auto counted = statement::checked(
        conn_.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM " + source + " " + where + " LIMIT " + kCountLimit + ")"));
    if (!counted) return std::unexpected(counted.error());
    if (auto b = bind_values<SqlValue>(*counted, values); !b) return std::unexpected(b.error());
    const auto n = statement::scalar<std::int64_t>(*counted);
    counted->reset();  // holds no read open while the page is read
    if (!n) return std::unexpected(n.error());
    count = n->value_or(0);

    auto ordered = statement::checked(
        conn_.prepare("SELECT f.id FROM " + source + " " + where + " ORDER BY " +
                      search::order_sql(sort, match.has_value(), dir == search::SortDir::desc) + " LIMIT ? OFFSET ?"));
    if (!ordered) return std::unexpected(ordered.error());
    values.emplace_back(page_limit);
    values.emplace_back(std::int64_t{offset});
    if (auto b = bind_values<SqlValue>(*ordered, values); !b) return std::unexpected(b.error());
    const auto ids = statement::rows<ks_core::model::FileId>(
        *ordered, [](const ks_sqlite::Row& row) { return row.get<std::int64_t>(0); });
    if (!ids) return std::unexpected(ids.error());
    auto files = files_in_order(*ids);
    if (!files) return std::unexpected(files.error());
    result.rows = std::move(*files);
  }

  const auto n = ks_core::saturating_cast<std::uint64_t>(count);
  result.total = std::min(n, search::kCountCap);
  result.total_capped = n > search::kCountCap;
  result.took_ms = ks_core::saturating_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.expanded_terms = std::move(ex.expanded);
  return result;
}

}  // namespace ks_index::db
