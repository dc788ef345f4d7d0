// ks_index/organise/tags.hpp: tag keys. A file's tags (and its UCS category, as one more tag) are kept in
// `file_tags` under their search keys, so that spellings differing only in case, composition or
// ё/е are one tag. The scanner writes a file's rows whenever it writes its metadata; the tag list
// beside the search is Index::tags (catalogue/db.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::tags {

struct TagCount {
  std::string key;          // the search key of the trimmed tag text
  std::string name;         // the smallest, in byte order, of the spellings stored under the key
  std::uint64_t count = 0;  // readable files carrying the tag
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

// {"key":…,"name":…,"count":…}
void write(ks_core::json::Writer& w, const TagCount& tag);

struct TagKey {
  std::string key;
  std::string name;  // the first spelling found for the key, trimmed
  friend bool operator==(const TagKey&, const TagKey&) = default;
};

// The tag keys of one file: its tags in order, then the category; each trimmed of White_Space at
// both ends (empty ones skipped) and keyed by its search key; a key seen before is skipped.
[[nodiscard]] std::vector<TagKey> of(std::span<const std::string> tags, const std::optional<std::string>& category);

// Replaces the file's rows in file_tags with one row per key. The caller owns the transaction.
[[nodiscard]] std::expected<void, IndexError> store(ks_sqlite::Connection& conn, ks_core::model::FileId file,
                                                    std::span<const TagKey> keys);

// Refills file_tags from every file's stored tags and category (a tags text that is not a JSON
// array of strings counts as no tags). Returns the number of rows inserted. The caller owns the
// transaction; the first failing statement ends the rebuild with its error.
[[nodiscard]] std::expected<std::uint64_t, IndexError> rebuild(ks_sqlite::Connection& conn);

// The stored tags text read as a JSON array of strings; nullopt when it is anything else.
[[nodiscard]] std::optional<std::vector<std::string>> parse_list(std::string_view text);

}  // namespace ks_index::tags
