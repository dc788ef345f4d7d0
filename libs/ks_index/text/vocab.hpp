// ks_index/text/vocab.hpp: the Latin words of the catalogue that "did you mean" compares a Russian
// query word with, spelled out in Latin letters. The table `vocab` is drawn from the `name` and
// `description` columns of the full-text table; a version counter in `meta` tells each handle
// when its cached Vocabulary (Index::vocabulary, catalogue/db.hpp) is out of date, also when another
// connection refreshed the table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::vocab {

// The `meta` key of the vocabulary's version: a decimal number as text, "1" after the first
// refresh and one more after each further one; never reset.
inline constexpr std::string_view kVersionKey = "vocab_version";

// Recomputes `vocab` from the full-text table: every token of 3 or more letters a to z found in
// the name or description column, with the number of rows holding it in the name plus the number
// holding it in the description. Then increments the version. Returns the number of words. Runs
// inside the caller's transaction when there is one; a failing statement is returned at once.
[[nodiscard]] std::expected<std::uint64_t, IndexError> refresh(ks_sqlite::Connection& conn);

// The stored version text; "" when no refresh ever ran.
[[nodiscard]] std::expected<std::string, IndexError> version(ks_sqlite::Connection& conn);

}  // namespace ks_index::vocab
