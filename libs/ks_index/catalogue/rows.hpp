// ks_index/catalogue/rows.hpp: the fixed select lists from which sound files and libraries are read, and
// the mappings of one result row into the record. Every query that wants such records puts the
// column list between "SELECT " and its FROM clause (the `From` text below) and adds its own
// WHERE and ORDER BY. The mappings read only the row they are given.
//
//   "SELECT " + std::string(rows::kFileColumns) + " FROM " + std::string(rows::kFileFrom) + " WHERE f.id = ?1"
#pragma once

#include <expected>
#include <string_view>

#include "ks_core/model.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::rows {

// The 31 file columns, over kFileFrom.
inline constexpr std::string_view kFileColumns =
    "f.id, f.library_id, l.name, f.rel_path, f.folder, f.name, f.ext, f.size, f.mtime, f.offline, "
    "f.duration_samples, f.sample_rate, f.bit_depth, f.channels, f.format, "
    "f.description, f.originator, f.project, f.scene, f.take, f.note, f.cat_id, f.category, f.subcategory, "
    "f.tags, f.error, f.peak_db, f.markers, "
    "EXISTS(SELECT 1 FROM stars s WHERE s.library_root = l.root_path AND s.rel_path = f.rel_path), "
    "f.added_at, f.cover_id";
// The first 27 of them (up to f.peak_db): enough for sound_file, which then gives no markers, not
// starred, and no added time or cover.
inline constexpr std::string_view kFileCoreColumns = kFileColumns.substr(0, kFileColumns.find(", f.markers"));
inline constexpr std::string_view kFileFrom = "files f JOIN libraries l ON l.id = f.library_id";

// The 13 library columns, over kLibraryFrom.
inline constexpr std::string_view kLibraryColumns =
    "l.id, l.name, l.root_path, l.volume_id, l.offline, l.added_at, l.scanned_at, "
    "c.auto_path, c.user_path, c.thumb_path, "
    "(SELECT COUNT(*) FROM files WHERE library_id = l.id), "
    "(SELECT COUNT(*) FROM files WHERE library_id = l.id AND error IS NOT NULL), "
    "l.volume_path";
inline constexpr std::string_view kLibraryFrom = "libraries l LEFT JOIN covers c ON c.library_id = l.id";

// The SoundFile of a row of kFileColumns (or kFileCoreColumns). Fails with the read error of the
// first of columns 0 to 26 that is missing or holds another storage class; columns 27 to 30 are
// read tolerantly. Stored values out of their field's range are clamped (negative size or
// duration: 0; a sample rate, bit depth or channel count out of range: 0); `props` exists only
// when duration, sample rate and a known format are all stored; an unreadable tags or markers
// text gives an empty list; `clipped` when a peak is stored and is at least -0.0003 dB.
[[nodiscard]] std::expected<ks_core::model::SoundFile, ks_sqlite::Error> sound_file(const ks_sqlite::Row& row);
// The same, read into a default-constructed record in place (a page's vector slot), so that a
// page of records is not moved once more per row. On failure `out` is left partly filled.
[[nodiscard]] std::expected<void, ks_sqlite::Error> sound_file_into(const ks_sqlite::Row& row,
                                                                    ks_core::model::SoundFile& out);

// The Library of a row of kLibraryColumns; any unreadable column fails the row.
[[nodiscard]] std::expected<ks_core::model::Library, ks_sqlite::Error> library(const ks_sqlite::Row& row);

}  // namespace ks_index::rows
