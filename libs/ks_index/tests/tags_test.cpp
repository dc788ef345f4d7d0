/*
 * Pins how the tags and category of a file become keyed tags, and how these are stored and
 * counted. tags::of makes pairs of key and display name, store writes the rows of one file,
 * rebuild fills file_tags from the files table, and index->tags() gives the counts. Tests that
 * change the files table directly must rebuild before they read the list.
 */
#include "ks_index/organise/tags.hpp"

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_index::tags::TagCount;
using ks_index::tags::TagKey;
using ks_index::testing::exec;

// The key is folded by case, by ё to е and by composing accents, while the name keeps the first
// spelling, trimmed. The category comes last and adds nothing if its key is already there. U+00A0
// and U+3000 are trimmed like plain spaces.
TEST(TagKeys, TrimKeyAndKeepTheFirstSpelling) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::optional<std::string> category;
    std::vector<TagKey> want;
  };
  const Case cases[] = {
      {"one tag from four spellings", {" Rain ", "rain", "RAIN"}, "Rain", {{"rain", "Rain"}}},
      {"whitespace only is dropped", {"   ", "\t\u00A0", ""}, std::nullopt, {}},
      {"category is one more tag", {"wind"}, "AMBIENCE", {{"wind", "wind"}, {"ambience", "AMBIENCE"}}},
      {"ё and е are one key", {"Ёлка", "елка"}, std::nullopt, {{"елка", "Ёлка"}}},
      {"decomposed letters compose", {"e\u0301te\u0301", "été"}, std::nullopt, {{"été", "e\u0301te\u0301"}}},
      {"inner spaces stay", {"  heavy  rain\u3000"}, std::nullopt, {{"heavy  rain", "heavy  rain"}}},
      {"empty category is skipped", {}, "  ", {}},
      {"order is kept", {"b", "a", "B"}, "c", {{"b", "b"}, {"a", "a"}, {"c", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ks_index::tags::of(c.tags, c.category), c.want);
  }
}

class Tags : public ks_index::testing::Catalogue {
 protected:
  // Takes the JSON unchecked, so a test can store text that is no tag list.
  void set_tags(std::int64_t file, std::string_view json, std::optional<std::string> category = std::nullopt) {
    auto st = conn().prepare("UPDATE files SET tags = ?1, category = ?2 WHERE id = ?3");
    ASSERT_TRUE(st->bind_all(json, category, file));
    ASSERT_TRUE(st->execute());
  }
};

TEST_F(Tags, ListLeavesOutBrokenFilesAndOrdersByCountThenKey) {
  const auto lib = add_library("/lib");
  const auto a = add_file(lib, "a.wav");
  const auto b = add_file(lib, "b.wav");
  const auto broken = add_file(lib, "c.wav", "не читается");
  set_tags(a, R"(["rain","Wind"])");
  set_tags(b, R"(["RAIN","alarm"])");
  set_tags(broken, R"(["rain","only-broken"])");
  const auto inserted = ks_index::tags::rebuild(conn());
  ASSERT_TRUE(inserted) << inserted.error().display();
  // Two rows for each of three files: the broken file is stored too, and it is the listing that
  // leaves it out, so rain counts 2 and not 3.
  EXPECT_EQ(*inserted, 6U);
  const auto got = index->tags();
  ASSERT_TRUE(got) << got.error().display();
  // The display name is the smallest spelling by bytes: "RAIN" < "rain".
  EXPECT_EQ(*got, (std::vector<TagCount>{{"rain", "RAIN", 2}, {"alarm", "alarm", 1}, {"wind", "Wind", 1}}));
}

TEST_F(Tags, RebuildReadsCategoriesAndSkipsUnreadableTags) {
  const auto lib = add_library("/lib");
  const auto a = add_file(lib, "a.wav");
  const auto b = add_file(lib, "b.wav");
  const auto c = add_file(lib, "c.wav");
  set_tags(a, "not json", "Rain");
  set_tags(b, R"({"tags":["x"]})", std::nullopt);
  set_tags(c, R"([" Rain ","rain"])", "RAIN");
  // The rebuild has to clear the table first, or this row would survive into the list.
  exec(conn(), "INSERT INTO file_tags VALUES ('stale', 'stale', " + std::to_string(a) + ")");
  const auto inserted = ks_index::tags::rebuild(conn());
  ASSERT_TRUE(inserted);
  // One row comes from the category of a, none from b, whose JSON is no array, and one from c,
  // where three spellings share a key.
  EXPECT_EQ(*inserted, 2U);
  EXPECT_EQ(index->tags().value(), (std::vector<TagCount>{{"rain", "Rain", 2}}));
}

TEST_F(Tags, StoreReplacesAFilesRowsAndDeletingTheFileRemovesThem) {
  const auto lib = add_library("/lib");
  const auto a = add_file(lib, "a.wav");
  ASSERT_TRUE(ks_index::tags::store(conn(), a, std::vector<TagKey>{{"old", "old"}}));
  ASSERT_TRUE(ks_index::tags::store(conn(), a, std::vector<TagKey>{{"new", "New"}, {"two", "two"}}));
  EXPECT_EQ(index->tags().value(), (std::vector<TagCount>{{"new", "New", 1}, {"two", "two", 1}}));
  exec(conn(), "DELETE FROM files");
  EXPECT_EQ(index->tags().value(), std::vector<TagCount>{});
  EXPECT_EQ(conn().pragma_integer("user_version").value(), 15);  // sanity: same catalogue
}

TEST(TagCount, WritesItsJson) {
  ks_core::json::Writer w;
  ks_index::tags::write(w, TagCount{"дождь", "Дождь", 3});
  // Cyrillic is written as plain UTF-8, not as escapes.
  EXPECT_EQ(w.str(), R"({"key":"дождь","name":"Дождь","count":3})");
}

}  // namespace
