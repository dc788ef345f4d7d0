/*
 * Checks how query words and phrases become FTS5 MATCH expressions, and which spellings are
 * reported as their variants. A small glossary and a recording vocabulary supply the translations;
 * they go into term_expression for one term and into fts_expressions for a parsed query. The
 * tables compare whole expression texts, so spaces, brackets and the order of alternatives matter.
 * The last test takes expressions from a catalogue handle and runs them in SQLite, which shows
 * that FTS5 accepts them.
 */
#include "ks_index/search/search_expand.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_fixture.hpp"
#include "ks_core/query.hpp"

namespace {

using ks_core::query::parse;
using ks_core::query::Term;
using ks_glossary::Glossary;
using ks_glossary::Pair;
using ks_index::search::ExpandedTerm;
using ks_index::search::ExpansionSource;
using ks_index::search::Expressions;
using ks_index::search::Suggest;
using Words = std::vector<std::string>;

// Built on the first call and shared by the tests below, so a pair added for one case may also
// widen the words of another. The static object lives until the program ends, which keeps the
// returned reference valid.
const Glossary& glossary() {
  static const Glossary g = Glossary::build(
      std::vector<Pair>{
          {{"дверь", "двери"}, {"door", "doors"}},
          {{"кошка", "кошки"}, {"cat"}},
          {{"звук"}, {"sound", "ideas", "idea"}},
          {{"хай-хэт"}, {"hihat", "hat"}},
          // Forms of equal length keep their order; a repeated key after sorting is dropped.
          {{"ветер"}, {"wind", "gust", "Wind", "breeze"}},
          // Made by hand: a NUL in a stored form no longer passes Pair::parse.
          {{"гудок"}, {std::string("ho\0nk", 5)}},
      },
      {});
  return g;
}

// A vocabulary that suggests two words for one Russian word, and records what it was asked.
struct FakeVocabulary {
  Words asked;
  // The callable keeps `this`, so the vocabulary must outlive it. A call that yields nothing is
  // recorded too: скрип leaves an entry in `asked` and gets an empty list.
  Suggest suggest() {
    return [this](std::string_view word) {
      asked.emplace_back(word);
      return word == "свуш" ? Words{"swoosh", "whoosh"} : Words{};
    };
  }
};

Term word(std::string text) { return Term{false, std::move(text)}; }

// A Russian word gives its own prefix form, its stem and its English forms, joined with OR. For
// дверь the glossary has door and doors, and "door"* already finds both, so one form is enough. A
// form of three letters is not starred, since "cat"* would also find catalog; it is matched whole
// beside its plural instead.
TEST(TermExpression, GoldenExpressions) {
  struct Case {
    std::string_view label;
    Term term;
    // Words taken from library names. A translation that meets one of them gets the filter `-
    // library_name :`, which in FTS5 means all columns but that one, so the name Big Cats alone
    // does not make a file match кошка.
    Words library_words;
    // Absent when nothing searchable is left of the term, so that it can be skipped instead of
    // being joined as an empty phrase.
    std::optional<std::string> expression;
  };
  const Case cases[] = {
      {"English word: its prefix form only", word("door"), {}, R"(("door"*))"},
      {"phrase: quoted search key, no star", Term{true, "rain on roof"}, {}, R"(("rain on roof"))"},
      {"phrase search key reads ё as е", Term{true, "ёлка"}, {}, R"(("елка"))"},
      {"double quote doubled", word("ab\"c"), {}, R"(("ab""c"*))"},
      {"Russian word: prefix, stem, forms; doors left out behind door",
       word("дверь"),
       {},
       R"(("дверь"* OR stems : "двер" OR "door"*))"},
      {"three-letter form matched whole with its plural",
       word("кошки"),
       {},
       R"(("кошки"* OR stems : "кошк" OR ("cat" OR "cats")))"},
      {"library words guard sound, idea (ideas begins with it); ideas left out behind idea",
       word("звук"),
       {"sound", "ideas"},
       R"(("звук"* OR stems : "звук" OR - library_name : "idea"* OR - library_name : "sound"*))"},
      {"a short form is guarded by its plural among the library words",
       word("кошка"),
       {"big", "cats"},
       R"(("кошка"* OR stems : "кошк" OR - library_name : ("cat" OR "cats")))"},
      {"a short form is not guarded by a longer library word",
       word("кошка"),
       {"catalog"},
       R"(("кошка"* OR stems : "кошк" OR ("cat" OR "cats")))"},
      {"hyphenated Russian word: no stem, forms still added, shorter first",
       word("хай-хэт"),
       {},
       R"(("хай-хэт"* OR ("hat" OR "hats") OR "hihat"*))"},
      {"equal lengths keep their order, the repeated key is dropped",
       word("ветер"),
       {},
       R"(("ветер"* OR stems : "ветер" OR "wind"* OR "gust"* OR "breeze"*))"},
      {"suggestions in the order given", word("свуш"), {}, R"(("свуш"* OR stems : "свуш" OR "swoosh"* OR "whoosh"*))"},
      {"Russian word nothing knows: prefix and stem", word("скрип"), {}, R"(("скрип"* OR stems : "скрип"))"},
      // A NUL failed the whole MATCH: SQLite reads the expression only up to it.
      {"a NUL byte is left out of the word", word(std::string("do\0or", 5)), {}, R"(("door"*))"},
      {"and out of the glossary's forms", word("гудок"), {}, R"(("гудок"* OR stems : "гудок" OR "honk"*))"},
      {"a lone ampersand yields no term", word("&"), {}, std::nullopt},
      {"an ellipsis yields no term", word("…"), {}, std::nullopt},
      {"a phrase of punctuation yields no term", Term{true, "- -"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeVocabulary vocabulary;
    const auto got = ks_index::search::term_expression(c.term, glossary(), c.library_words, vocabulary.suggest());
    EXPECT_EQ(got.expression, c.expression);
  }
}

// The variants begin with the word itself and keep forms that the expression leaves out, such as
// doors behind door. Suggestions come second: дверь is in the glossary and leaves `asked` empty,
// while свуш is not and is looked up.
TEST(TermExpression, ExpandedTermsAndTheirSource) {
  struct Case {
    Term term;
    // Absent when no variant was found, as for скрип, and for a phrase even if the glossary knows
    // its word.
    std::optional<ExpandedTerm> expanded;
    Words asked;  // what the vocabulary was asked for
  };
  const Case cases[] = {
      {word("дверь"), ExpandedTerm{"дверь", {"дверь", "двери", "door", "doors"}, ExpansionSource::glossary}, {}},
      // An English word reports the Russian forms it reaches, though only the word is searched.
      {word("door"), ExpandedTerm{"door", {"door", "дверь", "двери"}, ExpansionSource::glossary}, {}},
      {word("свуш"), ExpandedTerm{"свуш", {"свуш", "swoosh", "whoosh"}, ExpansionSource::translit}, {"свуш"}},
      {word("скрип"), std::nullopt, {"скрип"}},
      {word("rain"), std::nullopt, {}},  // English: never asked for suggestions
      {Term{true, "дверь"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.text);
    FakeVocabulary vocabulary;
    const auto got = ks_index::search::term_expression(c.term, glossary(), {}, vocabulary.suggest());
    EXPECT_EQ(got.expanded, c.expanded);
    EXPECT_EQ(vocabulary.asked, c.asked);
  }
}

// Each term stands in its own brackets because AND binds tighter than OR in FTS5: without them
// only the last alternative of кошка would be tied to the phrase after it. Excluded terms are
// joined with OR, as one of them is enough to rule a file out.
TEST(FtsExpressions, JoinsIncludedWithAndExcludedWithOr) {
  struct Case {
    std::string_view query;
    Expressions want;
  };
  const Case cases[] = {
      {"", {}},
      {"rain slam", {R"(("rain"*) AND ("slam"*))", std::nullopt, {}}},
      {"-door -slam", {std::nullopt, R"(("door"*) OR ("slam"*))", {}}},  // no expansion reported
      // Fixed bug: the lone "&" became an empty phrase and the AND matched nothing at all.
      {"rain & window", {R"(("rain"*) AND ("window"*))", std::nullopt, {}}},
      {"& …", {}},
      {"rain -& -…", {R"(("rain"*))", std::nullopt, {}}},
      // Excluded words are widened alike, but their expansion is not reported.
      {"rain -дверь", {R"(("rain"*))", R"(("дверь"* OR stems : "двер" OR "door"*))", {}}},
      {"кошка \"rain on roof\"",
       {R"(("кошка"* OR stems : "кошк" OR ("cat" OR "cats")) AND ("rain on roof"))",
        std::nullopt,
        {ExpandedTerm{"кошка", {"кошка", "кошки", "cat"}, ExpansionSource::glossary}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeVocabulary vocabulary;
    EXPECT_EQ(ks_index::search::fts_expressions(parse(c.query), glossary(), {}, vocabulary.suggest()), c.want);
  }
}

// Latin letters, a hyphen or an apostrophe keep a word from being stemmed, as does the tail of
// шаг_1; я fails because it is a single letter.
TEST(StemOf, OnlyPlainRussianWordsWithAStemOfTwoOrMore) {
  struct Case {
    std::string_view word;
    std::optional<std::string> stem;
  };
  const Case cases[] = {
      {"шагов", "шаг"},        {"door", std::nullopt}, {"хай-хэт", std::nullopt}, {"д'артаньян", std::nullopt},
      {"шаг_1", std::nullopt}, {"я", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ks_index::search::stem_of(c.word), c.stem);
  }
}

// Names are cut at spaces, dashes and hyphens, and a word keeps the place where it first occurs:
// "sound-ideas 2" adds only 2.
TEST(LibraryWords, DistinctSearchKeyWordsOfAllNames) {
  const Words names = {"Sound Ideas", "BOOM Library — Cinematic", "sound-ideas 2"};
  EXPECT_EQ(ks_index::search::library_words(names), (Words{"sound", "ideas", "boom", "library", "cinematic", "2"}));
}

TEST(ExpandedTermJson, KeysInOrder) {
  ks_core::json::Writer w;
  write(w, ExpandedTerm{"свуш", {"свуш", "swoosh"}, ExpansionSource::translit});
  EXPECT_EQ(w.str(), R"({"term":"свуш","variants":["свуш","swoosh"],"source":"translit"})");
}

// The handle reads its library names for the guard, and every expression it builds is one FTS5
// accepts.
class IndexExpressions : public ks_index::testing::Catalogue {};

TEST_F(IndexExpressions, GuardsTranslationsThatNameALibraryAndParseInFts5) {
  add_library("/lib/a", "Big Cats");
  for (const std::string_view q : {"кошка", "дверь -door", "\"rain on roof\" ab\"c", "хай-хэт", "door & window"}) {
    SCOPED_TRACE(q);
    const auto ex = index->fts_expressions(parse(q));
    std::string match;
    // NOT takes an operand on both sides in FTS5, so the halves are combined only when both exist.
    // The brackets keep an OR or AND inside one half from reaching into the other.
    if (ex.positive && ex.negative) match = "(" + *ex.positive + ") NOT (" + *ex.negative + ")";
    else if (ex.positive) match = *ex.positive;
    else if (ex.negative) match = *ex.negative;
    ASSERT_FALSE(match.empty());
    auto st = conn().prepare("SELECT COUNT(*) FROM fts WHERE fts MATCH ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, match));
    const auto ran = st->step();
    // FTS5 parses a bound expression when the statement runs, so a syntax error shows up at this
    // step and not at prepare.
    EXPECT_TRUE(ran) << ran.error().message << "\n" << match;
  }
  const std::vector<std::string> words{"big", "cats"};
  // The same term expanded with the words of "Big Cats" written out. If the handle gives the same
  // text below, it has read those words from its own libraries.
  const auto cat = ks_index::search::term_expression(word("кошка"), index->glossary(), words,
                                                     [&](std::string_view w) { return index->suggestions(w); });
  ASSERT_TRUE(cat.expression);
  const auto own = index->fts_expressions(parse("кошка"));
  ASSERT_TRUE(own.positive);
  EXPECT_EQ(*own.positive, *cat.expression);
  // Equality alone would also hold if both texts lacked the guard, so the guard itself is looked
  // for.
  EXPECT_NE(own.positive->find("- library_name : "), std::string::npos) << *own.positive;
}

}  // namespace
