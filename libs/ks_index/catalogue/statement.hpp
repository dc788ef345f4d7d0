// ks_index/catalogue/statement.hpp: the catalogue's statements run through ks_sqlite's query
// helper, with SQLite's failures turned into database errors in this one place.
//
//   auto changed = statement::execute(conn, "UPDATE files SET offline = 1 WHERE id = ?1", id);
//   auto names = statement::rows<std::string>(conn, "SELECT name FROM libraries",
//                                             [](const ks_sqlite::Row& r) { return r.get<std::string>(0); });
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::statement {

// A result of the SQLite layer with its failure as a database error.
template <class T>
[[nodiscard]] std::expected<T, IndexError> checked(std::expected<T, ks_sqlite::Error>&& result) {
  if (!result) return std::unexpected(IndexError::database(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Binds `values` to ?1, ?2, … and runs the statement to its end; returns the rows it changed.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, IndexError> execute(ks_sqlite::Statement& stmt, const Args&... values) {
  return checked(ks_sqlite::execute(stmt, values...));
}
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, IndexError> execute(ks_sqlite::Connection& conn, std::string_view sql,
                                                              const Args&... values) {
  return checked(ks_sqlite::execute(conn, sql, values...));
}

// Every row, each mapped by reader(const Row&) to T or std::expected<T, ks_sqlite::Error>.
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::vector<T>, IndexError> rows(ks_sqlite::Connection& conn, std::string_view sql,
                                                             Reader&& reader, const Args&... values) {
  return checked(ks_sqlite::rows<T>(conn, sql, std::forward<Reader>(reader), values...));
}
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::vector<T>, IndexError> rows(ks_sqlite::Statement& stmt, Reader&& reader,
                                                             const Args&... values) {
  return checked(ks_sqlite::rows<T>(stmt, std::forward<Reader>(reader), values...));
}

// The first row mapped by `reader`, or none.
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::optional<T>, IndexError> one(ks_sqlite::Connection& conn, std::string_view sql,
                                                              Reader&& reader, const Args&... values) {
  return checked(ks_sqlite::one<T>(conn, sql, std::forward<Reader>(reader), values...));
}
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::optional<T>, IndexError> one(ks_sqlite::Statement& stmt, Reader&& reader,
                                                              const Args&... values) {
  return checked(ks_sqlite::one<T>(stmt, std::forward<Reader>(reader), values...));
}

// The first column of the first row, or none when there is no row.
template <class T, class... Args>
[[nodiscard]] std::expected<std::optional<T>, IndexError> scalar(ks_sqlite::Statement& stmt, const Args&... values) {
  return checked(ks_sqlite::scalar<T>(stmt, values...));
}
template <class T, class... Args>
[[nodiscard]] std::expected<std::optional<T>, IndexError> scalar(ks_sqlite::Connection& conn, std::string_view sql,
                                                                 const Args&... values) {
  return checked(ks_sqlite::scalar<T>(conn, sql, values...));
}

}  // namespace ks_index::statement
