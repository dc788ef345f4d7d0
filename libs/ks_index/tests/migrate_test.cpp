#include "ks_index/catalogue/migrate.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/test_data.hpp"
#include "ks_index/catalogue/schema.hpp"
#include "ks_index/text/fts.hpp"

namespace {

namespace fs = std::filesystem;
using ks_index::IndexError;
using ks_index::db::Index;
using ks_index::testing::exec;
using ks_index::testing::TempDir;
using ks_sqlite::Connection;
using Rows = std::vector<std::vector<std::string>>;

Rows rows(Connection& conn, const std::string& sql) {
  Rows out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message << " in " << sql;
  if (!st) return out;
  while (st->step().value_or(false)) {
    std::vector<std::string> r;
    const auto row = st->row();
    for (int i = 0; i < row.column_count(); ++i) {
      const auto type = row.type(i).value();
      if (type == ks_sqlite::Type::null) r.emplace_back("<null>");
      else if (type == ks_sqlite::Type::integer) r.push_back(std::to_string(row.get<std::int64_t>(i).value()));
      else r.push_back(row.get<std::string>(i).value_or("<other>"));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The versions the migration log reported, in order.
std::vector<std::string> migrated_versions(ks_core::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.level == ks_core::log::Level::debug && r.target == "ks_index::db" &&
        r.message == "применена миграция схемы") {
      EXPECT_EQ(r.fields.size(), 1U);
      if (!r.fields.empty() && r.fields[0].name == "version") out.push_back(r.fields[0].value);
    }
  return out;
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int v = from; v <= to; ++v) out.push_back(std::to_string(v));
  return out;
}

// A catalogue as an older program left it at `version`, from the frozen dump of that version in
// tests/data: one built from today's steps would follow an edit of a released step unnoticed.
Connection make_at(const fs::path& file, std::uint32_t version) {
  char name[32];
  std::snprintf(name, sizeof name, "catalogue_v%02u.sql", version);
  const auto dump = bytes_of(ks_core::testing::test_data(name));
  EXPECT_FALSE(dump.empty()) << name;
  {
    auto conn = ks_index::db::connect(file);
    EXPECT_TRUE(conn) << conn.error().display();
    if (conn) exec(*conn, dump);
  }  // reopened: the dump writes the virtual tables into the schema table directly
  auto conn = ks_index::db::connect(file);
  EXPECT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->pragma_integer("user_version").value(), version);
  return std::move(*conn);
}

Rows schema_of(Connection& conn) {
  return rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
}

TEST(Migrate, ANewFolderIsCreatedAndGetsAllFifteenStepsLogged) {
  TempDir dir;
  const auto data = dir.path() / "a" / "b";
  ks_core::log::ScopedCapture capture;
  auto index = Index::open(data);
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(migrated_versions(capture.sink()), numbers(1, 15));
  EXPECT_EQ(index->connection().pragma_integer("user_version").value(), 15);
  EXPECT_TRUE(fs::is_directory(data / "cache"));
  // The upgrade's full-text step stored the fingerprint, so the open found nothing stale.
  EXPECT_FALSE(capture->contains(ks_core::log::Level::info, "ks_index::glossary", "словарь новый"));
}

TEST(Migrate, ReopeningACurrentCatalogueRunsNoSchemaStatementAndWritesNothing) {
  TempDir dir;
  std::int64_t schema_version = 0;
  {
    auto index = Index::open(dir.path());
    ASSERT_TRUE(index);
    exec(index->connection(), "INSERT INTO libraries (name, root_path, added_at) VALUES ('L', '/l', 1)");
    schema_version = index->connection().pragma_integer("schema_version").value();
  }
  const auto before = bytes_of(dir.path() / "library.db");
  {
    ks_core::log::ScopedCapture capture;
    auto index = Index::open(dir.path());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_TRUE(migrated_versions(capture.sink()).empty());
    EXPECT_EQ(index->connection().pragma_integer("schema_version").value(), schema_version);
  }
  EXPECT_EQ(bytes_of(dir.path() / "library.db"), before);
}

TEST(Migrate, OlderCataloguesReachTheCurrentSchemaWithTheirDataIntact) {
  TempDir fresh_dir;
  auto fresh = Index::open(fresh_dir.path());
  ASSERT_TRUE(fresh);
  const auto want_schema = schema_of(fresh->connection());

  for (std::uint32_t version = 1; version < ks_index::schema::kVersion; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    Rows files_before;
    {
      auto conn = make_at(dir.path() / "library.db", version);
      exec(conn,
           "INSERT INTO libraries (id, name, root_path, added_at, scanned_at) VALUES "
           "(1, 'Звуки', '/a', 100, 200), (2, 'Other', '/b', 300, NULL)");
      exec(conn,
           "INSERT INTO files (id, library_id, rel_path, folder, name, ext, size, mtime, description, tags, category) "
           "VALUES (1, 1, 'Зима/Шаги_по_снегу.wav', 'Зима', 'Шаги_по_снегу', 'wav', 1, 2, 'Тяжёлый бубух', "
           "'[\"Снег\", \"снег\"]', 'FOLEY'), "
           "(2, 2, 'door_slam.wav', '', 'door_slam', 'wav', 3, 4, 'Wooden door', 'not json', NULL)");
      if (version >= 6)
        exec(conn,
             "INSERT INTO history_spots (at, file_id, library_root, rel_path, name, selection_start, "
             "selection_end, sync_point, mode, channels_json, session, track, cursor, sample_rate, "
             "frame_rate, render_path) VALUES (1, 1, '/a', 'x', 'x', 0, 1, 0, 'start', '{}', 's', 't', 0, "
             "48000, 25.0, '/r.wav')");
      if (version >= 7) exec(conn, "INSERT INTO glossary_user VALUES ('бубух', 'бубух', 'zorbleflap', 1)");
      if (version >= 11) exec(conn, "UPDATE files SET added_at = 555");
      files_before = rows(conn,
                          "SELECT id, library_id, rel_path, folder, name, ext, size, mtime, description, tags, "
                          "category FROM files ORDER BY id");
    }

    ks_core::log::ScopedCapture capture;
    auto index = Index::open(dir.path());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(migrated_versions(capture.sink()), numbers(static_cast<int>(version) + 1, 15));
    auto& c = index->connection();
    EXPECT_EQ(c.pragma_integer("user_version").value(), 15);
    EXPECT_EQ(schema_of(c), want_schema);
    EXPECT_EQ(rows(c,
                   "SELECT id, library_id, rel_path, folder, name, ext, size, mtime, description, tags, category "
                   "FROM files ORDER BY id"),
              files_before);

    // Step 11 dates the files by their library's last scan, else by its addition.
    EXPECT_EQ(rows(c, "SELECT added_at FROM files ORDER BY id"),
              version >= 11 ? (Rows{{"555"}, {"555"}}) : (Rows{{"200"}, {"300"}}));
    // Step 13's columns start empty.
    EXPECT_EQ(rows(c, "SELECT cover_id, cover_state FROM files WHERE id = 1"), (Rows{{"<null>", "0"}}));
    if (version >= 6 && version < 9) {
      EXPECT_EQ(rows(c, "SELECT details_json FROM history_spots"), Rows{{"{}"}});
    }
    // Every file has its full-text row with stems and the user's own English form.
    EXPECT_EQ(rows(c, "SELECT rowid FROM fts ORDER BY rowid"), (Rows{{"1"}, {"2"}}));
    const auto stems = rows(c, "SELECT stems FROM fts WHERE rowid = 1")[0][0];
    EXPECT_NE(stems.find("снег"), std::string::npos) << stems;
    EXPECT_NE(stems.find("snow"), std::string::npos) << stems;
    if (version >= 7) {
      EXPECT_NE(stems.find("zorbleflap"), std::string::npos) << stems;
    }
    EXPECT_EQ(rows(c, "SELECT value FROM meta WHERE key = 'glossary_builtin'"),
              (Rows{{ks_index::fts::builtin_fingerprint_text()}}));
    // Step 12 filled the vocabulary from the rows step 8 wrote; a later fixture had no rows then.
    if (version < 8) {
      EXPECT_EQ(rows(c, "SELECT word, files FROM vocab ORDER BY word"),
                (Rows{{"door", "2"}, {"slam", "1"}, {"wooden", "1"}}));
    }
    // Step 14 keyed the tags and categories; a tags text that is not JSON counts as none.
    if (version < 14) {
      EXPECT_EQ(rows(c, "SELECT key, name, file_id FROM file_tags ORDER BY file_id, key"),
                (Rows{{"foley", "FOLEY", "1"}, {"снег", "Снег", "1"}}));
    }
    // The catalogue then works as a new one: the glossary carries the stored pair.
    if (version >= 7) {
      EXPECT_EQ(index->glossary().translations("бубух"), std::vector<std::string>{"zorbleflap"});
    }
  }
}

// Fault guarded: the upgrade tests built their old catalogues from today's steps, so an edit of a
// released step failed nothing while every catalogue in use kept the old one. A released step is
// never edited; a change is a new step. The checksum is zlib's CRC-32 of the step's SQL text.
TEST(Migrate, ReleasedStepsAreUnchanged) {
  using Kind = ks_index::schema::Step::Kind;
  struct Released {
    std::uint32_t version;
    Kind kind;
    std::uint32_t crc;
  };
  const Released released[] = {
      {1, Kind::sql, 0xde569d82U},  {2, Kind::sql, 0x4e3cbb78U},   {3, Kind::sql, 0x8687c88cU},
      {4, Kind::sql, 0xe889bb9aU},  {5, Kind::code, 0x00000000U},  {6, Kind::sql, 0x9a84afafU},
      {7, Kind::sql, 0x2d737e7fU},  {8, Kind::code, 0xd5951c39U},  {9, Kind::sql, 0xcbc96a43U},
      {10, Kind::sql, 0x09bdf726U}, {11, Kind::sql, 0x4d3151a3U},  {12, Kind::code, 0xf098fab6U},
      {13, Kind::sql, 0x7a339de8U}, {14, Kind::code, 0xb7ae5856U}, {15, Kind::sql, 0x12ab1efeU},
  };
  const auto steps = ks_index::schema::steps();
  ASSERT_GE(steps.size(), std::size(released));
  for (const auto& r : released) {
    SCOPED_TRACE(r.version);
    const auto& step = steps[r.version - 1];
    EXPECT_EQ(step.version, r.version);
    EXPECT_EQ(step.kind, r.kind);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(step.sql.data()), static_cast<uInt>(step.sql.size()));
    EXPECT_EQ(crc, r.crc) << "a released upgrade step changed: add a new step instead";
  }
}

TEST(Migrate, ANewerCatalogueIsRefusedAndLeftByteForByte) {
  TempDir dir;
  const auto file = dir.path() / "library.db";
  {
    // Written as a newer program might have: another journal mode than ours, a table of its own.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 16",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto before = bytes_of(file);
  const auto index = Index::open(dir.path());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(index.error().display(), "не найдено: база новее программы: версия схемы 16, поддерживается 15");
  EXPECT_EQ(bytes_of(file), before);
}

// Fault guarded: a database of another program (its own tables, user version 0) was adopted and
// got our fifteen steps added to it.
TEST(Migrate, ADatabaseOfAnotherProgramIsRefusedAndLeftByteForByte) {
  struct Case {
    std::string name;
    std::string sql;
  };
  const Case cases[] = {
      {"tables of its own",
       "CREATE TABLE songs (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO songs VALUES (1, 'a');"
       "CREATE INDEX songs_title ON songs(title)"},
      {"only a view", "CREATE VIEW answer AS SELECT 42"},
      {"our table names, no version", std::string(ks_index::schema::steps()[0].sql)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "library.db";
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    const auto before = bytes_of(file);
    const auto index = Index::open(dir.path());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, IndexError::Kind::not_found);
    EXPECT_EQ(index.error().display(), "не найдено: чужая база: версия схемы 0, а в файле уже есть таблицы");
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_FALSE(fs::exists(dir.path() / "library.db-wal"));

    // Through a connection of its own, the upgrade refuses it too and adds nothing.
    auto conn = ks_index::db::connect(file);
    ASSERT_TRUE(conn);
    const auto migrated = ks_index::db::migrate(*conn);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, IndexError::Kind::not_found);
    EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('meta', 'stats_days')"), Rows{{"0"}});
  }
}

TEST(Migrate, AnEmptyFileOrADatabaseWithoutTablesIsANewCatalogue) {
  struct Case {
    std::string name;
    std::optional<std::string> sql;  // none: a 0-byte file
  };
  const Case cases[] = {
      {"0 bytes", std::nullopt},
      {"no tables, in WAL", "PRAGMA journal_mode = WAL"},
      {"no tables, another page size", "PRAGMA page_size = 8192; VACUUM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "library.db";
    if (c.sql) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, c.sql->c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    } else {
      std::ofstream{file};
    }
    ks_core::log::ScopedCapture capture;
    auto index = Index::open(dir.path());
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(migrated_versions(capture.sink()), numbers(1, 15));
  }
}

TEST(Migrate, AStoredVersionBelowZeroCountsAsNewAndIsRefusedForItsTables) {
  TempDir dir;
  {
    auto index = Index::open(dir.path());
    ASSERT_TRUE(index);
    exec(index->connection(), "PRAGMA user_version = -1");
  }
  const auto index = Index::open(dir.path());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(index.error().display(), "не найдено: чужая база: версия схемы 0, а в файле уже есть таблицы");
  auto conn = ks_index::db::connect(dir.path() / "library.db");
  EXPECT_EQ(conn->pragma_integer("user_version").value(), -1);
}

TEST(Migrate, AFailedStepIsRolledBackAndTheNextOpenResumesThere) {
  TempDir dir;
  {
    auto conn = make_at(dir.path() / "library.db", 10);
    exec(conn, "CREATE TABLE stars (x)");  // step 11 cannot create its table
  }
  {
    ks_core::log::ScopedCapture capture;
    const auto index = Index::open(dir.path());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, IndexError::Kind::database);
    EXPECT_TRUE(migrated_versions(capture.sink()).empty());
  }
  {
    auto conn = ks_index::db::connect(dir.path() / "library.db");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->pragma_integer("user_version").value(), 10);
    // Nothing of step 11 stayed.
    EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM pragma_table_info('collections') WHERE name = 'category'"),
              Rows{{"0"}});
    exec(*conn, "DROP TABLE stars");
  }
  ks_core::log::ScopedCapture capture;
  auto index = Index::open(dir.path());
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(migrated_versions(capture.sink()), numbers(11, 15));
}

// A first open by several threads at once: each step checks the version again once it holds the
// write lock, so a step another connection has just applied is not run twice (which failed with
// "table libraries already exists").
TEST(Migrate, HandlesOpeningANewCatalogueAtOnceAllSucceed) {
  TempDir dir;
  std::vector<std::future<std::string>> opens;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < 4; ++i)
    opens.push_back(std::async(std::launch::async, [&dir, start]() -> std::string {
      start.wait();
      auto index = Index::open(dir.path());
      return index ? "" : index.error().display();
    }));
  go.set_value();
  for (auto& open : opens) EXPECT_EQ(open.get(), "");
  auto conn = ks_index::db::connect(dir.path() / "library.db");
  EXPECT_EQ(conn->pragma_integer("user_version").value(), 15);
}

TEST(Migrate, CheckNotNewerReadsOnly) {
  TempDir dir;
  auto conn = make_at(dir.path() / "library.db", 3);
  EXPECT_EQ(ks_index::db::check_not_newer(conn).value(), 3U);
  exec(conn, "PRAGMA user_version = -5");  // below zero: counts as new
  EXPECT_EQ(ks_index::db::stored_version(conn).value(), 0U);
  exec(conn, "PRAGMA user_version = 17");
  EXPECT_EQ(ks_index::db::check_not_newer(conn).error().kind, IndexError::Kind::not_found);
}

}  // namespace
