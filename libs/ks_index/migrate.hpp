// ks_index/migrate.hpp: the parts of the schema upgrade that opening a catalogue needs besides
// db::migrate (db.hpp): reading the stored version and refusing a catalogue from a newer program.
#pragma once

#include <cstdint>
#include <expected>

#include "ks_index/error.hpp"
#include "ks_index/sqlite.hpp"

namespace ks_index::db {

// The stored user version; a value outside the unsigned 32-bit range counts as 0 (a new file).
[[nodiscard]] std::expected<std::uint32_t, IndexError> stored_version(sqlite::Connection& conn);

// Fails with not_found ("база новее программы: версия схемы 16, поддерживается 15") when the
// stored version is above the schema this program knows. Only reads.
[[nodiscard]] std::expected<std::uint32_t, IndexError> check_not_newer(sqlite::Connection& conn);

}  // namespace ks_index::db
