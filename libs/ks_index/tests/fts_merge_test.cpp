// The wider merging of a large write: the stored 'automerge' option is back as it was after a
// normal end, after a failure and, through the next open of the catalogue, after a killed run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The stored option as text; "none" when FTS5 keeps none (as when it creates a table).
std::string automerge(ks_sqlite::Connection& conn) {
  const auto v = texts(conn, "SELECT CAST(v AS TEXT) FROM fts_config WHERE k = 'automerge'");
  return v.empty() ? std::string("none") : v.front();
}

// The value a run left to put back; "no record" when there is none.
std::string record(ks_sqlite::Connection& conn) {
  const auto v = texts(conn, "SELECT value FROM meta WHERE key = '" + std::string(fts::kSavedAutomergeKey) + "'");
  return v.empty() ? std::string("no record") : v.front();
}

// Stores `value` as the option, or removes it for "none".
void store_automerge(ks_sqlite::Connection& conn, std::string_view value) {
  if (value == "none") exec(conn, "DELETE FROM fts_config WHERE k = 'automerge'");
  else exec(conn, "INSERT INTO fts (fts, rank) VALUES ('automerge', " + std::string(value) + ")");
}

struct Case {
  std::string_view stored;    // the option before the run
  std::string_view recorded;  // what the run records
  std::string_view after;     // the option after it
};
// 0 (merging off) is a value like any other; none stored comes back as FTS5's own default.
constexpr Case kCases[] = {{"none", "", "4"}, {"0", "0", "0"}, {"2", "2", "2"}, {"16", "16", "16"}};

class WideMergeTest : public testing::Catalogue {};

TEST_F(WideMergeTest, FinishPutsBackWhatStartRecorded) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    store_automerge(conn(), c.stored);
    fts::WideMerge merge(conn());
    ASSERT_TRUE(merge.start());
    EXPECT_EQ(automerge(conn()), "16");
    EXPECT_EQ(record(conn()), c.recorded);
    ASSERT_TRUE(merge.finish());
    EXPECT_EQ(automerge(conn()), c.after);
    EXPECT_EQ(record(conn()), "no record");
    ASSERT_TRUE(merge.finish());  // a second finish changes nothing
    EXPECT_EQ(automerge(conn()), c.after);
  }
}

// The path of a write that fails and returns early: the guard dropped unfinished.
TEST_F(WideMergeTest, DroppedUnfinishedPutsBack) {
  store_automerge(conn(), "2");
  {
    fts::WideMerge merge(conn());
    ASSERT_TRUE(merge.start());
  }
  EXPECT_EQ(automerge(conn()), "2");
  EXPECT_EQ(record(conn()), "no record");
}

// The record and the widened option are one change: a caller's transaction rolled back takes
// both away.
TEST_F(WideMergeTest, RunsInTheCallersTransaction) {
  store_automerge(conn(), "2");
  exec(conn(), "BEGIN IMMEDIATE");
  {
    fts::WideMerge merge(conn());
    ASSERT_TRUE(merge.start());
    exec(conn(), "ROLLBACK");
    EXPECT_EQ(automerge(conn()), "2");
    EXPECT_EQ(record(conn()), "no record");
  }
}

// Starts a guard on a connection of its own and closes that connection under it, as a killed
// process leaves the file: the guard's own end then fails and puts nothing back.
void killed_run(const std::filesystem::path& catalogue) {
  auto conn = db::connect(catalogue);
  ASSERT_TRUE(conn) << conn.error().display();
  fts::WideMerge merge(*conn);
  ASSERT_TRUE(merge.start());
  { const auto closed = std::move(*conn); }
}

TEST_F(WideMergeTest, OpeningAfterAKilledRunPutsTheStoredOptionBack) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    store_automerge(conn(), c.stored);
    ASSERT_NO_FATAL_FAILURE(killed_run(dir.path() / "library.db"));
    ASSERT_EQ(automerge(conn()), "16");
    ASSERT_EQ(record(conn()), c.recorded);

    auto reopened = db::Index::open(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(automerge(reopened->connection()), c.after);
    EXPECT_EQ(record(reopened->connection()), "no record");
  }
}

// A large write started before the catalogue was opened again (a rebuild of the upgrade step)
// puts back the value the killed run recorded, not the sixteen it left.
TEST_F(WideMergeTest, AStartAfterAKilledRunKeepsItsRecord) {
  store_automerge(conn(), "2");
  ASSERT_NO_FATAL_FAILURE(killed_run(dir.path() / "library.db"));
  ASSERT_TRUE(fts::rebuild(conn(), index->glossary()));
  EXPECT_EQ(automerge(conn()), "2");
  EXPECT_EQ(record(conn()), "no record");
}

TEST_F(WideMergeTest, OpeningWithNoRecordWritesNothing) {
  store_automerge(conn(), "16");  // stored so by the user or an older run: kept
  auto reopened = db::Index::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(texts(reopened->connection(), "SELECT CAST(total_changes() AS TEXT)"), std::vector<std::string>{"0"});
  EXPECT_EQ(automerge(reopened->connection()), "16");
}

// Rows written one transaction each with merging off leave a segment each: the merge joins them,
// within its page budget, and every search finds what it found before.
TEST_F(WideMergeTest, MergeSegmentsJoinsSegmentsWithinItsBudget) {
  const auto lib = add_library("/lib");
  store_automerge(conn(), "0");
  exec(conn(), "INSERT INTO fts (fts, rank) VALUES ('crisismerge', 100)");  // no forced merges either
  for (int i = 0; i < 40; ++i) {
    const auto id = add_file(lib, "f" + std::to_string(i) + ".wav");
    exec(conn(),
         "INSERT INTO fts (rowid, name) VALUES (" + std::to_string(id) + ", 'door " + std::to_string(i % 3) + "')");
  }
  const auto pages = [&] { return testing::scalar(conn(), "SELECT count(*) FROM fts_data").value_or(0); };
  const auto found = [&] { return texts(conn(), "SELECT CAST(rowid AS TEXT) FROM fts WHERE fts MATCH 'door 1'"); };
  const auto before = pages();
  const auto found_before = found();
  ASSERT_EQ(found_before.size(), 13u);

  ASSERT_TRUE(fts::merge_segments(conn(), 0));
  EXPECT_EQ(pages(), before);

  ASSERT_TRUE(fts::merge_segments(conn(), 100'000));
  EXPECT_LT(pages(), before - 30);
  EXPECT_EQ(found(), found_before);
  EXPECT_EQ(automerge(conn()), "0");
  EXPECT_TRUE(conn().exec("INSERT INTO fts (fts) VALUES ('integrity-check')"));
}

// A budget under one step of the merge is the most it writes: most of the merging is left for a
// later call with a larger one.
TEST_F(WideMergeTest, MergeSegmentsStopsAtABudgetUnderOneStep) {
  const auto lib = add_library("/lib");
  store_automerge(conn(), "0");
  exec(conn(), "INSERT INTO fts (fts, rank) VALUES ('crisismerge', 100)");
  for (int i = 0; i < 20; ++i) {
    std::string words;  // a few pages of distinct words per row, so a merge spans many pages
    for (int w = 0; w < 3000; ++w) words += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
    const auto id = add_file(lib, "f" + std::to_string(i) + ".wav");
    exec(conn(), "INSERT INTO fts (rowid, name) VALUES (" + std::to_string(id) + ", '" + words + "door')");
  }
  const auto pages = [&] { return testing::scalar(conn(), "SELECT count(*) FROM fts_data").value_or(0); };
  ASSERT_TRUE(fts::merge_segments(conn(), 3));
  const auto after_few = pages();
  ASSERT_TRUE(fts::merge_segments(conn(), 100'000));
  EXPECT_LT(pages(), after_few - 10);
  EXPECT_EQ(testing::scalar(conn(), "SELECT count(*) FROM fts WHERE fts MATCH 'door'"), 20);
  EXPECT_TRUE(conn().exec("INSERT INTO fts (fts) VALUES ('integrity-check')"));
}

}  // namespace
}  // namespace ks_index
