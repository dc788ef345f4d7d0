/*
 * Checks the search row kept for each file: how its columns are derived from names, folder,
 * metadata and glossary, and how rows reach the FTS5 table, where the rowid is the file's id. The
 * tests set up and spoil tables with plain SQL on the fixture's connection, call the rebuild or
 * the refresh, and read the rows back through the helpers. A refresh finds its rows by the stems
 * already stored, so those tests rebuild first. Some then set library_name to 'old' in each row,
 * so that a row showing 'lib' again is known to have been rewritten.
 */
#include "ks_index/text/fts.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_index/tests/expanded_log.hpp"

namespace {

using ks_core::model::Metadata;
using ks_index::fts::FtsText;
using ks_index::testing::exec;
using ks_index::testing::ExpandedLog;

// Splits at whitespace and skips runs of it, so doubled spaces yield no empty words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class Fts : public ks_index::testing::Catalogue {
 protected:
  const ks_glossary::Glossary& builtin() { return index->glossary(); }

  // Collects the first column of each row. A value that cannot be read as text becomes a marker,
  // which then fails the comparison in the test. An error while stepping ends the loop like the
  // last row does and shows up as missing values.
  std::vector<std::string> column_values(const std::string& sql) {
    std::vector<std::string> out;
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->row().get<std::string>(0).value_or("<not text>"));
    return out;
  }
  // Reads one number from the first row; -1 stands for a value that is not an integer, which no
  // COUNT can give.
  std::int64_t count(const std::string& sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value_or(-1);
  }
  // The expression is bound as a parameter, so it needs quoting for FTS5 but not for SQL. Steps
  // are checked one by one here, because FTS5 reports a malformed expression when the query runs
  // and not when it is prepared.
  std::vector<std::int64_t> matches(const std::string& expression) {
    std::vector<std::int64_t> out;
    auto st = conn().prepare("SELECT rowid FROM fts WHERE fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(st->bind(1, expression));
    while (true) {
      const auto more = st->step();
      EXPECT_TRUE(more) << more.error().message;
      if (!more || !*more) break;
      out.push_back(st->row().get<std::int64_t>(0).value());
    }
    return out;
  }
};

// The key columns hold folded text: lower case, with ё written as е, so "Тяжёлые" is stored as
// "тяжелые". Underscores and slashes stay as they are.
TEST_F(Fts, ARussianFileGetsItsKeysStemsAndTheGlossarysEnglishForms) {
  Metadata m;
  m.description = "Тяжёлые шаги";
  const FtsText row("Шаги_по_снегу", "Зима/Лес", "Звуки", m, builtin());
  EXPECT_EQ(row.name, "шаги_по_снегу");
  EXPECT_EQ(row.description, "тяжелые шаги");
  EXPECT_EQ(row.tags, "");
  EXPECT_EQ(row.ucs, "");
  EXPECT_EQ(row.folder, "зима/лес");
  EXPECT_EQ(row.library_name, "звуки");

  const auto stems = words(row.stems);
  // The text the stems are made from holds name, description and folder but not the library name,
  // so a stem of "Звуки" in the row would break the size check below.
  const std::string source = "Шаги_по_снегу Тяжёлые шаги  Зима/Лес";
  const auto russian = words(ks_glossary::morph::russian_stems(source));
  const auto english = builtin().translations(source);
  ASSERT_EQ(stems.size(), russian.size() + english.size());
  EXPECT_TRUE(std::equal(russian.begin(), russian.end(), stems.begin()));
  // The English forms follow the Russian stems in the order the glossary gives them.
  for (std::size_t i = 0; i < english.size(); ++i) EXPECT_EQ(stems[russian.size() + i], english[i]);
  // шаги, снегу, зима, лес reach their built-in pairs; one-letter stems are dropped.
  for (const char* w : {"step", "footstep", "snow", "winter", "forest"})
    EXPECT_NE(std::find(stems.begin(), stems.end(), w), stems.end()) << w;
  // size() counts bytes, and a Cyrillic letter takes two in UTF-8, so 4 bytes stand for two
  // letters.
  for (const auto& s : russian) EXPECT_GE(ks_core::text::fold(s).size(), 4U) << s;  // 2+ Cyrillic letters
}

// Fields that are present are joined by one space in a fixed order, and absent ones add nothing.
// An empty note therefore gives "rain " with a trailing space, while scene and originator alone
// give "night еж" with none in front.
TEST_F(Fts, ColumnsFollowTheMetadataAsStored) {
  struct Case {
    const char* what;
    Metadata metadata;
    std::string description, tags, ucs;
    std::optional<std::string> stems;  // nullopt: not checked
  };
  Metadata rain;
  rain.description = "rain";
  rain.note = "";  // present but empty: keeps its separating space
  Metadata all;
  all.description = "A";
  all.note = "B";
  all.project = "C";
  all.scene = "D";
  all.originator = "E";
  all.take = "Take7";  // in no column
  all.tags = {"Loud", "Close"};
  all.cat_id = "DOORWood";
  all.category = "DOORS";
  all.subcategory = "WOOD";
  Metadata gaps;
  gaps.scene = "Night";
  gaps.originator = "Ёж";
  const Case cases[] = {
      {"empty note", rain, "rain ", "", "", ""},
      {"every field", all, "a b c d e", "loud close", "doorwood doors wood", ""},
      {"absent fields take no place", gaps, "night еж", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FtsText row("x", "", "Lib", c.metadata, builtin());
    EXPECT_EQ(row.description, c.description);
    EXPECT_EQ(row.tags, c.tags);
    EXPECT_EQ(row.ucs, c.ucs);
    if (c.stems) {
      EXPECT_EQ(row.stems, *c.stems);
    }
    // Searched in lower case because the columns are folded; "Take7" would not be found even if it
    // had been stored.
    for (const auto* column : {&row.name, &row.description, &row.tags, &row.ucs, &row.folder, &row.stems})
      EXPECT_EQ(column->find("take7"), std::string::npos);
  }
}

// Both calls report one written row, so the result does not tell an insert from an update; the row
// count and the new description do. The test adds no file with id 42: the row is written from the
// texts alone.
TEST_F(Fts, UpsertInsertsOnceThenUpdatesInPlace) {
  Metadata m;
  m.description = "first";
  ASSERT_EQ(FtsText("a", "", "L", m, builtin()).upsert(conn(), 42).value(), 1U);
  m.description = "second";
  ASSERT_EQ(FtsText("a", "", "L", m, builtin()).upsert(conn(), 42).value(), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 1);
  EXPECT_EQ(column_values("SELECT description FROM fts WHERE rowid = 42"), std::vector<std::string>{"second"});
}

TEST_F(Fts, RebuildWritesEveryFileAndStoresTheFingerprint) {
  // Empties the table that holds the fingerprint, so the one found at the end must come from this
  // rebuild.
  exec(conn(), "DELETE FROM meta");
  EXPECT_EQ(ks_index::fts::stored_fingerprint(conn()).value(), std::nullopt);

  const auto lib = add_library("/lib", "Библиотека");
  const auto a = add_file(lib, "Дождь/Капли.wav");
  const auto b = add_file(lib, "door_slam.wav");
  exec(conn(), "UPDATE files SET description = 'Сильный дождь', tags = '[\"Вода\"]' WHERE id = " + std::to_string(a));
  // A row whose id belongs to no file; it has to be gone after the rebuild, and it does not count
  // among the rows written.
  exec(conn(), "INSERT INTO fts (rowid, name) VALUES (999, 'stale')");

  ks_core::log::ScopedCapture capture;
  const auto written = ks_index::fts::rebuild(conn(), builtin());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 2U);
  EXPECT_EQ(column_values("SELECT rowid || ':' || name FROM fts ORDER BY rowid"),
            (std::vector<std::string>{std::to_string(a) + ":капли", std::to_string(b) + ":door_slam"}));
  // Tags are stored in the file as a JSON array, while the search column holds their folded words
  // without brackets or quotes.
  EXPECT_EQ(
      column_values("SELECT library_name || '|' || folder || '|' || tags FROM fts WHERE rowid = " + std::to_string(a)),
      std::vector<std::string>{"библиотека|дождь|вода"});
  // The file has Russian texts only. The English word finds it because the glossary's translation
  // of дождь was added to its stems.
  EXPECT_EQ(matches("stems : rain"), std::vector<std::int64_t>{a});
  EXPECT_TRUE(matches("stems : door").empty());  // an English file has an empty stems column

  const auto fp = ks_index::fts::stored_fingerprint(conn()).value();
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, ks_index::fts::builtin_fingerprint_text());
  // The fingerprint is stored as text: sixteen lower-case hexadecimal digits.
  EXPECT_EQ(fp->size(), 16U);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(capture->contains(ks_core::log::Level::debug, "ks_index::fts", "таблица поиска пересобрана"));
  const auto lines = capture->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG ks_index::fts: таблица поиска пересобрана rows=2"),
            lines.end());
}

TEST_F(Fts, RebuildOfMoreFilesThanOneBatchWritesEachOnce) {
  const auto lib = add_library("/lib");
  // One transaction around the inserts spares a commit for each of the 2345 files.
  exec(conn(), "BEGIN");
  for (int i = 0; i < 2345; ++i) add_file(lib, "f" + std::to_string(i) + ".wav");
  exec(conn(), "COMMIT");
  for (int round = 0; round < 2; ++round) {  // the second one first empties a table of several batches
    SCOPED_TRACE(round);
    const auto written = ks_index::fts::rebuild(conn(), builtin());
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, 2345U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 2345);
    // Joins on id and name together, so a row holding another file's text would lower the count.
    // Comparing the names directly works because these are lower-case ASCII and folding leaves
    // them unchanged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts f JOIN files x ON x.id = f.rowid AND x.name = f.name"), 2345);
  }
}

// With no files there is nothing to write, yet the orphan row must go and the fingerprint must
// still be stored.
TEST_F(Fts, RebuildOfAnEmptyCatalogueStoresTheFingerprint) {
  exec(conn(), "INSERT INTO fts (rowid, name) VALUES (1, 'orphan')");
  exec(conn(), "DELETE FROM meta");
  EXPECT_EQ(ks_index::fts::rebuild(conn(), builtin()).value(), 0U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 0);
  EXPECT_EQ(ks_index::fts::stored_fingerprint(conn()).value(), ks_index::fts::builtin_fingerprint_text());
}

TEST_F(Fts, RefreshRowsRewritesOnlyTheRowsHoldingAStem) {
  const auto lib = add_library("/lib");
  const auto rain = add_file(lib, "Дождь.wav");
  const auto snow = add_file(lib, "Снег.wav");
  ASSERT_TRUE(ks_index::fts::rebuild(conn(), builtin()));
  // Marks both rows; after the refresh the mark is left just where no stem matched.
  exec(conn(), "UPDATE fts SET library_name = 'old'");

  const std::vector<std::string> stems{"дожд"};
  ks_core::log::ScopedCapture capture;
  // "дожд" is the stored stem of "Дождь", so one of the two rows matches.
  EXPECT_EQ(ks_index::fts::refresh_rows(conn(), builtin(), stems).value(), 1U);
  EXPECT_EQ(column_values("SELECT library_name FROM fts WHERE rowid = " + std::to_string(rain)),
            std::vector<std::string>{"lib"});
  EXPECT_EQ(column_values("SELECT library_name FROM fts WHERE rowid = " + std::to_string(snow)),
            std::vector<std::string>{"old"});
  EXPECT_TRUE(capture->contains(ks_core::log::Level::debug, "ks_index::fts", "соответствия словаря пересчитаны"));
  // Whole tokens only: a prefix of a stem matches nothing.
  EXPECT_EQ(ks_index::fts::refresh_rows(conn(), builtin(), std::vector<std::string>{"дож"}).value(), 0U);
}

// More stems than one full-text expression takes: rows matched by the first, by a middle or only
// by the last, partial, group of stems are each written once, and no other row is written.
TEST_F(Fts, RefreshRowsOfManyStemsWritesEachMatchedRowOnce) {
  // The largest number of stems in one expression. The list below has two full groups and three
  // more stems, so it needs three expressions.
  constexpr std::size_t kChunk = ks_index::fts::kRefreshStems;
  const auto lib = add_library("/lib");
  const auto rain = add_file(lib, "дождь.wav");
  const auto thunder = add_file(lib, "гром молния.wav");
  const auto snow = add_file(lib, "снег.wav");
  const auto wind = add_file(lib, "ветер.wav");
  ASSERT_TRUE(ks_index::fts::rebuild(conn(), builtin()));
  using ks_glossary::morph::stem;
  std::vector<std::string> stems;
  // Fillers that occur in no row; the real stems are put in their places further down.
  for (std::size_t i = 0; i < 2 * kChunk + 3; ++i) stems.push_back("zz" + std::to_string(i));
  struct Placed {
    std::size_t at;
    std::string stem;
    std::int64_t file;
  };
  const Placed placed[] = {
      {0, stem("дождь"), rain},                 // first group
      {1, stem("гром"), thunder},               // first group, and
      {kChunk + 5, stem("молния"), thunder},    // second group: the same row
      {2 * kChunk + 2, stem("снег"), snow},     // the last stem, alone in its group's tail
  };
  for (const auto& p : placed) {
    // Makes sure before the refresh that each stem finds exactly its one file, since the expected
    // count of 3 rests on that.
    ASSERT_EQ(matches("stems : \"" + p.stem + "\""), std::vector<std::int64_t>{p.file}) << p.stem;
    stems[p.at] = p.stem;
  }
  exec(conn(), "UPDATE fts SET library_name = 'old'");

  // Starts after the UPDATE that sets the marks, which would otherwise be counted among the
  // refresh's own updates.
  const ExpandedLog expanded(conn().handle());
  const auto written = ks_index::fts::refresh_rows(conn(), builtin(), stems);
  ASSERT_TRUE(written) << written.error().display();
  // Four placed stems but three rows: the thunder file is matched by the first and the second
  // group and must be written once.
  EXPECT_EQ(*written, 3U);
  const auto started = [&](std::string_view prefix) {
    return std::ranges::count_if(expanded.texts, [&](const std::string& t) { return t.starts_with(prefix); });
  };
  EXPECT_EQ(started("UPDATE fts"), 3);
  EXPECT_EQ(started("INSERT INTO fts"), 0);
  for (const auto file : {rain, thunder, snow})
    EXPECT_EQ(column_values("SELECT library_name FROM fts WHERE rowid = " + std::to_string(file)),
              std::vector<std::string>{"lib"});
  EXPECT_EQ(column_values("SELECT library_name FROM fts WHERE rowid = " + std::to_string(wind)),
            std::vector<std::string>{"old"});

  // Each stem is asked for by exactly one expression, and none holds more than a group.
  std::vector<const std::string*> expressions;
  // The expression can be found in the text because the log fills in bound values; the plain SQL
  // would show a placeholder there.
  for (const auto& text : expanded.texts)
    if (text.find("MATCH 'stems : (") != std::string::npos) expressions.push_back(&text);
  EXPECT_EQ(expressions.size(), 3U);
  for (const auto* text : expressions) {
    // Stems are joined by OR, so a group of n contains n - 1 of them, hence the + 1 in the check.
    std::size_t ors = 0;
    for (auto at = text->find(" OR "); at != std::string::npos; at = text->find(" OR ", at + 1)) ++ors;
    EXPECT_LE(ors + 1, kChunk);
  }
  // Looks for the stem together with its quotes, so that "zz1" is not also found inside "zz10".
  for (const auto& s : stems) {
    const auto asked = std::ranges::count_if(
        expressions, [&](const std::string* text) { return text->find("\"" + s + "\"") != std::string::npos; });
    EXPECT_EQ(asked, 1) << s;
  }
}

// An empty list must return before the connection is used. `taken` now owns the open connection,
// so a result of 0 shows that nothing was attempted on the closed one.
TEST_F(Fts, RefreshRowsWithNoStemsRunsNoStatement) {
  const ks_sqlite::Connection taken = std::move(conn());  // conn() is closed now: any statement fails
  EXPECT_EQ(ks_index::fts::refresh_rows(conn(), builtin(), {}).value(), 0U);
}

// Inside an FTS5 string a double quote is written twice, so say"what becomes "say""what". Quoting
// also keeps "a b" together as a phrase and stops a stem from being read as an operator.
TEST(FtsMatch, QuotesEachStemAndDoublesItsQuotes) {
  const std::vector<std::string> stems{"шаг", "say\"what", "a b"};
  EXPECT_EQ(ks_index::fts::stems_match(stems), R"(stems : ("шаг" OR "say""what" OR "a b"))");
}

// Only success is checked, not the number of rows. Such stems must reach FTS5 as valid strings and
// must not turn the refresh into a syntax error.
TEST_F(Fts, RefreshRowsTakesAStemWithAQuoteOrPunctuationOnly) {
  add_file(add_library("/lib"), "Дождь.wav");
  ASSERT_TRUE(ks_index::fts::rebuild(conn(), builtin()));
  for (const auto& stem : {std::string("дож\"дь"), std::string("-"), std::string("\"")}) {
    SCOPED_TRACE(stem);
    const auto n = ks_index::fts::refresh_rows(conn(), builtin(), std::vector<std::string>{stem});
    ASSERT_TRUE(n) << n.error().display();
  }
}

}  // namespace
