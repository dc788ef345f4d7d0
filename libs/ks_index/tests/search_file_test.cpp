/*
 * Checks the lookup of one catalogued file by its id and by its path within a library. A lookup
 * has two layers, an outer result that fails on a database error and an inner optional that is
 * empty when no row matches, so the tests look at the outer one first.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_index::IndexError;
using ks_index::testing::exec;

class SearchFile : public ks_index::testing::Catalogue {};

TEST_F(SearchFile, FileById) {
  const auto lib = add_library("/lib", "Звуки");
  const auto id = add_file(lib, "Дождь/rain.WAV");
  const auto got = index->file(id);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, id);
  EXPECT_EQ((*got)->library_id, lib);
  EXPECT_EQ((*got)->library_name, "Звуки");
  EXPECT_EQ((*got)->rel_path, "Дождь/rain.WAV");
  EXPECT_EQ((*got)->folder, "Дождь");

  // Only one file was added, so the next id is free: the call succeeds and its optional is empty.
  const auto missing = index->file(id + 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SearchFile, FileByRelativePathComparesExactlyWithinTheLibrary) {
  const auto lib = add_library("/lib");
  const auto other = add_library("/other");
  const auto id = add_file(lib, "r/\u0439.wav");  // й composed
  add_file(other, "r/x.wav");
  struct Case {
    const char* what;
    std::int64_t library;
    std::string rel_path;
    std::optional<std::int64_t> file;
  };
  // The composed and decomposed й look alike but differ in code points, and no folding is applied
  // to path or case.
  const Case cases[] = {
      {"exact", lib, "r/\u0439.wav", id},
      {"decomposed", lib, "r/\u0438\u0306.wav", std::nullopt},
      {"other case", lib, "R/\u0439.wav", std::nullopt},
      {"another library's file", lib, "r/x.wav", std::nullopt},
      {"unknown library", 999, "r/\u0439.wav", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = index->file_by_rel_path(c.library, c.rel_path);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->has_value(), c.file.has_value());
    if (c.file) {
      EXPECT_EQ((*got)->id, *c.file);
    }
  }
}

TEST_F(SearchFile, AnUnreadableRowIsADatabaseError) {
  const auto id = add_file(add_library("/lib"), "a.wav");
  // Writes a blob where text is expected. SQLite keeps a blob as it is even in a text column, so
  // reading the name fails instead of giving "A".
  exec(conn(), "UPDATE files SET name = x'41'");
  const auto got = index->file(id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IndexError::Kind::database);
}

}  // namespace
