// ks_index/catalogue/collation.hpp: the "ks_ci" collation, the one order of names in the catalogue. Texts
// are ordered by their search keys (NFC, full lower case, ё read as е) byte by byte, shorter
// first on a common prefix; equal keys are ordered by the raw bytes, so two texts compare equal
// only when they are the same bytes. Invalid UTF-8 is read with U+FFFD in place of each bad run.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace ks_index::db {

inline constexpr const char* kCollation = "ks_ci";

// The collation. Most names (pure ASCII, or composed text without cased letters from U+0530 on)
// are compared in place without allocating; the rest build both search keys.
[[nodiscard]] std::strong_ordering compare(std::string_view a, std::string_view b);

// The defining order: both search keys built and compared, ties by raw bytes.
[[nodiscard]] std::strong_ordering compare_keys(std::string_view a, std::string_view b);

// compare_keys with the search keys built beforehand (`key_a` of `a`, `key_b` of `b`), for sorting
// many texts with each key built once.
[[nodiscard]] std::strong_ordering compare_built(std::string_view key_a, std::string_view a, std::string_view key_b,
                                                 std::string_view b) noexcept;

// The in-place comparison alone: the same result as compare_keys, or nullopt when it cannot
// decide (a text not definitely in NFC, invalid UTF-8, or a letter whose lower case needs
// context or more than one character, or is a cased letter from U+0530 on).
[[nodiscard]] std::optional<std::strong_ordering> compare_fast(std::string_view a, std::string_view b) noexcept;

}  // namespace ks_index::db
