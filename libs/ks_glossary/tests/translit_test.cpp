#include "ks_glossary/translit.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ks_glossary/morph.hpp"

namespace {

using ks_glossary::translit::distance;
using ks_glossary::translit::latin_variants;
using ks_glossary::translit::Vocabulary;
using Words = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

TEST(LatinVariants, OptionByOptionOverTheOldList) {
  struct Case {
    std::string_view word;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {" -' ", {}},
      {"ъ", {}},
      {"ь", {}},
      {"свуш", {"svush", "cvush", "swush", "cwush", "svoosh", "cvoosh", "swoosh", "cwoosh"}},
      {" СВУШ ", {"svush", "cvush", "swush", "cwush", "svoosh", "cvoosh", "swoosh", "cwoosh"}},
      {"щи", {"schi", "shchi", "schee", "shchee", "schy", "shchy", "schey", "shchey", "schie", "shchie"}},
      // iey arises twice in a row (ie+y, then i+ey): the second goes.
      {"ии", {"ii",  "eei", "yi",   "eyi",  "iei",  "iee",  "eeee", "yee",  "eyee", "ieee", "iy",   "eey",
              "yy",  "eyy", "iey",  "eeey", "yey",  "eyey", "ieey", "iie",  "eeie", "yie",  "eyie", "ieie"}},
      {"ак-47", {"ak47", "ac47", "ack47"}},  // digits stay, the hyphen is dropped
      {"ёж", {"yozh", "ezh", "yoj", "ej"}},
      {"подъезд", {"podezd", "padezd", "podyezd", "padyezd"}},  // ъ adds nothing
      {"ѐ", {"ѐ"}},  // U+0450 has no entry: kept as an alphanumeric character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(latin_variants(c.word), c.want);
  }
}

TEST(LatinVariants, CapsAt256BeforeDroppingRepeats) {
  // 625 combinations; the first 256 are built, 10 of them repeat the one before.
  EXPECT_EQ(latin_variants("ииии").size(), 246u);
  EXPECT_EQ(latin_variants("ииииии").size(), 246u);
  EXPECT_EQ(latin_variants("кккккк").size(), 256u);  // 729 combinations, no repeats among the first 256
}

TEST(Distance, OptimalStringAlignment) {
  struct Case {
    std::string_view a, b;
    std::size_t max;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"ab", "ba", 1, 1},
      {"abc", "abcdef", 2, std::nullopt},  // length difference 3
      {"abc", "abcdef", 3, 3},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, std::nullopt},
      {"", "", 0, 0},
      {"", "ab", 2, 2},
      {"swoosh", "swoosh", 0, 0},
      {"ёж", "еж", 1, 1},               // characters, not bytes
      {"ca", "abc", 3, 3},              // no substring edited twice (true Damerau gives 2)
      {"ca", "abc", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(distance(c.a, c.b, c.max), c.want);
  }
}

TEST(VocabularyNew, LowerCasesFiltersAndSums) {
  const Counts words = {{"Swoosh", 3}, {"SWOOSH", 4}, {"ab", 10}, {"mp3", 5}, {"über", 2},
                        {"boom", -7},  {"Big", 1},    {"a1b2", 3}, {"kit kat", 1}};
  const Vocabulary v(words);
  const std::vector<Vocabulary::Word> want = {{"big", 1}, {"boom", 0}, {"swoosh", 7}};
  EXPECT_EQ(v.words(), want);
}

// A summed frequency used to be able to wrap past the 32-bit range; it stays at the top instead.
TEST(VocabularyNew, SumsSaturateAtTheTopOfTheRange) {
  constexpr auto kTop = std::numeric_limits<std::uint32_t>::max();
  const Counts words = {{"swoosh", std::numeric_limits<std::int64_t>::max()}, {"Swoosh", 10}, {"boom", 1LL << 40}};
  const Vocabulary v(words);
  const std::vector<Vocabulary::Word> want = {{"boom", kTop}, {"swoosh", kTop}};
  EXPECT_EQ(v.words(), want);
}

TEST(VocabularySuggest, RanksByDistanceThenFrequencyThenBytes) {
  struct Case {
    std::string_view name;
    Counts vocabulary;
    std::string_view word;
    Words want;
  };
  const std::vector<Case> cases = {
      {"closer beats more frequent", {{"swoosh", 5}, {"swish", 9}}, "свуш", {"swoosh"}},
      {"Latin term", {{"swoosh", 5}}, "swoosh", {}},
      {"two letters", {{"shoo", 5}, {"shu", 5}}, "шу", {}},
      {"empty vocabulary", {{"ab", 5}, {"mp3", 9}}, "свуш", {}},
      {"nothing close", {{"zebra", 5}}, "свуш", {}},
      {"equal frequency: byte order", {{"bum", 5}, {"boom", 5}}, "бум", {"boom", "bum"}},
      {"higher frequency first", {{"bum", 7}, {"boom", 5}}, "бум", {"bum", "boom"}},
      {"never more than 3", {{"kit", 1}, {"cit", 2}, {"ckit", 3}, {"keet", 4}, {"kyt", 5}}, "кит", {"kyt", "keet", "ckit"}},
      // бластеры (8 letters, 2 errors) and its stem бластер (7 letters): blaster is reached
      // through the term at 1 and the stem at 0, blasters at 1 and 1.
      {"the stem breaks ties", {{"blaster", 1}, {"blasters", 100}}, "бластеры", {"blaster"}},
      // blast is too far from the whole term, but within 2 of the stem.
      {"the term beats the stem alone", {{"blaster", 1}, {"blast", 1000}}, "бластеры", {"blaster"}},
      {"reached through the stem alone", {{"blast", 1000}}, "бластеры", {"blast"}},
      // wush is one deletion from swush, but begins with another letter.
      {"only words of the same first letter", {{"wush", 5}}, "свуш", {}},
  };
  ASSERT_EQ(ks_glossary::morph::stem("бластеры"), "бластер");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vocabulary(c.vocabulary).suggest(c.word), c.want);
  }
}

}  // namespace
