// ks_index/catalogue/db.hpp: the catalogue handle. Every catalogue operation goes through an `Index`: it
// owns one SQLite connection on "library.db" (opened without SQLite's own mutex, so one thread
// at a time uses it), knows the derived-data folder "cache", and carries what the search needs.
// The application opens one handle per thread that uses the catalogue; the handles on the one
// file work side by side through WAL, waiting up to 5000 ms for each other's locks.
//
//   auto index = ks_index::db::Index::open(data_folder);
//   if (!index) return std::unexpected(index.error());
//   auto tags = index->tags();
//
// Dropping an `Index` closes its connection and does nothing else. The only call another thread
// may make is through an `interrupter()` taken beforehand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/filter.hpp"
#include "ks_core/model.hpp"
#include "ks_core/query.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/translit.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/library/folders.hpp"
#include "ks_index/library/volume.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/search/search_expand.hpp"
#include "ks_index/search/search_sql.hpp"
#include "ks_index/text/glossary.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::scan {
class ProgressSink;  // progress.hpp
struct ScanOptions;  // scan.hpp
struct ScanReport;   // scan.hpp
}  // namespace ks_index::scan

namespace ks_index::library {
struct DerivedCandidate;  // libraries.hpp
}  // namespace ks_index::library

namespace ks_index::db {

inline constexpr int kBusyTimeoutMs = 5000;
// The page cache of the handle that runs the searches, in KiB: the full-text pages of a small
// search on 100,000 files did not fit SQLite's default 2 MiB and were read again on every search.
// Pages are taken only as they are read, so a smaller catalogue costs less.
inline constexpr std::uint32_t kSearchPageCacheKib = 8192;

// Opens a connection the way every catalogue handle does: read-write, created when missing, no
// URI names (a path beginning "file:" is a file name), no SQLite-internal mutex; then journal_mode WAL, synchronous
// NORMAL, foreign_keys ON, temp_store MEMORY, busy_timeout 5000, in that order; then the "ks_ci" collation. Failures (a
// NUL byte in the path included) are database errors.
[[nodiscard]] std::expected<ks_sqlite::Connection, IndexError> connect(const std::filesystem::path& catalogue);

// Brings the schema to version 15 and returns 15 (migrate.cpp). Runs, in order, the numbered
// steps after the stored user version (a value outside the unsigned 32-bit range counts as 0),
// each in a write transaction of its own that also sets the version, logging each at debug
// level; a step re-reads the version inside its transaction, so a connection that migrated the
// file meanwhile is not repeated. A failing step is rolled back and its error returned; earlier
// steps stay and the next call resumes there. A file at 15 is only read; a newer one, and one at
// version 0 that already holds tables (another program's database), are refused with not_found
// and nothing is changed.
[[nodiscard]] std::expected<std::uint32_t, IndexError> migrate(ks_sqlite::Connection& conn);

// The transliteration vocabulary a handle built, with the version text of the vocabulary table it
// was built from; a newer version in the table means another handle has refreshed it.
struct VocabularyCache {
  std::string version;
  std::shared_ptr<const ks_glossary::translit::Vocabulary> vocabulary;
};

// How an open handle comes by its glossary.
enum class GlossaryLoad {
  now,       // built from the built-in and the user's stored pairs as it opens
  deferred,  // the built-in glossary only, and the full-text rows left as they are: the owner
             // builds the user's glossary elsewhere, gives it with set_glossary, then calls
             // refresh_translations_if_stale
};

class Index {
 public:
  // Creates the data folder with its parents, then open_at(data/"library.db", data/"cache").
  [[nodiscard]] static std::expected<Index, IndexError> open(const std::filesystem::path& data_folder,
                                                             GlossaryLoad load = GlossaryLoad::now);
  // Creates the catalogue's parent folder and the cache folder (io on failure), connects,
  // migrates, and with GlossaryLoad::now loads the glossary from the built-in and the user's
  // stored pairs and rebuilds the full-text rows when they were built with another built-in
  // glossary (once per program change). A catalogue newer than the program, or another program's
  // database, is refused before anything touches the file (not even its journal mode). On failure
  // no handle exists and the connection is closed.
  [[nodiscard]] static std::expected<Index, IndexError> open_at(const std::filesystem::path& catalogue,
                                                                const std::filesystem::path& cache_folder,
                                                                GlossaryLoad load = GlossaryLoad::now);

  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  [[nodiscard]] ks_sqlite::Connection& connection() noexcept { return conn_; }
  [[nodiscard]] const std::filesystem::path& cache_folder() const noexcept { return cache_folder_; }
  // Stops the statement this handle is running, from any thread, also once the handle is gone.
  [[nodiscard]] ks_sqlite::Interrupter interrupter() const { return conn_.interrupter(); }
  // Lets this handle's connection keep up to `kib` KiB of database pages (kSearchPageCacheKib for
  // the search handle) instead of SQLite's default 2 MiB.
  [[nodiscard]] std::expected<void, IndexError> set_page_cache_kib(std::uint32_t kib);
  // The glossary in use: the built-in pairs merged with the user's stored pairs.
  [[nodiscard]] const ks_glossary::Glossary& glossary() const noexcept { return glossary_; }
  // Puts a glossary built elsewhere in use (a copy of another handle's, or a deferred load's).
  // The full-text rows are not touched.
  void set_glossary(ks_glossary::Glossary glossary) noexcept { glossary_ = std::move(glossary); }

  // ---- collections.cpp ----
  // Collections, quick filters and saved searches (shared pieces: collections.hpp). A failing
  // statement or an unreadable column is a database error; a missing row named by id, not_found.
  // The collection with this id, or none.
  [[nodiscard]] std::expected<std::optional<ks_core::model::Collection>, IndexError> collection(std::int64_t id);
  // Every collection in one flat list, by order across all levels, ties by name (ks_ci).
  [[nodiscard]] std::expected<std::vector<ks_core::model::Collection>, IndexError> collections();
  // A new collection after the last child of `parent` (the top level without one), name and note
  // stored as given; returns its id. A missing parent: not_found.
  [[nodiscard]] std::expected<std::int64_t, IndexError> create_collection(std::optional<std::int64_t> parent,
                                                                          std::string_view name,
                                                                          std::optional<std::string_view> note);
  // Stores the name and the texts trimmed of white space, an absent or blank optional text as
  // null. A blank name: invalid, nothing written.
  [[nodiscard]] std::expected<void, IndexError> update_collection(std::int64_t id, std::string_view name,
                                                                  std::optional<std::string_view> note,
                                                                  std::optional<std::string_view> category,
                                                                  std::optional<std::string_view> color);
  // Puts the collection under `parent` (the top level without one) at `order`, or after the
  // parent's last child as it is before the move. Under itself, below itself or into a looped tree:
  // collection_move; a missing collection or parent: not_found. Only the moved row changes; checks
  // and update are one write transaction.
  [[nodiscard]] std::expected<void, IndexError> move_collection(std::int64_t id, std::optional<std::int64_t> parent,
                                                                std::optional<std::int64_t> order);
  // One past the largest order among the children of `parent` (the top level without one); 0 when none.
  [[nodiscard]] std::expected<std::int64_t, IndexError> next_sibling_order(std::optional<std::int64_t> parent);
  // Whether `node` is `ancestor` or lies below it; a missing node is below nothing. A walk up of
  // more than 1001 steps (a looped tree): collection_move.
  [[nodiscard]] std::expected<bool, IndexError> is_descendant(std::int64_t node, std::int64_t ancestor);
  // Adds the files in one transaction; returns how many were not members yet. A missing
  // collection: not_found; a missing file fails the whole call and adds nothing.
  [[nodiscard]] std::expected<std::uint64_t, IndexError> add_to_collection(
      std::int64_t collection, std::span<const ks_core::model::FileId> files);
  // Removes in one transaction; returns how many memberships went (0 for an unknown collection).
  [[nodiscard]] std::expected<std::uint64_t, IndexError> remove_from_collection(
      std::int64_t collection, std::span<const ks_core::model::FileId> files);
  // The ids of the collections holding the file, by name in byte order.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, IndexError> collections_of_file(ks_core::model::FileId file);
  [[nodiscard]] std::expected<std::optional<ks_core::filter::QuickFilter>, IndexError> quick_filter(std::int64_t id);
  // By order, ties by label (ks_ci).
  [[nodiscard]] std::expected<std::vector<ks_core::filter::QuickFilter>, IndexError> quick_filters();
  // Stores the label as given, at `order` or after the last; returns the new id.
  [[nodiscard]] std::expected<std::int64_t, IndexError> create_quick_filter(std::string_view label,
                                                                            const ks_core::filter::FilterSet& filter,
                                                                            std::optional<std::int64_t> order);
  // Rewrites the row of quick.id (not_found when none).
  [[nodiscard]] std::expected<void, IndexError> update_quick_filter(const ks_core::filter::QuickFilter& quick);
  [[nodiscard]] std::expected<std::optional<ks_core::filter::SavedSearch>, IndexError> saved_search(std::int64_t id);
  // By category, those without one first, then by name (both ks_ci).
  [[nodiscard]] std::expected<std::vector<ks_core::filter::SavedSearch>, IndexError> saved_searches();
  // Stores the values as given; returns the new id.
  [[nodiscard]] std::expected<std::int64_t, IndexError> create_saved_search(std::string_view name,
                                                                            std::optional<std::string_view> note,
                                                                            std::optional<std::string_view> category,
                                                                            const ks_core::filter::FilterSet& filter);
  // Rewrites the row of saved.id (not_found when none).
  [[nodiscard]] std::expected<void, IndexError> update_saved_search(const ks_core::filter::SavedSearch& saved);

  // ---- folders.cpp ----
  // The folder tree of the catalogued files in display order, each folder with the number of
  // files in it and below it; only the given libraries, or all when `libraries` is empty.
  [[nodiscard]] std::expected<std::vector<folders::FolderNode>, IndexError> folders(
      std::span<const ks_core::model::LibraryId> libraries);

  // ---- libraries.cpp ----
  // Every library, ordered by name under "ks_ci".
  [[nodiscard]] std::expected<std::vector<ks_core::model::Library>, IndexError> libraries();
  // The library with this id, or none.
  [[nodiscard]] std::expected<std::optional<ks_core::model::Library>, IndexError> library(ks_core::model::LibraryId id);
  // The library's root folder alone, or none: what resolving a file needs, without the counts of
  // the whole row (milliseconds on a large library).
  [[nodiscard]] std::expected<std::optional<std::string>, IndexError> library_root(ks_core::model::LibraryId id);
  // The library stored under library::normalize_root(root), or none.
  [[nodiscard]] std::expected<std::optional<ks_core::model::Library>, IndexError> library_by_root(
      const std::filesystem::path& root);
  // Renames the library to `name` trimmed of Unicode white space and in NFC, in its files'
  // full-text rows too (as the name's search key); returns the renamed library. A name of only
  // white space: invalid; an unknown id: not_found ("библиотека 42"); neither writes anything.
  [[nodiscard]] std::expected<ks_core::model::Library, IndexError> rename_library(ks_core::model::LibraryId id,
                                                                                  std::string_view name);
  // Deletes the library with its files, their full-text rows, collection items and tags, and its
  // cover row, and refreshes the index vocabulary once, all in one transaction; empties this
  // handle's vocabulary cache. Stars, history and pack covers stay (a library added again at the
  // same root finds them). False, with nothing refreshed, when there was no such library.
  [[nodiscard]] std::expected<bool, IndexError> remove_library(ks_core::model::LibraryId id);
  // Sets the offline flag of the library and its files; returns how many files' flags changed
  // (0 for an unknown id).
  [[nodiscard]] std::expected<std::uint64_t, IndexError> set_library_offline(ks_core::model::LibraryId id,
                                                                             bool offline);
  // Stores the user's cover picture (none clears it) and remakes the thumbnail. An unknown id:
  // not_found.
  [[nodiscard]] std::expected<void, IndexError> set_library_cover(ks_core::model::LibraryId id,
                                                                  const std::optional<std::filesystem::path>& picture);
  // Renders the user cover, else the automatic one, to thumbnail_path(id) and stores that path.
  // Without a picture, or when it does not render (a warning in the log, no error), the stored
  // path is cleared; an older thumbnail file is never deleted. An unknown id does nothing.
  [[nodiscard]] std::expected<void, IndexError> refresh_thumbnail(ks_core::model::LibraryId id);
  // The cache folder's "covers/<id>.png".
  [[nodiscard]] std::filesystem::path thumbnail_path(ks_core::model::LibraryId id) const;
  // The pack covers used by readable files: most used first, then by label under "ks_ci", then id.
  [[nodiscard]] std::expected<std::vector<ks_core::model::PackCover>, IndexError> pack_covers();
  // The file's path on disk: its library's root joined with the relative path; when that does not
  // exist, each missing segment is looked up in its folder by the NFC form of the names there
  // (a name stored in NFC but written decomposed on disk is found). Nothing found: the plain join,
  // which does not exist. The file system never makes it fail; a file without its library does
  // (not_found), and so does a relative path that library::join_relative refuses (it would leave
  // the root: logged as a warning).
  [[nodiscard]] std::expected<std::filesystem::path, IndexError> absolute_path(const ks_core::model::SoundFile& file);
  // Up to `page_size` files after id `after`, in id order, that the background analysis can
  // read: online, in an online library, header read, no error, a sample rate known, and a
  // relative path that stays inside the root (others are skipped and logged). Fewer than
  // `page_size` only at the end.
  [[nodiscard]] std::expected<std::vector<ks_index::library::DerivedCandidate>, IndexError> derived_candidates(
      ks_core::model::FileId after, std::uint32_t page_size);
  // How many files the pages of derived_candidates hold at most: the same conditions, counted
  // without reading paths (a path that would leave its root is counted).
  [[nodiscard]] std::expected<std::uint64_t, IndexError> derived_count();
  // The paths on disk of all the library's files (empty for an unknown id), but for those whose
  // relative path would leave the root (skipped and logged).
  [[nodiscard]] std::expected<std::vector<std::filesystem::path>, IndexError> library_file_paths(
      ks_core::model::LibraryId id);
  // Stores each (file, peak dB) in order in one transaction, a NaN or infinite peak as
  // library::kNoPeakDb; returns the rows changed. An empty list touches nothing.
  [[nodiscard]] std::expected<std::uint64_t, IndexError> set_peaks(
      std::span<const std::pair<ks_core::model::FileId, double>> peaks);

  // ---- glossary.cpp ----
  // The glossary editor's page for `text`: at most `limit` entries (Glossary::find). Never fails.
  [[nodiscard]] glossary::GlossaryPage glossary_find(std::string_view text, std::size_t limit) const;
  // Stores the pair under its key (the search key of its trimmed first Russian form). When the
  // editor changed an existing entry, `previous_key` names it (any spelling with the same search
  // key); a different previous key's row is deleted, and a built-in pair of that key is kept
  // hidden rather than brought back. Without a Russian form: invalid ("нет русского слова").
  // A pair that would not read back from its stored text (a control character in a form): invalid,
  // nothing written. Then reloads the glossary and recomputes the affected full-text rows.
  [[nodiscard]] std::expected<void, IndexError> set_glossary_pair(const ks_glossary::Pair& pair,
                                                                  std::optional<std::string_view> previous_key);
  // Deletes the row of the key (any spelling with the same search key), which brings back a
  // built-in pair it edited or hid; reloads and recomputes as above. Whether a row was deleted.
  [[nodiscard]] std::expected<bool, IndexError> remove_glossary_pair(std::string_view key);
  // Stores every valid line of a glossary text in one transaction (a failure stores nothing);
  // refused lines are reported, never stored. A valid line without English forms hides the
  // built-in pair of its key. Reloads and recomputes as above, in the same transaction: a failure
  // there stores nothing.
  [[nodiscard]] std::expected<glossary::ImportReport, IndexError> import_glossary(std::string_view text);
  // The stored rows that still parse, in key order, as a glossary text (hiding rows as lines
  // ending with the tab).
  [[nodiscard]] std::expected<std::string, IndexError> export_glossary();
  // Replaces this handle's glossary with one built from the built-in and the stored pairs; on
  // failure the old one stays. Writes nothing.
  [[nodiscard]] std::expected<void, IndexError> reload_glossary();
  // Rebuilds every full-text row with this handle's glossary, in one transaction, when the stored
  // fingerprint is missing or not that of the built-in glossary of this program; logs the rows
  // and the time at info level. Otherwise only reads the fingerprint.
  [[nodiscard]] std::expected<void, IndexError> refresh_translations_if_stale();

  // ---- tags.cpp ----
  // Every tag key carried by a readable file, with its count; most used first, then by key.
  [[nodiscard]] std::expected<std::vector<tags::TagCount>, IndexError> tags();

  // ---- stars.cpp ----
  // Stars or unstars a catalogued file by its library root and relative path. Starring twice
  // keeps the first time; unstarring an unstarred file is no error. An unknown id: not_found.
  [[nodiscard]] std::expected<void, IndexError> set_starred(ks_core::model::FileId file, bool starred);

  // ---- history.cpp ----
  // Stores one event: a listen (merged into the newest row when that is the same file), a search
  // of a filter set that restricts something (merged when it continues the newest one), a spot
  // (always a row of its own) or an export (only its day counter); bumps the day counters. Each
  // statement commits by itself.
  [[nodiscard]] std::expected<void, IndexError> record(const history::HistoryEvent& event);
  // Deletes the listens, searches and spots older than `before`; returns how many went.
  [[nodiscard]] std::expected<std::uint64_t, IndexError> purge_history(std::int64_t before);
  // The distinct ids of the files listened to at or after `since`, in no promised order.
  [[nodiscard]] std::expected<std::vector<ks_core::model::FileId>, IndexError> heard_since(std::int64_t since);

  // ---- history_pages.cpp ----
  // The entries of one kind at or after `since`, newest first (the higher id first among equal
  // moments), narrowed by `query` (its trimmed search key inside the name or path, the track or
  // session of a spot, the query text of a search), at most history::kPageLimit. Every row from
  // `since` on is read; sounds are resolved only for kept entries. A stored search whose filter
  // does not read is left out with a warning.
  [[nodiscard]] std::expected<history::HistoryPage, IndexError> history(history::HistoryKind kind, std::int64_t since,
                                                                        std::string_view query);
  // The current record of a remembered sound: the file with the stored id when its path and its
  // library's root are still the stored ones, else the file at the stored root and relative path;
  // none when neither exists.
  [[nodiscard]] std::expected<std::optional<ks_core::model::SoundFile>, IndexError> resolve(
      const history::SoundRef& sound);

  // ---- search_expand.cpp ----
  // The full-text expressions of a parsed query with this handle's glossary and vocabulary
  // suggestions; the words of the library names (for the column guard) are read anew each call,
  // and unreadable names only drop the guard. Never fails.
  [[nodiscard]] search::Expressions fts_expressions(const ks_core::query::Query& query);

  // ---- search_sql.cpp ----
  // One page of the files the filter set selects, in the requested order, with the match count
  // up to search::kCountCap and the expanded query terms. A limit of 0 means no limit. Broken
  // files are left out unless the filter includes them. Errors: database (an interrupt from
  // another thread included: interrupted() is true, the handle stays usable), filter_cycle (a
  // saved search or quick filter reached twice, or nested more than search::kMaxNesting deep),
  // invalid (a query text beyond the limits of search::parse_query).
  [[nodiscard]] std::expected<search::SearchResult, IndexError> search_sorted(const ks_core::filter::FilterSet& filter,
                                                                              search::SortBy sort, search::SortDir dir,
                                                                              std::uint32_t limit,
                                                                              std::uint32_t offset);
  // The files of these ids in the ids' order, read search::kIdChunk at a time; unknown ids are
  // skipped and a repeated id gives its file once.
  [[nodiscard]] std::expected<std::vector<ks_core::model::SoundFile>, IndexError> files_in_order(
      std::span<const ks_core::model::FileId> ids);

  // ---- search_file.cpp ----
  // The file with this id, or none.
  [[nodiscard]] std::expected<std::optional<ks_core::model::SoundFile>, IndexError> file(ks_core::model::FileId id);
  // The file of the library at exactly this relative path (bytes compared), or none.
  [[nodiscard]] std::expected<std::optional<ks_core::model::SoundFile>, IndexError> file_by_rel_path(
      ks_core::model::LibraryId library, std::string_view rel_path);

  // ---- vocab.cpp ----
  // Recomputes the index vocabulary in a transaction of its own and drops this handle's cached
  // vocabulary; returns the number of words. On failure table, version and cache stay as they were.
  [[nodiscard]] std::expected<std::uint64_t, IndexError> refresh_vocabulary();
  // The vocabulary of the stored version: the cached one when it was built for exactly that
  // version text, else read from the table and cached (one small query per call otherwise). A
  // pointer handed out stays valid and unchanged when a newer vocabulary replaces it.
  [[nodiscard]] std::expected<std::shared_ptr<const ks_glossary::translit::Vocabulary>, IndexError> vocabulary();
  // At most 3 Latin words of the catalogue the Russian `word` may stand for. Never fails: a
  // vocabulary that does not read gives a warning and no suggestions.
  [[nodiscard]] std::vector<std::string> suggestions(std::string_view word);

  // ---- scan.cpp ----
  // Brings the folder `root` into the catalogue (scan.hpp): finds or creates its library, walks it,
  // compares with the stored files in one transaction, then, as the options say, reads headers in
  // batches of at most scan::kBatch files (one transaction each), fills missing markers, resolves
  // pack covers and the library cover, stamps the scan time and refreshes the vocabulary when
  // anything changed. Not a folder: not_folder with `root` as given, nothing written. Any other
  // failure ends the scan with its error; what was committed before stays.
  [[nodiscard]] std::expected<scan::ScanReport, IndexError> scan_library(const std::filesystem::path& root,
                                                                         const scan::ScanOptions& options,
                                                                         scan::ProgressSink& sink);
  // Scans the library's stored root with its stored name and volume, both stages on; when the
  // root is not a folder, only marks the library and its files offline (no progress, scan time
  // untouched). An unknown id: not_found ("библиотека 42").
  [[nodiscard]] std::expected<scan::ScanReport, IndexError> rescan_library(ks_core::model::LibraryId id,
                                                                           scan::ProgressSink& sink);

  // ---- volume.cpp ----
  // Whether the library's root is there (recording its volume and the path on it), found on its
  // volume under another mount path (relocated), or missing (marked offline). Lists the mounted
  // volumes at most once, and only for a missing root with a stored volume. An unknown id:
  // not_found ("библиотека 42").
  [[nodiscard]] std::expected<volume::RootState, IndexError> check_root(ks_core::model::LibraryId id,
                                                                        const volume::Volumes& volumes);
  // check_root for every library in the order of libraries(), sharing one listing of the mounted
  // volumes, made when the first library needs it. The first error ends the pass.
  [[nodiscard]] std::expected<std::vector<std::pair<ks_core::model::LibraryId, volume::RootState>>, IndexError>
  check_roots(const volume::Volumes& volumes);
  // Moves the library from `old_root` to `new_root` in one transaction: its root (online again),
  // its files online, stars and history rows of the old root, and cover pictures that lie inside
  // the old root. File paths (relative), searches and cached thumbnails stay.
  [[nodiscard]] std::expected<void, IndexError> relocate_library(ks_core::model::LibraryId id,
                                                                 std::string_view old_root, std::string_view new_root);

 private:
  Index(ks_sqlite::Connection conn, std::filesystem::path cache_folder, ks_glossary::Glossary glossary) noexcept
      : conn_(std::move(conn)), cache_folder_(std::move(cache_folder)), glossary_(std::move(glossary)) {}

  // ---- volume.cpp ----
  // One library's check; `mounted` is the pass's listing, filled on first need.
  [[nodiscard]] std::expected<volume::RootState, IndexError> check_one(
      ks_core::model::LibraryId id, const volume::Volumes& volumes,
      std::optional<std::vector<volume::Volume>>& mounted);

  // ---- glossary.cpp ----
  // The common end of every glossary change, inside its write transaction: reloads the glossary,
  // recomputes the full-text rows holding `stems` or a stem of the entries of `keys` as they stand.
  [[nodiscard]] std::expected<void, IndexError> apply_glossary_change(std::vector<std::string> stems,
                                                                      std::span<const std::string> keys);

  ks_sqlite::Connection conn_;
  std::filesystem::path cache_folder_;
  ks_glossary::Glossary glossary_;
  std::optional<VocabularyCache> vocabulary_cache_;  // empty at open and after a library is removed
};

}  // namespace ks_index::db
