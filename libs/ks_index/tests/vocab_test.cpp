/*
 * Tests the list of Latin words taken from the full-text table, from which a Russian search term
 * gets its suggestions. A refresh rewrites the vocab table from fts and raises the version in
 * meta. The index keeps a built vocabulary in memory and builds a new one when the stored version
 * differs, so rows put into fts show up only after a refresh.
 */
#include "ks_index/text/vocab.hpp"

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"

namespace {

using ks_index::db::Index;
using ks_index::testing::exec;
using Words = std::vector<std::pair<std::string, std::int64_t>>;

class Vocab : public ks_index::testing::Catalogue {
 protected:
  // Puts one text into tags, folder and stems alike, so a word leaking in from there would show in
  // the table.
  void row(std::int64_t id, std::string_view name, std::string_view description, std::string_view other_columns = "") {
    auto st = conn().prepare(
        "INSERT INTO fts (rowid, name, description, tags, folder, stems) VALUES (?1, ?2, ?3, ?4, ?4, ?4)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, name, description, other_columns));
    ASSERT_TRUE(st->execute());
  }
  Words table() {
    Words out;
    auto st = conn().prepare("SELECT word, files FROM vocab ORDER BY word");
    while (st->step().value_or(false))
      out.emplace_back(st->row().get<std::string>(0).value(), st->row().get<std::int64_t>(1).value());
    return out;
  }
};

TEST_F(Vocab, KeepsLatinWordsOfThreeLettersFromNameAndDescription) {
  row(1, "door_slam_01", "café door");                   // door in both columns of one row counts twice
  row(2, "шаги по снегу", "тяжелые шаги", "wind rain");  // tags, folder, stems never count
  // ab and xy are too short, and Z9z has no three letters in a row.
  row(3, "ab xy Z9z", "Kick");
  const auto words = ks_index::vocab::refresh(conn());
  ASSERT_TRUE(words) << words.error().display();
  EXPECT_EQ(*words, 4U);
  EXPECT_EQ(table(), (Words{{"cafe", 1}, {"door", 2}, {"kick", 1}, {"slam", 1}}));
}

TEST_F(Vocab, VersionCountsRefreshesFromOne) {
  // The migration has already left a version, so the row is removed to start from none; a missing
  // row then reads as empty text and not as an error.
  exec(conn(), "DELETE FROM meta WHERE key = 'vocab_version'");
  EXPECT_EQ(ks_index::vocab::version(conn()).value(), "");
  ASSERT_TRUE(ks_index::vocab::refresh(conn()));
  EXPECT_EQ(ks_index::vocab::version(conn()).value(), "1");
  ASSERT_TRUE(index->refresh_vocabulary());
  EXPECT_EQ(ks_index::vocab::version(conn()).value(), "2");
}

TEST_F(Vocab, RussianOnlyCatalogueHasNoWordsAndNoSuggestions) {
  row(1, "свист ветра", "шорох листьев");
  EXPECT_EQ(index->refresh_vocabulary().value(), 0U);
  const auto vocabulary = index->vocabulary();
  ASSERT_TRUE(vocabulary);
  EXPECT_TRUE((*vocabulary)->words().empty());
  EXPECT_TRUE(index->suggestions("свуш").empty());
}

TEST_F(Vocab, SuggestsCatalogueWordsForATransliteratedTerm) {
  row(1, "swoosh_fast", "");
  ASSERT_TRUE(index->refresh_vocabulary());
  // The name is cut at the underscore, and fast is not close enough to be offered.
  EXPECT_EQ(index->suggestions("свуш"), std::vector<std::string>{"swoosh"});
}

TEST_F(Vocab, CacheIsReusedUntilAnyConnectionRefreshes) {
  row(1, "swoosh", "");
  ASSERT_TRUE(index->refresh_vocabulary());
  const auto first = index->vocabulary().value();
  const auto again = index->vocabulary().value();
  EXPECT_EQ(first.get(), again.get());  // built once

  // A second index on the same folder shares the database but not the vocabulary in memory, so the
  // first can learn of this refresh only from the stored version.
  auto other = Index::open(dir.path());
  ASSERT_TRUE(other) << other.error().display();
  exec(other->connection(), "INSERT INTO fts (rowid, name) VALUES (2, 'whoosh')");
  ASSERT_TRUE(other->refresh_vocabulary());

  const auto rebuilt = index->vocabulary().value();
  EXPECT_NE(rebuilt.get(), first.get());
  EXPECT_EQ(rebuilt->words().size(), 2U);
  EXPECT_EQ(first->words().size(), 1U);  // a pointer handed out earlier stays as it was
}

TEST_F(Vocab, WithoutAVersionRowTheEmptyVersionIsCachedToo) {
  row(1, "swoosh", "");
  ASSERT_TRUE(ks_index::vocab::refresh(conn()));
  exec(conn(), "DELETE FROM meta WHERE key = 'vocab_version'");
  const auto first = index->vocabulary().value();
  EXPECT_EQ(first->words().size(), 1U);
  // An empty version has to match an empty cached one; if it meant "nothing cached", each call
  // would build the list again.
  EXPECT_EQ(index->vocabulary().value().get(), first.get());
}

TEST_F(Vocab, AFailedRefreshKeepsTableVersionAndCache) {
  row(1, "swoosh", "");
  ASSERT_TRUE(index->refresh_vocabulary());
  const auto cached = index->vocabulary().value();
  // The counter no longer fits the table: the refresh fails on its last statement.
  exec(conn(), "CREATE TRIGGER no_bump BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'no'); END");
  // whoosh must not reach the table: the failing version update has to undo the words rewritten
  // before it.
  exec(conn(), "INSERT INTO fts (rowid, name) VALUES (2, 'whoosh')");
  const auto failed = index->refresh_vocabulary();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ks_index::IndexError::Kind::database);
  EXPECT_EQ(table(), (Words{{"swoosh", 1}}));
  EXPECT_EQ(ks_index::vocab::version(conn()).value(), "2");  // one from the migration, one above
  EXPECT_EQ(index->vocabulary().value().get(), cached.get());
}

TEST_F(Vocab, AnUnreadableVocabularyGivesAWarningAndNoSuggestions) {
  exec(conn(), "DROP TABLE vocab");
  // Has to exist before the call whose warning it catches.
  ks_core::log::ScopedCapture capture;
  // A failed read gives an empty list here, so a search is not stopped by it.
  EXPECT_TRUE(index->suggestions("свуш").empty());
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_index::vocab", "словарь слов индекса не читается"));
}

}  // namespace
