// Stars name a file by its library's root and its relative path, not by id, so that they outlive
// the file's row (a library removed and added again at the same place shows its stars again).
#include <string>

#include "ks_core/clock.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::db {

std::expected<void, IndexError> Index::set_starred(ks_core::model::FileId file, bool starred) {
  using Place = std::pair<std::string, std::string>;  // the library's root, the relative path
  const auto place = statement::one<Place>(
      conn_,
      "SELECT l.root_path, f.rel_path FROM files f\n"
      "JOIN libraries l ON l.id = f.library_id WHERE f.id = ?1",
      [](const ks_sqlite::Row& row) -> std::expected<Place, ks_sqlite::Error> {
        auto root = row.get<std::string>(0);
        if (!root) return std::unexpected(root.error());
        auto rel_path = row.get<std::string>(1);
        if (!rel_path) return std::unexpected(rel_path.error());
        return Place(std::move(*root), std::move(*rel_path));
      },
      file);
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::unexpected(IndexError::not_found("файл " + std::to_string(file)));
  const auto& [root, rel_path] = **place;
  const auto changed =
      starred
          ? statement::execute(conn_, "INSERT OR IGNORE INTO stars (library_root, rel_path, at) VALUES (?1, ?2, ?3)",
                               root, rel_path, ks_core::clock::unix_seconds())
          : statement::execute(conn_, "DELETE FROM stars WHERE library_root = ?1 AND rel_path = ?2", root, rel_path);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace ks_index::db
