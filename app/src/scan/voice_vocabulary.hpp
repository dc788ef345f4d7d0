// scan/voice_vocabulary.hpp: the catalogue's own words as a language model for voice input. A
// spoken query is a search of this catalogue, yet the general English model weighs each word
// against 130,000 others. A unigram model of the words of the names, descriptions, tags and
// categories (with the files each is in) and of the English forms of the user's glossary pairs,
// written into the cache folder as "speech/catalogue.lm" (ARPA text), is what the recognizer
// listens for; the general model is its fallback while there is none. The built-in glossary's
// 4,600 English forms are left out: even at a thousandth of the probability they halved the
// spoken queries that found their sounds.
//
// Beside it, "speech/catalogue.gram" (JSGF), which the recognizer prefers: the same words and the
// runs of two and three words of the names, each one alternative. A query of two words is one of
// them as a whole ("door slam", not "door" with "slam" guessed alone), and a word is heard among
// the catalogue's words only: with it 11 of 15 spoken test queries found their sounds, 9 with the
// unigram model, 10 with a bigram model of the names.

// The recognizer has no letter-to-sound rules: a word without a pronunciation in its dictionary
// can never be heard, so it is left out of the model (and counted).
//
// Written on a thread of its own ("ks-voice-words", never the window's): after a scan, at start,
// after a library's removal and after a change of the glossary; requests that arrive while one
// write runs are served by one more write. Nothing is written until configure() named the
// dictionary, so tests and builds without a recognizer write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ks_index::db {
class Index;
}

namespace kestrun::scan::voice_vocabulary {

// The share of the model's probability the catalogue's own words hold; the user's glossary forms
// that the catalogue does not hold share the rest evenly. </s> is given kEndShare.
inline constexpr double kLibraryShare = 0.9;
inline constexpr double kEndShare = 0.1;

// A word and its weight: the files whose texts hold it (catalogue words), 0 for a glossary form
// alone.
using Words = std::map<std::string, std::uint64_t>;

// "<data folder>/cache/speech/catalogue.lm".
[[nodiscard]] std::filesystem::path model_file(const std::filesystem::path& data_dir);
// "<data folder>/cache/speech/catalogue.gram": the model file's name with ".gram".
[[nodiscard]] std::filesystem::path grammar_file(const std::filesystem::path& data_dir);

// The most alternatives a grammar holds. The decoder's grammar search loads in time that grows
// faster than its size (here under 1 s for 3,000, 2.3 s for 5,000, 8 s for 10,000, minutes for
// 50,000) and decodes slower (a sixth of the audio's length at 3,000, a quarter at 5,000): a
// catalogue with more words has no grammar and is heard through its unigram model; the phrases
// fill what the words leave, the most frequent first.
inline constexpr std::size_t kMaxAlternatives = 3'000;
// Runs of two and three words of the names (split as the English forms are), with the files
// they are in. The database's error text on failure.
[[nodiscard]] std::expected<Words, std::string> name_phrases(ks_index::db::Index& index);

// The words of a to z, 2 letters or more, of the full-text columns name, description, tags and
// ucs (the category text), with the files they are in, then every English form of the user's own
// and edited glossary entries (split at characters that are not letters) with 0 when not already
// there. The database's error text on failure.
[[nodiscard]] std::expected<Words, std::string> catalogue_words(ks_index::db::Index& index);

// The words a pronunciation dictionary holds: the first field of each line, a variant's "(2)"
// taken off. The system's text when it does not read.
[[nodiscard]] std::expected<std::unordered_set<std::string>, std::string> dictionary_words(
    const std::filesystem::path& dictionary);

struct Model {
  std::string arpa;          // the model's text
  std::size_t words = 0;     // words in it, <s> and </s> not counted
  std::size_t unspoken = 0;  // words left out: not in the dictionary
};
// The unigram model of the words the dictionary holds: a catalogue word's probability grows with
// 1 + ln(files), kLibraryShare in all; the glossary's forms share the rest evenly (all of it goes
// to the catalogue's words when there are none). Its text is the same for the same words.
[[nodiscard]] Model unigram_model(const Words& words, const std::unordered_set<std::string>& speakable);

// The grammar: one public rule, every word and phrase the dictionary can say (each of its words)
// as an alternative, then the phrases in files order, kMaxAlternatives in all. Empty when it has no
// word or more than kMaxAlternatives.
[[nodiscard]] std::string grammar(const Words& words, const Words& phrases,
                                  const std::unordered_set<std::string>& speakable);

struct Written {
  std::size_t words = 0;
  std::size_t unspoken = 0;
  bool changed = false;  // false: the file already held exactly this model
};
// Opens the catalogue of `data_dir` on a connection of its own, builds the model and the grammar
// and replaces model_file(data_dir) and grammar_file(data_dir) with them (private, through a
// temporary file) unless they already hold them; a grammar without words is removed.
// The error text on failure; the file stays as it was.
[[nodiscard]] std::expected<Written, std::string> write(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& dictionary);

// Any thread, once before the first request: the dictionary the recognizer pronounces with.
void configure(std::filesystem::path dictionary);
// Any thread; returns at once. Writes the model of `data_dir`'s catalogue on the writer's thread
// (above). Does nothing before configure().
void request(const std::filesystem::path& data_dir);
// The model file of the last request's data folder; empty before the first. Any thread.
[[nodiscard]] std::filesystem::path current_file();
// For tests: blocks until no write runs or waits.
void wait_idle();

}  // namespace kestrun::scan::voice_vocabulary
