#include "ks_glossary/morph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ks_glossary::morph::russian_stems;
using ks_glossary::morph::stem;

TEST(Stem, BothLanguages) {
  struct Case {
    std::string_view word, want;
  };
  const Case cases[] = {
      {"шаги", "шаг"},
      {"шагов", "шаг"},
      {"Шаги", "шаг"},
      {"  шагам\t", "шаг"},
      {"steps", "step"},
      {"Footsteps", "footstep"},
      {"running", "run"},
      {"ak47", "ak47"},  // digits: the English stemmer, unchanged
      {"", ""},
      {" \t\u00a0", ""},
      // One Cyrillic letter sends the word to the Russian stemmer, which leaves the Latin
      // plural alone (the English one would give "еstep").
      {"ёsteps", "еsteps"},
      {"dиски", "dиск"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(stem(c.word), c.want);
  }
}

TEST(Stem, ReadsYoAsYe) {
  EXPECT_EQ(stem("Ёлки"), stem("елки"));
  EXPECT_FALSE(stem("Ёлки").empty());
}

TEST(RussianStems, DistinctStemsOfRussianWords) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"door slam metal 01", ""},
      {"", ""},
      {"шаги, шагов и шаг", "шаг"},  // и: a one-letter stem is dropped
      {"Шаги по снегу; steps", stem("шаги") + " " + stem("по") + " " + stem("снегу")},
      {"хай-хэт", stem("хай") + " " + stem("хэт")},  // the hyphen splits
      {"в_лесу", stem("лесу")},                      // so does the underscore; в is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(russian_stems(c.text), c.want);
  }
}

// A Snowball stemmer object keeps per-call state; when threads shared one, results mixed. Each
// thread must get the same stems as a lone caller.
TEST(Stem, GivesTheSameStemsFromManyThreadsAtOnce) {
  const std::vector<std::string> words = {"шаги",    "шагов",       "автомобилей",   "вертолёты", "footsteps",
                                          "running", "helicopters", "металлический", "hihats",    "зажигалками"};
  std::vector<std::string> want;
  for (const auto& w : words) want.push_back(stem(w));

  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 300; ++round)
        for (std::size_t i = 0; i < words.size(); ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t)) % words.size();
          if (stem(words[k]) != want[k]) mismatches.fetch_add(1);
        }
    });
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
