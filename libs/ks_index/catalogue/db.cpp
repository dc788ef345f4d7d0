#include "ks_index/catalogue/db.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/catalogue/migrate.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::db {
namespace {

// No URI names: a data folder called "file:…" is a folder like any other.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

constexpr const char* kJournalMode = "PRAGMA journal_mode = WAL";
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout = 5000";
static_assert(kBusyTimeoutMs == 5000);

constexpr const char* kPragmas[] = {
    kJournalMode, "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY", kBusyTimeout,
};

std::strong_ordering collate(std::string_view a, std::string_view b) { return compare(a, b); }

std::expected<void, IndexError> make_folders(const std::filesystem::path& folder) {
  if (const auto ec = ks_core::private_files::make_dirs(folder)) return std::unexpected(IndexError::io(ec));
  return {};
}

std::expected<ks_sqlite::Connection, IndexError> open_connection(const std::filesystem::path& catalogue) {
  // SQLite would create a missing catalogue 0644; its journal, -wal and -shm take the mode of the
  // file. A failure here shows at the open.
  (void)ks_core::private_files::touch_file(catalogue);
  return statement::checked(ks_sqlite::Connection::open(catalogue, kOpenFlags));
}

// Switching a new file to WAL runs inside the pragma's own read transaction, where SQLite does not
// call the busy handler: a second connection switching the same file at that moment fails at once
// with "database is locked". It is retried here for as long as the busy timeout would have waited;
// once the file is in WAL the pragma needs no lock at all.
std::expected<void, ks_sqlite::Error> exec_waiting(ks_sqlite::Connection& conn, const char* pragma) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    auto r = conn.exec(pragma);
    if (r || !r.error().busy() || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<void, IndexError> configure(ks_sqlite::Connection& conn) {
  for (const char* pragma : kPragmas)
    if (auto r = statement::checked(exec_waiting(conn, pragma)); !r) return r;
  return statement::checked(conn.create_collation<collate>(kCollation));
}

}  // namespace

std::expected<ks_sqlite::Connection, IndexError> connect(const std::filesystem::path& catalogue) {
  auto conn = open_connection(catalogue);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = configure(*conn); !r) return std::unexpected(r.error());
  return std::move(*conn);
}

std::expected<Index, IndexError> Index::open(const std::filesystem::path& data_folder, GlossaryLoad load) {
  if (auto r = make_folders(data_folder); !r) return std::unexpected(r.error());
  return open_at(data_folder / "library.db", data_folder / "cache", load);
}

std::expected<Index, IndexError> Index::open_at(const std::filesystem::path& catalogue,
                                                const std::filesystem::path& cache_folder, GlossaryLoad load) {
  if (catalogue.has_parent_path())
    if (auto r = make_folders(catalogue.parent_path()); !r) return std::unexpected(r.error());
  if (auto r = make_folders(cache_folder); !r) return std::unexpected(r.error());
  auto conn = open_connection(catalogue);
  if (!conn) return std::unexpected(conn.error());
  // A catalogue of a newer program, or a database of another one, is refused before the journal
  // mode or anything else is set on it, so that the file stays exactly as that program left it.
  // The wait for locks applies to this first read too; it is a setting of the connection, not of
  // the file.
  if (auto r = statement::checked(conn->exec(kBusyTimeout)); !r) return std::unexpected(r.error());
  if (auto v = check_ours(*conn); !v) return std::unexpected(v.error());
  if (auto r = configure(*conn); !r) return std::unexpected(r.error());
  if (auto v = migrate(*conn); !v) return std::unexpected(v.error());
  // A process killed during a large write leaves the full-text table's merging widened. Not worth
  // failing the open for: a catalogue busy past the timeout keeps it until a later open.
  if (auto r = fts::restore_merging(*conn); !r)
    ks_core::log::warn("ks_index::fts", "слияние индекса поиска не восстановлено", {{"error", r.error().display()}});
  Index index(std::move(*conn), cache_folder, ks_glossary::Glossary::with_builtin());
  if (load == GlossaryLoad::deferred) return index;
  // Dropping `index` on failure closes the connection.
  if (auto r = index.reload_glossary(); !r) return std::unexpected(r.error());
  if (auto r = index.refresh_translations_if_stale(); !r) return std::unexpected(r.error());
  return index;
}

std::expected<void, IndexError> Index::set_page_cache_kib(std::uint32_t kib) {
  // A negative size is in KiB rather than pages.
  return statement::checked(conn_.exec("PRAGMA cache_size = -" + std::to_string(kib)));
}

}  // namespace ks_index::db
