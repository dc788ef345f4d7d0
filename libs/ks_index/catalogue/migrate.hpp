// ks_index/catalogue/migrate.hpp: the parts of the schema upgrade that opening a catalogue needs besides
// db::migrate (catalogue/db.hpp): reading the stored version and refusing a catalogue from a newer program
// or a database of another program.
#pragma once

#include <cstdint>
#include <expected>

#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::db {

// The stored user version; a value outside the unsigned 32-bit range counts as 0 (a new file).
[[nodiscard]] std::expected<std::uint32_t, IndexError> stored_version(ks_sqlite::Connection& conn);

// Fails with not_found ("база новее программы: версия схемы 16, поддерживается 15") when the
// stored version is above the schema this program knows. Only reads.
[[nodiscard]] std::expected<std::uint32_t, IndexError> check_not_newer(ks_sqlite::Connection& conn);

// check_not_newer, and also fails with not_found ("чужая база: версия схемы 0, а в файле уже есть
// таблицы") for a file at version 0 that holds any table, index, view or trigger: our first step
// sets the version with its tables, so those belong to another program and the file is not ours to
// change. A 0-byte file and a database without tables are new catalogues. Reads the version and the
// schema in one statement, so a connection migrating the file meanwhile is not taken for another
// program. Only reads.
[[nodiscard]] std::expected<std::uint32_t, IndexError> check_ours(ks_sqlite::Connection& conn);

}  // namespace ks_index::db
