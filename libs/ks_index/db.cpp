/*
 * Opens the SQLite catalogue and brings its schema to the version the program knows. Opening an
 * Index creates the missing folders, connects, migrates and then hands the connection, the cache
 * folder and the built-in glossary to the new object. The connection is set up before the schema
 * is touched, and the first failure ends the chain as an IndexError.
 */
#include "ks_index/db.hpp"

#include <string>
#include <system_error>

#include <sqlite3.h>

#include "ks_index/schema.hpp"

namespace ks_index::db {
namespace {

// NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one connection at
// the same time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Apart from WAL mode, which is stored in the file, these settings last as long as the connection
// and have to be made at every open.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL",    "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
    "PRAGMA temp_store = MEMORY", "PRAGMA busy_timeout = 5000",
};

std::strong_ordering collate(std::string_view a, std::string_view b) { return compare(a, b); }

std::expected<void, IndexError> make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IndexError::io(ec));
  return {};
}

}  // namespace

std::expected<sqlite::Connection, IndexError> connect(const std::filesystem::path& catalogue) {
  auto conn = sqlite::Connection::open(catalogue, kOpenFlags);
  if (!conn) return std::unexpected(IndexError::database(conn.error()));
  for (const char* pragma : kPragmas)
    if (auto r = conn->exec(pragma); !r) return std::unexpected(IndexError::database(r.error()));
  // A collation also belongs to the connection, not to the file. It is registered before migrate,
  // so that schema statements may name it.
  if (auto r = conn->create_collation<collate>(kCollation); !r)
    return std::unexpected(IndexError::database(r.error()));
  return std::move(*conn);
}

// SQLite reports user_version 0 for a fresh file, which therefore gets the whole schema. The
// current version passes untouched; a newer or an older one is refused.
std::expected<std::uint32_t, IndexError> migrate(sqlite::Connection& conn) {
  const auto stored = conn.pragma_integer("user_version");
  if (!stored) return std::unexpected(IndexError::database(stored.error()));
  // A value outside the unsigned 32-bit range counts as a new file.
  const std::uint32_t version =
      (*stored < 0 || *stored > static_cast<std::int64_t>(UINT32_MAX)) ? 0 : static_cast<std::uint32_t>(*stored);
  if (version > schema::kVersion)
    return std::unexpected(IndexError::not_found("база новее программы: версия схемы " + std::to_string(version) +
                                                 ", поддерживается " + std::to_string(schema::kVersion)));
  if (version == schema::kVersion) return schema::kVersion;
  if (version == 0) {
    if (auto r = schema::create(conn); !r) return std::unexpected(r.error());
    return schema::kVersion;
  }
  return std::unexpected(IndexError::invalid("обновление схемы с версии " + std::to_string(version) +
                                             " пока не поддерживается"));
}

std::expected<Index, IndexError> Index::open(const std::filesystem::path& data_folder) {
  if (auto r = make_folders(data_folder); !r) return std::unexpected(r.error());
  return open_at(data_folder / "library.db", data_folder / "cache");
}

std::expected<Index, IndexError> Index::open_at(const std::filesystem::path& catalogue,
                                                const std::filesystem::path& cache_folder) {
  // A bare file name has no parent folder to create.
  if (catalogue.has_parent_path())
    if (auto r = make_folders(catalogue.parent_path()); !r) return std::unexpected(r.error());
  if (auto r = make_folders(cache_folder); !r) return std::unexpected(r.error());
  auto conn = connect(catalogue);
  if (!conn) return std::unexpected(conn.error());
  if (auto v = migrate(*conn); !v) return std::unexpected(v.error());
  // The user's stored pairs join the glossary once they are read from the catalogue.
  return Index(std::move(*conn), cache_folder, ks_glossary::Glossary::with_builtin());
}

}  // namespace ks_index::db
