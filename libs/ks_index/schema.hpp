// ks_index/schema.hpp: the catalogue schema at version 15 and the fifteen numbered steps that
// build it. A new catalogue is created whole by `create`; upgrading an older file runs the steps
// still missing, in order, each with the data work of its code part.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ks_index/error.hpp"
#include "ks_index/sqlite.hpp"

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

// Creates the whole version-15 schema in one write transaction on a connection whose file has
// no tables yet, and sets the user version to 15. On failure nothing is left behind.
[[nodiscard]] std::expected<void, IndexError> create(sqlite::Connection& conn);

}  // namespace ks_index::schema
