// The integrity check the catalogue tests use, on a catalogue whose files carry tags.
#include "integrity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_index/organise/tags.hpp"

namespace ks_index {
namespace {

using testing::Catalogue;

class Integrity : public Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    const auto lib = add_library("/sfx");
    for (const char* rel : {"a/door.wav", "a/car.wav", "b/rain.wav"}) {
      const auto file = add_file(lib, rel);
      const std::vector<std::string> tags{"Door", "Wood", std::string(rel)};
      const auto stored = tags::store(conn(), file, tags::of(tags, std::string("DOORS")));
      ASSERT_TRUE(stored) << stored.error().display();
    }
  }
};

TEST_F(Integrity, TaggedCatalogueChecksOk) { EXPECT_EQ(testing::integrity(conn()), std::vector<std::string>{"ok"}); }

// Pins why the helper exists: SQLite 3.40 misreads the NOT NULL column of file_tags. Should a
// newer SQLite report "ok" here, the helper's filter is no longer needed.
TEST_F(Integrity, RawCheckIsOkOrOnlyTheKnownFalseReport) {
  const auto raw = testing::raw_integrity(conn());
  ASSERT_FALSE(raw.empty());
  if (raw == std::vector<std::string>{"ok"}) return;
  for (const auto& line : raw) EXPECT_EQ(line, testing::kFileTagsNameFalseNull);
}

// A real problem is still reported: an index whose entries no longer match the table.
TEST_F(Integrity, RealDamageStillShows) {
  testing::exec(conn(), "PRAGMA writable_schema = ON");
  testing::exec(conn(),
                "UPDATE sqlite_schema SET sql = 'CREATE INDEX file_tags_file ON file_tags(name)' "
                "WHERE name = 'file_tags_file'");
  testing::exec(conn(), "PRAGMA writable_schema = OFF");
  // The changed schema is read on the next open.
  auto reopened = db::Index::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  const auto lines = testing::integrity(reopened->connection());
  EXPECT_NE(lines, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace ks_index
