// Stars name a file by its library's root and its relative path, not by id, so that they outlive
// the file's row (a library removed and added again at the same place shows its stars again).
#include <string>

#include "ks_core/clock.hpp"
#include "ks_index/catalogue/db.hpp"

namespace ks_index::db {

std::expected<void, IndexError> Index::set_starred(ks_core::model::FileId file, bool starred) {
  std::string root, rel_path;
  {
    auto find = conn_.prepare_cached(
        "SELECT l.root_path, f.rel_path FROM files f\n"
        "JOIN libraries l ON l.id = f.library_id WHERE f.id = ?1");
    if (!find) return std::unexpected(IndexError::database(find.error()));
    if (auto b = (*find)->bind(1, file); !b) return std::unexpected(IndexError::database(b.error()));
    const auto found = (*find)->step();
    if (!found) return std::unexpected(IndexError::database(found.error()));
    if (!*found) return std::unexpected(IndexError::not_found("файл " + std::to_string(file)));
    auto r = (*find)->row().get<std::string>(0);
    if (!r) return std::unexpected(IndexError::database(r.error()));
    auto p = (*find)->row().get<std::string>(1);
    if (!p) return std::unexpected(IndexError::database(p.error()));
    root = std::move(*r);
    rel_path = std::move(*p);
  }
  if (starred) {
    auto stmt = conn_.prepare_cached("INSERT OR IGNORE INTO stars (library_root, rel_path, at) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
    if (auto b = (*stmt)->bind_all(root, rel_path, ks_core::clock::unix_seconds()); !b)
      return std::unexpected(IndexError::database(b.error()));
    if (auto r = (*stmt)->execute(); !r) return std::unexpected(IndexError::database(r.error()));
  } else {
    auto stmt = conn_.prepare_cached("DELETE FROM stars WHERE library_root = ?1 AND rel_path = ?2");
    if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
    if (auto b = (*stmt)->bind_all(root, rel_path); !b) return std::unexpected(IndexError::database(b.error()));
    if (auto r = (*stmt)->execute(); !r) return std::unexpected(IndexError::database(r.error()));
  }
  return {};
}

}  // namespace ks_index::db
