#include "ks_glossary/glossary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ks_glossary/builtin.hpp"

namespace {

using ks_glossary::Entry;
using ks_glossary::Glossary;
using ks_glossary::Origin;
using ks_glossary::Pair;
using Words = std::vector<std::string>;

const std::vector<Pair>& fixture_builtin() {
  static const std::vector<Pair> pairs = {
      {{"шаг", "шажок"}, {"step", "footstep", "pace", "steps"}},
      {{"шаги", "шагов", "поступь"}, {"footsteps", "steps", "foley", "walk"}},
      {{"бег", "бежать"}, {"run", "running", "walk"}},
      {{"колесо", "колёса"}, {"wheel", "wheels"}},
      {{"дверь", "двери"}, {"door", "doors"}},
  };
  return pairs;
}

// шаг edited, бег hidden, аист and ёж the user's own, вой without effect (no key, no English).
Glossary fixture() {
  Glossary::UserPairs user;
  for (const Pair& p : {Pair{{"шаг", "шагать"}, {"walk", "stride"}}, Pair{{"бег"}, {}},
                        Pair{{"ёж", "ежи"}, {"hedgehog"}}, Pair{{"вой"}, {}}, Pair{{"аист"}, {"stork"}}})
    user.emplace(p.key(), p);
  return Glossary::build(fixture_builtin(), std::move(user));
}

Words first_russian(const Glossary::Found& found) {
  Words out;
  for (const Entry* e : found.matches) out.push_back(e->ru.front());
  return out;
}

TEST(GlossaryBuild, AppliesUserPairsInPlaceThenAddsOwnPairsByKey) {
  const Glossary g = fixture();
  const std::vector<Entry> want = {
      {{"шаг", "шагать"}, {"walk", "stride"}, Origin::edited},
      {{"шаги", "шагов", "поступь"}, {"footsteps", "steps", "foley", "walk"}, Origin::builtin},
      {{"бег", "бежать"}, {"run", "running", "walk"}, Origin::hidden},  // built-in forms shown
      {{"колесо", "колёса"}, {"wheel", "wheels"}, Origin::builtin},
      {{"дверь", "двери"}, {"door", "doors"}, Origin::builtin},
      {{"аист"}, {"stork"}, Origin::user},  // "аист" < "еж" in byte order
      {{"ёж", "ежи"}, {"hedgehog"}, Origin::user},
  };
  EXPECT_EQ(g.entries(), want);
  EXPECT_EQ(g.user_pairs().size(), 5u);
}

TEST(GlossaryExpand, FormsOfReachedPairsCappedAt32) {
  const Glossary g = fixture();
  struct Case {
    std::string_view word;
    Words want;
  };
  const Case cases[] = {
      // Russian forms of both шаг pairs, then their English forms; only the user's forms of the
      // edited pair are indexed (no шажок, footstep, pace).
      {"шаг", {"шаг", "шагать", "шаги", "шагов", "поступь", "walk", "stride", "footsteps", "steps", "foley"}},
      {"Шаги", {"шаги", "шаг", "шагать", "шагов", "поступь", "walk", "stride", "footsteps", "steps", "foley"}},
      {"  ", {}},
      {"", {}},
      {"бег", {"бег"}},  // hidden: no longer reached
      {"run", {"run"}},
      {"облако", {"облако"}},                          // stem in no pair: the word alone
      {"Wheels", {"wheels", "колесо", "колёса"}},      // English: Russian forms only
      {"Ежи", {"ежи", "ёж", "hedgehog"}},              // stored forms keep ё; ежи is not repeated
      {"step", {"step", "шаги", "шагов", "поступь"}},  // steps of the edited pair are gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(g.expand(c.word), c.want);
  }
}

TEST(GlossaryExpand, NeverMoreThan32StringsWordIncluded) {
  // Forty pairs share the stem of шаги; each adds one Russian and one English form.
  std::vector<Pair> pairs;
  const std::string letters[] = {"а", "б", "в", "г", "д", "е", "ж", "з"};
  for (int i = 0; i < 40; ++i)
    pairs.push_back({{"шаги", "форма" + letters[i / 8] + letters[i % 8]}, {"w" + std::to_string(i)}});
  const Glossary g = Glossary::build(pairs, {});

  const Words russian = g.expand("шаги");
  ASSERT_EQ(russian.size(), 32u);
  EXPECT_EQ(russian.front(), "шаги");
  EXPECT_EQ(russian.back(), "форма" + letters[30 / 8] + letters[30 % 8]);  // 31 Russian forms, no room for English

  // Twenty pairs: 1 + 20 Russian forms leave room for 11 English ones.
  pairs.resize(20);
  const Words mixed = Glossary::build(pairs, {}).expand("шаги");
  ASSERT_EQ(mixed.size(), 32u);
  EXPECT_EQ(mixed[21], "w0");
  EXPECT_EQ(mixed.back(), "w10");
}

TEST(GlossaryTranslations, EnglishFormsOfRussianWordsOnce) {
  const Glossary g = fixture();
  struct Case {
    std::string_view text;
    Words want;
  };
  const Case cases[] = {
      {"шаги по снегу, шаги", {"walk", "stride", "footsteps", "steps", "foley"}},
      {"Двери и колёса", {"door", "doors", "wheel", "wheels"}},
      {"бег", {}},  // hidden
      {"door slam 01", {}},
      {"", {}},
      {"ёжики-ежи", {"hedgehog"}},  // the hyphen splits; ежи reaches ёж
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g.translations(c.text), c.want);
  }
}

// The full-text rows keep only stems of 2 or more characters, so the English forms of a word with
// a shorter stem could never be recomputed after a change, and the preposition о reached the pair
// of ой (stem о): every "удар о стекло" matched ouch.
TEST(GlossaryTranslations, WordsWithAOneLetterStemReachNothing) {
  const std::vector<Pair> pairs = {
      {{"ойк", "ой"}, {"ouch"}}, {{"я"}, {"me"}}, {{"стекло"}, {"glass"}}, {{"в"}, {"in"}}};
  const Glossary g = Glossary::build(pairs, {});
  struct Case {
    std::string_view text;
    Words want;
  };
  const Case cases[] = {
      {"удар о стекло", {"glass"}},
      {"я, в, ой", {}},
      {"ойк", {"ouch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g.translations(c.text), c.want);
  }
}

TEST(GlossaryTermCount, DistinctKeysOfShownEntries) {
  // Edited: шаг шагать walk stride; шаги: шаги шагов поступь footsteps steps foley (walk again);
  // колесо колёса wheel wheels; дверь двери door doors; аист stork; ёж ежи hedgehog. The hidden
  // pair's бег, бежать, run, running do not count.
  EXPECT_EQ(fixture().term_count(), 23u);
  // Untouched: шажок step footstep pace come back, бег бежать run running count, шагать stride go.
  EXPECT_EQ(Glossary::build(fixture_builtin(), {}).term_count(), 24u);
}

TEST(GlossaryFind, MatchesByPrefixOrStemAndSortsTouchedFirst) {
  const Glossary g = fixture();
  struct Case {
    std::string_view text;
    std::size_t limit;
    Words want;
    std::size_t total;
  };
  const Case cases[] = {
      {"", 3, {"аист", "бег", "ёж"}, 7},
      {"", 100, {"аист", "бег", "ёж", "шаг", "дверь", "колесо", "шаги"}, 7},
      {"ша", 10, {"шаг", "шаги"}, 2},  // two letters: prefix only
      {"бежал", 10, {"бег"}, 1},       // by stem; hidden entries are searched
      {" WHEEL ", 10, {"колесо"}, 1},
      {"doors", 10, {"дверь"}, 1},
      {"ё", 10, {"ёж"}, 1},  // ё and е compare equal
      {"stork", 0, {}, 1},
      {"облако", 10, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = g.find(c.text, c.limit);
    EXPECT_EQ(first_russian(found), c.want);
    EXPECT_EQ(found.total, c.total);
  }
}

TEST(GlossaryWithUser, LaterPairsWinAndNoPairsIsTheBuiltin) {
  const std::vector<Pair> user = {{{"шаг"}, {"walk"}}, {{"Шаг"}, {"stride"}}};
  const Glossary g = Glossary::with_user(user);
  ASSERT_EQ(g.user_pairs().size(), 1u);
  EXPECT_EQ(g.user_pairs().at("шаг").en, Words{"stride"});
  EXPECT_EQ(Glossary::with_user({}).entries(), Glossary::with_builtin().entries());
  EXPECT_TRUE(Glossary::with_user({}).user_pairs().empty());
}

TEST(EntryJson, KeysInOrder) {
  ks_core::json::Writer w;
  write_json(w, Entry{{"шаг", "шажок"}, {"step", "footstep", "pace", "steps"}, Origin::builtin});
  EXPECT_EQ(w.str(), R"({"ru":["шаг","шажок"],"en":["step","footstep","pace","steps"],"origin":"builtin"})");
  const std::pair<Origin, std::string_view> texts[] = {
      {Origin::builtin, "builtin"}, {Origin::user, "user"}, {Origin::edited, "edited"}, {Origin::hidden, "hidden"}};
  for (const auto& [origin, text] : texts) EXPECT_EQ(ks_glossary::origin_text(origin), text);
}

// The built-in glossary as the build embeds it.
class BuiltinGlossary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ks_glossary::builtin_text().empty()) GTEST_SKIP() << "the build embeds no glossary text";
  }
};

TEST_F(BuiltinGlossary, AllEntriesBuiltinInTextOrder) {
  const Glossary g = Glossary::with_builtin();
  ASSERT_EQ(g.entries().size(), ks_glossary::builtin_pairs().size());
  EXPECT_EQ(g.entries().size(), 1577u);
  EXPECT_TRUE(
      std::all_of(g.entries().begin(), g.entries().end(), [](const Entry& e) { return e.origin == Origin::builtin; }));
  EXPECT_EQ(g.entries().front().ru.front(), "шаг");
  EXPECT_EQ(g.entries().back().ru.front(), "тон");
}

TEST_F(BuiltinGlossary, EditedAndHiddenPairsKeepTheirPlace) {
  const Glossary edited = Glossary::with_user(std::vector<Pair>{{{"шаг"}, {"walk", "zzstride"}}});
  EXPECT_EQ(edited.entries().front(), (Entry{{"шаг"}, {"walk", "zzstride"}, Origin::edited}));
  EXPECT_EQ(edited.entries().size(), 1577u);
  const Words stride = edited.expand("zzstride");
  EXPECT_EQ(stride, (Words{"zzstride", "шаг"}));
  const Words pace = edited.expand("pace");  // the built-in pace of шаг is no longer indexed
  EXPECT_EQ(std::count(pace.begin(), pace.end(), "шаг"), 0);

  const Glossary hidden = Glossary::with_user(std::vector<Pair>{{{"шаг"}, {}}});
  EXPECT_EQ(hidden.entries().front().origin, Origin::hidden);
  EXPECT_EQ(hidden.entries().front().ru, (Words{"шаг", "шажок"}));
  EXPECT_EQ(hidden.find("шажок", 10).total, 1u);
  EXPECT_EQ(hidden.expand("шажок"), Words{"шажок"});

  const Glossary none = Glossary::with_user(std::vector<Pair>{{{"абракадабра"}, {}}});
  EXPECT_EQ(none.entries(), Glossary::with_builtin().entries());
}

TEST_F(BuiltinGlossary, TwoLettersMatchByPrefixOnly) {
  const Glossary g = Glossary::with_builtin();
  const auto found = g.find("ша", 100);
  const Words firsts = first_russian(found);
  EXPECT_EQ(found.total, 12u);
  EXPECT_NE(std::find(firsts.begin(), firsts.end(), "шаг"), firsts.end());
  EXPECT_NE(std::find(firsts.begin(), firsts.end(), "шаги"), firsts.end());
  EXPECT_EQ(std::find(firsts.begin(), firsts.end(), "шум"), firsts.end());
}

}  // namespace
