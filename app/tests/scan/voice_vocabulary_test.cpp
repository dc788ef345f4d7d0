// The catalogue's words as voice input's language model: which words it holds and how they weigh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>

#include "ks_core/testing/temp_dir.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_index/catalogue/db.hpp"
#include "scan/voice_vocabulary.hpp"

namespace kestrun::scan::voice_vocabulary {
namespace {

using ks_core::testing::TempDir;

// The log10 probability the model's text gives `word`; NaN when it has no line for it.
double logp(const std::string& arpa, const std::string& word) {
  const auto at = arpa.find(" " + word + "\n");
  if (at == std::string::npos) return std::nan("");
  const auto start = arpa.rfind('\n', at) + 1;
  return std::stod(arpa.substr(start, at - start));
}

TEST(VoiceVocabulary, TheModelHoldsOnlySpeakableWordsAndFavoursTheCatalogues) {
  const Words words{{"door", 9}, {"slam", 1}, {"zzyzx", 4}, {"creak", 0}};
  const std::unordered_set<std::string> speakable{"door", "slam", "creak", "other"};
  const Model model = unigram_model(words, speakable);
  EXPECT_EQ(model.words, 3u);
  EXPECT_EQ(model.unspoken, 1u);  // no pronunciation: never heard, so left out
  EXPECT_TRUE(std::isnan(logp(model.arpa, "zzyzx")));
  EXPECT_TRUE(std::isnan(logp(model.arpa, "other")));
  EXPECT_NE(model.arpa.find("ngram 1=5\n"), std::string::npos) << model.arpa;
  EXPECT_TRUE(model.arpa.starts_with("\\data\\\n")) << model.arpa;
  EXPECT_TRUE(model.arpa.ends_with("\\end\\\n")) << model.arpa;
  // More files, more weight; a glossary form alone far below the catalogue's words.
  EXPECT_GT(logp(model.arpa, "door"), logp(model.arpa, "slam"));
  EXPECT_GT(logp(model.arpa, "slam"), logp(model.arpa, "creak"));
  // The probabilities add up to one.
  double sum = 0;
  for (const char* w : {"door", "slam", "creak", "</s>"}) sum += std::pow(10.0, logp(model.arpa, w));
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_EQ(unigram_model(words, speakable).arpa, model.arpa);  // same words, same file
}

TEST(VoiceVocabulary, TheGrammarHoldsTheSpeakableWordsAndTheFrequentPhrasesFirst) {
  const Words words{{"door", 9}, {"slam", 1}, {"zzyzx", 4}};
  const Words phrases{{"door slam", 3}, {"door zzyzx", 7}, {"slam door creak", 1}, {"wood door", 5}};
  const std::unordered_set<std::string> speakable{"door", "slam", "wood", "creak"};
  EXPECT_EQ(grammar(words, phrases, speakable),
            "#JSGF V1.0;\ngrammar catalogue;\npublic <query> = door\n  | slam\n  | wood door\n  | door slam\n"
            "  | slam door creak;\n");
  // No word: no grammar (the recognizer keeps the general model).
  EXPECT_EQ(grammar({{"zzyzx", 1}}, phrases, speakable), "");
  // Too many words: none either (the unigram model is heard); the phrases fill up to the limit.
  Words many, pairs;
  std::unordered_set<std::string> all;
  for (std::size_t i = 0; i <= kMaxAlternatives; ++i) {
    std::string w;
    for (std::size_t n = i; w.size() < 4; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    many.emplace(w, 1);
    all.insert(w);
    pairs.emplace(w + " " + w, 1);
  }
  EXPECT_EQ(grammar(many, {}, all), "");
  many.erase(many.begin());
  const std::string full = grammar(many, pairs, all);
  EXPECT_EQ(static_cast<std::size_t>(std::count(full.begin(), full.end(), '|')), kMaxAlternatives - 1);
}

TEST(VoiceVocabulary, DictionaryWordsDropTheVariantMark) {
  const TempDir dir;
  const auto file = dir.path() / "words.dict";
  std::ofstream(file) << "door D AO R\ndoor(2) D OW R\nslam S L AE M\n\n";
  const auto read = dictionary_words(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::unordered_set<std::string>{"door", "slam"}));
  EXPECT_FALSE(dictionary_words(dir.path() / "missing.dict").has_value());
}

TEST(VoiceVocabulary, WritesTheCataloguesWordsOnceAndAgainWhenTheyChange) {
  const TempDir data;
  const auto dict = data.path() / "words.dict";
  std::ofstream(dict) << "door D AO R\nwood W UH D\nhinge HH IH NG JH\n";
  {
    auto index = ks_index::db::Index::open(data.path());
    ASSERT_TRUE(index) << index.error().display();
    ASSERT_TRUE(index->connection().exec(
        "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems)"
        " VALUES (1, 'door wood 01', '', '', '', 'secret', 'lib', '')"));
  }
  const auto first = write(data.path(), dict);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->words, 2u);  // "01" is no word; the folder's and the library's names do not count
  {
    std::ifstream in(grammar_file(data.path()));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("| door wood;"), std::string::npos) << text;  // the name's run of words
    EXPECT_EQ(text.find("01"), std::string::npos) << text;
  }
  const auto again = write(data.path(), dict);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);

  // A user's glossary pair brings its English form in.
  {
    auto index = ks_index::db::Index::open(data.path());
    ASSERT_TRUE(index) << index.error().display();
    ASSERT_TRUE(index->set_glossary_pair(ks_glossary::Pair{{"петля"}, {"Hinge"}}, std::nullopt));
  }
  const auto changed = write(data.path(), dict);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->changed);
  EXPECT_EQ(changed->words, 3u);
  std::ifstream in(model_file(data.path()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" hinge\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" secret\n"), std::string::npos) << text;
}

TEST(VoiceVocabulary, AnEmptyCatalogueWritesNoGrammar) {
  const TempDir data;
  const auto dict = data.path() / "words.dict";
  std::ofstream(dict) << "door D AO R\n";
  ASSERT_TRUE(ks_index::db::Index::open(data.path()));
  const auto written = write(data.path(), dict);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->words, 0u);
  EXPECT_FALSE(std::filesystem::exists(grammar_file(data.path())));
}

}  // namespace
}  // namespace kestrun::scan::voice_vocabulary
