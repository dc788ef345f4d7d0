// Single-file lookups over the same file rows as the search pages.
#include <string>

#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::db {
namespace {

using ks_core::model::SoundFile;

// Joined on the first call and kept until the program ends, so the returned reference stays valid
// and later look-ups reuse the same text.
const std::string& by_id_sql() {
  static const std::string sql =
      "SELECT " + std::string(rows::kFileColumns) + " FROM " + std::string(rows::kFileFrom) + " WHERE f.id = ?1";
  return sql;
}

const std::string& by_rel_path_sql() {
  static const std::string sql = "SELECT " + std::string(rows::kFileColumns) + " FROM " + std::string(rows::kFileFrom) +
                                 "\n"
                                 "             WHERE f.library_id = ?1 AND f.rel_path = ?2";
  return sql;
}

}  // namespace

// The id is the only condition added here: the `f.error IS NULL` that search_sorted adds unless
// broken files are included is not applied.
std::expected<std::optional<SoundFile>, IndexError> Index::file(ks_core::model::FileId id) {
  return statement::one<SoundFile>(conn_, by_id_sql(), rows::sound_file, id);
}

std::expected<std::optional<SoundFile>, IndexError> Index::file_by_rel_path(ks_core::model::LibraryId library,
                                                                            std::string_view rel_path) {
  // The arguments follow the numbering in the SQL, library as ?1 and path as ?2. The path is
  // passed as given: unlike a folder facet, "/a/b.wav" is not trimmed to "a/b.wav" first.
  return statement::one<SoundFile>(conn_, by_rel_path_sql(), rows::sound_file, library, rel_path);
}

}  // namespace ks_index::db
