// ks_index/scan.cpp: the library scanner. Order of work: library row, walk, the comparison with
// the stored files (in chunks, then the offline marking), header batches, markers batches, pack
// covers, a first scan's full-text merge, library cover, scan time, vocabulary. Everything a row
// holds that follows from a file's facts alone is built on the pool; the writer binds and runs
// statements while the pool reads and prepares the next batch.
#include "ks_index/scan/scan.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks_core/clock.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/scan/pack_covers.hpp"
#include "ks_index/scan/parallel.hpp"
#include "ks_index/scan/progress.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_media/covers.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::scan {
namespace {

using ks_core::model::FileId;
using ks_core::model::LibraryId;
namespace text = ks_core::text;

constexpr std::string_view kTarget = "ks_index::scan";

std::uint64_t counted(std::int64_t changes) { return ks_core::saturating_cast<std::uint64_t>(changes); }

std::string tags_json(const std::vector<std::string>& tags) {
  ks_core::json::Writer w;
  w.begin_array();
  for (const auto& tag : tags) w.string(tag);
  w.end_array();
  return std::move(w).take();
}

// The last component of the path when it is an ordinary name (not empty, "." or "..").
std::optional<std::filesystem::path> ordinary_name(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The file name of a path for progress reports.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  const auto name = ordinary_name(path);
  if (!name) return std::nullopt;
  return text::from_lossy_utf8(name->native());
}

// The name a new library takes from its root: the last ordinary component, else the root itself.
std::string default_name(const std::string& root) {
  const auto name = ordinary_name(root);
  return name ? text::to_nfc(text::from_lossy_utf8(name->native())) : root;
}

// A NUL byte would cut the path short at the system call and name another folder.
bool is_folder(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

// What the catalogue holds of one file of the library, read once per scan.
struct Stored {
  FileId id = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool offline = false;
  bool header_read = false;
  bool markers_null = false;
  std::int64_t cover_state = kCoverUnresolved;
  std::optional<std::int64_t> cover_id;
  bool seen = false;  // found by this walk
};

// The library's files, sorted by the bytes of their relative paths as the walk's list is. A sorted
// list rather than a hash map, and every path in one buffer rather than a string each: no node or
// string per file to allocate and free, and the rows come in this order already through the
// (library_id, rel_path) index.
class StoredFiles {
 public:
  struct Entry {
    std::size_t offset = 0;  // of the relative path in the buffer
    std::size_t length = 0;
    Stored file;
  };

  [[nodiscard]] std::string_view path(const Entry& e) const noexcept { return {paths_.data() + e.offset, e.length}; }

  void add(std::span<const std::uint8_t> rel_path, const Stored& file) {
    entries_.push_back({paths_.size(), rel_path.size(), file});
    if (!rel_path.empty()) paths_.append(reinterpret_cast<const char*>(rel_path.data()), rel_path.size());
  }

  // Sorts by path unless already sorted.
  void sort() {
    const auto before = [this](const Entry& a, const Entry& b) { return path(a) < path(b); };
    if (!std::ranges::is_sorted(entries_, before)) std::ranges::stable_sort(entries_, before);
  }

  // The stored file at `rel_path`, or null. The entry `next` is looked at first, and `next` is left
  // after the entry found: the walk lists a library's files in the order of its stored rows, so on
  // a rescan the next entry is nearly always the file, and a search of the whole list is paid only
  // where files were added or removed.
  [[nodiscard]] Stored* find_after(std::string_view rel_path, std::size_t& next) {
    if (next < entries_.size() && path(entries_[next]) == rel_path) return &entries_[next++].file;
    const auto it =
        std::ranges::lower_bound(entries_, rel_path, std::less<>{}, [this](const Entry& e) { return path(e); });
    if (it == entries_.end() || path(*it) != rel_path) return nullptr;
    next = static_cast<std::size_t>(it - entries_.begin()) + 1;
    return &it->file;
  }

  [[nodiscard]] std::span<const Entry> entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  // Frees the memory.
  void clear() noexcept {
    std::string().swap(paths_);
    std::vector<Entry>().swap(entries_);
  }

 private:
  std::string paths_;
  std::vector<Entry> entries_;
};

// One row of stored_state's statement, added to `out`. The three flags come packed in one column
// (offline in bit 0, header_read = 1 in bit 1, markers IS NULL in bit 2) and the path as the bytes
// of its text: each column read costs a storage-class check and, for a text, a string of its own.
std::expected<void, ks_sqlite::Error> add_stored_row(const ks_sqlite::Row& row, StoredFiles& out) {
  const auto id = row.get<std::int64_t>(0);
  const auto rel = row.blob(1);
  const auto size = row.get<std::int64_t>(2);
  const auto mtime = row.get<std::int64_t>(3);
  const auto flags = row.get<std::int64_t>(4);
  const auto cover_state = row.get<std::int64_t>(5);
  const auto cover_id = row.get<std::optional<std::int64_t>>(6);
  if (!id) return std::unexpected(id.error());
  if (!rel) return std::unexpected(rel.error());
  if (!size) return std::unexpected(size.error());
  if (!mtime) return std::unexpected(mtime.error());
  if (!flags) return std::unexpected(flags.error());
  if (!cover_state) return std::unexpected(cover_state.error());
  if (!cover_id) return std::unexpected(cover_id.error());
  out.add(*rel, Stored{.id = *id,
                       .size = *size < 0 ? 0 : static_cast<std::uint64_t>(*size),
                       .mtime = *mtime,
                       .offline = (*flags & 1) != 0,
                       .header_read = (*flags & 2) != 0,
                       .markers_null = (*flags & 4) != 0,
                       .cover_state = *cover_state,
                       .cover_id = *cover_id});
  return {};
}

// The rows at this many evenly spaced rowids tell how much of the files table a library holds.
constexpr std::int64_t kShareSamples = 64;

// Whether `library` holds at least a third of the files table, judged by the rows at evenly spaced
// rowids. A library's rows are added by its scans, in runs of consecutive rowids, so a few dozen
// samples judge its share well enough to choose how to read them.
std::expected<bool, IndexError> holds_third_of_files(ks_sqlite::Connection& conn, LibraryId library) {
  const auto top = statement::scalar<std::int64_t>(conn, "SELECT coalesce(max(id), 0) FROM files");
  if (!top) return std::unexpected(top.error());
  const std::int64_t max_id = top->value_or(0);
  if (max_id < 1) return false;
  std::int64_t hits = 0;
  for (std::int64_t i = 0; i < kShareSamples; ++i) {
    // (max_id - 1) * (2i + 1) / (2 * kShareSamples), split so that no product overflows: a
    // catalogue may hold a row whose id was given near the largest one.
    const std::int64_t span = max_id - 1;
    const std::int64_t odd = 2 * i + 1;
    const std::int64_t rowid =
        1 + span / (2 * kShareSamples) * odd + span % (2 * kShareSamples) * odd / (2 * kShareSamples);
    const auto owner =
        statement::scalar<std::int64_t>(conn, "SELECT library_id FROM files WHERE id >= ?1 ORDER BY id LIMIT 1", rowid);
    if (!owner) return std::unexpected(owner.error());
    if (*owner == library) ++hits;
  }
  return 3 * hits >= kShareSamples;
}

// Every file of the library. Through the (library_id, rel_path) index the rows come in path order,
// but each is then looked up in the table: a pass over the whole table reads 100,000 rows about a
// fifth faster, so where the library holds a large share of the table the pass reads its rows,
// sorted afterwards (those of a library scanned once are in path order already, added in walk
// order).
std::expected<StoredFiles, IndexError> stored_state(ks_sqlite::Connection& conn, LibraryId library) {
  const auto whole_table = holds_third_of_files(conn, library);
  if (!whole_table) return std::unexpected(whole_table.error());
  // add_stored_row's columns, whichever way the rows are reached.
  constexpr std::string_view kColumns =
      "SELECT id, CAST(rel_path AS BLOB), size, mtime,\n"
      "       (offline != 0) | ((header_read = 1) << 1) | ((markers IS NULL) << 2),\n"
      "       cover_state, cover_id\n";
  auto stmt = statement::checked(
      conn.prepare(std::string(kColumns) + (*whole_table ? "FROM files NOT INDEXED WHERE library_id = ?1"
                                                         : "FROM files WHERE library_id = ?1 ORDER BY rel_path")));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = statement::checked(stmt->bind_all(library)); !b) return std::unexpected(b.error());
  StoredFiles out;
  while (true) {
    const auto more = statement::checked(stmt->step());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = statement::checked(add_stored_row(stmt->row(), out)); !r) return std::unexpected(r.error());
  }
  // The index gives SQLite's text order, that of the bytes too, and the pass rowid order: the order
  // is checked, not assumed, as lookups depend on it.
  out.sort();
  return out;
}

bool takes_markers_pass(std::string_view ext) { return ext == "wav" || ext == "aif" || ext == "aiff"; }

// A file whose path on disk is known: the header to read, or the markers to fill in. For a header
// to read, also the name and folder stored in its row, which its full-text row is built from.
struct Target {
  FileId id = 0;
  std::filesystem::path path;
  std::string name;
  std::string folder;
  bool added = false;  // a row this scan inserted: no tags of it are stored yet
};

using Names = std::pair<std::string, std::string>;  // a file row's name and folder

// The name and folder stored in the file's row; both "" for an unknown id.
std::expected<Names, IndexError> stored_names(ks_sqlite::Connection& conn, FileId file);

// Frees the inline bytes of the facts' picture (its key stays); an in-file picture holds none.
// A header task keeps only the key: the resolver reads a picture's bytes again from its audio
// file when it renders the thumbnail, so a batch of files with distinct large covers does not
// hold them all in memory at once.
void drop_bytes(meta::FileFacts& facts) {
  if (!facts.picture) return;
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&facts.picture->source)) {
    std::vector<std::uint8_t>().swap(*bytes);
  }
}

// The statements of a scan's row writes. Held, each is prepared on its first use and kept for
// the stage: lent from the connection's cache instead, every run looks it up by its text, takes a
// list node and clears its bindings on the way back, for each of a file's five or six statements.
// Not held, they come from the cache (a single write outside a stage).
class RowWrites {
 public:
  enum Which : std::size_t {
    kInsertFile,
    kInsertText,
    kFacts,
    kFactsAndCover,
    kClearTags,
    kAddTag,
    kUpdateText,
    kCount
  };

  RowWrites(ks_sqlite::Connection& conn, bool held) : conn_(conn), held_(held) {}

  template <class... Args>
  [[nodiscard]] std::expected<std::uint64_t, IndexError> run(Which which, const Args&... values) {
    if (!held_) {
      const auto changed = statement::execute(conn_, kSql[which], values...);
      if (!changed) return std::unexpected(changed.error());
      return counted(*changed);
    }
    auto& stmt = held_stmts_[which];
    if (!stmt.valid()) {
      auto prepared = statement::checked(conn_.prepare(kSql[which]));
      if (!prepared) return std::unexpected(prepared.error());
      stmt = std::move(*prepared);
    }
    const auto changed = statement::execute(stmt, values...);
    if (!changed) return std::unexpected(changed.error());
    return counted(*changed);
  }

  [[nodiscard]] ks_sqlite::Connection& connection() noexcept { return conn_; }

 private:
  static constexpr std::string_view kSql[kCount] = {
      "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, offline,\n"
      "             header_read, added_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, ?8)",
      "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "UPDATE files SET header_read = 1, duration_samples = ?2, sample_rate = ?3,\n"
      "            bit_depth = ?4, channels = ?5, format = ?6, description = ?7, originator = ?8,\n"
      "            project = ?9, scene = ?10, take = ?11, note = ?12, cat_id = ?13, category = ?14,\n"
      "            subcategory = ?15, tags = ?16, error = ?17, markers = ?18\n"
      "         WHERE id = ?1",
      // The header stage's form: one rewrite of the row instead of a second UPDATE for its cover.
      "UPDATE files SET header_read = 1, duration_samples = ?2, sample_rate = ?3,\n"
      "            bit_depth = ?4, channels = ?5, format = ?6, description = ?7, originator = ?8,\n"
      "            project = ?9, scene = ?10, take = ?11, note = ?12, cat_id = ?13, category = ?14,\n"
      "            subcategory = ?15, tags = ?16, error = ?17, markers = ?18, cover_id = ?19, cover_state = ?20\n"
      "         WHERE id = ?1",
      "DELETE FROM file_tags WHERE file_id = ?1",
      "INSERT OR IGNORE INTO file_tags (key, name, file_id) VALUES (?1, ?2, ?3)",
      "UPDATE fts SET name = ?2, description = ?3, tags = ?4, ucs = ?5, folder = ?6,\n"
      "                library_name = ?7, stems = ?8\n"
      "             WHERE rowid = ?1",
  };

  ks_sqlite::Connection& conn_;
  bool held_;
  ks_sqlite::Statement held_stmts_[kCount];
};

std::expected<std::uint64_t, IndexError> insert_with(RowWrites& writes, LibraryId library, const Found& found,
                                                     const fts::FtsText& fts, FileId* new_id) {
  auto row = writes.run(RowWrites::kInsertFile, library, found.rel_path, found.folder, found.name,
                        text::ascii_lower(found.ext), ks_core::saturating_cast<std::int64_t>(found.size), found.mtime,
                        ks_core::clock::unix_seconds());
  if (!row) return std::unexpected(row.error());
  const FileId id = writes.connection().last_insert_rowid();
  if (new_id != nullptr) *new_id = id;
  auto fts_row = writes.run(RowWrites::kInsertText, id, fts.name, fts.description, fts.tags, fts.ucs, fts.folder,
                            fts.library_name, fts.stems);
  if (!fts_row) return std::unexpected(fts_row.error());
  return *row + *fts_row;
}

// write_prepared through `writes`. The full-text row as FtsText::upsert writes it: updated, or
// inserted when there is none.
std::expected<std::uint64_t, IndexError> write_with(RowWrites& writes, FileId file, const meta::FileFacts& facts,
                                                    const PreparedFacts& prepared, const CoverChoice* cover,
                                                    bool may_have_tags) {
  const auto& m = facts.metadata;
  std::optional<std::int64_t> duration;
  std::optional<std::int64_t> rate;
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> channels;
  std::optional<std::string_view> format;
  if (facts.props) {
    duration = ks_core::saturating_cast<std::int64_t>(facts.props->duration);
    rate = facts.props->sample_rate;
    bits = facts.props->bit_depth;
    channels = facts.props->channels;
    format = ks_core::model::name(facts.props->format);
  }
  const auto updated =
      cover == nullptr
          ? writes.run(RowWrites::kFacts, file, duration, rate, bits, channels, format, m.description, m.originator,
                       m.project, m.scene, m.take, m.note, m.cat_id, m.category, m.subcategory, prepared.tags_json,
                       facts.error, prepared.markers_json)
          : writes.run(RowWrites::kFactsAndCover, file, duration, rate, bits, channels, format, m.description,
                       m.originator, m.project, m.scene, m.take, m.note, m.cat_id, m.category, m.subcategory,
                       prepared.tags_json, facts.error, prepared.markers_json, cover->id, cover->state);
  if (!updated) return std::unexpected(updated.error());
  std::uint64_t changes = *updated;
  if (cover != nullptr) changes += *updated;  // what set_cover's own UPDATE counted

  if (may_have_tags) {
    auto cleared = writes.run(RowWrites::kClearTags, file);
    if (!cleared) return std::unexpected(cleared.error());
    changes += *cleared;
  }
  for (const auto& key : prepared.tag_keys) {
    auto added = writes.run(RowWrites::kAddTag, key.key, key.name, file);
    if (!added) return std::unexpected(added.error());
    changes += *added;
  }
  const auto& t = prepared.text;
  auto text_row =
      writes.run(RowWrites::kUpdateText, file, t.name, t.description, t.tags, t.ucs, t.folder, t.library_name, t.stems);
  if (!text_row) return std::unexpected(text_row.error());
  if (*text_row == 0) {
    text_row = writes.run(RowWrites::kInsertText, file, t.name, t.description, t.tags, t.ucs, t.folder, t.library_name,
                          t.stems);
    if (!text_row) return std::unexpected(text_row.error());
  }
  return changes + *text_row;
}

}  // namespace

fts::FtsText listed_text(const Found& found, std::string_view library_name, const ks_glossary::Glossary& glossary) {
  return fts::FtsText(found.name, found.folder, library_name, ks_core::model::Metadata{}, glossary);
}

std::expected<std::uint64_t, IndexError> insert_listed(ks_sqlite::Connection& conn, LibraryId library,
                                                       const Found& found, const fts::FtsText& fts, FileId* new_id) {
  RowWrites writes(conn, false);
  return insert_with(writes, library, found, fts, new_id);
}

std::expected<std::uint64_t, IndexError> insert_file(ks_sqlite::Connection& conn, LibraryId library, const Found& found,
                                                     std::string_view library_name,
                                                     const ks_glossary::Glossary& glossary, FileId* new_id) {
  return insert_listed(conn, library, found, listed_text(found, library_name, glossary), new_id);
}

PreparedFacts prepare_facts(const meta::FileFacts& facts, std::string_view name, std::string_view folder,
                            std::string_view library_name, const ks_glossary::Glossary& glossary) {
  const auto& m = facts.metadata;
  return PreparedFacts{.tags_json = tags_json(m.tags),
                       .markers_json = ks_core::model::markers_json(facts.markers),
                       .tag_keys = tags::of(m.tags, m.category),
                       .text = fts::FtsText(name, folder, library_name, m, glossary)};
}

std::expected<std::uint64_t, IndexError> write_prepared(ks_sqlite::Connection& conn, FileId file,
                                                        const meta::FileFacts& facts, const PreparedFacts& prepared,
                                                        const CoverChoice* cover, bool may_have_tags) {
  RowWrites writes(conn, false);
  return write_with(writes, file, facts, prepared, cover, may_have_tags);
}

namespace {
std::expected<Names, IndexError> stored_names(ks_sqlite::Connection& conn, FileId file) {
  auto names = statement::one<Names>(
      conn, "SELECT name, folder FROM files WHERE id = ?1",
      [](const ks_sqlite::Row& r) -> std::expected<Names, ks_sqlite::Error> {
        ks_sqlite::Columns c(r);
        auto n = c.next<std::string>();
        auto f = c.next<std::string>();
        if (!n) return std::unexpected(n.error());
        if (!f) return std::unexpected(f.error());
        return Names{std::move(*n), std::move(*f)};
      },
      file);
  if (!names) return std::unexpected(names.error());
  return std::move(*names).value_or(Names{});
}
}  // namespace

std::expected<std::uint64_t, IndexError> write_facts(ks_sqlite::Connection& conn, FileId file,
                                                     const meta::FileFacts& facts, std::string_view library_name,
                                                     const ks_glossary::Glossary& glossary) {
  const auto names = stored_names(conn, file);
  if (!names) return std::unexpected(names.error());
  return write_prepared(conn, file, facts, prepare_facts(facts, names->first, names->second, library_name, glossary));
}

std::expected<std::string, IndexError> folder_of(ks_sqlite::Connection& conn, FileId file) {
  auto folder = statement::scalar<std::string>(conn, "SELECT folder FROM files WHERE id = ?1", file);
  if (!folder) return std::unexpected(folder.error());
  return std::move(*folder).value_or(std::string());
}

}  // namespace ks_index::scan

namespace ks_index::db {
namespace {

using ks_core::model::FileId;
using ks_core::model::LibraryId;
using scan::kBatch;
using scan::ScanReport;
namespace text = ks_core::text;

// Files whose relative paths are equal after NFC (two names on disk that differ only in their
// Unicode composition) would break the one-row-per-path rule: the first in walk order is kept.
void drop_equal_paths(std::vector<scan::Found>& found) {
  if (found.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].rel_path == found[kept].rel_path) {
      ks_core::log::warn(
          scan::kTarget, "файл пропущен: его путь совпадает с путём другого файла",
          {{"path", text::from_lossy_utf8(found[i].path)}, {"kept", text::from_lossy_utf8(found[kept].path)}});
      continue;
    }
    if (++kept != i) found[kept] = std::move(found[i]);
  }
  found.resize(kept + 1);
}

// What a scan reads of its library's row: the catalogue's own lookup also counts the library's
// files, twice, which on a rescan of a large library cost as much as comparing a chunk.
struct LibraryRow {
  std::string name;
  std::string root_path;
  std::optional<std::string> volume_id;
};

std::expected<std::optional<LibraryRow>, IndexError> library_row(Index& index, LibraryId id) {
  return statement::one<LibraryRow>(
      index.connection(), "SELECT name, root_path, volume_id FROM libraries WHERE id = ?1",
      [](const ks_sqlite::Row& r) -> std::expected<LibraryRow, ks_sqlite::Error> {
        ks_sqlite::Columns c(r);
        auto name = c.next<std::string>();
        auto root = c.next<std::string>();
        auto volume = c.next<std::optional<std::string>>();
        if (!name) return std::unexpected(name.error());
        if (!root) return std::unexpected(root.error());
        if (!volume) return std::unexpected(volume.error());
        return LibraryRow{std::move(*name), std::move(*root), std::move(*volume)};
      },
      id);
}

// The library's current name for the full-text rows; "" when its row cannot be found.
std::expected<std::string, IndexError> current_name(Index& index, LibraryId id) {
  const auto lib = library_row(index, id);
  if (!lib) return std::unexpected(lib.error());
  return *lib ? std::move((*lib)->name) : std::string();
}

// The work the comparison leaves for the later stages, each list in walk order.
struct Work {
  std::vector<scan::Target> to_read;
  std::vector<scan::Target> markers;
  scan::CoverWork covers;
};

// Runs step(i) for every i in [0, count), committing every kBatch steps in a write transaction of
// their own; the first failure rolls back its chunk and ends the run.
template <class Step>
std::expected<void, IndexError> in_chunks(ks_sqlite::Connection& conn, std::size_t count, Step&& step) {
  for (std::size_t start = 0; start < count; start += kBatch) {
    const std::size_t end = std::min(count, start + kBatch);
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    for (std::size_t i = start; i < end; ++i) {
      if (auto r = step(i); !r) return std::unexpected(r.error());
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
  }
  return {};
}

// A chunk's write transaction, begun at the chunk's first write: a chunk of unchanged files writes
// nothing, and the comparison of a rescan that finds nothing changed takes no write lock at all.
class ChunkWrite {
 public:
  explicit ChunkWrite(ks_sqlite::Connection& conn) noexcept : conn_(conn) {}

  [[nodiscard]] std::expected<void, IndexError> begin() {
    if (tx_) return {};
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
    if (!tx) return std::unexpected(tx.error());
    tx_.emplace(std::move(*tx));
    return {};
  }

  [[nodiscard]] std::expected<void, IndexError> commit() {
    if (!tx_) return {};
    return statement::checked(tx_->commit());
  }

 private:
  ks_sqlite::Connection& conn_;
  std::optional<ks_sqlite::Transaction> tx_;
};

// Compares one found file with its stored row inside the chunk's transaction, begun before its
// first write. `listed` is the full-text row built ahead for a file that is not stored
// (listed_text); null for a stored one. `entry` is the file's stored entry, null for a file not
// stored. A new file's path, name and folder move into the work list, and so do an unchanged
// file's path and folder for the cover pass: the walk's list is not read again once its file is
// compared.
std::expected<void, IndexError> compare_one(Index& index, ChunkWrite& chunk, scan::RowWrites& writes, LibraryId id,
                                            scan::Found& file, const fts::FtsText* listed, scan::Stored* entry,
                                            std::string_view library_name, ScanReport& report, Work& work) {
  auto& conn = index.connection();
  if (entry == nullptr) {
    if (auto r = chunk.begin(); !r) return r;
    FileId new_id = 0;
    const auto changed =
        listed != nullptr
            ? scan::insert_with(writes, id, file, *listed, &new_id)
            : scan::insert_with(writes, id, file, scan::listed_text(file, library_name, index.glossary()), &new_id);
    if (!changed) return std::unexpected(changed.error());
    report.changes += *changed;
    ++report.added;
    work.to_read.push_back({new_id, std::move(file.path), std::move(file.name), std::move(file.folder), true});
    return {};
  }
  auto& known = *entry;
  known.seen = true;
  // A stored row to read again keeps its own name and folder for its full-text row.
  const auto to_read = [&]() -> std::expected<void, IndexError> {
    auto names = scan::stored_names(conn, known.id);
    if (!names) return std::unexpected(names.error());
    work.to_read.push_back({known.id, file.path, std::move(names->first), std::move(names->second), false});
    return {};
  };
  if (known.size == file.size && known.mtime == file.mtime) {
    if (known.offline) {
      if (auto r = chunk.begin(); !r) return r;
      const auto changed = statement::execute(conn, "UPDATE files SET offline = 0 WHERE id = ?1", known.id);
      if (!changed) return std::unexpected(changed.error());
      report.changes += scan::counted(*changed);
      ++report.restored;
    } else {
      ++report.unchanged;
    }
    if (!known.header_read) return to_read();
    if (known.markers_null && scan::takes_markers_pass(file.ext))
      work.markers.push_back({known.id, file.path, {}, {}, false});
    if (known.cover_state == scan::kCoverUnresolved) {
      work.covers.unresolved.push_back({known.id, std::move(file.path), std::move(file.folder)});
    } else if (known.cover_state == scan::kCoverFolder) {
      work.covers.folder_derived.push_back({std::move(file.folder), known.id, known.cover_id});
    }
    return {};
  }
  if (auto r = chunk.begin(); !r) return r;
  const auto changed = statement::execute(
      conn,
      "UPDATE files SET size = ?2, mtime = ?3, offline = 0, header_read = 0,\n"
      "                            duration_samples = NULL, sample_rate = NULL, bit_depth = NULL,\n"
      "                            channels = NULL, format = NULL, description = NULL, originator = NULL,\n"
      "                            project = NULL, scene = NULL, take = NULL, note = NULL, cat_id = NULL,\n"
      "                            category = NULL, subcategory = NULL, tags = NULL, error = NULL,\n"
      "                            peak_db = NULL, markers = NULL, cover_id = NULL, cover_state = 0\n"
      "                         WHERE id = ?1",
      known.id, ks_core::saturating_cast<std::int64_t>(file.size), file.mtime);
  if (!changed) return std::unexpected(changed.error());
  report.changes += scan::counted(*changed);
  ++report.updated;
  return to_read();
}

// Runs write(b) for b in [0, batches) on this thread while prepare(b + 1) runs beside it;
// prepare(0) runs first, alone. arm(b) runs on this thread just before prepare(b) starts, for what
// both sides must find in place. prepare returns a for_each result, write an IndexError result;
// the first failure of either ends the run (a batch whose preparation failed is not written).
template <class Arm, class Prepare, class Write>
std::expected<void, IndexError> pipelined(std::size_t batches, Arm&& arm, Prepare&& prepare, Write&& write) {
  if (batches == 0) return {};
  arm(std::size_t{0});
  if (auto first = prepare(std::size_t{0}); !first) return std::unexpected(IndexError::task_failed(first.error()));
  for (std::size_t b = 0; b < batches; ++b) {
    std::expected<void, std::string> next;
    std::expected<void, IndexError> written;
    if (b + 1 < batches) {
      arm(b + 1);
      written = parallel::beside([&]() noexcept { next = prepare(b + 1); }, [&] { return write(b); });
    } else {
      written = write(b);
    }
    if (!written) return written;
    if (!next) return std::unexpected(IndexError::task_failed(next.error()));
  }
  return {};
}

std::size_t batches_of(std::size_t count) { return (count + kBatch - 1) / kBatch; }

// The comparison commits every kBatch files, so that another handle's write (a star, a listen)
// never waits longer than one chunk, however large the library. A scan stopped between chunks
// leaves rows that the next scan finds as stored: a new row unread, a changed one reset for
// re-reading, so that scan ends where an uninterrupted one would have. The full-text rows of a
// chunk's new files are built on the pool while the chunk before is written.
std::expected<Work, IndexError> compare(Index& index, LibraryId id, std::vector<scan::Found>& found,
                                        scan::StoredFiles& stored, std::string_view library_name, ScanReport& report) {
  auto& conn = index.connection();
  const auto& glossary = index.glossary();
  Work work;
  // Two chunks' rows: the one being written and the one being built. The side building only looks
  // keys up in `stored`; the writer changes nothing but the `seen` flags of its entries meanwhile.
  std::vector<std::optional<fts::FtsText>> listed[2];
  std::vector<scan::Stored*> entries_of[2];  // each file's stored entry, looked up beside the rows
  std::size_t next_entry = 0;                // where the next lookup starts; prepare's alone
  scan::RowWrites writes(conn, true);
  const auto compared = pipelined(
      batches_of(found.size()), [](std::size_t) {},
      [&](std::size_t b) {
        const std::size_t start = b * kBatch;
        auto& rows = listed[b % 2];
        auto& entries = entries_of[b % 2];
        rows.assign(std::min(kBatch, found.size() - start), std::nullopt);
        entries.resize(rows.size());
        bool any_new = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          entries[i] = stored.find_after(found[start + i].rel_path, next_entry);
          any_new = any_new || entries[i] == nullptr;
        }
        if (!any_new) return std::expected<void, std::string>{};
        return parallel::for_each(rows.size(), [&](std::size_t i) {
          if (entries[i] == nullptr) rows[i] = scan::listed_text(found[start + i], library_name, glossary);
        });
      },
      [&](std::size_t b) -> std::expected<void, IndexError> {
        const std::size_t start = b * kBatch;
        const auto& rows = listed[b % 2];
        const auto& entries = entries_of[b % 2];
        ChunkWrite chunk(conn);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto* row = rows[i] ? &*rows[i] : nullptr;
          if (auto r =
                  compare_one(index, chunk, writes, id, found[start + i], row, entries[i], library_name, report, work);
              !r)
            return r;
        }
        return chunk.commit();
      });
  if (!compared) return std::unexpected(compared.error());
  // Only now is a file known to be missing: every found one has been compared.
  std::vector<FileId> vanished;
  for (const auto& entry : stored.entries()) {
    if (!entry.file.seen && !entry.file.offline) vanished.push_back(entry.file.id);
  }
  std::ranges::sort(vanished);
  const auto marked = in_chunks(conn, vanished.size(), [&](std::size_t i) -> std::expected<void, IndexError> {
    const auto changed = statement::execute(conn, "UPDATE files SET offline = 1 WHERE id = ?1", vanished[i]);
    if (!changed) return std::unexpected(changed.error());
    report.changes += scan::counted(*changed);
    ++report.marked_offline;
    return {};
  });
  if (!marked) return std::unexpected(marked.error());
  return work;
}

// The header reports of one batch. A batch is read while the one before it is still being written,
// but its reports wait until that one is stored: a count the progress shows is never ahead of the
// committed batches by more than the batch in hand, as when batches were read one after another.
// file_read() runs on pool threads; release() on the writer, once.
class HeldReports {
 public:
  HeldReports(scan::ProgressSink& sink, std::atomic<std::uint64_t>& done, std::uint64_t total, bool released)
      : sink_(sink), done_(done), total_(total), released_(released) {}

  void file_read(const std::filesystem::path& path) {
    // The name is taken here, on the pool, so that a held batch's release costs the writer only
    // the reports themselves.
    auto name = scan::file_name_of(path);
    {
      const std::lock_guard lock(mutex_);
      if (!released_) {
        held_.push_back(std::move(name));
        return;
      }
    }
    send(std::move(name));
  }

  void release() {
    std::vector<std::optional<std::string>> held;
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& name : held) send(std::move(name));
  }

 private:
  void send(std::optional<std::string> name) {
    const auto n = done_.fetch_add(1, std::memory_order_relaxed) + 1;
    sink_.report({scan::ScanPhase::Headers, n, total_, std::move(name)});
  }

  scan::ProgressSink& sink_;
  std::atomic<std::uint64_t>& done_;
  const std::uint64_t total_;
  std::mutex mutex_;
  bool released_;                                 // under mutex_
  std::vector<std::optional<std::string>> held_;  // under mutex_: the names read before the release
};

// One header batch: the facts of its files and what their rows are made of, built on the pool.
struct HeaderBatch {
  std::vector<meta::FileFacts> facts;
  std::vector<scan::PreparedFacts> rows;
  std::optional<HeldReports> reports;
};

// The header stage: batches of at most kBatch files, read and prepared in parallel (the next batch
// while this one is written), written in list order in one transaction each, then their
// thumbnails rendered.
std::expected<void, IndexError> read_headers(Index& index, LibraryId id, const std::vector<scan::Target>& to_read,
                                             scan::CoverResolver& resolver, scan::ProgressSink& sink,
                                             ScanReport& report) {
  auto& conn = index.connection();
  const auto library_name = current_name(index, id);
  if (!library_name) return std::unexpected(library_name.error());
  const auto& glossary = index.glossary();
  std::atomic<std::uint64_t> done{0};
  const std::uint64_t total = to_read.size();
  HeaderBatch batches[2];
  scan::RowWrites writes(conn, true);
  const auto targets_of = [&](std::size_t b) {
    const std::size_t start = b * kBatch;
    return std::span<const scan::Target>(to_read.data() + start, std::min(kBatch, to_read.size() - start));
  };
  // Runs on the writer for batch 0, beside the writer for the others: it touches only its own batch.
  const auto prepare = [&](std::size_t b) {
    const auto targets = targets_of(b);
    auto& batch = batches[b % 2];
    batch.facts.assign(targets.size(), meta::FileFacts{});
    batch.rows.assign(targets.size(), scan::PreparedFacts{});
    return parallel::for_each(targets.size(), [&](std::size_t i) {
      batch.facts[i] = meta::read(targets[i].path);
      scan::drop_bytes(batch.facts[i]);
      batch.rows[i] = scan::prepare_facts(batch.facts[i], targets[i].name, targets[i].folder, *library_name, glossary);
      batch.reports->file_read(targets[i].path);
    });
  };
  const auto write = [&](std::size_t b) -> std::expected<void, IndexError> {
    const auto targets = targets_of(b);
    const auto& batch = batches[b % 2];
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    // Pictures first, in batch order, so the first file of a picture names its pack cover and is
    // where the thumbnail reads the bytes, whichever pool thread finished first.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& picture = batch.facts[i].picture;
      if (!picture) continue;
      const auto registered = resolver.embedded(conn, *picture, targets[i].path, targets[i].folder);
      if (!registered) return std::unexpected(registered.error());
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& facts = batch.facts[i];
      const auto file = targets[i].id;
      const auto& folder = targets[i].folder;
      if (facts.error) ++report.errors;
      // The cover first: the resolver writes only pack covers, so the file's row takes its facts
      // and its cover in one UPDATE.
      scan::CoverChoice cover{.id = std::nullopt, .state = scan::kCoverFolder};
      if (facts.picture) {
        const auto own = resolver.embedded(conn, *facts.picture, targets[i].path, folder);
        if (!own) return std::unexpected(own.error());
        if (*own) cover = {.id = *own, .state = scan::kCoverEmbedded};
      }
      if (cover.state == scan::kCoverFolder) {
        const auto inherited = resolver.folder(conn, folder);
        if (!inherited) return std::unexpected(inherited.error());
        cover.id = *inherited;
      }
      const auto written = scan::write_with(writes, file, facts, batch.rows[i], &cover, !targets[i].added);
      if (!written) return std::unexpected(written.error());
      report.changes += *written;
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
    if (auto thumbs = finish_thumbs(conn, resolver, report.changes); !thumbs) return std::unexpected(thumbs.error());
    // The next batch's reports may go out now that this one is stored.
    if (auto& next = batches[(b + 1) % 2].reports; b + 1 < batches_of(to_read.size()) && next) next->release();
    return {};
  };
  // Each batch's report gate is in place before its preparation starts: batch 0's open, the
  // others closed until the batch before them is written.
  return pipelined(
      batches_of(to_read.size()), [&](std::size_t b) { batches[b % 2].reports.emplace(sink, done, total, b == 0); },
      prepare, write);
}

// Fills in the markers of rows read before markers were stored; no progress.
std::expected<void, IndexError> fill_markers(Index& index, const std::vector<scan::Target>& files, ScanReport& report) {
  auto& conn = index.connection();
  for (std::size_t start = 0; start < files.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, files.size() - start);
    std::vector<std::string> markers(count);
    const auto read = parallel::for_each(count, [&](std::size_t i) {
      markers[i] = ks_core::model::markers_json(meta::read(files[start + i].path).markers);
    });
    if (!read) return std::unexpected(IndexError::task_failed(read.error()));
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    for (std::size_t i = 0; i < count; ++i) {
      const auto changed =
          statement::execute(conn, "UPDATE files SET markers = ?2 WHERE id = ?1", files[start + i].id, markers[i]);
      if (!changed) return std::unexpected(changed.error());
      report.changes += scan::counted(*changed);
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
  }
  return {};
}

// WAL pages the scanning connection lets the log grow to before it copies them into the database.
// SQLite's 1000 makes a large first scan checkpoint (and sync) every few batches, which cost about
// a quarter of the scan; this keeps the log under about 40 MiB.
constexpr std::int64_t kScanCheckpointPages = 10'000;

// The end-of-scan merge of the full-text index writes at most a page per this many files scanned.
// The index of 100,000 files holds about 13,000 pages: 5,000 pages of merging took about 0.4 s
// there and left word searches about a fifth faster than after a scan that merged as it went
// (twice as many pages merged all but two segments, for about twice the time). Bounded by the
// scan's own size, as other libraries' rows may share the index.
constexpr std::size_t kFilesPerMergedPage = 20;

// Raises the connection's automatic checkpoint threshold for the scan's writes and puts it back
// when the scan ends, however it ends, after copying what the log holds into the database, so
// that the next small write of another handle does not pay for the scan's pages. A setting of
// this connection only: nothing is stored in the file.
class ScanCheckpoints {
 public:
  explicit ScanCheckpoints(ks_sqlite::Connection& conn) : conn_(conn) {}
  ScanCheckpoints(const ScanCheckpoints&) = delete;
  ScanCheckpoints& operator=(const ScanCheckpoints&) = delete;
  ~ScanCheckpoints() {
    if (!saved_) return;
    // Failing here loses nothing stored: a checkpoint left undone is done by the next one.
    (void)conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(*saved_));
    (void)conn_.exec("PRAGMA wal_checkpoint(PASSIVE)");
  }

  [[nodiscard]] std::expected<void, IndexError> raise() {
    const auto current = statement::checked(conn_.pragma_integer("wal_autocheckpoint"));
    if (!current) return std::unexpected(current.error());
    if (*current <= 0 || *current >= kScanCheckpointPages) return {};  // off, or already as large
    if (auto r = statement::checked(conn_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(kScanCheckpointPages)));
        !r)
      return r;
    saved_ = *current;
    return {};
  }

 private:
  ks_sqlite::Connection& conn_;
  std::optional<std::int64_t> saved_;  // the threshold to put back; none when unchanged
};

// The scan itself. `known` is the library a rescan asked for: it is scanned from `root` as it is
// on disk, whatever library the root's text would look up.
std::expected<ScanReport, IndexError> run_scan(Index& index, const std::filesystem::path& root,
                                               const scan::ScanOptions& options, scan::ProgressSink& sink,
                                               std::optional<LibraryId> known) {
  const auto started = ks_core::clock::monotonic_ms();
  auto& conn = index.connection();
  // The stored root is NFC text; on a file system that keeps names as bytes the folder may be
  // spelled decomposed on disk, and then the walk starts from the resolved path itself.
  std::filesystem::path walk_root = root;
  std::string root_text;
  if (!known) {
    root_text = library::normalize_root(root);
    walk_root = root_text;
    if (!scan::is_folder(walk_root)) {
      std::error_code ec;
      if (auto real = std::filesystem::canonical(root, ec); !ec) walk_root = std::move(real);
    }
  }

  ScanReport report;
  LibraryId id = 0;
  std::optional<std::string> stored_name;
  if (known) {
    const auto lib = library_row(index, *known);
    if (!lib) return std::unexpected(lib.error());
    if (!*lib) return std::unexpected(IndexError::library_not_found(*known));
    id = *known;
    stored_name = (*lib)->name;
  } else {
    const auto existing = index.library_by_root(root);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      id = (*existing)->id;
      stored_name = (*existing)->name;
    }
  }
  if (!stored_name) {
    const std::string name = options.name ? *options.name : scan::default_name(root_text);
    auto inserted =
        statement::checked(conn.prepare("INSERT INTO libraries (name, root_path, volume_id, offline, added_at)\n"
                                        "             VALUES (?1, ?2, ?3, 0, ?4)"));
    if (!inserted) return std::unexpected(inserted.error());
    if (auto r = statement::execute(*inserted, name, root_text, options.volume_id, ks_core::clock::unix_seconds());
        !r) {
      return std::unexpected(r.error());
    }
    id = conn.last_insert_rowid();
  } else if (options.name && *options.name != *stored_name) {
    if (auto r = statement::execute(conn, "UPDATE libraries SET name = ?2 WHERE id = ?1", id, *options.name); !r) {
      return std::unexpected(r.error());
    }
    auto fts_name = statement::checked(
        conn.prepare("UPDATE fts SET library_name = ?2\n"
                     "                         WHERE rowid IN (SELECT id FROM files WHERE library_id = ?1)"));
    if (!fts_name) return std::unexpected(fts_name.error());
    if (auto r = statement::execute(*fts_name, id, text::search_key(*options.name)); !r)
      return std::unexpected(r.error());
  }
  report.library_id = id;

  ScanCheckpoints checkpoints(conn);
  if (auto r = checkpoints.raise(); !r) return std::unexpected(r.error());
  // The stored rows are read on this thread while the pool walks the folder: neither needs the
  // other, and on a rescan the two take about as long each.
  scan::FolderImages images;
  std::expected<std::vector<scan::Found>, IndexError> walked;
  auto stored = parallel::beside(
      [&]() noexcept {
        try {
          walked = scan::walk_checked(walk_root, sink, &images);
        } catch (...) {
          walked = std::unexpected(IndexError::task_failed(parallel::detail::kUnknown));
        }
      },
      [&] { return scan::stored_state(conn, id); });
  if (!walked) return std::unexpected(walked.error());
  auto& found = *walked;
  drop_equal_paths(found);
  report.found = found.size();
  if (!stored) return std::unexpected(stored.error());
  const auto library_name = current_name(index, id);
  if (!library_name) return std::unexpected(library_name.error());
  // A first scan of a large library writes a full-text row for every file, twice: merging the
  // index more lazily while it does, then a bounded merge of what that left at the end, takes
  // about a tenth off the scan, and later searches are faster than after a scan that merged as
  // it went.
  fts::WideMerge merge(conn);
  const bool merged_widely = stored->empty() && found.size() >= kBatch;
  if (merged_widely)
    if (auto r = merge.start(); !r) return std::unexpected(r.error());
  auto work = compare(index, id, found, *stored, *library_name, report);
  if (!work) return std::unexpected(work.error());
  // Neither the walk's list nor the stored rows are read again: a thread of their own frees what
  // is left of them while the later stages run. Freed on this thread, or chunk by chunk during
  // the comparison, they cost a rescan that finds nothing changed a fifth of its time.
  std::vector<scan::Found> walked_files = std::move(found);
  scan::StoredFiles stored_files = std::move(*stored);
  const auto later = parallel::beside(
      [&]() noexcept {
        std::vector<scan::Found>().swap(walked_files);
        stored_files.clear();
      },
      [&]() -> std::expected<void, IndexError> {
        if (options.read_headers) {
          scan::CoverResolver resolver(walk_root, index.cache_folder(), id);
          resolver.use_images(std::move(images));
          if (!work->to_read.empty()) {
            if (auto r = read_headers(index, id, work->to_read, resolver, sink, report); !r)
              return std::unexpected(r.error());
          }
          if (auto r = fill_markers(index, work->markers, report); !r) return std::unexpected(r.error());
          if (auto r = read_covers(index.connection(), work->covers, report.changes, resolver); !r)
            return std::unexpected(r.error());
        }
        if (auto r = merge.finish(); !r) return std::unexpected(r.error());
        if (merged_widely)
          if (auto r = fts::merge_segments(conn, report.found / kFilesPerMergedPage); !r)
            return std::unexpected(r.error());

        if (options.detect_library_cover) {
          sink.report({scan::ScanPhase::Covers, 0, 1, std::nullopt});
          std::optional<std::string> auto_path;
          if (const auto picture = covers::detect(walk_root)) {
            auto_path = text::to_nfc(text::from_lossy_utf8(picture->native()));
          }
          auto cover = statement::checked(
              conn.prepare("INSERT INTO covers (library_id, auto_path) VALUES (?1, ?2)\n"
                           "             ON CONFLICT(library_id) DO UPDATE SET auto_path = excluded.auto_path"));
          if (!cover) return std::unexpected(cover.error());
          if (auto r = statement::execute(*cover, id, auto_path); !r) return std::unexpected(r.error());
          if (auto r = index.refresh_thumbnail(id); !r) return std::unexpected(r.error());
        }

        if (auto r = statement::execute(conn, "UPDATE libraries SET scanned_at = ?2, offline = 0 WHERE id = ?1", id,
                                        ks_core::clock::unix_seconds());
            !r) {
          return std::unexpected(r.error());
        }
        if (report.added + report.updated + report.restored + report.marked_offline > 0) {
          if (auto r = index.refresh_vocabulary(); !r) return std::unexpected(r.error());
        }
        return {};
      });
  if (!later) return std::unexpected(later.error());
  report.took_ms = ks_core::clock::monotonic_ms() - started;
  sink.report({scan::ScanPhase::Done, report.found, report.found, std::nullopt});
  return report;
}

}  // namespace

std::expected<ScanReport, IndexError> Index::scan_library(const std::filesystem::path& root,
                                                          const scan::ScanOptions& options, scan::ProgressSink& sink) {
  if (!scan::is_folder(root)) return std::unexpected(IndexError::not_folder(root));
  return run_scan(*this, root, options, sink, std::nullopt);
}

std::expected<ScanReport, IndexError> Index::rescan_library(LibraryId id, scan::ProgressSink& sink) {
  const auto lib = library_row(*this, id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return std::unexpected(IndexError::library_not_found(id));
  // The library asked for is the one scanned, also when its root now resolves elsewhere (a link
  // left where the folder was) or is spelled decomposed on disk: a lookup by the root's text
  // would find no library there and create a second one beside it.
  const auto root = library::on_disk((*lib)->root_path);
  if (root && scan::is_folder(*root)) {
    const scan::ScanOptions options{
        .name = (*lib)->name, .volume_id = (*lib)->volume_id, .read_headers = true, .detect_library_cover = true};
    return run_scan(*this, *root, options, sink, id);
  }
  const auto started = ks_core::clock::monotonic_ms();
  const auto switched = set_library_offline(id, true);
  if (!switched) return std::unexpected(switched.error());
  ScanReport report;
  report.library_id = id;
  report.marked_offline = *switched;
  report.changes = *switched;
  report.took_ms = ks_core::clock::monotonic_ms() - started;
  return report;
}

}  // namespace ks_index::db
