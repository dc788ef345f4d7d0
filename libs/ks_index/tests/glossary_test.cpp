/*
 * Exercises the user's glossary pairs through an index handle on a SQLite catalogue: setting,
 * removing, importing, exporting, finding and reloading them. A typical test writes a sound,
 * changes the glossary through the handle, then compares the places that have to agree: the
 * glossary_user table, the handle's glossary in memory and the full-text rows, whose stems column
 * holds English words taken from the pairs. Order matters: a sound written before a change tests
 * the refresh done by that change, one written after it tests the rebuild. The later tests close
 * the handle and open the catalogue again, to see what a killed process or another built-in
 * glossary leaves behind.
 */
#include "ks_index/text/glossary.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_glossary/tsv.hpp"
#include "ks_index/text/fts.hpp"

namespace {

using ks_glossary::Origin;
using ks_glossary::Pair;
using ks_index::IndexError;
using ks_index::db::Index;
using ks_index::testing::exec;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

// A pair that does not parse fails the test but still gives an empty Pair, so the caller goes on
// to its own checks. The error text is streamed only when the expectation fails, so error() is not
// read on a good pair.
Pair pair(std::string_view ru, std::string_view en) {
  auto p = Pair::parse(ru, en);
  EXPECT_TRUE(p) << p.error().display();
  return p.value_or(Pair{});
}

class UserGlossary : public ks_index::testing::Catalogue {
 protected:
  // Every column is read as text, and one that cannot be read so becomes "?". A step that fails
  // ends the loop in the same way as the last row does.
  Rows rows(const std::string& sql) {
    Rows out;
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return out;
    while (st->step().value_or(false)) {
      std::vector<std::string> r;
      for (int i = 0; i < st->row().column_count(); ++i) r.push_back(st->row().get<std::string>(i).value_or("?"));
      out.push_back(std::move(r));
    }
    return out;
  }
  // The order by key lets a test compare the whole table at once: "шаг" comes before "шажище"
  // because г sorts before ж.
  Rows stored() { return rows("SELECT key, ru, en FROM glossary_user ORDER BY key"); }

  // The argument is a full-text expression, not a plain word, so a test can limit it to a column,
  // as in "description : zorbleflap". A bare word searches the stems column too. The rowids found
  // are file ids.
  std::vector<std::int64_t> found(const std::string& expression) {
    std::vector<std::int64_t> out;
    auto st = conn().prepare("SELECT rowid FROM fts WHERE fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(st->bind(1, expression));
    while (st->step().value_or(false)) out.push_back(st->row().get<std::int64_t>(0).value());
    return out;
  }
  // A scanned file: its row in files and its full-text row written with the handle's glossary.
  std::int64_t sound(std::string_view rel_path, std::string_view description) {
    const auto id = add_file(library(), rel_path);
    auto st = conn().prepare("UPDATE files SET description = ?2 WHERE id = ?1");
    EXPECT_TRUE(st->bind_all(id, description));
    EXPECT_TRUE(st->execute());
    // Has to follow the description update, since the full-text row is computed from the
    // description.
    EXPECT_TRUE(ks_index::fts::rebuild(conn(), index->glossary()));
    return id;
  }
  // Made on first use, with 0 meaning not made yet, so the sounds of one test share a library and
  // a test without sounds adds none.
  std::int64_t library() {
    if (library_ == 0) library_ = add_library("/lib");
    return library_;
  }
  // Compares only the first Russian form, letter for letter, with no folding of case. The pointer
  // leads into the handle's glossary, so look the entry up again after a change instead of keeping
  // it.
  const ks_glossary::Entry* entry(std::string_view first_russian) {
    for (const auto& e : index->glossary().entries())
      if (!e.ru.empty() && e.ru.front() == first_russian) return &e;
    return nullptr;
  }
  // The id must already have a full-text row, because the first cell is taken without a check.
  std::string stems_of(std::int64_t id) {
    return rows("SELECT stems FROM fts WHERE rowid = " + std::to_string(id))[0][0];
  }

  std::int64_t library_ = 0;
};

TEST_F(UserGlossary, ANewPairReachesTheIndexAtOnceBothWays) {
  const auto russian = sound("a.wav", "Громкий бубух вдали");
  const auto english = sound("b.wav", "distant zorbleflap");
  EXPECT_EQ(found("zorbleflap"), std::vector<std::int64_t>{english});

  // Both sounds have their full-text rows by now and no rebuild follows, so the checks below hold
  // only if the call refreshes the affected rows itself.
  ASSERT_TRUE(index->set_glossary_pair(pair("бубух, бубуха", "zorbleflap"), std::nullopt));
  // An English word now finds the Russian-described sound through its stems column …
  EXPECT_EQ(found("zorbleflap"), (std::vector<std::int64_t>{russian, english}));
  EXPECT_NE(stems_of(russian).find("zorbleflap"), std::string::npos);
  // … and a Russian query word expands to the English form, which finds the English-described one.
  const auto expanded = index->glossary().expand("бубуха");
  ASSERT_NE(std::find(expanded.begin(), expanded.end(), "zorbleflap"), expanded.end());
  // The column filter leaves the stems out, so the Russian-described sound, which matches only
  // through them, is not in the result.
  EXPECT_EQ(found("description : zorbleflap"), std::vector<std::int64_t>{english});

  // The capital letter shows that the key is folded before the lookup: the stored key is "бубух".
  EXPECT_TRUE(index->remove_glossary_pair("Бубух").value());
  EXPECT_EQ(found("zorbleflap"), std::vector<std::int64_t>{english});
  EXPECT_EQ(stored(), Rows{});
}

// A one-letter word is no stem of its full-text row, so a refresh after a change never reached the
// row that had taken the pair's English forms: the removed pair kept finding the file.
TEST_F(UserGlossary, APairOfAOneLetterWordLeavesNoFormARemovalCannotReach) {
  // The pair is in force before the sound is written, so the row is built with the pair known and
  // must still leave its English form out.
  ASSERT_TRUE(index->set_glossary_pair(pair("я", "zorbleflap"), std::nullopt));
  const auto id = sound("a.wav", "я иду");
  EXPECT_EQ(stems_of(id).find("zorbleflap"), std::string::npos);
  EXPECT_TRUE(index->remove_glossary_pair("я").value());
  EXPECT_EQ(found("zorbleflap"), std::vector<std::int64_t>{});
}

TEST_F(UserGlossary, SetWithoutARussianFormIsInvalidAndWritesNothing) {
  // Built directly, with an English form and no Russian one, so that the refusal comes from
  // set_glossary_pair and not from Pair::parse.
  const auto r = index->set_glossary_pair(Pair{{}, {"step"}}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IndexError::Kind::invalid);
  EXPECT_EQ(r.error().display(), "нет русского слова");
  EXPECT_EQ(stored(), Rows{});
}

// A form with a NUL byte was stored, and the full-text refresh after the commit failed
// ("unterminated string"), as did every later change that reached the pair.
TEST_F(UserGlossary, SetWithAControlCharacterIsInvalidAndWritesNothing) {
  sound("a.wav", "Громкий бубух");
  struct Case {
    Pair pair;  // made by hand, as a caller that skips Pair::parse would
    std::string display;
  };
  // The control character sits in a different place each time: a NUL in a Russian form, 0x01 in an
  // English form, 0x7F in a second Russian form of a pair without English. The s suffix keeps the
  // text after the NUL, where a plain literal would end at "бу". The message shows U+FFFD in place
  // of the character.
  const Case cases[] = {
      {Pair{{"бу\0бух"s}, {"boom"}}, "«бу\uFFFDбух» — управляющий символ"},
      {Pair{{"бубух"}, {"bo\x01om"}}, "«bo\uFFFDom» — управляющий символ"},
      {Pair{{"бубух", "бух\x7F"}, {}}, "«бух\uFFFD» — управляющий символ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const auto r = index->set_glossary_pair(c.pair, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexError::Kind::invalid);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(stored(), Rows{});
  }
  // The same key with clean forms is accepted, so the three refusals left nothing behind that
  // blocks it.
  ASSERT_TRUE(index->set_glossary_pair(pair("бубух", "boom"), std::nullopt));
}

TEST_F(UserGlossary, ImportSkipsLinesWithControlCharactersBeforeAnythingIsWritten) {
  sound("a.wav", "Громкий бубух, хлоп");
  // The s suffix again matters: without it the text would end at the NUL inside its second line
  // and the third would never be seen.
  const auto report = index->import_glossary("хлоп\tpop\nбу\0бух\tboom\nзвяк\tcl\x01ink\n"s);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->added, 1U);
  ASSERT_EQ(report->problems.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report->problems[i].line, i + 2);
    // The reason is a message in its wire form; reading it back lets the test check the code and
    // not the wording.
    const auto reason = ks_core::UiMessage::read(report->problems[i].reason);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, "glossary.controlCharacter");
  }
  EXPECT_EQ(stored(), (Rows{{"хлоп", "хлоп", "pop"}}));
  // Later changes of the glossary still refresh the search.
  ASSERT_TRUE(index->import_glossary("бубух\tboom\n"));
  EXPECT_EQ(found("boom").size(), 1U);
}

TEST_F(UserGlossary, AStoredRowWithANulByteNoLongerBreaksChangesOfItsKey) {
  sound("a.wav", "Громкий бубух");
  // As an older program stored it.
  auto st = conn().prepare("INSERT INTO glossary_user VALUES (?1, ?1, 'boom', 1)");
  ASSERT_TRUE(st);
  // Bound as a value, because a NUL inside the SQL text would end the statement there. Writing to
  // the table directly also goes around the check in set_glossary_pair.
  ASSERT_TRUE(st->bind(1, "бу\0бух"s));
  ASSERT_TRUE(st->execute());
  // The row was written without the handle knowing, so the handle has to read the table again
  // before the removal.
  ASSERT_TRUE(index->reload_glossary());
  const auto removed = index->remove_glossary_pair("бу\0бух"s);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(stored(), Rows{});
}

TEST_F(UserGlossary, APreviousKeyThatDiffersOnlyInCaseOrYoUpdatesTheOneRow) {
  struct Case {
    const char* ru;
    const char* previous;
  };
  // All these spellings fold to the key "ерш": "  ЁРШ " loses its outer spaces, its capitals and
  // its ё. The old and new keys are therefore equal and one row is updated in place, while its ru
  // column takes the new spelling as typed.
  const Case cases[] = {{"ёрш", "Ерш"}, {"ёрш", "  ЁРШ "}, {"ерш", "ёрш"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    exec(conn(), "DELETE FROM glossary_user");
    ASSERT_TRUE(index->set_glossary_pair(pair("ерш", "ruff"), std::nullopt));
    ASSERT_TRUE(index->set_glossary_pair(pair(c.ru, "brush"), std::string_view(c.previous)));
    EXPECT_EQ(stored(), (Rows{{"ерш", c.ru, "brush"}}));
  }
}

TEST_F(UserGlossary, ChangingTheKeyOfABuiltInPairHidesItAndAddsTheNewOne) {
  // The test relies on the built-in glossary having an entry that starts with "шаг" and has "pace"
  // among its English forms.
  ASSERT_TRUE(entry("шаг"));
  const auto footsteps = sound("walk.wav", "Шаг по гравию");
  ASSERT_NE(stems_of(footsteps).find("pace"), std::string::npos);

  ASSERT_TRUE(index->set_glossary_pair(pair("шажище", "stride"), std::string_view("шаг")));
  // A built-in pair has no row of its own to delete, so the change writes two: one under the old
  // key with empty English, which hides the built-in pair, and one for the new pair.
  EXPECT_EQ(stored(), (Rows{{"шаг", "шаг, шажок", ""}, {"шажище", "шажище", "stride"}}));
  ASSERT_TRUE(entry("шаг"));
  EXPECT_EQ(entry("шаг")->origin, Origin::hidden);
  ASSERT_TRUE(entry("шажище"));
  EXPECT_EQ(entry("шажище")->origin, Origin::user);
  // The rows that held the old pair's stems were recomputed: its English forms are gone.
  EXPECT_EQ(stems_of(footsteps).find("pace"), std::string::npos);
}

TEST_F(UserGlossary, HidingABuiltInPairByImportAndRestoringItByRemoval) {
  const auto footsteps = sound("walk.wav", "Шаг по гравию");
  // Russian forms, a tab and nothing after it make a line that hides the pair. It counts as added,
  // because the key had no row before.
  const auto report = index->import_glossary("шаг, шажок\t\n");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->added, 1U);

  // Hidden entries are still listed when searched by text, marked by their origin.
  const auto page = index->glossary_find("шаг", 50);
  const auto hidden =
      std::find_if(page.entries.begin(), page.entries.end(), [](const auto& e) { return e.ru.front() == "шаг"; });
  ASSERT_NE(hidden, page.entries.end());
  EXPECT_EQ(hidden->origin, Origin::hidden);
  EXPECT_EQ(stems_of(footsteps).find("pace"), std::string::npos);
  EXPECT_TRUE(found("pace").empty());
  // The export writes a hidden pair exactly as the import took it, after the header, so hiding
  // survives a round trip through the text.
  EXPECT_EQ(index->export_glossary().value(), ks_glossary::tsv::write({}) + "шаг, шажок\t\n");

  // Removing the user's row brings the built-in pair back with its English forms, and the walk
  // sound is found by "pace" again.
  EXPECT_TRUE(index->remove_glossary_pair("ШАГ").value());
  EXPECT_EQ(entry("шаг")->origin, Origin::builtin);
  EXPECT_EQ(found("pace"), std::vector<std::int64_t>{footsteps});
}

TEST_F(UserGlossary, EditingABuiltInPairReplacesItsEnglishForms) {
  const auto footsteps = sound("walk.wav", "Шаг по гравию");
  ASSERT_TRUE(index->set_glossary_pair(pair("шаг", "stride"), std::string_view("шаг")));
  // A user row under a built-in key makes the entry edited, not user. The English forms are
  // replaced, not merged: "stride" now finds the sound and "pace" no longer does.
  EXPECT_EQ(entry("шаг")->origin, Origin::edited);
  EXPECT_EQ(found("stride"), std::vector<std::int64_t>{footsteps});
  EXPECT_TRUE(found("pace").empty());
}

TEST_F(UserGlossary, RemovingAKeyWithoutARowReturnsNoAndChangesNothing) {
  // The page holds at most five entries but also the counts over the whole glossary, so comparing
  // it whole would also show an entry added or lost further down.
  const auto before = index->glossary_find("", 5);
  EXPECT_FALSE(index->remove_glossary_pair("несуществующее").value());
  EXPECT_EQ(index->glossary_find("", 5), before);
}

TEST_F(UserGlossary, ImportReportsAddedReplacedAndRefusedLines) {
  ASSERT_TRUE(index->set_glossary_pair(pair("бубух", "zorbleflap"), std::nullopt));
  // Header and blank lines are no problems but still count, which is why the refused line is
  // reported as 5.
  const std::string text =
      "# Kestrun glossary 2\n"  // 1
      "\n"                      // 2
      "хлоп, хлопок\tpop\n"     // 3
      "бубух\tkaboomish\n"      // 4: the key has a row
      "тихий шорох\trustle\n"   // 5: two words in one form
      "звяк\tclink\n";          // 6
  const auto report = index->import_glossary(text);
  ASSERT_TRUE(report) << report.error().display();
  // "хлоп" and "звяк" are new and "бубух" already had a row, so two are added and one is replaced.
  EXPECT_EQ(report->added, 2U);
  EXPECT_EQ(report->replaced, 1U);
  ASSERT_EQ(report->problems.size(), 1U);
  EXPECT_EQ(report->problems[0].line, 5U);
  const auto reason = ks_core::UiMessage::read(report->problems[0].reason);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, "glossary.notOneWord");
  EXPECT_EQ(reason->params.at("word"), "тихий шорох");
  EXPECT_EQ(stored(),
            (Rows{{"бубух", "бубух", "kaboomish"}, {"звяк", "звяк", "clink"}, {"хлоп", "хлоп, хлопок", "pop"}}));

  ks_core::json::Writer w;
  ks_index::glossary::write(w, *report);
  const auto json = ks_core::json::parse(w.str());
  ASSERT_TRUE(json);
  // This order is not alphabetical, so the comparison checks the order in which the writer puts
  // the keys.
  const std::vector<std::string> keys{"added", "replaced", "problems"};
  std::vector<std::string> got;
  for (const auto& [k, _] : json->items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ((*json)["problems"][0]["line"], 5);
  EXPECT_EQ((*json)["problems"][0]["reason"], report->problems[0].reason);  // the wire text as a JSON string
}

TEST_F(UserGlossary, ImportOfTheSameKeyTwiceKeepsTheLaterLine) {
  // Both lines start with "хлоп" and so share a key. The first counts as added and the second as
  // replaced, although they belong to one import.
  const auto report = index->import_glossary("хлоп\tpop\nхлоп, хлопок\tclap\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->added, 1U);
  EXPECT_EQ(report->replaced, 1U);
  EXPECT_EQ(stored(), (Rows{{"хлоп", "хлоп, хлопок", "clap"}}));
}

TEST_F(UserGlossary, ImportWithoutValidLinesStoresNothingAndReportsTheProblems) {
  const auto report = index->import_glossary("hello\tworld\n");
  // Refused lines are part of the report, not an error: the import succeeds even when no line
  // could be used.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->added + report->replaced, 0U);
  ASSERT_EQ(report->problems.size(), 1U);
  EXPECT_EQ(ks_core::UiMessage::read(report->problems[0].reason)->code, "glossary.notRussian");
  EXPECT_EQ(stored(), Rows{});
}

TEST_F(UserGlossary, ExportOfNoRowsIsTheTwoHeaderLines) {
  const auto text = index->export_glossary();
  ASSERT_TRUE(text);
  // Taking the header from the writer keeps its wording out of this test; the count below fixes
  // only that it has two lines.
  EXPECT_EQ(*text, ks_glossary::tsv::write({}));
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2);
}

TEST_F(UserGlossary, FindWithAnEmptyTextCountsHiddenEntriesInTotalButNotInPairs) {
  // The first line hides a built-in pair and the second adds an own one, so two entries are
  // touched and the third on the page is a built-in one.
  ASSERT_TRUE(index->import_glossary("шаг, шажок\t\nбубух\tzorbleflap\n"));
  const auto page = index->glossary_find("", 3);
  const auto& entries = index->glossary().entries();
  EXPECT_EQ(page.entries.size(), 3U);
  EXPECT_EQ(page.total, entries.size());
  // One entry is hidden, hence one less than the total.
  EXPECT_EQ(page.pairs, entries.size() - 1);
  EXPECT_EQ(page.terms, index->glossary().term_count());
  // Touched and own pairs come first.
  EXPECT_NE(page.entries[0].origin, Origin::builtin);
  EXPECT_NE(page.entries[1].origin, Origin::builtin);

  ks_core::json::Writer w;
  // The counts 7, 6 and 5 are made up and differ from each other, so two swapped fields would show
  // in the text.
  ks_index::glossary::write(w, ks_index::glossary::GlossaryPage{{page.entries[0]}, 7, 6, 5});
  ks_core::json::Writer entry_json;
  ks_glossary::write_json(entry_json, page.entries[0]);
  EXPECT_EQ(w.str(), "{\"entries\":[" + entry_json.str() + "],\"total\":7,\"pairs\":6,\"terms\":5}");
}

TEST_F(UserGlossary, AStoredRowThatNoLongerParsesIsSkippedWithAWarningAndKept) {
  // Written with SQL because the import refuses "hello" as a Russian form. The second row shows
  // that one bad row does not stop the rest from loading.
  exec(conn(), "INSERT INTO glossary_user VALUES ('hello', 'hello', 'world', 1), ('хлоп', 'хлоп', 'pop', 1)");
  ks_core::log::ScopedCapture capture;
  const auto pairs = ks_index::glossary::load_user_pairs(conn());
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 1U);
  EXPECT_EQ(pairs->front().ru, std::vector<std::string>{"хлоп"});
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_index::glossary", "своя пара словаря не читается"));
  EXPECT_EQ(stored().size(), 2U);
}

// Fixed bug: a change committed its pairs, then its full-text rows in a second transaction, so a
// crash between the two left searches missing the change for good. Each change runs in a forked
// process that ends at its first commit; the catalogue reopened afterwards finds as it stores.
TEST_F(UserGlossary, AChangeEndedAtItsFirstCommitLeavesItsRowsWithIt) {
  const auto russian = sound("a.wav", "Громкий бубух вдали");
  struct Case {
    const char* what;
    void (*change)(Index&);
    Rows stored;
    bool found;  // whether "zorbleflap" finds the Russian-described sound
  };
  // The cases share one catalogue and depend on their order: "set" leaves the pair that "remove"
  // takes away, and "import" then adds it again.
  const Case cases[] = {
      {"set", [](Index& i) { (void)i.set_glossary_pair(pair("бубух", "zorbleflap"), std::nullopt); },
       {{"бубух", "бубух", "zorbleflap"}}, true},
      {"remove", [](Index& i) { (void)i.remove_glossary_pair("бубух"); }, {}, false},
      {"import", [](Index& i) { (void)i.import_glossary("бубух\tzorbleflap\n"); },
       {{"бубух", "бубух", "zorbleflap"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    index.reset();  // no connection is carried over the fork
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _Exit, which runs no destructors or exit handlers, so the test
    // runner does not go on in a second process. Code 2 means the catalogue did not open.
    if (child == 0) {
      auto own = Index::open(dir.path());
      if (!own) std::_Exit(2);
      ::sqlite3_wal_hook(own->connection().handle(), [](void*, sqlite3*, const char*, int) -> int { std::_Exit(0); },
                         nullptr);
      // SQLite calls the hook set above once a commit is in the write-ahead log, so the process
      // normally ends inside this call with code 0. Work left for a second transaction would be
      // lost and show up in the checks below.
      c.change(*own);
      std::_Exit(3);  // the change never committed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the change did not commit";
    auto reopened = Index::open(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().display();
    // The new handle takes the place of the closed one, since conn(), stored() and found() work
    // through it.
    index.emplace(std::move(*reopened));
    EXPECT_EQ(stored(), c.stored);
    const auto hits = found("zorbleflap");
    EXPECT_EQ(std::find(hits.begin(), hits.end(), russian) != hits.end(), c.found);
  }
}

TEST_F(UserGlossary, AnotherHandleSeesTheNewPairsOnlyAfterItReloads) {
  // Opened before the change, so this handle has read the glossary without the new pair. The
  // database is shared, but each handle keeps its own copy of the glossary in memory.
  auto other = Index::open(dir.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(index->set_glossary_pair(pair("бубух", "zorbleflap"), std::nullopt));
  EXPECT_TRUE(other->glossary().translations("бубух").empty());
  ASSERT_TRUE(other->reload_glossary());
  EXPECT_EQ(other->glossary().translations("бубух"), std::vector<std::string>{"zorbleflap"});
}

TEST_F(UserGlossary, ReopeningWithTheSameBuiltInGlossaryRebuildsNothing) {
  sound("a.wav", "дождь");
  // Closed before the capture starts, so that only the log of the next opening is examined.
  index.reset();
  ks_core::log::ScopedCapture capture;
  auto again = Index::open(dir.path());
  ASSERT_TRUE(again);
  // A rebuild logs a message beginning with these words, as the next test shows, so its absence
  // means that nothing was rebuilt.
  EXPECT_FALSE(capture->contains(ks_core::log::Level::info, "ks_index::glossary", "словарь новый"));
}

TEST_F(UserGlossary, ReopeningAfterAnotherBuiltInGlossaryRebuildsEveryRowOnceWithTheUsersPairs) {
  const auto id = sound("a.wav", "Бубух");
  // Added after the full-text row was built and without a refresh, so its English form can reach
  // the stems only if the rebuild on opening includes the user's pairs.
  exec(conn(), "INSERT INTO glossary_user VALUES ('бубух', 'бубух', 'zorbleflap', 1)");
  // Covers two states of the stored fingerprint: one that differs from the built-in glossary, and
  // no row at all.
  for (const char* fingerprint : {"0123456789abcdef", ""}) {
    SCOPED_TRACE(fingerprint);
    if (*fingerprint != '\0')
      exec(conn(), std::string("UPDATE meta SET value = '") + fingerprint + "' WHERE key = 'glossary_builtin'");
    else exec(conn(), "DELETE FROM meta WHERE key = 'glossary_builtin'");
    index.reset();
    ks_core::log::ScopedCapture capture;
    auto again = Index::open(dir.path());
    ASSERT_TRUE(again) << again.error().display();
    const auto records = capture->records();
    const auto line = std::find_if(records.begin(), records.end(), [](const ks_core::log::Record& r) {
      return r.level == ks_core::log::Level::info && r.target == "ks_index::glossary" &&
             r.message == "словарь новый — поиск пересчитан";
    });
    ASSERT_NE(line, records.end());
    ASSERT_EQ(line->fields.size(), 2U);
    EXPECT_EQ(line->fields[0].name, "rows");
    // The catalogue holds a single sound, so one row is rebuilt.
    EXPECT_EQ(line->fields[0].value, "1");
    EXPECT_EQ(line->fields[1].name, "took_ms");
    index.emplace(std::move(*again));
    // The rebuild also records the current fingerprint, which keeps the next opening from
    // repeating it. The second round therefore has to spoil the value again.
    EXPECT_EQ(rows("SELECT value FROM meta WHERE key = 'glossary_builtin'"),
              (Rows{{ks_index::fts::builtin_fingerprint_text()}}));
    EXPECT_NE(stems_of(id).find("zorbleflap"), std::string::npos);
  }
}

}  // namespace
