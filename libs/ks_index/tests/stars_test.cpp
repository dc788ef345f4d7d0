/*
 * Checks that a star belongs to a library root and a relative path and not to a file id, so it
 * outlives the rows of its library and file. The tests set stars through the index and read them
 * back through the same columns and joins that build a sound file. Direct SQL on the stars table
 * shows what is really stored.
 */
#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_index/catalogue/rows.hpp"

namespace {

using ks_index::IndexError;
using ks_index::testing::exec;

class Stars : public ks_index::testing::Catalogue {
 protected:
  // A row that doesn't decode is reported as a failure and counts as not starred.
  bool starred(std::int64_t file) {
    auto st = conn().prepare("SELECT " + std::string(ks_index::rows::kFileColumns) + " FROM " +
                             std::string(ks_index::rows::kFileFrom) + " WHERE f.id = ?1");
    EXPECT_TRUE(st->bind(1, file));
    EXPECT_TRUE(st->step().value_or(false));
    const auto f = ks_index::rows::sound_file(st->row());
    EXPECT_TRUE(f) << f.error().message;
    return f && f->starred;
  }
  std::int64_t count(const std::string& table) {
    auto st = conn().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value();
  }
};

TEST_F(Stars, SurviveRemovingAndAddingTheLibraryAgain) {
  const auto lib = add_library("/Звуки");
  const auto file = add_file(lib, "Дождь/rain.wav");
  const auto other = add_file(lib, "Дождь/wind.wav");
  ASSERT_TRUE(index->set_starred(file, true));
  EXPECT_TRUE(starred(file));
  EXPECT_FALSE(starred(other));

  exec(conn(), "DELETE FROM libraries");
  EXPECT_EQ(count("stars"), 1);
  add_file(add_library("/other"), "Дождь/rain.wav");  // so that the file comes back under another id
  const auto again = add_library("/Звуки");
  const auto file_again = add_file(again, "Дождь/rain.wav");
  EXPECT_NE(file_again, file);
  EXPECT_TRUE(starred(file_again));
}

TEST_F(Stars, StarringTwiceKeepsTheFirstTimeAndOneUnstarClears) {
  const auto lib = add_library("/lib");
  const auto file = add_file(lib, "a.wav");
  ASSERT_TRUE(index->set_starred(file, true));
  // Puts in a recognisable time, so a second starring that rewrote it would show in the read
  // below.
  exec(conn(), "UPDATE stars SET at = 1");
  ASSERT_TRUE(index->set_starred(file, true));
  auto st = conn().prepare("SELECT at FROM stars");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::int64_t>(0).value(), 1);
  ASSERT_TRUE(index->set_starred(file, false));
  EXPECT_FALSE(starred(file));
  EXPECT_TRUE(index->set_starred(file, false));  // unstarring an unstarred file is no error
}

TEST_F(Stars, AStarDoesNotFollowARenamedFile) {
  const auto lib = add_library("/lib");
  const auto file = add_file(lib, "a.wav");
  ASSERT_TRUE(index->set_starred(file, true));
  // The star row still names a.wav, so the lookup for b.wav finds none.
  exec(conn(), "UPDATE files SET rel_path = 'b.wav'");
  EXPECT_FALSE(starred(file));
}

TEST_F(Stars, UnknownFileIsNotFoundAndWritesNothing) {
  // No file has been added, so no id can match.
  const auto r = index->set_starred(99, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(r.error().display(), "не найдено: файл 99");
  EXPECT_EQ(count("stars"), 0);
}

}  // namespace
