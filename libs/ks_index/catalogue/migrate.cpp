// The numbered upgrade steps. A step's SQL and its version stamp commit together, so a file is
// always at a version whose steps are all applied; an interrupted upgrade resumes at the first
// step missing.
#include "ks_index/catalogue/migrate.hpp"

#include <string>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/schema.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_index/text/glossary.hpp"
#include "ks_index/text/vocab.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::db {
namespace {

// Empty text succeeds without touching the connection, which is how step 5 gets past this call
// with no SQL of its own.
std::expected<void, IndexError> run_sql(ks_sqlite::Connection& conn, std::string_view sql) {
  if (sql.empty()) return {};
  return statement::checked(conn.exec(sql));
}

// The data work of the code steps, after their own SQL.
std::expected<void, IndexError> run_operation(ks_sqlite::Connection& conn, std::uint32_t version) {
  // Steps of kind code arrive here: 5, 8, 12 and 14. A new code step needs its own case, because
  // default reports success and apply would then stamp the version with the data work undone.
  switch (version) {
    case 8: {
      // The new table gets stems and translations: built with the user's pairs as stored now.
      const auto pairs = glossary::load_user_pairs(conn);
      if (!pairs) return std::unexpected(pairs.error());
      const auto glossary = ks_glossary::Glossary::with_user(*pairs);
      if (auto r = fts::rebuild(conn, glossary); !r) return std::unexpected(r.error());
      return {};
    }
    // The step's own SQL has just created fts_terms over the fts table that step 8 rebuilt, so
    // this step has to come after step 8.
    case 12:
      if (auto r = vocab::refresh(conn); !r) return std::unexpected(r.error());
      return {};
    case 14:
      if (auto r = tags::rebuild(conn); !r) return std::unexpected(r.error());
      return {};
    default: return {};  // step 5 sets only the version
  }
}

// Success has two forms, told apart by `applied`: true when this call committed the step, false
// when the file already had it. Each return before the commit leaves the step uncommitted.
std::expected<void, IndexError> apply(ks_sqlite::Connection& conn, const schema::Step& step, bool& applied) {
  applied = false;
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
  if (!tx) return std::unexpected(tx.error());
  // Another connection may have run this step while this one waited for the write lock.
  const auto now = check_ours(conn);
  if (!now) return std::unexpected(now.error());
  // Two connections may both start at version 7: the one that waited for the lock reads 8 here and
  // leaves without running step 8 a second time.
  if (*now >= step.version) return {};
  if (auto r = run_sql(conn, step.sql); !r) return r;
  if (step.kind == schema::Step::Kind::code)
    if (auto r = run_operation(conn, step.version); !r) return r;
  if (auto r = run_sql(conn, "PRAGMA user_version = " + std::to_string(step.version)); !r) return r;
  if (auto r = statement::checked(tx->commit()); !r) return r;
  applied = true;
  return {};
}

// The range is tested before the cast, which would otherwise wrap: 4294967297 would pass for
// version 1. Here both it and -1 give 0.
std::uint32_t counted_version(std::int64_t stored) noexcept {
  if (stored < 0 || stored > static_cast<std::int64_t>(UINT32_MAX)) return 0U;
  return static_cast<std::uint32_t>(stored);
}

std::expected<std::uint32_t, IndexError> refuse_newer(std::uint32_t version) {
  if (version > schema::kVersion)
    return std::unexpected(IndexError::not_found("база новее программы: версия схемы " + std::to_string(version) +
                                                 ", поддерживается " + std::to_string(schema::kVersion)));
  return version;
}

}  // namespace

std::expected<std::uint32_t, IndexError> stored_version(ks_sqlite::Connection& conn) {
  const auto stored = statement::checked(conn.pragma_integer("user_version"));
  if (!stored) return std::unexpected(stored.error());
  return counted_version(*stored);
}

// Looks at the version alone, so a file at version 0 that already holds tables passes here, while
// check_ours refuses it.
std::expected<std::uint32_t, IndexError> check_not_newer(ks_sqlite::Connection& conn) {
  const auto version = stored_version(conn);
  if (!version) return std::unexpected(version.error());
  return refuse_newer(*version);
}

std::expected<std::uint32_t, IndexError> check_ours(ks_sqlite::Connection& conn) {
  auto stmt = statement::checked(
      conn.prepare("SELECT (SELECT user_version FROM pragma_user_version), EXISTS(SELECT 1 FROM sqlite_schema)"));
  if (!stmt) return std::unexpected(stmt.error());
  using Stored = std::pair<std::int64_t, bool>;  // user version, any table
  const auto row =
      statement::one<Stored>(*stmt, [](const ks_sqlite::Row& r) -> std::expected<Stored, ks_sqlite::Error> {
        // The reads follow the order of the select list: the version first, then the flag.
        ks_sqlite::Columns c(r);
        const auto stored = c.next<std::int64_t>();
        if (!stored) return std::unexpected(stored.error());
        const auto has_schema = c.next<bool>();
        if (!has_schema) return std::unexpected(has_schema.error());
        return Stored{*stored, *has_schema};
      });
  if (!row) return std::unexpected(row.error());
  // A SELECT without FROM gives one row, so an empty result is reported as a database error and is
  // not dereferenced below.
  if (!*row)
    return std::unexpected(IndexError::database(ks_sqlite::Error{ks_sqlite::Error::Kind::sqlite, 0, "no row"}));
  const auto [stored, has_schema] = **row;
  const std::uint32_t version = counted_version(stored);
  if (auto newer = refuse_newer(version); !newer) return newer;
  // An out-of-range stored version was counted as 0 above, so a file with -1 and tables is refused
  // here too.
  if (version == 0 && has_schema)
    return std::unexpected(IndexError::not_found("чужая база: версия схемы 0, а в файле уже есть таблицы"));
  return version;
}

// Nothing is written until check_ours has accepted the file. Each step then commits by itself:
// from version 13, steps 14 and 15 run in turn, and a failure in 15 leaves a valid catalogue at
// 14.
std::expected<std::uint32_t, IndexError> migrate(ks_sqlite::Connection& conn) {
  const auto version = check_ours(conn);
  if (!version) return std::unexpected(version.error());
  if (*version == schema::kVersion) return schema::kVersion;
  for (const schema::Step& step : schema::steps()) {
    if (step.version <= *version) continue;
    bool applied = false;
    if (auto r = apply(conn, step, applied); !r) return std::unexpected(r.error());
    if (applied) ks_core::log::debug("ks_index::db", "применена миграция схемы", {{"version", step.version}});
  }
  return schema::kVersion;
}

}  // namespace ks_index::db
