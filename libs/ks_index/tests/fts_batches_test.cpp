// The rebuild and the refresh of more rows than one batch: the next batch's rows are built on the
// pool while the current batch is written, and each row must still be its own file's.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/text/fts.hpp"
#include "scan_fixture.hpp"

namespace ks_index {
namespace {

using testing::exec;
using testing::texts;

constexpr int kFiles = 2345;  // three batches: 1000, 1000, 345

class FtsBatches : public testing::Catalogue {
 protected:
  // Files whose names, folders and descriptions differ from file to file, Russian ones too.
  void add_files() {
    const auto lib = add_library("/lib", "Звуки");
    exec(conn(), "BEGIN");
    for (int i = 0; i < kFiles; ++i) {
      const auto id = add_file(lib, "Лес " + std::to_string(i % 9) + "/шаги " + std::to_string(i) + ".wav");
      exec(conn(), "UPDATE files SET description = 'снег " + std::to_string(i) + "', tags = '[\"дождь\"]'" +
                       " WHERE id = " + std::to_string(id));
    }
    exec(conn(), "COMMIT");
  }

  // Every full-text row as text, in id order.
  std::vector<std::string> stored_rows() {
    return texts(conn(),
                 "SELECT rowid || '|' || name || '|' || description || '|' || tags || '|' || ucs || '|' || folder ||"
                 " '|' || library_name || '|' || stems FROM fts ORDER BY rowid");
  }

  // The same rows built one by one from the stored files, as a rebuild must write them.
  std::vector<std::string> expected_rows() {
    std::vector<std::string> out;
    for (const auto& id : texts(conn(), "SELECT CAST(id AS TEXT) FROM files ORDER BY id")) {
      const auto file = index->file(std::stoll(id));
      EXPECT_TRUE(file && *file);
      if (!file || !*file) continue;
      const auto& f = **file;
      const fts::FtsText t(f.name, f.folder, f.library_name, f.metadata, index->glossary());
      out.push_back(id + "|" + t.name + "|" + t.description + "|" + t.tags + "|" + t.ucs + "|" + t.folder + "|" +
                    t.library_name + "|" + t.stems);
    }
    return out;
  }
};

TEST_F(FtsBatches, RebuildWritesEachFileItsOwnRow) {
  add_files();
  const auto written = fts::rebuild(conn(), index->glossary());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, static_cast<std::uint64_t>(kFiles));
  const auto want = expected_rows();
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(stored_rows(), want);
}

TEST_F(FtsBatches, RefreshOfManyMatchingRowsRewritesEachFromItsOwnFile) {
  add_files();
  ASSERT_TRUE(fts::rebuild(conn(), index->glossary()));
  const auto want = expected_rows();
  // Spoil every row's texts but keep its stems, so that the refresh finds them all.
  exec(conn(), "UPDATE fts SET name = 'x', description = 'x', folder = 'x', library_name = 'x'");
  const std::vector<std::string> stems{"дожд"};
  const auto written = fts::refresh_rows(conn(), index->glossary(), stems);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(stored_rows(), want);
}

// A rebuild over a table that is partly out of date, the faults spread over its three batches and
// past the last file: each is mended, and rows that already hold their texts are not written.
TEST_F(FtsBatches, RebuildMendsWhatDiffersAndLeavesTheRest) {
  add_files();
  ASSERT_TRUE(fts::rebuild(conn(), index->glossary()));
  const auto want = expected_rows();
  const auto max_id = std::stoll(texts(conn(), "SELECT CAST(max(id) AS TEXT) FROM files").at(0));
  const auto min_id = std::stoll(texts(conn(), "SELECT CAST(min(id) AS TEXT) FROM files").at(0));
  const auto id = [&](int n) { return std::to_string(min_id + n); };
  exec(conn(), "UPDATE fts SET stems = 'old' WHERE rowid IN (" + id(0) + ", " + id(1500) + ")");  // other texts
  exec(conn(), "UPDATE fts SET ucs = NULL WHERE rowid = " + id(999));                             // a NULL column
  exec(conn(), "DELETE FROM fts WHERE rowid IN (" + id(1000) + ", " + id(2344) + ")");            // rows missing
  exec(conn(), "DELETE FROM files WHERE id = " + id(2000));  // a file gone, its row left
  exec(conn(), "INSERT INTO fts (rowid, name) VALUES (" + std::to_string(max_id + 5) + ", 'past the last'), (" +
                   std::to_string(min_id - 3) + ", 'before the first')");
  const testing::StatementLog log(conn().handle());
  const auto written = fts::rebuild(conn(), index->glossary());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, static_cast<std::uint64_t>(kFiles - 1));
  auto expected = want;
  std::erase_if(expected, [&](const std::string& row) { return row.starts_with(id(2000) + "|"); });
  EXPECT_EQ(stored_rows(), expected);
  EXPECT_EQ(log.count_starting("UPDATE fts"), 3u);
  EXPECT_EQ(log.count_starting("INSERT INTO fts (rowid"), 2u);
  EXPECT_EQ(log.count_starting("DELETE FROM fts"), 3u);
}

// A rebuild merges the index more lazily while it runs and leaves the stored merging option as it
// found it, after a failure in a later batch too: FTS5's default when none was stored, otherwise
// the stored value.
TEST_F(FtsBatches, RebuildLeavesTheStoredMergingOptionAsItWas) {
  add_files();
  const auto automerge = [&] {
    const auto v = texts(conn(), "SELECT CAST(v AS TEXT) FROM fts_config WHERE k = 'automerge'");
    return v.empty() ? std::string("none") : v.front();
  };
  exec(conn(), "DELETE FROM fts_config WHERE k = 'automerge'");  // as FTS5 creates a table
  ASSERT_TRUE(fts::rebuild(conn(), index->glossary()));
  EXPECT_EQ(automerge(), "4");  // FTS5's own default

  exec(conn(), "INSERT INTO fts (fts, rank) VALUES ('automerge', 2)");
  ASSERT_TRUE(fts::rebuild(conn(), index->glossary()));
  EXPECT_EQ(automerge(), "2");

  // A file of the second batch whose name is not text fails the rebuild there.
  exec(conn(), "UPDATE files SET name = X'00' WHERE id = (SELECT id FROM files ORDER BY id LIMIT 1 OFFSET 1500)");
  EXPECT_FALSE(fts::rebuild(conn(), index->glossary()));
  EXPECT_EQ(automerge(), "2");
}

}  // namespace
}  // namespace ks_index
