// ks_index/organise/collections.hpp: the catalogue's side of the three kinds of object the user organises
// with: collections (a tree of named folders holding sound files by reference), saved searches
// (a named filter set with a note and a category) and quick filters (a labelled filter set shown
// as a button). The operations are members of ks_index::db::Index (see catalogue/db.hpp, the
// "collections.cpp" section); this header has what they share with the search and the tests:
// the collection column list and the row readers.
//
// The tree is held only by parent_id. Deleting a collection (the command layer's own one-line
// statement) removes its sub-tree and every membership of it through cascading keys.
#pragma once

#include <expected>
#include <string_view>

#include "ks_core/filter.hpp"
#include "ks_core/model.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::collections {

// The select list of every collection query, over "collections c". itemCount counts the
// collection's own members, not those of its sub-collections.
inline constexpr std::string_view kColumns =
    "c.id, c.parent_id, c.name, c.note, c.sort_order, "
    "(SELECT COUNT(*) FROM collection_items WHERE collection_id = c.id), c.category, c.color";

// How far the walk up the tree goes before it calls the tree looped.
inline constexpr int kMaxWalkSteps = 1001;

}  // namespace ks_index::collections

namespace ks_index::rows {

// The Collection of a row of collections::kColumns. A column of another storage class fails the row.
[[nodiscard]] std::expected<ks_core::model::Collection, ks_sqlite::Error> collection(const ks_sqlite::Row& row);
// The QuickFilter of a row (id, label, filter_json, sort_order); filter_json through parse_filter.
[[nodiscard]] std::expected<ks_core::filter::QuickFilter, ks_sqlite::Error> quick_filter(const ks_sqlite::Row& row);
// The SavedSearch of a row (id, name, note, category, filter_json); filter_json through parse_filter.
[[nodiscard]] std::expected<ks_core::filter::SavedSearch, ks_sqlite::Error> saved_search(const ks_sqlite::Row& row);

// The filter set a stored filter_json text holds. Never fails: a text that does not read as a
// filter set (malformed JSON, a wrong type, a duplicate key …) logs a warning (target
// "ks_index::rows", field "error") and gives the default filter set; the stored text itself is
// left as it is until the record is next updated.
[[nodiscard]] ks_core::filter::FilterSet parse_filter(std::string_view text);

}  // namespace ks_index::rows
