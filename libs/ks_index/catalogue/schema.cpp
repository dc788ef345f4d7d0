/*
 * Holds the SQL that takes a catalogue from an empty file to the current schema, as a constant
 * table of numbered steps, and reads single values from the `meta` table. No step is run here:
 * db::migrate walks the span from steps(), skips those at or below the file's stored version and
 * runs the others in table order, each in its own transaction. A step's kind tells it whether data
 * work follows the SQL. Later steps alter, drop or read what earlier ones created, so the table
 * describes a history and not the final schema in one place.
 */
#include "ks_index/catalogue/schema.hpp"

#include <iterator>
#include <utility>

#include "ks_index/catalogue/statement.hpp"

namespace ks_index::schema {
namespace {

using Kind = Step::Kind;

// A schema change goes in as a new step at the end, with kVersion raised. Editing an old step
// reaches only files still below it: a changed step 4 would never run on a catalogue at version 4
// or later. Order matters: step 8 drops the fts table of step 2, and step 12 builds on its
// replacement. Step 11 fills added_at for existing files from their library, so one with
// scanned_at NULL and added_at 100 gives them 100. The stars and history tables store paths
// without REFERENCES, so deleting a file row does not cascade to them.
constexpr Step kSteps[] = {
    {1, Kind::sql,
     "CREATE TABLE libraries (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  name TEXT NOT NULL,\n"
     "  root_path TEXT NOT NULL UNIQUE,\n"
     "  volume_id TEXT,\n"
     "  offline INTEGER NOT NULL DEFAULT 0,\n"
     "  added_at INTEGER NOT NULL,\n"
     "  scanned_at INTEGER\n"
     ");\n"
     "CREATE TABLE files (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,\n"
     "  rel_path TEXT NOT NULL,\n"
     "  folder TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  ext TEXT NOT NULL,\n"
     "  size INTEGER NOT NULL,\n"
     "  mtime INTEGER NOT NULL,\n"
     "  offline INTEGER NOT NULL DEFAULT 0,\n"
     "  header_read INTEGER NOT NULL DEFAULT 0,\n"
     "  duration_samples INTEGER,\n"
     "  sample_rate INTEGER,\n"
     "  bit_depth INTEGER,\n"
     "  channels INTEGER,\n"
     "  format TEXT,\n"
     "  description TEXT,\n"
     "  originator TEXT,\n"
     "  project TEXT,\n"
     "  scene TEXT,\n"
     "  take TEXT,\n"
     "  note TEXT,\n"
     "  cat_id TEXT,\n"
     "  category TEXT,\n"
     "  subcategory TEXT,\n"
     "  tags TEXT,\n"
     "  error TEXT\n"
     ");\n"
     "CREATE UNIQUE INDEX files_lib_path ON files(library_id, rel_path);\n"
     "CREATE INDEX files_folder ON files(library_id, folder);\n"
     "CREATE INDEX files_format ON files(format);\n"
     "CREATE INDEX files_sample_rate ON files(sample_rate);\n"},
    {2, Kind::sql,
     "CREATE VIRTUAL TABLE fts USING fts5(\n"
     "  name, description, tags, ucs, folder, library_name,\n"
     "  tokenize = 'unicode61 remove_diacritics 2',\n"
     "  prefix = '2 3 4'\n"
     ");\n"},
    {3, Kind::sql,
     "CREATE TABLE covers (\n"
     "  library_id INTEGER PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,\n"
     "  auto_path TEXT,\n"
     "  user_path TEXT,\n"
     "  thumb_path TEXT\n"
     ");\n"
     "CREATE TABLE collections (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  parent_id INTEGER REFERENCES collections(id) ON DELETE CASCADE,\n"
     "  name TEXT NOT NULL,\n"
     "  note TEXT,\n"
     "  sort_order INTEGER NOT NULL DEFAULT 0\n"
     ");\n"
     "CREATE INDEX collections_parent ON collections(parent_id);\n"
     "CREATE TABLE collection_items (\n"
     "  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
     "  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,\n"
     "  added_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY (collection_id, file_id)\n"
     ");\n"
     "CREATE INDEX collection_items_file ON collection_items(file_id);\n"
     "CREATE TABLE saved_searches (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  name TEXT NOT NULL,\n"
     "  note TEXT,\n"
     "  category TEXT,\n"
     "  filter_json TEXT NOT NULL\n"
     ");\n"
     "CREATE TABLE quick_filters (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  label TEXT NOT NULL,\n"
     "  filter_json TEXT NOT NULL,\n"
     "  sort_order INTEGER NOT NULL DEFAULT 0\n"
     ");\n"},
    {4, Kind::sql, "CREATE INDEX files_error ON files(library_id) WHERE error IS NOT NULL;\n"},
    {5, Kind::code, ""},
    {6, Kind::sql,
     "CREATE TABLE history_listens (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  at INTEGER NOT NULL,\n"
     "  file_id INTEGER NOT NULL,\n"
     "  library_root TEXT NOT NULL,\n"
     "  rel_path TEXT NOT NULL,\n"
     "  name TEXT NOT NULL\n"
     ");\n"
     "CREATE INDEX history_listens_at ON history_listens(at);\n"
     "CREATE TABLE history_searches (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  at INTEGER NOT NULL,\n"
     "  query TEXT NOT NULL,\n"
     "  filter_json TEXT NOT NULL,\n"
     "  found INTEGER NOT NULL,\n"
     "  capped INTEGER NOT NULL DEFAULT 0\n"
     ");\n"
     "CREATE INDEX history_searches_at ON history_searches(at);\n"
     "CREATE TABLE history_spots (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  at INTEGER NOT NULL,\n"
     "  file_id INTEGER NOT NULL,\n"
     "  library_root TEXT NOT NULL,\n"
     "  rel_path TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  selection_start INTEGER NOT NULL,\n"
     "  selection_end INTEGER NOT NULL,\n"
     "  sync_point INTEGER NOT NULL,\n"
     "  mode TEXT NOT NULL,\n"
     "  channels_json TEXT NOT NULL,\n"
     "  session TEXT NOT NULL,\n"
     "  track TEXT NOT NULL,\n"
     "  cursor INTEGER NOT NULL,\n"
     "  sample_rate INTEGER NOT NULL,\n"
     "  frame_rate REAL NOT NULL,\n"
     "  render_path TEXT NOT NULL\n"
     ");\n"
     "CREATE INDEX history_spots_at ON history_spots(at);\n"},
    {7, Kind::sql,
     "ALTER TABLE libraries ADD COLUMN volume_path TEXT;\n"
     "ALTER TABLE files ADD COLUMN peak_db REAL;\n"
     "CREATE TABLE glossary_user (\n"
     "  key TEXT PRIMARY KEY,\n"
     "  ru TEXT NOT NULL,\n"
     "  en TEXT NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ");\n"
     "CREATE TABLE meta (\n"
     "  key TEXT PRIMARY KEY,\n"
     "  value TEXT NOT NULL\n"
     ");\n"},
    // The code part fills the new table: load the user's pairs, build the glossary, rebuild fts.
    {8, Kind::code,
     "DROP TABLE IF EXISTS fts;\n"
     "CREATE VIRTUAL TABLE fts USING fts5(\n"
     "  name, description, tags, ucs, folder, library_name, stems,\n"
     "  tokenize = 'unicode61 remove_diacritics 2',\n"
     "  prefix = '2 3 4'\n"
     ");\n"},
    {9, Kind::sql, "ALTER TABLE history_spots ADD COLUMN details_json TEXT NOT NULL DEFAULT '{}';\n"},
    {10, Kind::sql, "ALTER TABLE files ADD COLUMN markers TEXT;\n"},
    {11, Kind::sql,
     "CREATE TABLE stars (\n"
     "  library_root TEXT NOT NULL,\n"
     "  rel_path TEXT NOT NULL,\n"
     "  at INTEGER NOT NULL,\n"
     "  PRIMARY KEY (library_root, rel_path)\n"
     ") WITHOUT ROWID;\n"
     "ALTER TABLE collections ADD COLUMN category TEXT;\n"
     "ALTER TABLE collections ADD COLUMN color TEXT;\n"
     "ALTER TABLE files ADD COLUMN added_at INTEGER;\n"
     "UPDATE files SET added_at = (\n"
     "  SELECT COALESCE(l.scanned_at, l.added_at) FROM libraries l WHERE l.id = files.library_id\n"
     ");\n"
     "CREATE INDEX files_added ON files(added_at);\n"},
    // The code part fills the vocabulary.
    {12, Kind::code,
     "CREATE VIRTUAL TABLE IF NOT EXISTS fts_terms USING fts5vocab(fts, col);\n"
     "CREATE TABLE IF NOT EXISTS vocab (\n"
     "  word TEXT PRIMARY KEY,\n"
     "  files INTEGER NOT NULL\n"
     ") WITHOUT ROWID;\n"},
    {13, Kind::sql,
     "CREATE TABLE pack_covers (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  fingerprint TEXT NOT NULL UNIQUE,\n"
     "  label TEXT NOT NULL,\n"
     "  embedded INTEGER NOT NULL,\n"
     "  thumb_path TEXT\n"
     ");\n"
     "ALTER TABLE files ADD COLUMN cover_id INTEGER;\n"
     "ALTER TABLE files ADD COLUMN cover_state INTEGER NOT NULL DEFAULT 0;\n"
     "CREATE INDEX files_cover ON files(cover_id);\n"},
    // The code part fills the table from the files' tags (tags::rebuild).
    {14, Kind::code,
     "CREATE TABLE IF NOT EXISTS file_tags (\n"
     "  key TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,\n"
     "  PRIMARY KEY (key, file_id)\n"
     ") WITHOUT ROWID;\n"
     "CREATE INDEX IF NOT EXISTS file_tags_file ON file_tags(file_id);\n"},
    {15, Kind::sql,
     "CREATE TABLE stats_days (\n"
     "  day TEXT PRIMARY KEY,\n"
     "  spots_sync INTEGER NOT NULL DEFAULT 0,\n"
     "  spots_fill INTEGER NOT NULL DEFAULT 0,\n"
     "  spots_repeat INTEGER NOT NULL DEFAULT 0,\n"
     "  exports INTEGER NOT NULL DEFAULT 0,\n"
     "  heard INTEGER NOT NULL DEFAULT 0,\n"
     "  searches INTEGER NOT NULL DEFAULT 0\n"
     ");\n"},
};

// Ties the table to kVersion: a sixteenth step with kVersion still 15 does not compile, nor does
// raising kVersion alone, which would make migrate report a version no step had set. Only the
// count is compared, so the numbers themselves must be kept consecutive by hand. With two steps
// numbered 15, the second would be passed over, because the first has already stamped 15 when
// apply looks.
static_assert(std::size(kSteps) == kVersion);

}  // namespace

// The array and the string literals its entries point to have static storage, so the span and each
// `sql` view stay valid for the whole run, and nothing is copied or allocated. Callers depend on
// the ascending order: migrate reads the stored version once before its loop and runs the steps
// above it as they come.
std::span<const Step> steps() noexcept { return kSteps; }

// The `meta` table exists from step 7 on. On a file below version 7 the statement cannot be
// prepared, and the result is a database error, not nullopt, so a caller has to migrate first or
// be ready for that error.
std::expected<std::optional<std::string>, IndexError> meta_value(ks_sqlite::Connection& conn, std::string_view key) {
  // `key` is the primary key, so at most one row matches, and `value` is NOT NULL, so an empty
  // result means a missing row and not a stored NULL. The key is bound as ?1 and not joined into
  // the SQL, so quotes in it are plain text.
  return statement::scalar<std::string>(conn, "SELECT value FROM meta WHERE key = ?1", key);
}

}  // namespace ks_index::schema
