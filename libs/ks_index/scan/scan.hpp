// ks_index/scan/scan.hpp: what a library scan is asked to do and what it reports, and the row writers
// it shares with tests. The scan itself is `db::Index::scan_library` / `rescan_library` (the
// "scan.cpp" section of catalogue/db.hpp).
//
//   scan::ScanOptions options{.read_headers = true, .detect_library_cover = true};
//   auto report = index.scan_library(root, options, sink);
//
// All writes run on the scanning thread's connection; walking, header reading and thumbnails
// fan out over the process-wide TBB pool. A scan cannot be cancelled: it runs to its end or to
// its first error, and each transaction it committed before an error or a crash stays.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/model.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/scan/walk.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_media/meta.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::scan {

// Files per comparison chunk, per offline-marking chunk, per header batch and per markers batch:
// one transaction each, so an interruption loses at most one batch and no other handle's write
// waits on the scan for longer than one.
inline constexpr std::size_t kBatch = 1000;

struct ScanOptions {
  // Name of a library this scan creates; for an existing library of the root, a new name.
  std::optional<std::string> name;
  // Volume identity stored with a library this scan creates; unused for an existing one.
  std::optional<std::string> volume_id;
  // Read headers, fill missing markers and resolve pack covers; off ends after the comparison.
  bool read_headers = true;
  // Look for the library's own cover picture in the root folder.
  bool detect_library_cover = true;
};

struct ScanReport {
  ks_core::model::LibraryId library_id = 0;
  std::uint64_t found = 0;           // = added + updated + unchanged + restored
  std::uint64_t added = 0;           // new rows
  std::uint64_t updated = 0;         // size or modification time changed: reset for re-reading
  std::uint64_t unchanged = 0;       // same size and time, already online
  std::uint64_t restored = 0;        // same size and time, offline before
  std::uint64_t marked_offline = 0;  // online before and not found now
  std::uint64_t errors = 0;          // headers that did not read in this scan
  std::uint64_t changes = 0;         // catalogue rows changed, as the database counted them
  std::uint64_t took_ms = 0;         // monotonic wall time

  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// Inserts the found file (header not read, online) and its full-text row built from its name and
// folder only; returns the rows changed (2) and puts the new file id in `new_id` when given. A
// second file of the library at the same relative path fails with a database error.
[[nodiscard]] std::expected<std::uint64_t, IndexError> insert_file(ks_sqlite::Connection& conn,
                                                                   ks_core::model::LibraryId library,
                                                                   const Found& found, std::string_view library_name,
                                                                   const ks_glossary::Glossary& glossary,
                                                                   ks_core::model::FileId* new_id = nullptr);

// The full-text row insert_file writes for a found file: a pure function of its texts, so it can be
// built on any thread, ahead of the insert.
[[nodiscard]] fts::FtsText listed_text(const Found& found, std::string_view library_name,
                                       const ks_glossary::Glossary& glossary);

// insert_file with its full-text row built beforehand by listed_text.
[[nodiscard]] std::expected<std::uint64_t, IndexError> insert_listed(ks_sqlite::Connection& conn,
                                                                     ks_core::model::LibraryId library,
                                                                     const Found& found, const fts::FtsText& text,
                                                                     ks_core::model::FileId* new_id = nullptr);

// Everything write_facts stores besides the facts themselves, computed from the facts and the
// file's stored name and folder alone: no database, safe on any thread (the glossary is read only).
struct PreparedFacts {
  std::string tags_json;     // the tag list as a JSON array of strings
  std::string markers_json;  // the markers as the JSON list of marker objects
  std::vector<tags::TagKey> tag_keys;
  fts::FtsText text;  // the file's full-text row
};
[[nodiscard]] PreparedFacts prepare_facts(const meta::FileFacts& facts, std::string_view name, std::string_view folder,
                                          std::string_view library_name, const ks_glossary::Glossary& glossary);

// Stores what a header read gave: properties, metadata, tags, read error and markers (header_read
// 1), the file's tag keys, and its full-text row. Returns the rows changed.
[[nodiscard]] std::expected<std::uint64_t, IndexError> write_facts(ks_sqlite::Connection& conn,
                                                                   ks_core::model::FileId file,
                                                                   const meta::FileFacts& facts,
                                                                   std::string_view library_name,
                                                                   const ks_glossary::Glossary& glossary);

// A file's cover as set_cover stores it: the pack cover's id (none for no cover) and its state.
struct CoverChoice {
  std::optional<std::int64_t> id;
  std::int64_t state = 0;
};

// write_facts with its texts prepared beforehand: only binds and runs the statements. `prepared`
// must come from prepare_facts with these facts and the file's stored name and folder. With a
// `cover`, the same UPDATE of the file's row also stores what set_cover would, and the rows
// changed count it as set_cover's own statement would have. `may_have_tags` false (a row added in
// this transaction's scan and not yet read) skips deleting the file's tags, as it has none.
[[nodiscard]] std::expected<std::uint64_t, IndexError> write_prepared(
    ks_sqlite::Connection& conn, ks_core::model::FileId file, const meta::FileFacts& facts,
    const PreparedFacts& prepared, const CoverChoice* cover = nullptr, bool may_have_tags = true);

// The stored folder of the file ("" for an unknown id).
[[nodiscard]] std::expected<std::string, IndexError> folder_of(ks_sqlite::Connection& conn,
                                                               ks_core::model::FileId file);

}  // namespace ks_index::scan
