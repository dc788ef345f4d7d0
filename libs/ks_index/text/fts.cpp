#include "ks_index/text/fts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_index/catalogue/rows.hpp"
#include "ks_index/catalogue/schema.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/scan/parallel.hpp"
#include "ks_index/search/search_expand.hpp"

namespace ks_index::fts {
namespace {

using ks_core::text::search_key;

constexpr std::string_view kTarget = "ks_index::fts";

constexpr std::string_view kUpdate =
    "UPDATE fts SET name = ?2, description = ?3, tags = ?4, ucs = ?5, folder = ?6,\n"
    "                library_name = ?7, stems = ?8\n"
    "             WHERE rowid = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Files read per batch of a rebuild: every batch is read whole before its rows are written, so no
// read statement is open while the table changes.
constexpr std::int64_t kRebuildBatch = 1000;

std::string joined(std::span<const std::optional<std::string>* const> parts) {
  std::string out;
  bool first = true;
  for (const auto* part : parts) {
    if (!*part) continue;
    if (!first) out += ' ';
    out += **part;
    first = false;
  }
  return out;
}

std::expected<std::uint64_t, IndexError> write_row(ks_sqlite::Connection& conn, std::string_view sql,
                                                   ks_core::model::FileId file, const FtsText& t) {
  const auto changed =
      statement::execute(conn, sql, file, t.name, t.description, t.tags, t.ucs, t.folder, t.library_name, t.stems);
  if (!changed) return std::unexpected(changed.error());
  return ks_core::saturating_cast<std::uint64_t>(*changed);
}

// The rows of `files` built on the pool: a pure function of each file's texts and the glossary,
// which is only read.
std::expected<void, IndexError> build_rows(const ks_glossary::Glossary& glossary,
                                           std::span<const ks_core::model::SoundFile> files,
                                           std::vector<FtsText>& out) {
  out.assign(files.size(), FtsText{});
  const auto built = parallel::for_each(files.size(), [&](std::size_t i) {
    const auto& f = files[i];
    out[i] = FtsText(f.name, f.folder, f.library_name, f.metadata, glossary);
  });
  if (!built) return std::unexpected(IndexError::task_failed(built.error()));
  return {};
}

std::expected<std::uint64_t, IndexError> write_rows(ks_sqlite::Connection& conn,
                                                    std::span<const ks_core::model::SoundFile> files,
                                                    std::span<const FtsText> texts, bool upsert) {
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto n = upsert ? texts[i].upsert(conn, files[i].id) : write_row(conn, kInsert, files[i].id, texts[i]);
    if (!n) return std::unexpected(n.error());
    written += *n;
  }
  return written;
}

// Writes the rows of `files` in their order, a chunk at a time, each chunk's rows built on the pool
// while the chunk before is written.
std::expected<std::uint64_t, IndexError> insert_rows(ks_sqlite::Connection& conn, const ks_glossary::Glossary& glossary,
                                                     std::span<const ks_core::model::SoundFile> files, bool upsert) {
  constexpr auto kChunk = static_cast<std::size_t>(kRebuildBatch);
  std::vector<FtsText> texts[2];
  if (auto r = build_rows(glossary, files.first(std::min(kChunk, files.size())), texts[0]); !r)
    return std::unexpected(r.error());
  std::uint64_t written = 0;
  for (std::size_t start = 0, c = 0; start < files.size(); start += kChunk, ++c) {
    const auto chunk = files.subspan(start, std::min(kChunk, files.size() - start));
    const std::size_t next_start = start + chunk.size();
    std::expected<void, IndexError> next;
    std::expected<std::uint64_t, IndexError> n;
    const auto write = [&] { return write_rows(conn, chunk, texts[c % 2], upsert); };
    if (next_start < files.size()) {
      const auto next_chunk = files.subspan(next_start, std::min(kChunk, files.size() - next_start));
      n = parallel::beside([&]() noexcept { next = build_rows(glossary, next_chunk, texts[(c + 1) % 2]); }, write);
    } else {
      n = write();
    }
    if (!n) return std::unexpected(n.error());
    if (!next) return std::unexpected(next.error());
    written += *n;
  }
  return written;
}

// Deletes every row, a batch at a time: a DELETE of a whole virtual table first copies every row
// into temporary storage, which is memory on catalogue connections (about 0.9 KB per file).
std::expected<void, IndexError> clear_all(ks_sqlite::Connection& conn) {
  const std::string clear = "DELETE FROM fts WHERE rowid IN (SELECT rowid FROM fts ORDER BY rowid LIMIT " +
                            std::to_string(kRebuildBatch) + ")";
  while (true) {
    const auto removed = statement::execute(conn, clear);
    if (!removed) return std::unexpected(removed.error());
    if (*removed == 0) return {};
  }
}

// A stored row: its rowid and its seven columns, any of which may be NULL.
struct StoredRow {
  std::int64_t rowid = 0;
  std::array<std::optional<std::string>, 7> columns;

  [[nodiscard]] bool holds(const FtsText& t) const {
    const std::string* const want[] = {&t.name, &t.description, &t.tags, &t.ucs, &t.folder, &t.library_name, &t.stems};
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (!columns[i] || *columns[i] != *want[i]) return false;
    return true;
  }
};

// Makes the rows with rowids in [low, high] those of `files` (in id order, all in the range) with
// `texts`: a row that holds other texts is written again, a missing one inserted, one without a
// file deleted, and one that already holds its texts left alone, since rewriting it would make
// FTS5 strike out and add back each of its terms. Returns the files' count.
std::expected<std::uint64_t, IndexError> reconcile(ks_sqlite::Connection& conn,
                                                   std::span<const ks_core::model::SoundFile> files,
                                                   std::span<const FtsText> texts, std::int64_t low,
                                                   std::int64_t high) {
  const auto stored = statement::rows<StoredRow>(
      conn,
      "SELECT rowid, name, description, tags, ucs, folder, library_name, stems FROM fts\n"
      "         WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid",
      [](const ks_sqlite::Row& row) -> std::expected<StoredRow, ks_sqlite::Error> {
        ks_sqlite::Columns c(row);
        StoredRow out;
        auto rowid = c.next<std::int64_t>();
        if (!rowid) return std::unexpected(rowid.error());
        out.rowid = *rowid;
        for (auto& column : out.columns) {
          auto text = c.next<std::optional<std::string>>();
          if (!text) return std::unexpected(text.error());
          column = std::move(*text);
        }
        return out;
      },
      low, high);
  if (!stored) return std::unexpected(stored.error());
  const auto remove = [&](std::int64_t rowid) -> std::expected<void, IndexError> {
    const auto removed = statement::execute(conn, "DELETE FROM fts WHERE rowid = ?1", rowid);
    if (!removed) return std::unexpected(removed.error());
    return {};
  };
  std::size_t s = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (; s < stored->size() && (*stored)[s].rowid < files[i].id; ++s)
      if (auto r = remove((*stored)[s].rowid); !r) return std::unexpected(r.error());
    const bool present = s < stored->size() && (*stored)[s].rowid == files[i].id;
    if (present && (*stored)[s].holds(texts[i])) {
      ++s;
      continue;
    }
    if (auto r = write_row(conn, present ? kUpdate : kInsert, files[i].id, texts[i]); !r)
      return std::unexpected(r.error());
    if (present) ++s;
  }
  for (; s < stored->size(); ++s)
    if (auto r = remove((*stored)[s].rowid); !r) return std::unexpected(r.error());
  return files.size();
}

}  // namespace

FtsText::FtsText(std::string_view file_name, std::string_view folder_text, std::string_view library,
                 const ks_core::model::Metadata& m, const ks_glossary::Glossary& glossary) {
  const std::optional<std::string>* described[] = {&m.description, &m.note, &m.project, &m.scene, &m.originator};
  const std::string description_text = joined(described);
  const std::string tags_text = fmt::to_string(fmt::join(m.tags, " "));

  std::string source;
  source.reserve(file_name.size() + description_text.size() + tags_text.size() + folder_text.size() + 3);
  source.append(file_name).append(" ").append(description_text).append(" ").append(tags_text).append(" ");
  source.append(folder_text);

  stems = ks_glossary::morph::russian_stems(source);
  // English forms are added whole: an English query word is matched against them as typed.
  for (const auto& english : glossary.translations(source)) {
    if (!stems.empty()) stems += ' ';
    stems += search_key(english);
  }
  name = search_key(file_name);
  description = search_key(description_text);
  tags = search_key(tags_text);
  ucs = search_key(m.ucs_text());
  folder = search_key(folder_text);
  library_name = search_key(library);
}

std::expected<std::uint64_t, IndexError> FtsText::upsert(ks_sqlite::Connection& conn,
                                                         ks_core::model::FileId file) const {
  const auto updated = write_row(conn, kUpdate, file, *this);
  if (!updated) return std::unexpected(updated.error());
  if (*updated > 0) return *updated;
  return write_row(conn, kInsert, file, *this);
}

namespace {

// Every file's row made the one `glossary` builds, the fingerprint stored; returns the files' count.
std::expected<std::uint64_t, IndexError> rewrite_rows(ks_sqlite::Connection& conn,
                                                      const ks_glossary::Glossary& glossary) {
  // Only the first 27 columns: the rebuild also runs in the upgrade step, before the later columns exist.
  const std::string select = "SELECT " + std::string(rows::kFileCoreColumns) + " FROM " + std::string(rows::kFileFrom) +
                             " WHERE f.id > ?1 ORDER BY f.id LIMIT " + std::to_string(kRebuildBatch);
  auto stmt = statement::checked(conn.prepare(select));
  if (!stmt) return std::unexpected(stmt.error());
  // The next batch is read (on this connection, before anything of the current one is written)
  // and its rows built on the pool while the current batch's rows are written.
  const auto read_after = [&](std::int64_t after) -> std::expected<std::vector<ks_core::model::SoundFile>, IndexError> {
    stmt->reset();
    auto files = statement::rows<ks_core::model::SoundFile>(*stmt, rows::sound_file, after);
    stmt->reset();
    return files;
  };
  std::vector<ks_core::model::SoundFile> files[2];
  std::vector<FtsText> texts[2];
  {
    auto first = read_after(INT64_MIN);
    if (!first) return std::unexpected(first.error());
    files[0] = std::move(*first);
  }
  if (files[0].empty()) {
    if (auto r = clear_all(conn); !r) return std::unexpected(r.error());
  } else if (auto r = build_rows(glossary, files[0], texts[0]); !r) {
    return std::unexpected(r.error());
  }
  std::uint64_t written = 0;
  std::int64_t low = INT64_MIN;  // the first rowid of the current batch's range
  for (std::size_t c = 0; !files[c % 2].empty(); ++c) {
    auto& current = files[c % 2];
    auto& next = files[(c + 1) % 2];
    next.clear();
    if (current.size() == static_cast<std::size_t>(kRebuildBatch)) {
      auto read = read_after(current.back().id);
      if (!read) return std::unexpected(read.error());
      next = std::move(*read);
    }
    // The last batch's range reaches past the last file, for rows left of files gone since.
    const std::int64_t high = next.empty() ? INT64_MAX : current.back().id;
    std::expected<void, IndexError> built;
    const auto write = [&] { return reconcile(conn, current, texts[c % 2], low, high); };
    const auto n =
        next.empty()
            ? write()
            : parallel::beside([&]() noexcept { built = build_rows(glossary, next, texts[(c + 1) % 2]); }, write);
    if (!n) return std::unexpected(n.error());
    if (!built) return std::unexpected(built.error());
    written += *n;
    low = high == INT64_MAX ? high : high + 1;
  }

  if (auto r = statement::execute(conn,
                                  "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                                  "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                  kFingerprintKey, builtin_fingerprint_text());
      !r)
    return std::unexpected(r.error());

  return written;
}

// Merging sixteen segments at a time cut a rebuild of 100,000 files by a fifth, with the same query
// speed after. FTS5's default of 4 is what every FTS5 reads alike when no value is stored.
constexpr std::int64_t kWideAutomerge = 16;
constexpr std::int64_t kDefaultAutomerge = 4;

std::expected<void, IndexError> set_automerge(ks_sqlite::Connection& conn, std::int64_t value) {
  const auto set = statement::execute(conn, "INSERT INTO fts (fts, rank) VALUES ('automerge', ?1)", value);
  if (!set) return std::unexpected(set.error());
  return {};
}

// Runs `work` in the caller's transaction, or in a write transaction of its own when none is open.
template <class Work>
std::expected<void, IndexError> in_write(ks_sqlite::Connection& conn, Work&& work) {
  if (conn.in_transaction()) return work();
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
  if (!tx) return std::unexpected(tx.error());
  if (auto r = work(); !r) return r;
  return statement::checked(tx->commit());
}

// The value a record holds; FTS5's default for "" (none was stored) or text that is no number.
std::int64_t recorded_value(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return kDefaultAutomerge;
  return value;
}

std::expected<void, IndexError> put_back(ks_sqlite::Connection& conn, std::int64_t value) {
  if (auto r = set_automerge(conn, value); !r) return r;
  const auto removed = statement::execute(conn, "DELETE FROM meta WHERE key = ?1", kSavedAutomergeKey);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace

WideMerge::~WideMerge() { (void)finish(); }

std::expected<void, IndexError> WideMerge::start() {
  std::int64_t saved = kDefaultAutomerge;
  const auto started = in_write(conn_, [&]() -> std::expected<void, IndexError> {
    const auto recorded = schema::meta_value(conn_, kSavedAutomergeKey);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) {
      saved = recorded_value(**recorded);
    } else {
      const auto stored = statement::scalar<std::int64_t>(
          conn_, "SELECT v FROM fts_config WHERE k = 'automerge' AND typeof(v) = 'integer'");
      if (!stored) return std::unexpected(stored.error());
      saved = stored->value_or(kDefaultAutomerge);
      const auto record = statement::execute(conn_, "INSERT INTO meta (key, value) VALUES (?1, ?2)", kSavedAutomergeKey,
                                             *stored ? std::to_string(**stored) : std::string());
      if (!record) return std::unexpected(record.error());
    }
    return set_automerge(conn_, kWideAutomerge);
  });
  if (!started) return started;
  saved_ = saved;
  return {};
}

std::expected<void, IndexError> WideMerge::finish() {
  if (!saved_) return {};
  const std::int64_t value = *std::exchange(saved_, std::nullopt);
  return in_write(conn_, [&] { return put_back(conn_, value); });
}

std::expected<void, IndexError> merge_segments(ks_sqlite::Connection& conn, std::uint64_t max_pages) {
  constexpr std::uint64_t kStepPages = 1000;
  for (std::uint64_t spent = 0; spent < max_pages;) {
    // The last step is only as large as the budget left: the whole budget may be under a step.
    const std::uint64_t pages = std::min(kStepPages, max_pages - spent);
    spent += pages;
    // FTS5 counts at least two changes for a step that merged anything, fewer for one that
    // found nothing to merge.
    const auto before = sqlite3_total_changes64(conn.handle());
    const auto step = in_write(conn, [&]() -> std::expected<void, IndexError> {
      const auto merged = statement::execute(conn, "INSERT INTO fts (fts, rank) VALUES ('merge', ?1)",
                                             static_cast<std::int64_t>(pages));
      if (!merged) return std::unexpected(merged.error());
      return {};
    });
    if (!step) return step;
    if (sqlite3_total_changes64(conn.handle()) - before < 2) break;
  }
  return {};
}

std::expected<void, IndexError> restore_merging(ks_sqlite::Connection& conn) {
  const auto left = schema::meta_value(conn, kSavedAutomergeKey);
  if (!left) return std::unexpected(left.error());
  if (!*left) return {};
  // Read again under the write lock: another handle may have put it back meanwhile.
  return in_write(conn, [&]() -> std::expected<void, IndexError> {
    const auto recorded = schema::meta_value(conn, kSavedAutomergeKey);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) return {};
    return put_back(conn, recorded_value(**recorded));
  });
}

std::expected<std::uint64_t, IndexError> rebuild(ks_sqlite::Connection& conn, const ks_glossary::Glossary& glossary) {
  WideMerge merge(conn);
  if (auto r = merge.start(); !r) return std::unexpected(r.error());
  const auto written = rewrite_rows(conn, glossary);
  // Put back after a failure too, for a caller that keeps what was written.
  const auto restored = merge.finish();
  if (!written) return std::unexpected(written.error());
  if (!restored) return std::unexpected(restored.error());
  ks_core::log::debug(kTarget, "таблица поиска пересобрана", {{"rows", *written}});
  return *written;
}

std::string stems_match(std::span<const std::string> stems) {
  std::string out = "stems : (";
  for (std::size_t i = 0; i < stems.size(); ++i) {
    if (i > 0) out += " OR ";
    out += search::quoted_form(stems[i]);
  }
  out += ')';
  return out;
}

std::expected<std::uint64_t, IndexError> refresh_rows(ks_sqlite::Connection& conn,
                                                      const ks_glossary::Glossary& glossary,
                                                      std::span<const std::string> stems) {
  if (stems.empty()) return 0;
  // The ids of every matching row first, a group of stems per expression; a row that several
  // groups match is written once.
  std::vector<std::int64_t> ids;
  {
    auto match = statement::checked(conn.prepare("SELECT rowid FROM fts WHERE fts MATCH ?1"));
    if (!match) return std::unexpected(match.error());
    for (std::size_t start = 0; start < stems.size(); start += kRefreshStems) {
      match->reset();
      auto found = statement::rows<std::int64_t>(
          *match, [](const ks_sqlite::Row& row) { return row.get<std::int64_t>(0); },
          stems_match(stems.subspan(start, std::min(kRefreshStems, stems.size() - start))));
      if (!found) return std::unexpected(found.error());
      ids.insert(ids.end(), found->begin(), found->end());
    }
    match->reset();
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Then their files, by id; every read is finished before the first row is written.
  std::vector<ks_core::model::SoundFile> files;
  files.reserve(ids.size());
  {
    auto stmt = statement::checked(conn.prepare("SELECT " + std::string(rows::kFileColumns) + " FROM " +
                                                std::string(rows::kFileFrom) + " WHERE f.id = ?1"));
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto id : ids) {
      stmt->reset();
      auto read = statement::one<ks_core::model::SoundFile>(*stmt, rows::sound_file, id);
      if (!read) return std::unexpected(read.error());
      if (*read) files.push_back(std::move(**read));  // a row left of a file gone is not rebuilt
    }
    stmt->reset();
  }
  const auto written = insert_rows(conn, glossary, files, true);
  if (!written) return std::unexpected(written.error());
  ks_core::log::debug(kTarget, "соответствия словаря пересчитаны", {{"rows", *written}});
  return *written;
}

std::expected<std::optional<std::string>, IndexError> stored_fingerprint(ks_sqlite::Connection& conn) {
  return schema::meta_value(conn, kFingerprintKey);
}

const std::string& builtin_fingerprint_text() {
  static const std::string text = fmt::format("{:016x}", ks_glossary::builtin_fingerprint());
  return text;
}

}  // namespace ks_index::fts
