#include "ks_media/ucs.hpp"

#include <gtest/gtest.h>

namespace {

using ks_index::ucs::CatIdMatch;
using ks_index::ucs::from_file_name;

TEST(UcsFromFileName, TableAndShapeRule) {
  struct Case {
    std::string_view stem;
    std::optional<CatIdMatch> want;
  };
  const Case cases[] = {
      {"DOORWood_Creak_01", CatIdMatch{"DOORWood", "DOORS", "WOOD"}},
      // Matched case-insensitively, but the CatID keeps the file name's spelling.
      {"DOorwood_x", CatIdMatch{"DOorwood", "DOORS", "WOOD"}},
      {"DOOR_Slam", CatIdMatch{"DOOR", "DOORS", std::nullopt}},
      {"ROOM_Tone", CatIdMatch{"ROOM", "ROOM TONE", std::nullopt}},
      {"AMBForest_Birds", CatIdMatch{"AMBForest", "AMBIENCE", "FOREST"}},
      {"WOOD_Knock", CatIdMatch{"WOOD", "WOOD", std::nullopt}},
      // The shape fits but the table has no row: the CatID alone.
      {"ZZTop_Riff", CatIdMatch{"ZZTop", std::nullopt, std::nullopt}},
      {"AB1_x", CatIdMatch{"AB1", std::nullopt, std::nullopt}},
      {"ABCDEFGHIJKL_x", CatIdMatch{"ABCDEFGHIJKL", std::nullopt, std::nullopt}},  // twelve: the longest
      {"AB_x", std::nullopt},                                                      // two characters
      {"ABCDEFGHIJKLM_x", std::nullopt},                                           // thirteen
      {"door_x", std::nullopt},                                                    // lower-case start
      {"Door_x", std::nullopt},                                                    // second letter small
      {"DOOR-Wood_x", std::nullopt},                                               // a hyphen
      {"DOORWood", std::nullopt},                                                  // no "_"
      {"_DOOR_x", std::nullopt},                                                   // empty candidate
      {"DÖOR_x", std::nullopt},                                                    // not ASCII
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(from_file_name(c.stem), c.want);
  }
}

TEST(UcsFromFileName, OnlyTheTextBeforeTheFirstUnderscoreCounts) {
  const auto got = from_file_name("GUNShot_DOORWood_x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cat_id, "GUNShot");
  EXPECT_EQ(got->category, "GUNS");
  EXPECT_EQ(got->subcategory, "GUNSHOT");
}

}  // namespace
