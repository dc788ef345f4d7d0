/*
 * Turns stored library and file rows into paths on disk, and keeps a library's name, offline flag,
 * cover and removal in step across the tables that repeat them. A file's relative path is first
 * checked to stay under its root; where one exact path is wanted and the disk spells a name in
 * another Unicode form, the segments are then matched folder by folder. Renaming, removal, offline
 * changes and peak updates each run in one write transaction, so an early return before the commit
 * leaves the tables as they were. set_peaks fills the column that derived_candidates reports as
 * present or missing.
 */
#include "ks_index/library/libraries.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/text/vocab.hpp"
#include "ks_media/covers.hpp"

namespace {

// A NUL byte cuts a path short at the system call, so that it names another file.
bool has_nul_byte(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Takes the next non-empty segment of a "/"-separated path off its front; a leading, trailing or
// doubled "/" would otherwise add a separator and nothing else. None at the end.
std::optional<std::string_view> next_segment(std::string_view& rest) noexcept {
  // For "/a//b" the first call drops the empty piece before the leading slash, returns "a" and
  // leaves "/b"; the second returns "b", and the third finds nothing. The returned view points
  // into the caller's text, which must outlive it.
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
  // A trailing slash is refused as well: "a/" leaves an empty segment after "a". Only whole
  // segments are compared, so a name such as "a..b" passes.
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

// Resolving links and dots gives one text for one folder, whichever way it was reached. When the
// folder cannot be resolved, for example because its disk is not mounted, the path is converted as
// given, so the result may then differ from the one obtained while it was reachable.
std::string normalize_root(const std::filesystem::path& path) {
  if (!has_nul_byte(path.native())) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (!ec) return ks_core::text::path_key_text(real);
  }
  return ks_core::text::path_key_text(path);
}

// Works on the text alone and never looks at the disk: root "/music" and "a/b.wav" give
// "/music/a/b.wav" whether or not that file exists. Links inside the root are not resolved.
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

// The tail is appended directly after the FROM text, so it has to begin with a space. Sharing the
// column list keeps each query in the shape that rows::library reads.
std::string library_select(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += rows::kLibraryColumns;
  sql += " FROM ";
  sql += rows::kLibraryFrom;
  sql += tail;
  return sql;
}

using ks_core::text::trim;

void log_outside(FileId file) {
  ks_core::log::warn(kTarget, "путь файла выходит за корень библиотеки", {{"file", file}});
}

// The root and relative path in the columns from `first` on, joined into the path on disk; a
// path that would leave its root is logged and comes back empty (a joined path never is), for
// the caller to drop.
std::expected<std::filesystem::path, ks_sqlite::Error> path_on_disk(const ks_sqlite::Row& row, FileId file, int first) {
  const auto root = row.get<std::string>(first);
  if (!root) return std::unexpected(root.error());
  const auto rel = row.get<std::string>(first + 1);
  if (!rel) return std::unexpected(rel.error());
  // The join is refused before any disk access, and an empty path stands for that refusal.
  // Returning an error here instead would make one bad row fail the whole query.
  auto path = library::join_relative(*root, *rel);
  if (!path) {
    log_outside(file);
    return std::filesystem::path();
  }
  return std::move(*path);
}

// A row of file id, root and relative path.
std::expected<std::filesystem::path, ks_sqlite::Error> file_path(const ks_sqlite::Row& row) {
  const auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  return path_on_disk(row, *id, 1);
}

// A row of file id, root, relative path, size, mtime and whether a peak is stored; the path is
// empty when it would leave its root.
std::expected<library::DerivedCandidate, ks_sqlite::Error> derived_candidate(const ks_sqlite::Row& row) {
  // The column numbers follow the SELECT in derived_candidates: id 0, root 1, relative path 2,
  // size 3, mtime 4, peak flag 5. A change to that list has to be made here too.
  const auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto path = path_on_disk(row, *id, 1);
  if (!path) return std::unexpected(path.error());
  const auto size = row.get<std::int64_t>(3);
  if (!size) return std::unexpected(size.error());
  const auto mtime = row.get<std::int64_t>(4);
  if (!mtime) return std::unexpected(mtime.error());
  const auto has_peak = row.get<bool>(5);
  if (!has_peak) return std::unexpected(has_peak.error());
  return library::DerivedCandidate{*id, std::move(*path), ks_core::saturating_cast<std::uint64_t>(*size), *mtime,
                                   *has_peak};
}

std::expected<ks_core::model::PackCover, ks_sqlite::Error> pack_cover(const ks_sqlite::Row& row) {
  // The columns are taken strictly in the order of the SELECT in pack_covers. All five are read
  // before the first check, so the error returned is that of the leftmost failing column.
  ks_sqlite::Columns c(row);
  auto id = c.next<std::int64_t>();
  auto label = c.next<std::string>();
  auto embedded = c.next<bool>();
  auto thumb = c.next<std::optional<std::string>>();
  auto count = c.next<std::int64_t>();
  if (!id) return std::unexpected(id.error());
  if (!label) return std::unexpected(label.error());
  if (!embedded) return std::unexpected(embedded.error());
  if (!thumb) return std::unexpected(thumb.error());
  if (!count) return std::unexpected(count.error());
  return ks_core::model::PackCover{*id, std::move(*label), *embedded, std::move(*thumb),
                                   ks_core::saturating_cast<std::uint64_t>(*count)};
}

std::expected<FileId, ks_sqlite::Error> first_id(const ks_sqlite::Row& row) { return row.get<std::int64_t>(0); }

// The entry of `folder` whose name in NFC is `segment` byte for byte; nullopt when the folder
// cannot be listed or nothing matches.
std::optional<std::filesystem::path> entry_in_nfc(const std::filesystem::path& folder, std::string_view segment) {
  // The error_code overloads turn a folder that cannot be listed into "no match" instead of an
  // exception; running out of memory can still throw, which the callers catch.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto name = it->path().filename();
    // The name is returned as the disk spells it, because a file system that compares names byte
    // by byte would not find the NFC spelling.
    if (text::path_key_text(name) == segment) return name;
  }
  return std::nullopt;
}

// The root joined with the non-empty segments of `rel_path`, each one that is missing looked up in
// its folder by its NFC form; nullopt when a segment is found in neither form. A stored relative
// path passes library::join_relative first.
std::optional<std::filesystem::path> resolve_by_nfc(const std::filesystem::path& root, std::string_view rel_path) {
  // Goes down one folder at a time, since a parent may be spelled differently on disk just as the
  // file itself may. A folder is listed only when the direct name is missing, which keeps the
  // usual case to one existence check per segment.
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
  // Only absolute paths are accepted, because the segment walk below starts from "/" and a
  // relative path would be looked up in the wrong place.
  if (stored.empty() || stored.front() != '/' || has_nul_byte(stored)) return std::nullopt;
  std::error_code ec;
  // The stored spelling is tried first, so no folder is listed when it already matches.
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
  return statement::rows<Library>(conn_, library_select(std::string(" ORDER BY l.name COLLATE ") + kCollation),
                                  rows::library);
}

// An unknown id is not an error here: it comes back as a value holding an empty optional, and
// callers have to check both levels.
std::expected<std::optional<Library>, IndexError> Index::library(LibraryId id) {
  return statement::one<Library>(conn_, library_select(" WHERE l.id = ?1"), rows::library, id);
}

std::expected<std::optional<std::string>, IndexError> Index::library_root(LibraryId id) {
  return statement::scalar<std::string>(conn_, "SELECT root_path FROM libraries WHERE id = ?1", id);
}

// The root goes through normalize_root before the comparison, so a link to the folder finds the
// library as well, provided the stored root has the same normalized form.
std::expected<std::optional<Library>, IndexError> Index::library_by_root(const std::filesystem::path& root) {
  return statement::one<Library>(conn_, library_select(" WHERE l.root_path = ?1"), rows::library,
                                 library::normalize_root(root));
}

std::expected<Library, IndexError> Index::rename_library(LibraryId id, std::string_view name) {
  // Trimming comes before the check, so a name made only of blanks is refused and no transaction
  // is opened for it.
  const std::string clean = text::to_nfc(trim(name));
  if (clean.empty()) return std::unexpected(IndexError::invalid("имя библиотеки пустое"));
  {
    // The name lives in libraries as typed and in fts as a search key on each file's row. One
    // transaction covers both, otherwise a search could still match the old name.
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
    if (!tx) return std::unexpected(tx.error());
    const auto changed = statement::execute(conn_, "UPDATE libraries SET name = ?2 WHERE id = ?1", id, clean);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(IndexError::library_not_found(id));  // the guard rolls back
    if (auto r = statement::execute(
            conn_, "UPDATE fts SET library_name = ?2 WHERE rowid IN (SELECT id FROM files WHERE library_id = ?1)", id,
            text::search_key(clean));
        !r)
      return std::unexpected(r.error());
    if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  }
  // Read back after the commit so that the caller gets the complete row. Should the library
  // disappear between the two steps, the answer is "not found".
  auto renamed = library(id);
  if (!renamed) return std::unexpected(renamed.error());
  if (!*renamed) return std::unexpected(IndexError::library_not_found(id));
  return std::move(**renamed);
}

std::expected<bool, IndexError> Index::remove_library(LibraryId id) {
  bool deleted = false;
  {
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
    if (!tx) return std::unexpected(tx.error());
    // The ids first: no read stays open while the full-text table is written.
    std::vector<FileId> files;
    {
      // The inner block ends the life of the SELECT statement before the first DELETE on fts.
      auto select = statement::checked(conn_.prepare("SELECT id FROM files WHERE library_id = ?1"));
      if (!select) return std::unexpected(select.error());
      auto read = statement::rows<FileId>(*select, first_id, id);
      if (!read) return std::unexpected(read.error());
      files = std::move(*read);
    }
    if (!files.empty()) {
      // The full-text rows share their rowid with files.id, so each id collected above removes
      // exactly one file's search text. The statement is prepared once and run for each id.
      auto del = statement::checked(conn_.prepare("DELETE FROM fts WHERE rowid = ?1"));
      if (!del) return std::unexpected(del.error());
      for (const FileId file : files)
        if (auto r = statement::execute(*del, file); !r) return std::unexpected(r.error());
    }
    const auto removed = statement::execute(conn_, "DELETE FROM libraries WHERE id = ?1", id);
    if (!removed) return std::unexpected(removed.error());
    deleted = *removed > 0;
    // The vocabulary is rebuilt inside the same transaction, so a failure here also brings the
    // library back. An unknown id changes no library row and skips this step.
    if (deleted)
      if (auto r = vocab::refresh(conn_); !r) return std::unexpected(r.error());
    if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  }
  // Dropped only after the commit: on an earlier error the tables roll back and the cached
  // vocabulary still matches them.
  vocabulary_cache_.reset();
  return deleted;
}

// Both flags change together because derived_candidates wants the library and the file to be
// online. The result counts file rows whose flag really changed: with ten files, three of them
// already offline, going offline returns 7, and repeating the call returns 0.
std::expected<std::uint64_t, IndexError> Index::set_library_offline(LibraryId id, bool offline) {
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t flag = offline ? 1 : 0;
  if (auto r = statement::execute(conn_, "UPDATE libraries SET offline = ?2 WHERE id = ?1 AND offline <> ?2", id, flag);
      !r)
    return std::unexpected(r.error());
  const auto changed =
      statement::execute(conn_, "UPDATE files SET offline = ?2 WHERE library_id = ?1 AND offline <> ?2", id, flag);
  if (!changed) return std::unexpected(changed.error());
  if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  return ks_core::saturating_cast<std::uint64_t>(*changed);
}

// Passing no picture stores NULL as the user's choice, which makes refresh_thumbnail fall back to
// the automatic cover.
std::expected<void, IndexError> Index::set_library_cover(LibraryId id,
                                                         const std::optional<std::filesystem::path>& picture) {
  const auto lib = library(id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return std::unexpected(IndexError::library_not_found(id));
  std::optional<std::string> user_path;
  if (picture) user_path = text::path_key_text(*picture);
  // The insert makes sure a covers row exists for the later thumbnail UPDATE to change. On
  // conflict only user_path is replaced, so the row's other columns keep their values.
  if (auto r = statement::execute(conn_,
                                  "INSERT INTO covers (library_id, user_path) VALUES (?1, ?2)\n"
                                  "ON CONFLICT(library_id) DO UPDATE SET user_path = excluded.user_path",
                                  id, user_path);
      !r)
    return std::unexpected(r.error());
  // The choice is already written at this point, and nothing here takes it back if the refresh
  // returns an error.
  return refresh_thumbnail(id);
}

// Reads the library again rather than taking the cover from the caller, so it works from what is
// stored now. A missing library counts as success, as there is nothing to refresh.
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
  // The user's picture wins over the automatic one whenever it is set, even if its file turns out
  // to be unreadable.
  const auto& picture = cover.user_path ? cover.user_path : cover.auto_path;
  // An older thumbnail file is left where it is; only the stored path goes.
  if (!picture) return clear();
  const auto target = thumbnail_path(id);
  // The stored path is NFC text; on disk the names may be spelled decomposed.
  const auto source = library::on_disk(*picture).value_or(std::filesystem::path(*picture));
  // A picture that cannot be turned into a thumbnail is not an error for the caller: it is logged
  // and the stored path is cleared, so no row goes on pointing at an outdated image. Only database
  // errors are returned.
  if (const auto failed = covers::make_thumbnail(source, target)) {
    ks_core::log::warn(kTarget, "миниатюра обложки не сделана", {{"error", *failed}, {"library", id}});
    return clear();
  }
  const auto stored =
      statement::execute(conn_, "UPDATE covers SET thumb_path = ?2 WHERE library_id = ?1", id, text::path_text(target));
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::filesystem::path Index::thumbnail_path(LibraryId id) const {
  // The name depends on the id alone, so library 7 always maps to "covers/7.png" and a new cover
  // reuses the same path.
  return cache_folder_ / "covers" / (std::to_string(id) + ".png");
}

std::expected<std::vector<ks_core::model::PackCover>, IndexError> Index::pack_covers() {
  auto stmt =
      statement::checked(conn_.prepare("SELECT p.id, p.label, p.embedded, p.thumb_path, COUNT(f.id) AS n\n"
                                       "FROM pack_covers p\n"
                                       "JOIN files f ON f.cover_id = p.id AND f.error IS NULL\n"
                                       "GROUP BY p.id\n"
                                       "ORDER BY n DESC, p.label COLLATE ks_ci, p.id"));
  if (!stmt) return std::unexpected(stmt.error());
  return statement::rows<ks_core::model::PackCover>(*stmt, pack_cover);
}

std::expected<std::filesystem::path, IndexError> Index::absolute_path(const ks_core::model::SoundFile& file) {
  const auto lib_root = library_root(file.library_id);
  if (!lib_root) return std::unexpected(lib_root.error());
  if (!*lib_root) return std::unexpected(IndexError::library_not_found(file.library_id));
  const std::string& root = **lib_root;
  // This check has to come before the lookup below, since resolve_by_nfc follows segments such as
  // ".." without objecting.
  auto plain = library::join_relative(root, file.rel_path);
  if (!plain) {
    log_outside(file.id);
    return std::unexpected(
        IndexError::not_found("путь файла " + std::to_string(file.id) + " выходит за корень библиотеки"));
  }
  try {
    std::error_code ec;
    if (std::filesystem::exists(*plain, ec)) return std::move(*plain);
    if (auto found = resolve_by_nfc(root, file.rel_path)) return std::move(*found);
  } catch (const std::exception&) {
    // Out of memory while listing: the plain path, whose open then fails.
  }
  // A file found under neither spelling still yields the plain path and not an error, so a
  // returned path does not prove that the file exists.
  return std::move(*plain);
}

// Pages by id instead of by offset: the caller passes the last id it received as `after`, and rows
// changed between calls do not shift the following page.
std::expected<std::vector<library::DerivedCandidate>, IndexError> Index::derived_candidates(FileId after,
                                                                                            std::uint32_t page_size) {
  auto stmt = statement::checked(
      conn_.prepare_cached("SELECT f.id, l.root_path, f.rel_path, f.size, f.mtime, f.peak_db IS NOT NULL\n"
                           "FROM files f JOIN libraries l ON l.id = f.library_id\n"
                           "WHERE f.id > ?1 AND f.offline = 0 AND l.offline = 0 AND f.header_read = 1\n"
                           "  AND f.error IS NULL AND f.sample_rate IS NOT NULL\n"
                           "ORDER BY f.id LIMIT ?2"));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<library::DerivedCandidate> out;
  // A row whose path would leave its root is skipped; the rows after it fill the page, so that a
  // page short of page_size still means the end.
  FileId from = after;
  // With page_size 3 and after 10, suppose rows 11, 12 and 13 come back and 11 is dropped. Then
  // out holds two, from becomes 13, and the next round asks for the one row still wanted.
  while (out.size() < page_size) {
    const auto wanted = page_size - out.size();
    (*stmt)->reset();
    auto page =
        statement::rows<library::DerivedCandidate>(**stmt, derived_candidate, from, static_cast<std::int64_t>(wanted));
    if (!page) return std::unexpected(page.error());
    // Taken from the last row read, dropped or not, and before the candidates are moved out.
    // Advancing only past kept rows would read a page of dropped ones again without end.
    if (!page->empty()) from = page->back().id;
    // Compares the rows read, not the rows kept: only a query that returned fewer than it was
    // asked for proves that no more follow.
    const bool short_page = page->size() < wanted;
    for (auto& candidate : *page)
      if (!candidate.path.empty()) out.push_back(std::move(candidate));
    if (short_page) break;
  }
  return out;
}

// Uses the same conditions as derived_candidates and has to change along with them. It cannot see
// which paths would leave their root, so it may exceed the number of candidates handed out.
std::expected<std::uint64_t, IndexError> Index::derived_count() {
  auto count = statement::scalar<std::int64_t>(conn_,
                                               "SELECT COUNT(*)\n"
                                               "FROM files f JOIN libraries l ON l.id = f.library_id\n"
                                               "WHERE f.offline = 0 AND l.offline = 0 AND f.header_read = 1\n"
                                               "  AND f.error IS NULL AND f.sample_rate IS NOT NULL");
  if (!count) return std::unexpected(count.error());
  return ks_core::saturating_cast<std::uint64_t>(count->value_or(0));
}

std::expected<std::vector<std::filesystem::path>, IndexError> Index::library_file_paths(LibraryId id) {
  // Offline files and files with errors are included. The paths keep their stored spelling and are
  // not checked against the disk, unlike those from absolute_path.
  auto paths = statement::rows<std::filesystem::path>(conn_,
                                                      "SELECT f.id, l.root_path, f.rel_path\n"
                                                      "FROM files f JOIN libraries l ON l.id = f.library_id\n"
                                                      "WHERE f.library_id = ?1",
                                                      file_path, id);
  // Empty paths mark the rows that file_path refused and logged.
  if (paths) std::erase_if(*paths, [](const std::filesystem::path& p) { return p.empty(); });
  return paths;
}

std::expected<std::uint64_t, IndexError> Index::set_peaks(std::span<const std::pair<FileId, double>> peaks) {
  // Returns before a write transaction is opened, so an empty batch takes no write lock.
  if (peaks.empty()) return 0;
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  auto stmt = statement::checked(conn_.prepare_cached("UPDATE files SET peak_db = ?2 WHERE id = ?1"));
  if (!stmt) return std::unexpected(stmt.error());
  std::uint64_t changed = 0;
  for (const auto& [file, peak] : peaks) {
    // Infinite and NaN peaks are replaced by a fixed value. SQLite stores a bound NaN as NULL,
    // which derived_candidates would report as a file with no peak yet.
    const double stored = std::isfinite(peak) ? peak : library::kNoPeakDb;
    const auto n = statement::execute(**stmt, file, stored);
    if (!n) return std::unexpected(n.error());
    // An id that is not in files adds 0. An id listed twice is counted twice, and its last value
    // stays.
    changed += ks_core::saturating_cast<std::uint64_t>(*n);
  }
  if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  return changed;
}

}  // namespace ks_index::db
