#include "ks_index/catalogue/collation.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_index::db::compare;
using ks_index::db::compare_fast;
using ks_index::db::compare_keys;
using Order = std::strong_ordering;

const char* name(Order o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

TEST(Collation, OrdersBySearchKeyThenByBytes) {
  struct Case {
    std::string a, b;
    Order want;
  };
  const Case cases[] = {
      {"ABC", "abc", Order::less},  // equal keys: the raw bytes decide
      {"abc", "ABD", Order::less},
      {"a", "B", Order::less},
      {"Z", "a", Order::greater},
      {"abc", "abc", Order::equal},
      {"ab", "abc", Order::less},
      {"", "", Order::equal},
      {"", "a", Order::less},
      {"Ёлка", "елка", Order::less},
      {"еж", "ёж", Order::less},
      {"ёж", "ежевика", Order::less},
      {"ЁЖ", "ёж", Order::less},
      {"ёж", "ежа", Order::less},  // ё is е: «ёж» is a prefix of «ежа»
      {"Шаги", "шаги", Order::less},
      {"шаги", "ШАГИ по снегу", Order::less},
      // Decomposed е + U+0308 has the key of «е»; only the bytes tell them apart.
      {"е\u0308", "е", Order::greater},
      {"е\u0308", "ё", Order::less},
      {"е\u0308ж", "ежевика", Order::less},
      // A decomposed letter composes before folding: E + U+0301 is é.
      {"E\u0301", "é", Order::less},
      {"E\u0301", "f", Order::greater},
      // Capital sigma at the end of a word folds to final sigma (U+03C2), which sorts first.
      {"ΑΣ", "ας", Order::less},
      {"ΑΣ", "ασ", Order::less},
      {"ΟΔΟΣ", "οδοσ", Order::less},
      {"ΣΑ", "σα", Order::less},
      // U+0130 folds to i + U+0307.
      {"İ", "i", Order::greater},
      {"İ", "j", Order::less},
      // Cased letters from U+0530 on: capital sharp s folds to ß.
      {"ẞ", "ß", Order::greater},
      {"ẞa", "ßb", Order::less},
      // Invalid UTF-8 reads as U+FFFD; the bytes still make the two differ.
      {"a\xFF", "a\xEF\xBF\xBD", Order::greater},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "c",
       Order::less},
      {"1", "a", Order::less},
      {"a b", "a-b", Order::less},
      {"日本", "日本語", Order::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " <=> " + c.b);
    EXPECT_EQ(name(compare(c.a, c.b)), name(c.want));
    EXPECT_EQ(name(compare(c.b, c.a)), name(0 <=> c.want));
    EXPECT_EQ(name(compare_keys(c.a, c.b)), name(c.want));
  }
}

// The in-place path must either decide exactly as the search keys do or step aside.
TEST(Collation, FastPathStepsAsideWhereTheSimpleLowerCaseIsNotTheKey) {
  struct Case {
    std::string a, b;
    bool fast;
  };
  const Case cases[] = {
      {"Abc", "abd", true},     {"Ёлка", "елка", true},  // composed Cyrillic passes the quick check
      {"Café", "cafe", true},                            // Latin-1 letters below U+0530
      {"ΑΣ", "ας", false},                               // capital sigma needs its context
      {"İ", "i", false},                                 // folds to two characters
      {"ẞ", "ß", false},                                 // a cased letter above U+0530
      {"е\u0308", "е", false},                           // not definitely NFC
      {"W\u030A", "x", false},                           // W + ring composes to ẘ only after folding
      {"a\xFF", "a", false},                             // invalid UTF-8
      {"日本", "日本語", true},                          // uncased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " <=> " + c.b);
    const auto fast = compare_fast(c.a, c.b);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(name(*fast), name(compare_keys(c.a, c.b)));
    }
  }
}

// Generated names. Each pair draws its letters from two or three small groups of related
// characters (case partners, ё and е with the combining diaeresis, the three sigmas, dotted and
// dotless i, sharp s, letters that compose only in lower case, Georgian, Cherokee, uncased
// scripts, punctuation, a stray invalid byte), so that the two names often differ at one letter
// deep inside, where a wrong fast mapping would show.
TEST(Collation, FastPathEqualsSearchKeyOrderOnGeneratedNames) {
  const std::vector<std::vector<std::string>> groups = {
      {"a", "A", "b", "B"},
      {"z", "Z", "0", " ", "-", "/", "."},
      {"е", "Е", "ё", "Ё", "\u0308", "ж"},
      {"й", "Й", "и", "\u0306"},
      {"Σ", "σ", "ς", "Α", "α", " "},
      {"Ά", "ά", "ΐ", "\u0301", "Ω", "ω", "\u2126"},
      {"İ", "i", "I", "ı", "\u0307"},
      {"ß", "ẞ", "s", "S", "ſ", "ﬀ"},
      {"W", "w", "\u030A", "ẘ", "J", "j", "\u030C", "ǰ"},
      {"é", "É", "e", "E", "\u0327", "Ç", "ç"},
      {"K", "k", "\u212A", "Å", "å", "\u212B"},
      {"ǅ", "ǆ", "Ǆ", "µ", "ÿ", "Ÿ"},
      {"Ա", "ա", "Ⴀ", "ⴀ", "Ꭰ", "ꭰ"},
      {"日", "本", "가", "\u1161", "Ⅰ", "ⅰ", "Ｗ", "ｗ"},
      {"\xFF", "\xEF\xBF\xBD", "a"},
  };
  std::mt19937 rng(20261215);
  const auto uniform = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int decided_fast = 0;
  constexpr int kPairs = 60'000;
  for (int i = 0; i < kPairs; ++i) {
    std::vector<std::string> letters;
    for (int g = 2 + i % 2; g > 0; --g) {
      const auto& group = groups[uniform(groups.size())];
      letters.insert(letters.end(), group.begin(), group.end());
    }
    const auto make = [&] {
      std::vector<std::size_t> s(uniform(7));
      for (auto& l : s) l = uniform(letters.size());
      return s;
    };
    const auto la = make();
    auto lb = la;
    // Mostly near neighbours (a letter or two changed, one added or dropped), some unrelated.
    switch (i % 5) {
      case 0: lb = make(); break;
      case 1: lb.push_back(uniform(letters.size())); break;
      case 2:
        if (!lb.empty()) lb.pop_back();
        break;
      default:
        for (int n = 1 + i % 2; n > 0 && !lb.empty(); --n) lb[uniform(lb.size())] = uniform(letters.size());
    }
    std::string a, b;
    for (const auto l : la) a += letters[l];
    for (const auto l : lb) b += letters[l];
    const auto slow = compare_keys(a, b);
    if (const auto fast = compare_fast(a, b)) {
      ++decided_fast;
      ASSERT_EQ(name(*fast), name(slow)) << "«" << a << "» vs «" << b << "»";
    }
    ASSERT_EQ(name(compare(a, b)), name(slow)) << "«" << a << "» vs «" << b << "»";
  }
  // Enough pairs went the fast way for the comparison above to mean something.
  EXPECT_GT(decided_fast, kPairs / 5);
}

class CollationInSql : public ks_index::testing::Catalogue {};

TEST_F(CollationInSql, OrderByUsesTheCollation) {
  ks_index::testing::exec(conn(), "CREATE TEMP TABLE names (n TEXT)");
  for (const char* n : {"ежевика", "abc", "ёж", "ABC", "еж", "Ёлка", "елка", "ABD"})
    ks_index::testing::exec(conn(), std::string("INSERT INTO names VALUES ('") + n + "')");
  auto st = conn().prepare("SELECT n FROM names ORDER BY n COLLATE ks_ci");
  ASSERT_TRUE(st);
  std::vector<std::string> got;
  while (st->step().value_or(false)) got.push_back(st->row().get<std::string>(0).value());
  EXPECT_EQ(got, (std::vector<std::string>{"ABC", "abc", "ABD", "еж", "ёж", "ежевика", "Ёлка", "елка"}));
}

}  // namespace
