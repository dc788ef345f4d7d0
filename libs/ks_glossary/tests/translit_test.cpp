#include "ks_glossary/translit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "ks_core/text.hpp"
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
      {"ии", {"ii", "eei", "yi",  "eyi",  "iei", "iee",  "eeee", "yee", "eyee", "ieee", "iy",   "eey",
              "yy", "eyy", "iey", "eeey", "yey", "eyey", "ieey", "iie", "eeie", "yie",  "eyie", "ieie"}},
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
      {"ёж", "еж", 1, 1},   // characters, not bytes
      {"ca", "abc", 3, 3},  // no substring edited twice (true Damerau gives 2)
      {"ca", "abc", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(distance(c.a, c.b, c.max), c.want);
  }
}

TEST(VocabularyNew, LowerCasesFiltersAndSums) {
  const Counts words = {{"Swoosh", 3}, {"SWOOSH", 4}, {"ab", 10},  {"mp3", 5},    {"über", 2},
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
      {"never more than 3",
       {{"kit", 1}, {"cit", 2}, {"ckit", 3}, {"keet", 4}, {"kyt", 5}},
       "кит",
       {"kyt", "keet", "ckit"}},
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

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) (void)ks_core::text::next_code_point(s, pos);
  return n;
}

// The suggestion search done plainly: every variant against every word of its first letter,
// one distance() each.
Words plain_suggest(const Vocabulary& v, std::string_view term) {
  const std::string k = ks_core::text::search_key(term);
  if (!ks_core::text::has_cyrillic(k) || chars(k) < 3) return {};
  std::vector<std::string> candidates{k};
  if (const auto s = ks_glossary::morph::stem(k); s != k && chars(s) >= 5) candidates.push_back(s);
  std::map<std::string, std::pair<std::size_t, std::size_t>> reached;  // word -> (through k, through stem)
  const auto never = std::numeric_limits<std::size_t>::max();
  for (std::size_t which = 0; which < candidates.size(); ++which) {
    const std::size_t n = chars(candidates[which]);
    const std::size_t allowed = n < 4 ? 0 : n <= 5 ? 1 : n <= 9 ? 2 : 3;
    for (const auto& variant : latin_variants(candidates[which]))
      for (const auto& w : v.words()) {
        if (w.text.front() != variant.front()) continue;
        const auto d = distance(variant, w.text, allowed);
        if (!d) continue;
        auto& r = reached.try_emplace(w.text, never, never).first->second;
        (which == 0 ? r.first : r.second) = std::min(which == 0 ? r.first : r.second, *d);
      }
  }
  if (reached.empty()) return {};
  std::pair<std::size_t, std::size_t> best{never, never};
  for (const auto& [w, r] : reached) best = std::min(best, r);
  std::vector<Vocabulary::Word> kept;
  for (const auto& w : v.words())
    if (const auto it = reached.find(w.text); it != reached.end() && it->second == best) kept.push_back(w);
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.frequency != b.frequency ? a.frequency > b.frequency : a.text < b.text;
  });
  Words out;
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) out.push_back(kept[i].text);
  return out;
}

// suggest shares work between variants with a common prefix; it must answer exactly as the
// plain search does.
TEST(VocabularySuggest, AgreesWithThePlainSearch) {
  const std::string_view letters[] = {"а", "б", "в", "е", "и", "к", "л", "о", "р", "с", "т", "у", "ш", "щ", "ы", "я"};
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto russian = [&] {
    std::string w;
    for (std::size_t i = 3 + pick(8); i > 0; --i) w += letters[pick(std::size(letters))];
    return w;
  };
  // Latin spellings of Russian words, some with one or two typing errors, so that many terms
  // have close words.
  Counts words;
  std::vector<std::string> sources;
  for (int i = 0; i < 600; ++i) {
    sources.push_back(russian());
    const auto variants = latin_variants(sources.back());
    std::string w = variants[pick(variants.size())];
    for (std::size_t e = pick(3); e > 0 && w.size() > 3; --e) {
      const std::size_t at = pick(w.size());
      if (pick(2) == 0) w.erase(at, 1);
      else w[at] = static_cast<char>('a' + pick(26));
    }
    words.emplace_back(w, static_cast<std::int64_t>(pick(4)));  // few frequencies: ties happen
  }
  const Vocabulary v(words);
  std::size_t answered = 0;
  for (int i = 0; i < 80; ++i) {
    const std::string term = i % 4 == 0 ? russian() : sources[pick(sources.size())];
    SCOPED_TRACE(term);
    const Words got = v.suggest(term);
    EXPECT_EQ(got, plain_suggest(v, term));
    answered += got.empty() ? 0U : 1U;
  }
  EXPECT_GT(answered, 30u);  // the comparison is not only of empty lists
}

}  // namespace
