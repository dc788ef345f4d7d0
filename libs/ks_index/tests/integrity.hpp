// A catalogue integrity check for tests that sees through one known false report of SQLite 3.40:
// PRAGMA integrity_check reads the NOT NULL columns of a WITHOUT ROWID table by their declared
// position, not their position in the stored record, so when a non-key column is declared between
// key columns (file_tags: key, name, file_id with the key (key, file_id)) it reports "NULL value in
// file_tags.name" for every row. SQLite 3.41 reads them right. The line is dropped only when a
// direct count confirms that no such NULL exists, so a real NULL still shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ks_sqlite/sqlite.hpp"

namespace ks_index::testing {

inline constexpr std::string_view kFileTagsNameFalseNull = "NULL value in file_tags.name";

// The lines of PRAGMA integrity_check as SQLite gives them.
inline std::vector<std::string> raw_integrity(ks_sqlite::Connection& conn) {
  std::vector<std::string> out;
  auto st = conn.prepare("PRAGMA integrity_check");
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return out;
  while (true) {
    const auto more = st->step();
    EXPECT_TRUE(more) << more.error().message;
    if (!more || !*more) break;
    auto text = st->row().get<std::string>(0);
    EXPECT_TRUE(text) << text.error().message;
    if (text) out.push_back(std::move(*text));
  }
  return out;
}

// integrity_check without the false report above; {"ok"} for a sound catalogue.
inline std::vector<std::string> integrity(ks_sqlite::Connection& conn) {
  auto lines = raw_integrity(conn);
  auto nulls = conn.prepare("SELECT COUNT(*) FROM file_tags WHERE name IS NULL");
  EXPECT_TRUE(nulls) << nulls.error().message;
  if (!nulls) return lines;
  const auto more = nulls->step();
  EXPECT_TRUE(more && *more);
  if (!more || !*more) return lines;
  const auto count = nulls->row().get<std::int64_t>(0);
  if (!count || *count != 0) return lines;
  std::erase(lines, std::string(kFileTagsNameFalseNull));
  if (lines.empty()) lines.emplace_back("ok");
  return lines;
}

}  // namespace ks_index::testing
