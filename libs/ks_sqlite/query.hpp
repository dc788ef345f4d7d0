// ks_sqlite/query.hpp: one statement run with its values bound and its rows mapped, so that a
// database operation is its SQL plus a row mapping.
//
//   auto names = ks_sqlite::rows<std::string>(conn, "SELECT name FROM libraries WHERE offline = ?1",
//                                             [](const ks_sqlite::Row& r) { return r.get<std::string>(0); }, 0);
//   auto count = ks_sqlite::scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM files");
//
// Given SQL text, the statement comes from the connection's cache and is reset when the call
// returns; given a statement, it is left where the call stopped. The first failure (prepare,
// bind, step, a read) is returned as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ks_sqlite/sqlite.hpp"

namespace ks_sqlite {

// Reads the columns of one row from left to right: `Columns c(row); auto id = c.next<std::int64_t>();`.
class Columns {
 public:
  explicit Columns(const Row& row) noexcept : row_(row) {}
  template <class T>
  [[nodiscard]] std::expected<T, Error> next() {
    return row_.get<T>(index_++);
  }
  [[nodiscard]] int position() const noexcept { return index_; }

 private:
  const Row& row_;
  int index_ = 0;
};

// Binds `values` to ?1, ?2, … and runs `stmt` to its end; returns the rows it changed.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, Error> execute(Statement& stmt, const Args&... values) {
  if (auto b = stmt.bind_all(values...); !b) return std::unexpected(b.error());
  return stmt.execute();
}

// The same for `sql`, prepared through the connection's statement cache.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, Error> execute(Connection& conn, std::string_view sql,
                                                         const Args&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return execute(**stmt, values...);
}

// Every row of `stmt` with `values` bound, each mapped by reader(const Row&), which returns T or
// std::expected<T, Error>.
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::vector<T>, Error> rows(Statement& stmt, Reader&& reader, const Args&... values) {
  if (auto b = stmt.bind_all(values...); !b) return std::unexpected(b.error());
  std::vector<T> out;
  while (true) {
    const auto more = stmt.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto item = reader(stmt.row());
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item)>, std::expected<T, Error>>) {
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    } else {
      out.push_back(std::move(item));
    }
  }
}

template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::vector<T>, Error> rows(Connection& conn, std::string_view sql, Reader&& reader,
                                                        const Args&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return rows<T>(**stmt, std::forward<Reader>(reader), values...);
}

// The first row mapped by `reader`, or none when there is no row; later rows are not read.
template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::optional<T>, Error> one(Statement& stmt, Reader&& reader, const Args&... values) {
  if (auto b = stmt.bind_all(values...); !b) return std::unexpected(b.error());
  const auto more = stmt.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>();
  auto item = reader(stmt.row());
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item)>, std::expected<T, Error>>) {
    if (!item) return std::unexpected(item.error());
    return std::optional<T>(std::move(*item));
  } else {
    return std::optional<T>(std::move(item));
  }
}

template <class T, class Reader, class... Args>
[[nodiscard]] std::expected<std::optional<T>, Error> one(Connection& conn, std::string_view sql, Reader&& reader,
                                                         const Args&... values) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return one<T>(**stmt, std::forward<Reader>(reader), values...);
}

// The first column of the first row read as T (Row::get), or none when there is no row.
template <class T, class... Args>
[[nodiscard]] std::expected<std::optional<T>, Error> scalar(Statement& stmt, const Args&... values) {
  return one<T>(
      stmt, [](const Row& row) { return row.get<T>(0); }, values...);
}

template <class T, class... Args>
[[nodiscard]] std::expected<std::optional<T>, Error> scalar(Connection& conn, std::string_view sql,
                                                            const Args&... values) {
  return one<T>(
      conn, sql, [](const Row& row) { return row.get<T>(0); }, values...);
}

}  // namespace ks_sqlite
