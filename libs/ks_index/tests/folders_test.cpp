/*
 * Checks how file counts per folder become a flat list of tree nodes, each with its path, last
 * name, depth and a count that includes the folders below it. The catalogue tests add files and
 * query through the index, optionally limited to some library ids. The last two tests call the
 * roll-up and the JSON writer directly and need no database.
 */
#include "ks_index/library/folders.hpp"

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_index::folders::FolderNode;

class Folders : public ks_index::testing::Catalogue {};

// A holds one file itself and gets three from A/B and two from A/C, which makes 6. The file in the
// library root belongs to no folder and is counted nowhere.
TEST_F(Folders, CountsRollUpToEveryAncestor) {
  const auto lib = add_library("/lib");
  for (const char* f : {"A/B/1.wav", "A/B/2.wav", "A/B/3.wav", "A/C/1.wav", "A/C/2.wav", "A/1.wav", "root.wav"})
    add_file(lib, f);
  // An empty list of ids means all libraries.
  const auto got = index->folders({});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<FolderNode>{{"A", "A", 0, 6}, {"A/B", "B", 1, 3}, {"A/C", "C", 1, 2}}));
}

TEST_F(Folders, EmptyCatalogueAndRootFilesGiveNoNodes) {
  EXPECT_EQ(index->folders({}).value(), std::vector<FolderNode>{});
  const auto lib = add_library("/lib");
  add_file(lib, "x.wav");
  EXPECT_EQ(index->folders({}).value(), std::vector<FolderNode>{});
}

// Folders are merged across libraries by exact path: Bar has one file in the first and two in the
// second, so 3 in all. Foo and foo differ in case and stay two nodes.
TEST_F(Folders, SameKeyFoldersStaySeparateAndSamePathsMerge) {
  const auto one = add_library("/one");
  const auto two = add_library("/two");
  add_file(one, "Foo/a.wav");
  add_file(two, "foo/a.wav");
  add_file(one, "Bar/a.wav");
  add_file(two, "Bar/b.wav");
  add_file(two, "Bar/c.wav");
  const auto all = index->folders({});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<FolderNode>{{"Bar", "Bar", 0, 3}, {"Foo", "Foo", 0, 1}, {"foo", "foo", 0, 1}}));

  const std::int64_t only_two[] = {two};
  EXPECT_EQ(index->folders(only_two).value(), (std::vector<FolderNode>{{"Bar", "Bar", 0, 2}, {"foo", "foo", 0, 1}}));
  const std::int64_t both[] = {one, two};
  EXPECT_EQ(index->folders(both).value(), *all);
  // An id that no library has selects nothing, unlike the empty list, which selects everything.
  const std::int64_t none_such[] = {999};
  EXPECT_EQ(index->folders(none_such).value(), std::vector<FolderNode>{});
}

// Empty pieces vanish, so "/A//B/" and "A/B" are one folder with 2 + 1 files. A then sums B's 3
// and one from each of its three other children to 6, although no input row names A itself.
TEST(FolderRollUp, IgnoresEmptyPiecesAndSortsWholePaths) {
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {{"/A//B/", 2}, {"A/B", 1},  {"A b", 4},
                                                                   {"A/Ёж", 1},   {"A/еж", 1}, {"A/ежевика", 1}};
  // "A b" sorts between "A" and "A/…" (space is below "/"), so A's children do not follow it.
  EXPECT_EQ(ks_index::folders::roll_up(rows), (std::vector<FolderNode>{{"A", "A", 0, 6},
                                                                       {"A b", "A b", 0, 4},
                                                                       {"A/B", "B", 1, 3},
                                                                       {"A/Ёж", "Ёж", 1, 1},
                                                                       {"A/еж", "еж", 1, 1},
                                                                       {"A/ежевика", "ежевика", 1, 1}}));
}

// The expected string fixes the key order, the spelling fileCount and that Cyrillic is written as
// it is, without escapes.
TEST(FolderRollUp, WritesItsJson) {
  ks_core::json::Writer w;
  ks_index::folders::write(w, FolderNode{"A/Дождь", "Дождь", 1, 12});
  EXPECT_EQ(w.str(), R"({"path":"A/Дождь","name":"Дождь","depth":1,"fileCount":12})");
}

}  // namespace
