/*
 * Opens real catalogues in temporary folders and checks what SQLite itself reports about them: the
 * schema, the connection settings, and the behaviour on reopening, on failure, with two writers
 * and on interruption. The schema tests hold hand-written expectations, one shared table map among
 * them, and compare them with the text rows that one query helper returns. A schema change
 * therefore has to be repeated here, together with the version number 15 that several tests
 * expect. Tests built on the fixture use its ready handle, while the others open their own so that
 * they can control the folder, the lifetime of handles and the threads.
 */
#include "ks_index/catalogue/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_index/catalogue/schema.hpp"

namespace {

using ks_index::IndexError;
using ks_index::db::Index;
using ks_index::testing::Catalogue;
using ks_index::testing::exec;
using ks_index::testing::TempDir;
using ks_sqlite::Connection;
using ks_sqlite::Transaction;

// Runs a query and returns its cells as text, so that integers, text and NULL can be compared with
// plain strings. A step error ends the loop just as the end of the data does, leaving the rows
// read so far. Callers that index [0][0] directly rely on the query giving at least one row.
std::vector<std::vector<std::string>> rows_of(Connection& conn, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto st = conn.prepare(sql);
  // EXPECT and an early return are used here because gtest's ASSERT macros need a function
  // returning void. The SQL is added to the message since many callers share this line.
  EXPECT_TRUE(st) << st.error().message << " in " << sql;
  if (!st) return out;
  while (st->step().value_or(false)) {
    std::vector<std::string> row;
    const auto r = st->row();
    for (int i = 0; i < r.column_count(); ++i) {
      switch (r.type(i).value()) {
        case ks_sqlite::Type::integer: row.push_back(std::to_string(r.get<std::int64_t>(i).value())); break;
        // std::to_string prints six decimals, so a REAL 1.5 comes back as "1.500000".
        case ks_sqlite::Type::real: row.push_back(std::to_string(r.get<double>(i).value())); break;
        case ks_sqlite::Type::text: row.push_back(r.get<std::string>(i).value()); break;
        case ks_sqlite::Type::blob: row.emplace_back("<blob>"); break;
        // NULL gets a visible marker so that it differs from an empty string. The column check
        // further down compares missing defaults with this same marker.
        case ks_sqlite::Type::null: row.emplace_back("<null>"); break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

struct Column {
  std::string name, type;
  bool not_null;
  std::string default_value;  // "" for none
  // The 1-based place in the primary key, or 0 for a column outside it. In collection_items the
  // two key columns carry 1 and 2.
  int pk;
};

// The version-15 tables as the catalogue's definition lists them, column order included.
const std::map<std::string, std::vector<Column>>& expected_tables() {
  // Built on the first call and then shared by reference. Key columns such as id or day have
  // not_null false because SQLite reports NOT NULL for an ordinary table only where it was
  // declared; collection_items declares it on both of its key columns.
  static const std::map<std::string, std::vector<Column>> tables = {
      {"libraries",
       {{"id", "INTEGER", false, "", 1},
        {"name", "TEXT", true, "", 0},
        {"root_path", "TEXT", true, "", 0},
        {"volume_id", "TEXT", false, "", 0},
        {"offline", "INTEGER", true, "0", 0},
        {"added_at", "INTEGER", true, "", 0},
        {"scanned_at", "INTEGER", false, "", 0},
        {"volume_path", "TEXT", false, "", 0}}},
      {"files",
       {{"id", "INTEGER", false, "", 1},
        {"library_id", "INTEGER", true, "", 0},
        {"rel_path", "TEXT", true, "", 0},
        {"folder", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0},
        {"ext", "TEXT", true, "", 0},
        {"size", "INTEGER", true, "", 0},
        {"mtime", "INTEGER", true, "", 0},
        {"offline", "INTEGER", true, "0", 0},
        {"header_read", "INTEGER", true, "0", 0},
        {"duration_samples", "INTEGER", false, "", 0},
        {"sample_rate", "INTEGER", false, "", 0},
        {"bit_depth", "INTEGER", false, "", 0},
        {"channels", "INTEGER", false, "", 0},
        {"format", "TEXT", false, "", 0},
        {"description", "TEXT", false, "", 0},
        {"originator", "TEXT", false, "", 0},
        {"project", "TEXT", false, "", 0},
        {"scene", "TEXT", false, "", 0},
        {"take", "TEXT", false, "", 0},
        {"note", "TEXT", false, "", 0},
        {"cat_id", "TEXT", false, "", 0},
        {"category", "TEXT", false, "", 0},
        {"subcategory", "TEXT", false, "", 0},
        {"tags", "TEXT", false, "", 0},
        {"error", "TEXT", false, "", 0},
        {"peak_db", "REAL", false, "", 0},
        {"markers", "TEXT", false, "", 0},
        {"added_at", "INTEGER", false, "", 0},
        {"cover_id", "INTEGER", false, "", 0},
        {"cover_state", "INTEGER", true, "0", 0}}},
      {"covers",
       {{"library_id", "INTEGER", false, "", 1},
        {"auto_path", "TEXT", false, "", 0},
        {"user_path", "TEXT", false, "", 0},
        {"thumb_path", "TEXT", false, "", 0}}},
      {"collections",
       {{"id", "INTEGER", false, "", 1},
        {"parent_id", "INTEGER", false, "", 0},
        {"name", "TEXT", true, "", 0},
        {"note", "TEXT", false, "", 0},
        {"sort_order", "INTEGER", true, "0", 0},
        {"category", "TEXT", false, "", 0},
        {"color", "TEXT", false, "", 0}}},
      {"collection_items",
       {{"collection_id", "INTEGER", true, "", 1},
        {"file_id", "INTEGER", true, "", 2},
        {"added_at", "INTEGER", true, "", 0}}},
      {"saved_searches",
       {{"id", "INTEGER", false, "", 1},
        {"name", "TEXT", true, "", 0},
        {"note", "TEXT", false, "", 0},
        {"category", "TEXT", false, "", 0},
        {"filter_json", "TEXT", true, "", 0}}},
      {"quick_filters",
       {{"id", "INTEGER", false, "", 1},
        {"label", "TEXT", true, "", 0},
        {"filter_json", "TEXT", true, "", 0},
        {"sort_order", "INTEGER", true, "0", 0}}},
      {"history_listens",
       {{"id", "INTEGER", false, "", 1},
        {"at", "INTEGER", true, "", 0},
        {"file_id", "INTEGER", true, "", 0},
        {"library_root", "TEXT", true, "", 0},
        {"rel_path", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0}}},
      {"history_searches",
       {{"id", "INTEGER", false, "", 1},
        {"at", "INTEGER", true, "", 0},
        {"query", "TEXT", true, "", 0},
        {"filter_json", "TEXT", true, "", 0},
        {"found", "INTEGER", true, "", 0},
        {"capped", "INTEGER", true, "0", 0}}},
      {"history_spots",
       {{"id", "INTEGER", false, "", 1},
        {"at", "INTEGER", true, "", 0},
        {"file_id", "INTEGER", true, "", 0},
        {"library_root", "TEXT", true, "", 0},
        {"rel_path", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0},
        {"selection_start", "INTEGER", true, "", 0},
        {"selection_end", "INTEGER", true, "", 0},
        {"sync_point", "INTEGER", true, "", 0},
        {"mode", "TEXT", true, "", 0},
        {"channels_json", "TEXT", true, "", 0},
        {"session", "TEXT", true, "", 0},
        {"track", "TEXT", true, "", 0},
        {"cursor", "INTEGER", true, "", 0},
        {"sample_rate", "INTEGER", true, "", 0},
        {"frame_rate", "REAL", true, "", 0},
        {"render_path", "TEXT", true, "", 0},
        {"details_json", "TEXT", true, "'{}'", 0}}},
      {"glossary_user",
       {{"key", "TEXT", false, "", 1},
        {"ru", "TEXT", true, "", 0},
        {"en", "TEXT", true, "", 0},
        {"updated_at", "INTEGER", true, "", 0}}},
      {"meta", {{"key", "TEXT", false, "", 1}, {"value", "TEXT", true, "", 0}}},
      // In a table without row ids the primary key columns are NOT NULL by themselves.
      {"stars",
       {{"library_root", "TEXT", true, "", 1}, {"rel_path", "TEXT", true, "", 2}, {"at", "INTEGER", true, "", 0}}},
      {"vocab", {{"word", "TEXT", true, "", 1}, {"files", "INTEGER", true, "", 0}}},
      {"pack_covers",
       {{"id", "INTEGER", false, "", 1},
        {"fingerprint", "TEXT", true, "", 0},
        {"label", "TEXT", true, "", 0},
        {"embedded", "INTEGER", true, "", 0},
        {"thumb_path", "TEXT", false, "", 0}}},
      {"file_tags", {{"key", "TEXT", true, "", 1}, {"name", "TEXT", true, "", 0}, {"file_id", "INTEGER", true, "", 2}}},
      {"stats_days",
       {{"day", "TEXT", false, "", 1},
        {"spots_sync", "INTEGER", true, "0", 0},
        {"spots_fill", "INTEGER", true, "0", 0},
        {"spots_repeat", "INTEGER", true, "0", 0},
        {"exports", "INTEGER", true, "0", 0},
        {"heard", "INTEGER", true, "0", 0},
        {"searches", "INTEGER", true, "0", 0}}},
  };
  return tables;
}

// Compares the set of tables first, then the columns position by position, so a reordered column
// fails as surely as a renamed one.
TEST_F(Catalogue, HasEveryTableWithItsColumnDeclarations) {
  // Virtual tables also have type 'table' in sqlite_schema, so the query tells them apart by how
  // their SQL begins. The underscore is a LIKE wildcard, hence the ESCAPE clause that makes it
  // literal.
  std::set<std::string> ordinary;
  // The full-text table's own shadow tables (fts_data, fts_idx, …) are left aside.
  for (const auto& r : rows_of(conn(),
                               "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                               "sql LIKE 'CREATE TABLE%' AND name NOT LIKE 'fts\\_%' ESCAPE '\\'"))
    ordinary.insert(r[0]);
  std::set<std::string> want;
  for (const auto& [name, _] : expected_tables()) want.insert(name);
  // Set equality works both ways: a table missing from the database and a new one missing from the
  // expectations both fail.
  EXPECT_EQ(ordinary, want);

  for (const auto& [table, columns] : expected_tables()) {
    SCOPED_TRACE(table);
    const auto got = rows_of(conn(), "PRAGMA table_info(" + table + ")");
    // Has to be an ASSERT, because the loop below reads got[i] for each expected column and would
    // run past the end of a shorter result.
    ASSERT_EQ(got.size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      SCOPED_TRACE(columns[i].name);
      // Cell 0 of a table_info row is the column's number, which the loop index already covers.
      // Cells 1 to 5 are name, type, NOT NULL flag, default and key position.
      EXPECT_EQ(got[i][1], columns[i].name);
      EXPECT_EQ(got[i][2], columns[i].type);
      EXPECT_EQ(got[i][3], columns[i].not_null ? "1" : "0");
      EXPECT_EQ(got[i][4], columns[i].default_value.empty() ? "<null>" : columns[i].default_value);
      EXPECT_EQ(got[i][5], std::to_string(columns[i].pk));
    }
  }
  std::set<std::string> virtual_tables;
  for (const auto& r : rows_of(conn(), "SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%'"))
    virtual_tables.insert(r[0]);
  // Exactly two virtual tables may exist: the full-text index and the vocabulary view over it.
  EXPECT_EQ(virtual_tables, (std::set<std::string>{"fts", "fts_terms"}));
  // Tables without row ids.
  for (const auto& [table, _] : expected_tables()) {
    SCOPED_TRACE(table);
    // These three tables are keyed by their own columns and have no hidden rowid, so code must not
    // select or join on rowid there.
    const bool without_rowid = table == "stars" || table == "vocab" || table == "file_tags";
    // The whole result is compared, so a table that is absent from the list fails too, as an empty
    // result is not equal to one row. The schema filter keeps tables of the same name in other
    // attached databases out.
    EXPECT_EQ(rows_of(conn(), "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = '" + table + "'"),
              (std::vector<std::vector<std::string>>{{without_rowid ? "1" : "0"}}));
  }
}

// Checks name, table, key columns, uniqueness and partiality of the explicitly created indexes,
// then the UNIQUE constraints, which SQLite backs with indexes of its own naming.
TEST_F(Catalogue, HasEveryIndex) {
  struct IndexSpec {
    // The key columns are joined by commas without spaces, the form group_concat produces below.
    std::string name, table, columns;
    bool unique, partial;
  };
  const IndexSpec want[] = {
      {"files_lib_path", "files", "library_id,rel_path", true, false},
      {"files_folder", "files", "library_id,folder", false, false},
      {"files_format", "files", "format", false, false},
      {"files_sample_rate", "files", "sample_rate", false, false},
      {"files_error", "files", "library_id", false, true},
      {"files_added", "files", "added_at", false, false},
      {"files_cover", "files", "cover_id", false, false},
      {"collections_parent", "collections", "parent_id", false, false},
      {"collection_items_file", "collection_items", "file_id", false, false},
      {"history_listens_at", "history_listens", "at", false, false},
      {"history_searches_at", "history_searches", "at", false, false},
      {"history_spots_at", "history_spots", "at", false, false},
      {"file_tags_file", "file_tags", "file_id", false, false},
  };
  // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have NULL in the sql column,
  // so this filter leaves the ones made by CREATE INDEX. The matching count, together with finding
  // each expected name below, rules out extra indexes.
  const auto named = rows_of(conn(), "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_EQ(named.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    // Asking through the table's own index list also proves that the index belongs to that table.
    // The word unique is an SQL keyword and needs the quotes.
    const auto list = rows_of(
        conn(), "SELECT \"unique\", partial FROM pragma_index_list('" + w.table + "') WHERE name = '" + w.name + "'");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0][0], w.unique ? "1" : "0");
    EXPECT_EQ(list[0][1], w.partial ? "1" : "0");
    // Sorting by seqno keeps the key order visible: "library_id,rel_path" must not pass as
    // "rel_path,library_id", which would serve different lookups.
    const auto cols = rows_of(
        conn(), "SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info('" + w.name + "') ORDER BY seqno)");
    EXPECT_EQ(cols[0][0], w.columns);
  }
  const auto partial = rows_of(conn(), "SELECT sql FROM sqlite_schema WHERE name = 'files_error'");
  EXPECT_NE(partial[0][0].find("WHERE error IS NOT NULL"), std::string::npos);
  // UNIQUE column constraints.
  for (const auto& [table, column] : {std::pair{"libraries", "root_path"}, std::pair{"pack_covers", "fingerprint"}}) {
    SCOPED_TRACE(table);
    const auto u = rows_of(conn(), std::string("SELECT i.name FROM pragma_index_list('") + table +
                                       "') i JOIN pragma_index_info(i.name) c WHERE i.\"unique\" = 1 AND i.origin = 'u'"
                                       " AND c.name = '" +
                                       column + "'");
    EXPECT_EQ(u.size(), 1U);
  }
}

// Turns each foreign key into one line, child column, parent column and delete action, and
// compares the sets. For example, the row (libraries, library_id, id, CASCADE) read for files
// becomes "files.library_id->libraries.id CASCADE". Equality also proves that stars, the history
// tables and files.cover_id have no foreign key.
TEST_F(Catalogue, HasTheForeignKeysWithCascadingDeletes) {
  std::set<std::string> got;
  for (const auto& [table, _] : expected_tables())
    for (const auto& r :
         rows_of(conn(), "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')"))
      got.insert(table + "." + r[1] + "->" + r[0] + "." + r[2] + " " + r[3]);
  const std::set<std::string> want = {
      "files.library_id->libraries.id CASCADE",        "covers.library_id->libraries.id CASCADE",
      "collections.parent_id->collections.id CASCADE", "collection_items.collection_id->collections.id CASCADE",
      "collection_items.file_id->files.id CASCADE",    "file_tags.file_id->files.id CASCADE",
  };
  EXPECT_EQ(got, want);
}

// Checks the declarations from the stored SQL, since the tokenizer and prefix options do not show
// up in the column list, and then proves with a real row that they take effect.
TEST_F(Catalogue, HasTheFullTextAndVocabularyTables) {
  const auto fts_cols = rows_of(conn(), "SELECT group_concat(name) FROM pragma_table_info('fts')");
  // Order matters as well as names, because FTS5 functions such as bm25 and snippet address
  // columns by position.
  EXPECT_EQ(fts_cols[0][0], "name,description,tags,ucs,folder,library_name,stems");
  const auto sql = rows_of(conn(), "SELECT sql FROM sqlite_schema WHERE name = 'fts'")[0][0];
  EXPECT_NE(sql.find("USING fts5("), std::string::npos);
  EXPECT_NE(sql.find("tokenize = 'unicode61 remove_diacritics 2'"), std::string::npos) << sql;
  // Prefix indexes for 2, 3 and 4 characters let queries such as "ca*" avoid a scan over a range
  // of the main index.
  EXPECT_NE(sql.find("prefix = '2 3 4'"), std::string::npos) << sql;

  // The per-column vocabulary kind has exactly these columns.
  const auto vocab_cols = rows_of(conn(), "SELECT group_concat(name) FROM pragma_table_info('fts_terms')");
  EXPECT_EQ(vocab_cols[0][0], "term,col,doc,cnt");
  const auto vsql = rows_of(conn(), "SELECT sql FROM sqlite_schema WHERE name = 'fts_terms'")[0][0];
  EXPECT_NE(vsql.find("fts5vocab(fts, col)"), std::string::npos) << vsql;

  // The tokenizer folds diacritics, and the vocabulary lists terms per column.
  exec(conn(), "INSERT INTO fts (rowid, name, description) VALUES (1, 'Café Crème', 'шаги')");
  const auto hit = rows_of(conn(), "SELECT rowid FROM fts WHERE fts MATCH 'cafe AND creme'");
  // The search terms are plain ASCII while the stored words carry accents, so a hit proves that
  // the folding happens at indexing time.
  ASSERT_EQ(hit.size(), 1U);
  const auto terms = rows_of(conn(), "SELECT term, col FROM fts_terms ORDER BY term, col");
  // The inserted row gives cafe and creme in name and шаги in description. Terms sort by their
  // UTF-8 bytes, so the Latin words come before the Cyrillic one, and indexes 0 and 2 are fixed.
  ASSERT_EQ(terms.size(), 3U);
  EXPECT_EQ(terms[0], (std::vector<std::string>{"cafe", "name"}));
  EXPECT_EQ(terms[2], (std::vector<std::string>{"шаги", "description"}));
}

// WAL mode and user_version are stored in the database file, while synchronous, foreign_keys,
// temp_store and busy_timeout belong to the connection and have to be set again on each open.
TEST_F(Catalogue, ConnectionHasTheCatalogueSettings) {
  auto& c = conn();
  EXPECT_EQ(rows_of(c, "PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(c.pragma_integer("synchronous").value(), 1);  // NORMAL
  // SQLite leaves foreign keys unenforced unless a connection turns them on, and without this the
  // cascading deletes would silently do nothing.
  EXPECT_EQ(c.pragma_integer("foreign_keys").value(), 1);
  EXPECT_EQ(c.pragma_integer("temp_store").value(), 2);  // MEMORY
  EXPECT_EQ(c.pragma_integer("busy_timeout").value(), 5000);
  EXPECT_EQ(c.pragma_integer("user_version").value(), 15);
  // Without that mutex SQLite does not serialise calls, so one handle must not be used by two
  // threads at the same time. The writer test below gives each thread its own handle for this
  // reason.
  EXPECT_EQ(sqlite3_db_mutex(c.handle()), nullptr);  // opened without SQLite's own mutex
  EXPECT_EQ(sqlite3_db_readonly(c.handle(), "main"), 0);
  // Collations are registered per connection and not stored in the file, so a handle without ks_ci
  // would fail on a query that names it.
  bool has_collation = false;
  for (const auto& r : rows_of(c, "SELECT name FROM pragma_collation_list")) has_collation |= r[0] == "ks_ci";
  EXPECT_TRUE(has_collation);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "cache"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "library.db"));
}

// A negative cache_size is an amount in KiB and a positive one a number of pages, so -8192 means 8
// MiB whatever the page size. Writing the number out makes a change of the constant fail here as
// well.
TEST_F(Catalogue, TheSearchHandleKeepsALargerPageCache) {
  const auto default_size = conn().pragma_integer("cache_size");
  ASSERT_TRUE(default_size);
  EXPECT_EQ(*default_size, -2000);  // SQLite's own, about 2 MiB
  ASSERT_TRUE(index->set_page_cache_kib(ks_index::db::kSearchPageCacheKib));
  EXPECT_EQ(conn().pragma_integer("cache_size").value(), -8192);
}

// Fault guarded: catalogues were opened with URI names on, so a data folder named "file:x?mode=ro"
// opened a read-only "x" instead of the catalogue inside the folder.
TEST(IndexOpen, ADataFolderNamedLikeAUriHoldsTheCatalogue) {
  TempDir dir;
  // The folder names are used as relative paths because SQLite recognises a URI by its leading
  // "file:". With the temporary folder's absolute path in front, the names would no longer start
  // that way and the test would prove nothing.
  const ks_index::testing::WorkingDirectory here(dir.path());
  // One name carries a read-only mode and the other a shared in-memory database, whose contents
  // would be gone once its last connection closed.
  for (const std::string folder : {"file:x?mode=ro", "file:y?mode=memory&cache=shared"}) {
    SCOPED_TRACE(folder);
    {
      // The inner scope closes this handle before the folder is opened again, so the value read
      // later has to come from the disk.
      auto index = Index::open(folder);
      ASSERT_TRUE(index) << index.error().display();
      exec(index->connection(), "INSERT INTO meta (key, value) VALUES ('k', 'v')");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / folder / "library.db"));
    auto again = Index::open(folder);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(rows_of(again->connection(), "SELECT value FROM meta WHERE key = 'k'")[0][0], "v");
    // connect takes the path of the database file itself, not the data folder, so it is checked
    // separately with the same kind of name.
    auto conn = ks_index::db::connect(folder + "/library.db");
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(conn->pragma_integer("user_version").value(), 15);
  }
  // x and y are the file names SQLite would have taken out of the two URIs.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "y"));
}

TEST(IndexOpen, CreatesMissingFoldersAndReopensWithoutChanges) {
  TempDir dir;
  // Two levels are missing, so creating just the last folder would not be enough.
  const auto data = dir.path() / "a" / "b";
  {
    auto index = Index::open(data);
    ASSERT_TRUE(index) << index.error().display();
    exec(index->connection(), "INSERT INTO meta (key, value) VALUES ('k', 'v')");
  }
  auto again = Index::open(data);
  ASSERT_TRUE(again) << again.error().display();
  // The row written through the first handle is still there, so opening an up-to-date catalogue
  // does not build it anew.
  EXPECT_EQ(rows_of(again->connection(), "SELECT value FROM meta WHERE key = 'k'")[0][0], "v");
  EXPECT_EQ(again->cache_folder(), data / "cache");
  // Every handle carries the built-in glossary.
  EXPECT_GT(again->glossary().term_count(), 0U);
  EXPECT_EQ(again->glossary().term_count(), ks_glossary::Glossary::with_builtin().term_count());
}

// Opening must fail before anything is changed, so that the newer program can still use its
// catalogue. The version is read back through a fresh connection to prove it.
TEST(IndexOpen, RefusesANewerCatalogueAndLeavesItsVersion) {
  TempDir dir;
  {
    // A bare connection creates the file and lets the test set a version one above the supported
    // 15.
    auto conn = ks_index::db::connect(dir.path() / "library.db");
    ASSERT_TRUE(conn);
    exec(*conn, "PRAGMA user_version = 16");
  }
  const auto index = Index::open(dir.path());
  ASSERT_FALSE(index);
  // The refusal uses the not_found kind, so code that handles this kind must not assume that the
  // file is absent. The prefix "не найдено: " in the text comes from the kind.
  EXPECT_EQ(index.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(index.error().display(), "не найдено: база новее программы: версия схемы 16, поддерживается 15");
  auto conn = ks_index::db::connect(dir.path() / "library.db");
  EXPECT_EQ(conn->pragma_integer("user_version").value(), 16);
}

TEST(IndexOpen, FailsWithIoWhenTheFolderCannotBeMade) {
  TempDir dir;
  { std::ofstream blocker(dir.path() / "file"); }
  // A regular file stands where a parent folder is needed, so creating "file/data" cannot succeed,
  // whatever rights the test runs with.
  const auto index = Index::open(dir.path() / "file" / "data");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, IndexError::Kind::io);
}

// The step at index i must have version i + 1, so a gap, a duplicate or a swapped pair fails. The
// last one, 15, is the user_version that a freshly opened catalogue reports.
TEST(IndexSchema, StepsAreNumberedOneToFifteen) {
  const auto steps = ks_index::schema::steps();
  ASSERT_EQ(steps.size(), 15U);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].version, i + 1);
}

// Fills tables that depend on the library directly, through its file, or merely by stored text,
// and then deletes the library to see which rows go with it.
TEST_F(Catalogue, DeletingALibraryCascadesButKeepsStarsAndHistory) {
  const auto lib = add_library("/lib");
  const auto file = add_file(lib, "a/x.wav");
  exec(conn(), "INSERT INTO covers (library_id, auto_path) VALUES (" + std::to_string(lib) + ", '/c.png')");
  exec(conn(), "INSERT INTO collections (id, name) VALUES (1, 'C')");
  // Inserts without a column list rely on the column order: collection, file, time added.
  exec(conn(), "INSERT INTO collection_items VALUES (1, " + std::to_string(file) + ", 5)");
  exec(conn(), "INSERT INTO file_tags VALUES ('rain', 'Rain', " + std::to_string(file) + ")");
  exec(conn(), "INSERT INTO stars VALUES ('/lib', 'a/x.wav', 5)");
  exec(conn(), "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) VALUES (1, " +
                   std::to_string(file) + ", '/lib', 'a/x.wav', 'x')");
  // The delete removes covers and files directly, and the vanished files take their
  // collection_items and file_tags along.
  exec(conn(), "DELETE FROM libraries");
  // The collection itself stays and just loses its item. Stars are keyed by root and relative path
  // as text, and the history row holds its file_id without a foreign key, so both outlive the
  // file. Counts are strings because rows_of returns text.
  for (const auto& [table, left] :
       {std::pair{"files", "0"}, std::pair{"covers", "0"}, std::pair{"collection_items", "0"},
        std::pair{"file_tags", "0"}, std::pair{"collections", "1"}, std::pair{"stars", "1"},
        std::pair{"history_listens", "1"}}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_of(conn(), std::string("SELECT COUNT(*) FROM ") + table)[0][0], left);
  }
}

// With the write lock taken at BEGIN, a second writer waits (within the busy timeout) for the
// first one's long transaction instead of failing, even when it reads before it writes.
TEST(IndexConcurrency, TwoWritersBothSucceedWhileOneHoldsALongTransaction) {
  TempDir dir;
  auto first = Index::open(dir.path());
  ASSERT_TRUE(first) << first.error().display();
  // A second handle on the same folder gives a separate connection, and SQLite's write lock works
  // between connections.
  auto second = Index::open(dir.path());
  ASSERT_TRUE(second) << second.error().display();

  std::promise<void> holding;
  // Returns the error text, or "" on success, for the main thread to check, since ASSERT cannot be
  // used in a lambda that returns a value. The future is declared after the objects the lambda
  // refers to, so on an early return it is destroyed first and waits for the thread.
  auto long_writer = std::async(std::launch::async, [&]() -> std::string {
    auto tx = Transaction::write(first->connection());
    if (!tx) return tx.error().message;
    if (auto r = first->connection().exec("INSERT INTO meta (key, value) VALUES ('first', '1')"); !r)
      return r.error().message;
    // Signalled after the insert, so the main thread starts its own transaction while the lock is
    // certainly held.
    holding.set_value();
    // Long enough for the second writer to run into the lock, yet far below the busy timeout of
    // 5000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto r = tx->commit(); !r) return r.error().message;
    return "";
  });
  holding.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  {
    auto& c = second->connection();
    // Waits here until the first writer commits. A deferred BEGIN would succeed at once, and a
    // later step from reading to writing could fail with SQLITE_BUSY without waiting if the other
    // writer had committed in between.
    auto tx = Transaction::write(c);
    ASSERT_TRUE(tx) << tx.error().message;
    const auto seen = c.pragma_integer("data_version");  // a read inside the transaction
    ASSERT_TRUE(seen);
    EXPECT_EQ(rows_of(c, "SELECT COUNT(*) FROM meta WHERE key = 'first'")[0][0],
              "1");  // the first writer's row is visible
    ASSERT_TRUE(c.exec("INSERT INTO meta (key, value) VALUES ('second', '2')"));
    ASSERT_TRUE(tx->commit());
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // get() also ends the other thread's use of the first handle, which the query below needs before
  // it can use that handle here.
  EXPECT_EQ(long_writer.get(), "");
  // The bound is the timeout itself: a longer wait would mean that the lock was not released in
  // time.
  EXPECT_LT(waited, std::chrono::milliseconds(ks_index::db::kBusyTimeoutMs));
  EXPECT_EQ(
      rows_of(
          first->connection(),
          "SELECT group_concat(key) FROM (SELECT key FROM meta WHERE key IN ('first', 'second') ORDER BY key)")[0][0],
      "first,second");
}

// The sort has to see the recursive query's four billion rows before it can give the first one, so
// step() is still running when an interrupt arrives.
TEST(IndexInterrupt, StopsALongQueryAndTheHandleWorksAfterwards) {
  TempDir dir;
  auto index = Index::open(dir.path());
  ASSERT_TRUE(index);
  // Taken before the thread starts, so the other thread touches just this object and not the
  // index.
  const auto interrupter = index->interrupter();
  // Prepared before the interrupts begin: an interrupt can stop a prepare as well, and a failed
  // assertion with the thread still running would end the whole binary.
  auto st = index->connection().prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
      "SELECT printf('%d', x) AS t FROM c ORDER BY t COLLATE ks_ci LIMIT 1");
  ASSERT_TRUE(st);
  std::atomic<bool> done{false};
  std::thread other([&] {
    // SQLite ignores an interrupt that arrives while no statement is running, and the first one
    // may come before step() begins, so it is repeated every 5 ms until the step returns.
    while (!done.load()) {
      interrupter.interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto r = st->step();
  done = true;
  // Joined before the first assertion on the result, because destroying a joinable std::thread
  // terminates the program. It also ensures that no late interrupt hits the tags() call below.
  other.join();
  ASSERT_FALSE(r);
  const auto error = IndexError::database(r.error());
  EXPECT_TRUE(error.interrupted()) << error.display();
  // The code is the same as for other database errors, so a caller that wants to treat a cancelled
  // query differently has to ask interrupted().
  EXPECT_EQ(ks_index::error::ui(error).code, "index.database");
  const auto tags = index->tags();
  EXPECT_TRUE(tags) << tags.error().display();
}

}  // namespace
