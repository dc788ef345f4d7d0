// ks_index/catalogue/schema.hpp: the catalogue schema at version 15 as the fifteen numbered steps that
// build it. Every catalogue, a new one too, gets the steps still missing, in order, each with the
// data work of its code part (db::migrate). Also the read of one row of the key-value table `meta`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::schema {

inline constexpr std::uint32_t kVersion = 15;

struct Step {
  enum class Kind {
    sql,   // the statements are the whole step
    code,  // the statements are the step's schema part; an operation of another module follows
  };
  std::uint32_t version;  // the user version the step sets
  Kind kind;
  // Statements separated and ended by ";", without BEGIN/COMMIT and without the version pragma.
  // Empty for step 5, which only sets the version.
  std::string_view sql;
};

// The fifteen steps; steps()[i].version == i + 1.
[[nodiscard]] std::span<const Step> steps() noexcept;

// The text stored in `meta` under `key`; nullopt when there is no such row.
[[nodiscard]] std::expected<std::optional<std::string>, IndexError> meta_value(ks_sqlite::Connection& conn,
                                                                               std::string_view key);

}  // namespace ks_index::schema
