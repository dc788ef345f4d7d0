// Single-file lookups over the same file rows as the search pages.
#include <string>

#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"

namespace ks_index::db {
namespace {

using ks_core::model::SoundFile;

// The first row of a prepared file select, or none.
std::expected<std::optional<SoundFile>, IndexError> first_file(ks_sqlite::Statement& stmt) {
  const auto row = stmt.step();
  if (!row) return std::unexpected(IndexError::database(row.error()));
  if (!*row) return std::optional<SoundFile>{};
  auto file = rows::sound_file(stmt.row());
  if (!file) return std::unexpected(IndexError::database(file.error()));
  return std::optional<SoundFile>(std::move(*file));
}

const std::string& by_id_sql() {
  static const std::string sql = "SELECT " + std::string(rows::kFileColumns) +
                                 " FROM " + std::string(rows::kFileFrom) + " WHERE f.id = ?1";
  return sql;
}

const std::string& by_rel_path_sql() {
  static const std::string sql = "SELECT " + std::string(rows::kFileColumns) +
                                 " FROM " + std::string(rows::kFileFrom) + "\n"
                                 "             WHERE f.library_id = ?1 AND f.rel_path = ?2";
  return sql;
}

}  // namespace

std::expected<std::optional<SoundFile>, IndexError> Index::file(ks_core::model::FileId id) {
  auto stmt = conn_.prepare_cached(by_id_sql());
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  if (auto b = (*stmt)->bind(1, id); !b) return std::unexpected(IndexError::database(b.error()));
  return first_file(**stmt);
}

std::expected<std::optional<SoundFile>, IndexError> Index::file_by_rel_path(ks_core::model::LibraryId library,
                                                                          std::string_view rel_path) {
  auto stmt = conn_.prepare_cached(by_rel_path_sql());
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  if (auto b = (*stmt)->bind_all(library, rel_path); !b) return std::unexpected(IndexError::database(b.error()));
  return first_file(**stmt);
}

}  // namespace ks_index::db
