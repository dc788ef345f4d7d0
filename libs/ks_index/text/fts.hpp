// ks_index/text/fts.hpp: the full-text row of each catalogued file. Every word search reads the FTS5
// table `fts` (rowid = file id), and the index vocabulary is drawn from it. Besides the search
// keys of a file's texts, the `stems` column holds the stems of its Russian words followed by the
// English forms the glossary gives for them, so an English query finds a sound described only in
// Russian and a Russian query finds every inflection.
//
//   const fts::FtsText row(file.name, file.folder, file.library_name, file.metadata, index.glossary());
//   if (auto n = row.upsert(index.connection(), file.id); !n) return std::unexpected(n.error());
//
// Everything runs on the caller's connection and inside the caller's transaction, if any (the
// merging guard, merge_segments and restore_merging open a write transaction of their own when
// none is open); a failing statement is returned as a database error at once (rows already
// written in that call stay for the caller to commit or roll back) and nothing is logged on
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ks_core/model.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::fts {

// The `meta` key under which the fingerprint of the built-in glossary the table was last rebuilt
// with is kept.
inline constexpr std::string_view kFingerprintKey = "glossary_builtin";

// The `meta` key under which a wider merging (WideMerge) keeps the table's 'automerge' value to
// put back: decimal text, or "" when none was stored. Present only while one runs, or after a
// process was killed during one.
inline constexpr std::string_view kSavedAutomergeKey = "fts_automerge_saved";

// FTS5 merges the index segments its writes leave four at a time (its 'automerge' option, stored
// with the table). For the length of one large write, start() has it merge sixteen at a time, and
// finish() puts the stored option back. The value to put back is recorded in `meta` in the same
// transaction that widens the merging, so that opening the catalogue after a killed run puts it
// back too (restore_merging). Each step runs in the caller's transaction when one is open, else in
// a write transaction of its own. A guard started and not finished finishes when dropped, its
// failure ignored. Two guards on one catalogue (two handles) both put back the value found before
// the first; the merging is then only as wide as the other's end allows.
//
//   fts::WideMerge merge(conn);
//   if (auto r = merge.start(); !r) return std::unexpected(r.error());
//   ... many rows written ...
//   if (auto r = merge.finish(); !r) return std::unexpected(r.error());
class WideMerge {
 public:
  explicit WideMerge(ks_sqlite::Connection& conn) noexcept : conn_(conn) {}
  WideMerge(const WideMerge&) = delete;
  WideMerge& operator=(const WideMerge&) = delete;
  ~WideMerge();

  // Records the stored option (unless a killed run's record is there, which holds the true one)
  // and sets sixteen. After a failure the guard puts nothing back; what the failed step wrote in
  // the caller's transaction is the caller's to roll back. Once per guard.
  [[nodiscard]] std::expected<void, IndexError> start();
  // Puts the option back as it was stored, FTS5's default of 4 when none was, and removes the
  // record. Does nothing when not started or already finished.
  [[nodiscard]] std::expected<void, IndexError> finish();

 private:
  ks_sqlite::Connection& conn_;
  std::optional<std::int64_t> saved_;  // the value finish() puts back; set while started
};

// Merges the index's segments as FTS5's 'merge' command does (only levels holding as many
// segments as its 'usermerge' option asks, 4 unless set), a step of about 1000 pages at a time,
// until a step finds nothing to merge or about `max_pages` pages were written. Each step runs in
// the caller's transaction when one is open, else in a write transaction of its own, so another
// handle's write waits for one step at most. What a wider merging left unmerged makes every later
// search read more segments; this pays it off once.
[[nodiscard]] std::expected<void, IndexError> merge_segments(ks_sqlite::Connection& conn, std::uint64_t max_pages);

// Puts back the option a killed WideMerge left widened, and removes its record; does nothing (and
// writes nothing) when no record is there.
[[nodiscard]] std::expected<void, IndexError> restore_merging(ks_sqlite::Connection& conn);

// The seven column texts of one row, in column order.
struct FtsText {
  std::string name;          // search key of the file name (without extension)
  std::string description;   // search key of description, note, project, scene, originator: the
                             // present ones joined by one space (a present empty one keeps its space)
  std::string tags;          // search key of the tags joined by one space
  std::string ucs;           // search key of Metadata::ucs_text()
  std::string folder;        // search key of the folder ("" in the library root)
  std::string library_name;  // search key of the library's name
  std::string stems;         // distinct stems of the Russian words of name, description, tags and
                             // folder, then the search keys of the glossary's English forms for
                             // them, space-separated; "" when none of these texts has a Russian word

  FtsText() = default;
  // The take is in no column. Never fails; costs a stemming pass over the file's texts.
  FtsText(std::string_view file_name, std::string_view folder, std::string_view library_name,
          const ks_core::model::Metadata& metadata, const ks_glossary::Glossary& glossary);

  // Writes the row of `file`: updates it when there is one, inserts it otherwise. Returns the
  // number of rows written (1).
  [[nodiscard]] std::expected<std::uint64_t, IndexError> upsert(ks_sqlite::Connection& conn,
                                                                ks_core::model::FileId file) const;

  friend bool operator==(const FtsText&, const FtsText&) = default;
};

// Makes the table hold exactly the row of every catalogued file built with `glossary` (a row that
// differs is written again, a missing one added, one without its file removed; a row that already
// holds its texts is left as it is), stores the fingerprint of the built-in glossary and logs the
// row count at debug level. Returns the number of files' rows. Opens no transaction: callers run
// it inside theirs. Reads the files and their rows in batches of 1000 by id, so memory stays
// bounded by a batch, not by the catalogue's size.
[[nodiscard]] std::expected<std::uint64_t, IndexError> rebuild(ks_sqlite::Connection& conn,
                                                               const ks_glossary::Glossary& glossary);

// The most stems one full-text expression of refresh_rows asks for: FTS5's cost for a long OR
// grows faster than its length, so a long list is asked for a group at a time.
inline constexpr std::size_t kRefreshStems = 256;

// Recomputes, with `glossary`, the rows whose `stems` column holds any of `stems` as a whole
// token, each once however many of its stems are listed; logs the count at debug level and
// returns it. An empty list returns 0 without touching the database. Opens no transaction:
// callers run it inside theirs, so a long list is still one change.
[[nodiscard]] std::expected<std::uint64_t, IndexError> refresh_rows(ks_sqlite::Connection& conn,
                                                                    const ks_glossary::Glossary& glossary,
                                                                    std::span<const std::string> stems);

// The stored fingerprint; nullopt when none is stored yet.
[[nodiscard]] std::expected<std::optional<std::string>, IndexError> stored_fingerprint(ks_sqlite::Connection& conn);

// The fingerprint of the built-in glossary compiled into this program: 16 lower-case hex digits.
[[nodiscard]] const std::string& builtin_fingerprint_text();

// The FTS5 expression matching any of `stems` as whole tokens of the `stems` column only:
// stems : ("a" OR "b"), each double quote inside a stem doubled. Needs a non-empty list.
[[nodiscard]] std::string stems_match(std::span<const std::string> stems);

}  // namespace ks_index::fts
