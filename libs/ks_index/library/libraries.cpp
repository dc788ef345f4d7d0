#include "ks_index/library/libraries.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_media/covers.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/text/vocab.hpp"

namespace {

// A NUL byte cuts a path short at the system call, so that it names another file.
bool has_nul_byte(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Takes the next non-empty segment of a "/"-separated path off its front; a leading, trailing or
// doubled "/" would otherwise add a separator and nothing else. None at the end.
std::optional<std::string_view> next_segment(std::string_view& rest) noexcept {
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!segment.empty()) return segment;
  }
  return std::nullopt;
}

// Whether a stored relative path, joined to a root, stays inside it: plain names between single
// "/", none of them "." or "..", and no NUL byte (which cuts the path short at the system call).
// An empty segment is refused too: a leading "/" would make the path absolute.
bool stays_inside(std::string_view rel) noexcept {
  if (rel.empty()) return false;
  while (true) {
    const auto slash = rel.find('/');
    const auto segment = rel.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." || has_nul_byte(segment)) return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

namespace ks_index::library {

std::string normalize_root(const std::filesystem::path& path) {
  if (!has_nul_byte(path.native())) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (!ec) return ks_core::text::path_key_text(real);
  }
  return ks_core::text::path_key_text(path);
}

std::optional<std::filesystem::path> join_relative(const std::filesystem::path& root, std::string_view rel_path) {
  if (has_nul_byte(root.native()) || !stays_inside(rel_path)) return std::nullopt;
  std::filesystem::path out = root;
  while (const auto segment = next_segment(rel_path)) out /= *segment;
  return out;
}

}  // namespace ks_index::library

namespace ks_index::db {
namespace {

using ks_core::model::FileId;
using ks_core::model::Library;
using ks_core::model::LibraryId;
namespace text = ks_core::text;

constexpr std::string_view kTarget = "ks_index::library";


std::string library_select(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += rows::kLibraryColumns;
  sql += " FROM ";
  sql += rows::kLibraryFrom;
  sql += tail;
  return sql;
}

// Runs a library select whose parameters are bound already and maps its rows.
std::expected<std::vector<Library>, IndexError> read_libraries(ks_sqlite::Statement& stmt, bool first_only) {
  std::vector<Library> out;
  while (true) {
    const auto more = stmt.step();
    if (!more) return std::unexpected(IndexError::database(more.error()));
    if (!*more) break;
    auto lib = rows::library(stmt.row());
    if (!lib) return std::unexpected(IndexError::database(lib.error()));
    out.push_back(std::move(*lib));
    if (first_only) break;
  }
  return out;
}

std::expected<std::optional<Library>, IndexError> one_library(ks_sqlite::Connection& conn, std::string_view where,
                                                              const auto& key) {
  auto stmt = conn.prepare_cached(library_select(where));
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  if (auto b = (*stmt)->bind(1, key); !b) return std::unexpected(IndexError::database(b.error()));
  auto found = read_libraries(**stmt, true);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

using ks_core::text::trim;

void log_outside(FileId file) {
  ks_core::log::warn(kTarget, "путь файла выходит за корень библиотеки", {{"file", file}});
}

// Rows of file id, root and relative path, each becoming the path on disk; a path that would
// leave its root is left out.
std::expected<std::vector<std::filesystem::path>, IndexError> read_paths(ks_sqlite::Statement& stmt) {
  std::vector<std::filesystem::path> out;
  while (true) {
    const auto more = stmt.step();
    if (!more) return std::unexpected(IndexError::database(more.error()));
    if (!*more) break;
    const auto row = stmt.row();
    const auto id = row.get<std::int64_t>(0);
    if (!id) return std::unexpected(IndexError::database(id.error()));
    const auto root = row.get<std::string>(1);
    if (!root) return std::unexpected(IndexError::database(root.error()));
    const auto rel = row.get<std::string>(2);
    if (!rel) return std::unexpected(IndexError::database(rel.error()));
    auto path = library::join_relative(*root, *rel);
    if (!path) {
      log_outside(*id);
      continue;
    }
    out.push_back(std::move(*path));
  }
  return out;
}

// The entry of `folder` whose name in NFC is `segment` byte for byte; nullopt when the folder
// cannot be listed or nothing matches.
std::optional<std::filesystem::path> entry_in_nfc(const std::filesystem::path& folder, std::string_view segment) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto name = it->path().filename();
    if (text::path_key_text(name) == segment) return name;
  }
  return std::nullopt;
}

// The root joined with the non-empty segments of `rel_path`, each one that is missing looked up in
// its folder by its NFC form; nullopt when a segment is found in neither form. A stored relative
// path passes library::join_relative first.
std::optional<std::filesystem::path> resolve_by_nfc(const std::filesystem::path& root, std::string_view rel_path) {
  std::filesystem::path current = root;
  while (const auto segment = next_segment(rel_path)) {
    std::error_code ec;
    auto next = current / *segment;
    if (!std::filesystem::exists(next, ec)) {
      const auto on_disk = entry_in_nfc(current, *segment);
      if (!on_disk) return std::nullopt;
      next = current / *on_disk;
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

}  // namespace ks_index::db

namespace ks_index::library {

std::optional<std::filesystem::path> on_disk(const std::string& stored) {
  if (stored.empty() || stored.front() != '/' || has_nul_byte(stored)) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(stored, ec)) return std::filesystem::path(stored);
  try {
    return db::resolve_by_nfc("/", std::string_view(stored).substr(1));
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory while listing a folder
  }
}

}  // namespace ks_index::library

namespace ks_index::db {

std::expected<std::vector<Library>, IndexError> Index::libraries() {
  auto stmt = conn_.prepare_cached(library_select(std::string(" ORDER BY l.name COLLATE ") + kCollation));
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  return read_libraries(**stmt, false);
}

std::expected<std::optional<Library>, IndexError> Index::library(LibraryId id) {
  return one_library(conn_, " WHERE l.id = ?1", id);
}

std::expected<std::optional<Library>, IndexError> Index::library_by_root(const std::filesystem::path& root) {
  return one_library(conn_, " WHERE l.root_path = ?1", library::normalize_root(root));
}

std::expected<Library, IndexError> Index::rename_library(LibraryId id, std::string_view name) {
  const std::string clean = text::to_nfc(trim(name));
  if (clean.empty()) return std::unexpected(IndexError::invalid("имя библиотеки пустое"));
  {
    auto tx = ks_sqlite::Transaction::write(conn_);
    if (!tx) return std::unexpected(IndexError::database(tx.error()));
    const auto changed = statement::execute(conn_, "UPDATE libraries SET name = ?2 WHERE id = ?1", id, clean);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(IndexError::library_not_found(id));  // the guard rolls back
    if (auto r = statement::execute(conn_,
                     "UPDATE fts SET library_name = ?2 WHERE rowid IN (SELECT id FROM files WHERE library_id = ?1)",
                     id, text::search_key(clean));
        !r)
      return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(IndexError::database(c.error()));
  }
  auto renamed = library(id);
  if (!renamed) return std::unexpected(renamed.error());
  if (!*renamed) return std::unexpected(IndexError::library_not_found(id));
  return std::move(**renamed);
}

std::expected<bool, IndexError> Index::remove_library(LibraryId id) {
  bool deleted = false;
  {
    auto tx = ks_sqlite::Transaction::write(conn_);
    if (!tx) return std::unexpected(IndexError::database(tx.error()));
    // The ids first: no read stays open while the full-text table is written.
    std::vector<FileId> files;
    {
      auto select = conn_.prepare("SELECT id FROM files WHERE library_id = ?1");
      if (!select) return std::unexpected(IndexError::database(select.error()));
      if (auto b = select->bind(1, id); !b) return std::unexpected(IndexError::database(b.error()));
      while (true) {
        const auto more = select->step();
        if (!more) return std::unexpected(IndexError::database(more.error()));
        if (!*more) break;
        const auto file = select->row().get<std::int64_t>(0);
        if (!file) return std::unexpected(IndexError::database(file.error()));
        files.push_back(*file);
      }
    }
    if (!files.empty()) {
      auto del = conn_.prepare("DELETE FROM fts WHERE rowid = ?1");
      if (!del) return std::unexpected(IndexError::database(del.error()));
      for (const FileId file : files) {
        del->reset();
        if (auto b = del->bind(1, file); !b) return std::unexpected(IndexError::database(b.error()));
        if (auto r = statement::execute(*del); !r) return std::unexpected(r.error());
      }
    }
    const auto removed = statement::execute(conn_, "DELETE FROM libraries WHERE id = ?1", id);
    if (!removed) return std::unexpected(removed.error());
    deleted = *removed > 0;
    if (deleted)
      if (auto r = vocab::refresh(conn_); !r) return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(IndexError::database(c.error()));
  }
  vocabulary_cache_.reset();
  return deleted;
}

std::expected<std::uint64_t, IndexError> Index::set_library_offline(LibraryId id, bool offline) {
  auto tx = ks_sqlite::Transaction::write(conn_);
  if (!tx) return std::unexpected(IndexError::database(tx.error()));
  const std::int64_t flag = offline ? 1 : 0;
  if (auto r = statement::execute(conn_, "UPDATE libraries SET offline = ?2 WHERE id = ?1 AND offline <> ?2", id, flag); !r)
    return std::unexpected(r.error());
  const auto changed = statement::execute(conn_, "UPDATE files SET offline = ?2 WHERE library_id = ?1 AND offline <> ?2", id, flag);
  if (!changed) return std::unexpected(changed.error());
  if (auto c = tx->commit(); !c) return std::unexpected(IndexError::database(c.error()));
  return ks_core::saturating_cast<std::uint64_t>(*changed);
}

std::expected<void, IndexError> Index::set_library_cover(LibraryId id,
                                                         const std::optional<std::filesystem::path>& picture) {
  const auto lib = library(id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return std::unexpected(IndexError::library_not_found(id));
  std::optional<std::string> user_path;
  if (picture) user_path = text::path_key_text(*picture);
  if (auto r = statement::execute(conn_,
                   "INSERT INTO covers (library_id, user_path) VALUES (?1, ?2)\n"
                   "ON CONFLICT(library_id) DO UPDATE SET user_path = excluded.user_path",
                   id, user_path);
      !r)
    return std::unexpected(r.error());
  return refresh_thumbnail(id);
}

std::expected<void, IndexError> Index::refresh_thumbnail(LibraryId id) {
  const auto lib = library(id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return {};
  const auto clear = [&]() -> std::expected<void, IndexError> {
    if (auto r = statement::execute(conn_, "UPDATE covers SET thumb_path = NULL WHERE library_id = ?1", id); !r)
      return std::unexpected(r.error());
    return {};
  };
  const auto& cover = (*lib)->cover;
  const auto& picture = cover.user_path ? cover.user_path : cover.auto_path;
  // An older thumbnail file is left where it is; only the stored path goes.
  if (!picture) return clear();
  const auto target = thumbnail_path(id);
  // The stored path is NFC text; on disk the names may be spelled decomposed.
  const auto source = library::on_disk(*picture).value_or(std::filesystem::path(*picture));
  if (const auto failed = covers::make_thumbnail(source, target)) {
    ks_core::log::warn(kTarget, "миниатюра обложки не сделана", {{"error", *failed}, {"library", id}});
    return clear();
  }
  const auto stored = statement::execute(conn_, "UPDATE covers SET thumb_path = ?2 WHERE library_id = ?1", id, text::path_text(target));
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::filesystem::path Index::thumbnail_path(LibraryId id) const {
  return cache_folder_ / "covers" / (std::to_string(id) + ".png");
}

std::expected<std::vector<ks_core::model::PackCover>, IndexError> Index::pack_covers() {
  auto stmt = conn_.prepare(
      "SELECT p.id, p.label, p.embedded, p.thumb_path, COUNT(f.id) AS n\n"
      "FROM pack_covers p\n"
      "JOIN files f ON f.cover_id = p.id AND f.error IS NULL\n"
      "GROUP BY p.id\n"
      "ORDER BY n DESC, p.label COLLATE ks_ci, p.id");
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  std::vector<ks_core::model::PackCover> out;
  while (true) {
    const auto more = stmt->step();
    if (!more) return std::unexpected(IndexError::database(more.error()));
    if (!*more) break;
    const auto row = stmt->row();
    ks_core::model::PackCover cover;
    const auto id = row.get<std::int64_t>(0);
    if (!id) return std::unexpected(IndexError::database(id.error()));
    auto label = row.get<std::string>(1);
    if (!label) return std::unexpected(IndexError::database(label.error()));
    const auto embedded = row.get<bool>(2);
    if (!embedded) return std::unexpected(IndexError::database(embedded.error()));
    auto thumb = row.get<std::optional<std::string>>(3);
    if (!thumb) return std::unexpected(IndexError::database(thumb.error()));
    const auto count = row.get<std::int64_t>(4);
    if (!count) return std::unexpected(IndexError::database(count.error()));
    cover.id = *id;
    cover.label = std::move(*label);
    cover.embedded = *embedded;
    cover.thumb_path = std::move(*thumb);
    cover.count = ks_core::saturating_cast<std::uint64_t>(*count);
    out.push_back(std::move(cover));
  }
  return out;
}

std::expected<std::filesystem::path, IndexError> Index::absolute_path(const ks_core::model::SoundFile& file) {
  const auto lib = library(file.library_id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return std::unexpected(IndexError::library_not_found(file.library_id));
  const std::string& root = (*lib)->root_path;
  auto plain = library::join_relative(root, file.rel_path);
  if (!plain) {
    log_outside(file.id);
    return std::unexpected(IndexError::not_found("путь файла " + std::to_string(file.id) + " выходит за корень библиотеки"));
  }
  try {
    std::error_code ec;
    if (std::filesystem::exists(*plain, ec)) return std::move(*plain);
    if (auto found = resolve_by_nfc(root, file.rel_path)) return std::move(*found);
  } catch (const std::exception&) {
    // Out of memory while listing: the plain path, whose open then fails.
  }
  return std::move(*plain);
}

std::expected<std::vector<library::DerivedCandidate>, IndexError> Index::derived_candidates(FileId after,
                                                                                            std::uint32_t page_size) {
  auto stmt = conn_.prepare_cached(
      "SELECT f.id, l.root_path, f.rel_path, f.size, f.mtime, f.peak_db IS NOT NULL\n"
      "FROM files f JOIN libraries l ON l.id = f.library_id\n"
      "WHERE f.id > ?1 AND f.offline = 0 AND l.offline = 0 AND f.header_read = 1\n"
      "  AND f.error IS NULL AND f.sample_rate IS NOT NULL\n"
      "ORDER BY f.id LIMIT ?2");
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  std::vector<library::DerivedCandidate> out;
  // A row whose path would leave its root is skipped; the rows after it fill the page, so that a
  // page short of page_size still means the end.
  FileId from = after;
  while (out.size() < page_size) {
    const auto wanted = static_cast<std::int64_t>(page_size - out.size());
    (*stmt)->reset();
    if (auto b = (*stmt)->bind_all(from, wanted); !b) return std::unexpected(IndexError::database(b.error()));
    std::int64_t seen = 0;
    while (true) {
      const auto more = (*stmt)->step();
      if (!more) return std::unexpected(IndexError::database(more.error()));
      if (!*more) break;
      ++seen;
      const auto row = (*stmt)->row();
      const auto id = row.get<std::int64_t>(0);
      if (!id) return std::unexpected(IndexError::database(id.error()));
      from = *id;
      const auto root = row.get<std::string>(1);
      if (!root) return std::unexpected(IndexError::database(root.error()));
      const auto rel = row.get<std::string>(2);
      if (!rel) return std::unexpected(IndexError::database(rel.error()));
      const auto size = row.get<std::int64_t>(3);
      if (!size) return std::unexpected(IndexError::database(size.error()));
      const auto mtime = row.get<std::int64_t>(4);
      if (!mtime) return std::unexpected(IndexError::database(mtime.error()));
      const auto has_peak = row.get<bool>(5);
      if (!has_peak) return std::unexpected(IndexError::database(has_peak.error()));
      auto path = library::join_relative(*root, *rel);
      if (!path) {
        log_outside(*id);
        continue;
      }
      out.push_back(library::DerivedCandidate{*id, std::move(*path), ks_core::saturating_cast<std::uint64_t>(*size),
                                              *mtime, *has_peak});
    }
    if (seen < wanted) break;
  }
  return out;
}

std::expected<std::vector<std::filesystem::path>, IndexError> Index::library_file_paths(LibraryId id) {
  auto stmt = conn_.prepare_cached(
      "SELECT f.id, l.root_path, f.rel_path\n"
      "FROM files f JOIN libraries l ON l.id = f.library_id\n"
      "WHERE f.library_id = ?1");
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  if (auto b = (*stmt)->bind(1, id); !b) return std::unexpected(IndexError::database(b.error()));
  return read_paths(**stmt);
}

std::expected<std::uint64_t, IndexError> Index::set_peaks(std::span<const std::pair<FileId, double>> peaks) {
  if (peaks.empty()) return 0;
  auto tx = ks_sqlite::Transaction::write(conn_);
  if (!tx) return std::unexpected(IndexError::database(tx.error()));
  auto stmt = conn_.prepare_cached("UPDATE files SET peak_db = ?2 WHERE id = ?1");
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  std::uint64_t changed = 0;
  for (const auto& [file, peak] : peaks) {
    (*stmt)->reset();
    const double stored = std::isfinite(peak) ? peak : library::kNoPeakDb;
    if (auto b = (*stmt)->bind_all(file, stored); !b) return std::unexpected(IndexError::database(b.error()));
    const auto n = statement::execute(**stmt);
    if (!n) return std::unexpected(n.error());
    changed += ks_core::saturating_cast<std::uint64_t>(*n);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(IndexError::database(c.error()));
  return changed;
}

}  // namespace ks_index::db
