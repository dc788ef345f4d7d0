// ks_index/catalogue/statement.hpp: one statement run with its values bound, as the catalogue operations
// run most of theirs, SQLite's failures becoming database errors.
//
//   auto changed = statement::execute(conn, "UPDATE files SET offline = 1 WHERE id = ?1", id);
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::statement {

// Binds `values` to ?1, ?2, … and runs `stmt` to its end; returns the rows it changed.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, IndexError> execute(ks_sqlite::Statement& stmt, const Args&... values) {
  if (auto b = stmt.bind_all(values...); !b) return std::unexpected(IndexError::database(b.error()));
  const auto changed = stmt.execute();
  if (!changed) return std::unexpected(IndexError::database(changed.error()));
  return *changed;
}

// The same for `sql`, prepared through the connection's statement cache.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, IndexError> execute(ks_sqlite::Connection& conn, std::string_view sql,
                                                              const Args&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  return execute(**stmt, values...);
}

}  // namespace ks_index::statement
