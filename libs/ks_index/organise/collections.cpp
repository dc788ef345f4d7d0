/*
 * Stores collections, quick filters and saved searches in the SQLite catalogue, through members of
 * db::Index that share its connection conn_. Rows come back through mappers that read columns by
 * position, so a SELECT and its mapper must agree on column order. Filters are kept as JSON text,
 * written with json_text and read back with parse_filter. Collections form a tree through
 * parent_id, and a move checks for loops and writes the new parent in one write transaction. Files
 * are put into and taken out of a collection in batches, each batch one transaction. Failures
 * travel as std::expected values, and an update that finds no row is reported as not_found.
 */
#include "ks_index/organise/collections.hpp"

#include <string>
#include <utility>

#include "ks_core/clock.hpp"
#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::rows {

// Columns are taken by index: 0 id, 1 parent, 2 name, 3 note, 4 order, 5 item count, 6 category, 7
// colour. collections::kColumns has to keep that order, since both collection queries are built
// from it. The first column that cannot be read ends the mapping with its error, so a half-filled
// Collection is never returned.
std::expected<ks_core::model::Collection, ks_sqlite::Error> collection(const ks_sqlite::Row& row) {
  ks_core::model::Collection c;
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto parent = row.get<std::optional<std::int64_t>>(1);
  if (!parent) return std::unexpected(parent.error());
  auto name = row.get<std::string>(2);
  if (!name) return std::unexpected(name.error());
  auto note = row.get<std::optional<std::string>>(3);
  if (!note) return std::unexpected(note.error());
  auto order = row.get<std::int64_t>(4);
  if (!order) return std::unexpected(order.error());
  auto count = row.get<std::int64_t>(5);
  if (!count) return std::unexpected(count.error());
  auto category = row.get<std::optional<std::string>>(6);
  if (!category) return std::unexpected(category.error());
  auto color = row.get<std::optional<std::string>>(7);
  if (!color) return std::unexpected(color.error());
  c.id = *id;
  c.parent_id = *parent;
  c.name = std::move(*name);
  c.note = std::move(*note);
  c.order = *order;
  // SQLite integers are signed while item_count is unsigned; a plain cast would turn -1 into
  // 18446744073709551615.
  c.item_count = ks_core::saturating_cast<std::uint64_t>(*count);
  c.category = std::move(*category);
  c.color = std::move(*color);
  return c;
}

// Expects id, label, filter_json, sort_order in that order, which both quick filter SELECTs below
// follow. A filter text that cannot be parsed does not fail the row; parse_filter puts a default
// set in its place.
std::expected<ks_core::filter::QuickFilter, ks_sqlite::Error> quick_filter(const ks_sqlite::Row& row) {
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto label = row.get<std::string>(1);
  if (!label) return std::unexpected(label.error());
  auto filter = row.get<std::string>(2);
  if (!filter) return std::unexpected(filter.error());
  auto order = row.get<std::int64_t>(3);
  if (!order) return std::unexpected(order.error());
  return ks_core::filter::QuickFilter{*id, std::move(*label), parse_filter(*filter), *order};
}

// Expects id, name, note, category, filter_json. Note and category are both optional text, so
// swapping them in a SELECT would raise no error and only mix up the values.
std::expected<ks_core::filter::SavedSearch, ks_sqlite::Error> saved_search(const ks_sqlite::Row& row) {
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.get<std::string>(1);
  if (!name) return std::unexpected(name.error());
  auto note = row.get<std::optional<std::string>>(2);
  if (!note) return std::unexpected(note.error());
  auto category = row.get<std::optional<std::string>>(3);
  if (!category) return std::unexpected(category.error());
  auto filter = row.get<std::string>(4);
  if (!filter) return std::unexpected(filter.error());
  return ks_core::filter::SavedSearch{*id, std::move(*name), std::move(*note), std::move(*category),
                                      parse_filter(*filter)};
}

// Turns unreadable stored text into a default FilterSet plus a warning in the log instead of an
// error. One damaged row therefore does not make the whole list of quick filters or saved searches
// fail to load.
ks_core::filter::FilterSet parse_filter(std::string_view text) {
  auto read = ks_core::filter::read_filter_set_text(text);
  if (read) return std::move(*read);
  ks_core::log::warn("ks_index::rows", "не разобрался сохранённый фильтр", {{"error", read.error().display()}});
  return {};
}

}  // namespace ks_index::rows

namespace ks_index::db {
namespace {

using ks_core::filter::QuickFilter;
using ks_core::filter::SavedSearch;
using ks_core::model::Collection;

// Shares its column list with kCollectionList, so that one mapper serves both queries. The list is
// spliced in as is, and the table must keep the alias c in both.
const std::string kCollectionById =
    "SELECT " + std::string(collections::kColumns) + " FROM collections c WHERE c.id = ?1";
// Sorts across the whole table, not per parent: children of different parents come interleaved,
// but siblings keep their right order relative to each other. The name decides only between equal
// sort_order values. If kCollation is not one of SQLite's built-in collations, it must be
// registered on the connection before this can be prepared.
const std::string kCollectionList = "SELECT " + std::string(collections::kColumns) +
                                    " FROM collections c ORDER BY c.sort_order, c.name COLLATE " +
                                    std::string(kCollation);
const std::string kQuickFilterList =
    "SELECT id, label, filter_json, sort_order FROM quick_filters\n"
    "ORDER BY sort_order, label COLLATE " +
    std::string(kCollation);
// SQLite sorts NULL before other values, so searches without a category come first, then each
// category with its searches by name.
const std::string kSavedSearchList =
    "SELECT id, name, note, category, filter_json FROM saved_searches\n"
    "ORDER BY category COLLATE " +
    std::string(kCollation) + ", name COLLATE " + std::string(kCollation);

std::string collection_text(std::int64_t id) { return "подборка " + std::to_string(id); }

// An optional text trimmed of white space; nothing left is no value.
std::optional<std::string> trimmed_or_null(std::optional<std::string_view> text) {
  // No value and blank text end up the same: both nullopt and "  " are stored as NULL, so readers
  // need not tell an empty note from a missing one.
  if (!text) return std::nullopt;
  const std::string_view t = ks_core::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An aggregate without GROUP BY gives one row; should one ever give none, that is the database's
// failure, not a position.
std::unexpected<IndexError> no_row() {
  return std::unexpected(IndexError::database({ks_sqlite::Error::Kind::sqlite, 0, "запрос не дал строки"}));
}

// The same statement once per file inside one write transaction, summing the rows changed;
// the first failure rolls everything back.
template <class... Args>
std::expected<std::uint64_t, IndexError> per_file(ks_sqlite::Connection& conn, std::string_view sql,
                                                  std::int64_t collection,
                                                  std::span<const ks_core::model::FileId> files, const Args&... more) {
  // Returning early below leaves the transaction uncommitted, and its guard then rolls back. With
  // no files the loop is skipped and the result is 0.
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
  if (!tx) return std::unexpected(tx.error());
  std::uint64_t sum = 0;
  for (const ks_core::model::FileId file : files) {
    // The collection binds to ?1, the file to ?2 and the extra arguments from ?3 on; the SQL
    // passed in must number its parameters that way.
    const auto changed = statement::execute(conn, sql, collection, file, more...);
    if (!changed) return std::unexpected(changed.error());
    sum += ks_core::saturating_cast<std::uint64_t>(*changed);
  }
  // The sum is handed out only after the commit succeeds, so a caller never sees a count for rows
  // that were not kept.
  if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  return sum;
}

}  // namespace

// ---- collections --------------------------------------------------------------------------------

std::expected<std::optional<Collection>, IndexError> Index::collection(std::int64_t id) {
  // An unknown id gives an empty optional, not an error; the callers in this section turn it into
  // not_found where they need the row to exist.
  return statement::one<Collection>(conn_, kCollectionById, rows::collection, id);
}

std::expected<std::vector<Collection>, IndexError> Index::collections() {
  return statement::rows<Collection>(conn_, kCollectionList, rows::collection);
}

std::expected<std::int64_t, IndexError> Index::next_sibling_order(std::optional<std::int64_t> parent) {
  // IS rather than = matters for top-level collections: NULL = NULL is not true in SQL, so = would
  // find no siblings there and always give 0. With siblings at 0, 1 and 4 the result is 5; with
  // none MAX is NULL, COALESCE makes it -1 and the result is 0.
  const auto next = statement::scalar<std::int64_t>(
      conn_, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM collections WHERE parent_id IS ?1", parent);
  if (!next) return std::unexpected(next.error());
  // Two layers remain once the error is ruled out: the optional says whether there was a row, and
  // the second dereference below reads the number.
  if (!*next) return no_row();
  return **next;
}

std::expected<std::int64_t, IndexError> Index::create_collection(std::optional<std::int64_t> parent,
                                                                 std::string_view name,
                                                                 std::optional<std::string_view> note) {
  // A missing parent is reported by name as not_found before anything is written. No parent means
  // a top-level collection, which needs no lookup.
  if (parent) {
    const auto found = collection(*parent);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(IndexError::not_found(collection_text(*parent)));
  }
  const auto order = next_sibling_order(parent);
  if (!order) return std::unexpected(order.error());
  const auto inserted =
      statement::execute(conn_, "INSERT INTO collections (parent_id, name, note, sort_order) VALUES (?1, ?2, ?3, ?4)",
                         parent, name, note, *order);
  if (!inserted) return std::unexpected(inserted.error());
  // The row id belongs to the connection's latest insert, so no other insert may run on conn_
  // between the statement above and this call.
  return conn_.last_insert_rowid();
}

std::expected<void, IndexError> Index::update_collection(std::int64_t id, std::string_view name,
                                                         std::optional<std::string_view> note,
                                                         std::optional<std::string_view> category,
                                                         std::optional<std::string_view> color) {
  // The name is checked before the database is touched: one made only of white space is refused,
  // and otherwise the trimmed form is stored.
  const std::string_view trimmed = ks_core::text::trim(name);
  if (trimmed.empty()) return std::unexpected(IndexError::invalid("у подборки нет имени"));
  // All four fields are overwritten. An absent note, category or colour clears the stored one, so
  // a caller changing only the name must pass the current values of the rest. Parent and order are
  // left to move_collection.
  const auto changed =
      statement::execute(conn_, "UPDATE collections SET name = ?2, note = ?3, category = ?4, color = ?5 WHERE id = ?1",
                         id, trimmed, trimmed_or_null(note), trimmed_or_null(category), trimmed_or_null(color));
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows matched by WHERE even when the new values equal the old ones, so 0
  // means that the id does not exist, not that nothing differed.
  if (*changed == 0) return std::unexpected(IndexError::not_found(collection_text(id)));
  return {};
}

std::expected<void, IndexError> Index::move_collection(std::int64_t id, std::optional<std::int64_t> parent,
                                                       std::optional<std::int64_t> order) {
  // The checks and the update are one write transaction: two moves racing on two handles (A under
  // B, B under A) could otherwise both pass their checks and leave a loop cut off from the tree.
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  const auto self = collection(id);
  if (!self) return std::unexpected(self.error());
  if (!*self) return std::unexpected(IndexError::not_found(collection_text(id)));
  if (parent) {
    // is_descendant would also answer true for a collection and itself; testing it first gives
    // this case its own message.
    if (*parent == id)
      return std::unexpected(IndexError::collection_move("подборка не может быть вложена сама в себя"));
    const auto target = collection(*parent);
    if (!target) return std::unexpected(target.error());
    if (!*target) return std::unexpected(IndexError::not_found(collection_text(*parent)));
    // Walks up from the new parent looking for the collection being moved. With 1 > 2 > 3, moving
    // 1 under 3 visits 3, 2 and 1, finds it and is refused; moving 3 under 1 visits only 1 and
    // passes.
    const auto below = is_descendant(*parent, id);
    if (!below) return std::unexpected(below.error());
    if (*below)
      return std::unexpected(IndexError::collection_move("нельзя переносить подборку в собственного потомка"));
  }
  std::int64_t at = 0;
  // A given order is used as it is and the siblings are not renumbered, so two may share a value
  // and are then listed by name. Without one the collection goes last. If it already is in that
  // parent, its own row counts too: the first of 0, 1, 2 moves to 3 and leaves a gap at 0.
  if (order) {
    at = *order;
  } else {
    const auto next = next_sibling_order(parent);
    if (!next) return std::unexpected(next.error());
    at = *next;
  }
  // The row count needs no check here: the collection was found inside this same write
  // transaction, so no other connection can have removed it since.
  const auto changed =
      statement::execute(conn_, "UPDATE collections SET parent_id = ?2, sort_order = ?3 WHERE id = ?1", id, parent, at);
  if (!changed) return std::unexpected(changed.error());
  if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  return {};
}

// Follows parent_id upwards from node until it meets ancestor or runs out of parents. The node
// itself counts, so equal ids give true without a query.
std::expected<bool, IndexError> Index::is_descendant(std::int64_t node, std::int64_t ancestor) {
  std::int64_t current = node;
  for (int step = 0; step < collections::kMaxWalkSteps; ++step) {
    if (current == ancestor) return true;
    // The result has three layers: the expected holds a failed read, the outer optional a missing
    // row, and the inner optional a NULL parent_id.
    const auto up = statement::scalar<std::optional<std::int64_t>>(
        conn_, "SELECT parent_id FROM collections WHERE id = ?1", current);
    // A failed read is an error, not "no": a move would otherwise go ahead unchecked.
    if (!up) return std::unexpected(up.error());
    if (!*up || !**up) return false;  // no such row, or a top-level one
    current = ***up;
  }
  // Reached when kMaxWalkSteps nodes were visited without meeting the ancestor or a top-level
  // collection. The limit keeps a loop already in the table from running forever; a chain deeper
  // than the limit ends in the same error.
  return std::unexpected(IndexError::collection_move("дерево подборок зациклено"));
}

std::expected<std::uint64_t, IndexError> Index::add_to_collection(std::int64_t collection_id,
                                                                  std::span<const ks_core::model::FileId> files) {
  // Checked even when the list of files is empty, so an unknown collection is reported as
  // not_found and not as 0 files added.
  const auto found = collection(collection_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(IndexError::not_found(collection_text(collection_id)));
  // Read once before the loop, so that all files of one call carry the same added_at.
  const std::int64_t now = ks_core::clock::unix_seconds();
  // OR IGNORE skips a row that conflicts with one already stored, and a skipped row adds 0 to the
  // sum. The result is thus the number of files newly added, which may be less than the number
  // passed.
  return per_file(conn_,
                  "INSERT OR IGNORE INTO collection_items (collection_id, file_id, added_at)\n"
                  "VALUES (?1, ?2, ?3)",
                  collection_id, files, now);
}

std::expected<std::uint64_t, IndexError> Index::remove_from_collection(std::int64_t collection_id,
                                                                       std::span<const ks_core::model::FileId> files) {
  // The collection is not looked up first: an unknown one, or files that are not in it, simply
  // delete nothing and add 0. A file listed twice counts once, since the second delete finds no
  // row.
  return per_file(conn_, "DELETE FROM collection_items WHERE collection_id = ?1 AND file_id = ?2", collection_id,
                  files);
}

std::expected<std::vector<std::int64_t>, IndexError> Index::collections_of_file(ks_core::model::FileId file) {
  // The join supplies the name to sort by, and also drops items whose collection row does not
  // exist. A file in no collection gives an empty list.
  return statement::rows<std::int64_t>(
      conn_,
      "SELECT i.collection_id FROM collection_items i\n"
      "JOIN collections c ON c.id = i.collection_id\n"
      "WHERE i.file_id = ?1 ORDER BY c.name",
      [](const ks_sqlite::Row& row) { return row.get<std::int64_t>(0); }, file);
}

// ---- quick filters ------------------------------------------------------------------------------

std::expected<std::optional<QuickFilter>, IndexError> Index::quick_filter(std::int64_t id) {
  // The columns must stay in the same order as in kQuickFilterList, because the same mapper reads
  // both.
  return statement::one<QuickFilter>(
      conn_, "SELECT id, label, filter_json, sort_order FROM quick_filters WHERE id = ?1", rows::quick_filter, id);
}

std::expected<std::vector<QuickFilter>, IndexError> Index::quick_filters() {
  return statement::rows<QuickFilter>(conn_, kQuickFilterList, rows::quick_filter);
}

std::expected<std::int64_t, IndexError> Index::create_quick_filter(std::string_view label,
                                                                   const ks_core::filter::FilterSet& filter,
                                                                   std::optional<std::int64_t> order) {
  const std::string text = ks_core::filter::json_text(filter);
  std::int64_t at = 0;
  if (order) {
    at = *order;
  } else {
    // Quick filters have no parent, so the next position is taken over the whole table: 0 when it
    // is empty, 4 when the highest is 3.
    const auto next =
        statement::scalar<std::int64_t>(conn_, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM quick_filters");
    if (!next) return std::unexpected(next.error());
    if (!*next) return no_row();
    at = **next;
  }
  const auto inserted = statement::execute(
      conn_, "INSERT INTO quick_filters (label, filter_json, sort_order) VALUES (?1, ?2, ?3)", label, text, at);
  if (!inserted) return std::unexpected(inserted.error());
  return conn_.last_insert_rowid();
}

// Writes every field of the record, so a caller loads it, changes what it needs and passes it back
// whole. The order is taken as given and other filters are not shifted.
std::expected<void, IndexError> Index::update_quick_filter(const QuickFilter& quick) {
  const auto changed =
      statement::execute(conn_, "UPDATE quick_filters SET label = ?2, filter_json = ?3, sort_order = ?4 WHERE id = ?1",
                         quick.id, quick.label, ks_core::filter::json_text(quick.filter), quick.order);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(IndexError::not_found("быстрый фильтр " + std::to_string(quick.id)));
  return {};
}

// ---- saved searches -----------------------------------------------------------------------------

std::expected<std::optional<SavedSearch>, IndexError> Index::saved_search(std::int64_t id) {
  // Column order as in kSavedSearchList, for the shared mapper.
  return statement::one<SavedSearch>(
      conn_, "SELECT id, name, note, category, filter_json FROM saved_searches WHERE id = ?1", rows::saved_search, id);
}

std::expected<std::vector<SavedSearch>, IndexError> Index::saved_searches() {
  return statement::rows<SavedSearch>(conn_, kSavedSearchList, rows::saved_search);
}

// No position is stored: the list query sorts by category and name, so a new search takes its
// place from those.
std::expected<std::int64_t, IndexError> Index::create_saved_search(std::string_view name,
                                                                   std::optional<std::string_view> note,
                                                                   std::optional<std::string_view> category,
                                                                   const ks_core::filter::FilterSet& filter) {
  const auto inserted = statement::execute(conn_,
                                           "INSERT INTO saved_searches (name, note, category, filter_json)\n"
                                           "VALUES (?1, ?2, ?3, ?4)",
                                           name, note, category, ks_core::filter::json_text(filter));
  if (!inserted) return std::unexpected(inserted.error());
  return conn_.last_insert_rowid();
}

// Replaces the whole record found by saved.id; a note or category without a value is written as
// NULL and clears what was stored.
std::expected<void, IndexError> Index::update_saved_search(const SavedSearch& saved) {
  const auto changed =
      statement::execute(conn_,
                         "UPDATE saved_searches SET name = ?2, note = ?3, category = ?4, filter_json = ?5\n"
                         "WHERE id = ?1",
                         saved.id, saved.name, saved.note, saved.category, ks_core::filter::json_text(saved.filter));
  if (!changed) return std::unexpected(changed.error());
  // As with the other updates, 0 rows means that the id is unknown; saving the same values again
  // still counts as 1.
  if (*changed == 0) return std::unexpected(IndexError::not_found("сохранённый поиск " + std::to_string(saved.id)));
  return {};
}

}  // namespace ks_index::db
