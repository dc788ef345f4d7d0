// ks_glossary/translit.hpp: "did you mean" for Russian search terms that the glossary does not
// know. A Russian user often types an English word in Cyrillic as it sounds (свуш for swoosh) or
// mistypes it; the search then asks for Latin words of the catalogue's own vocabulary that the
// term may be a transliteration of, allowing a few typing errors.
//
//   const Vocabulary vocabulary(words_with_counts);  // once per catalogue, shared read-only
//   for (const auto& word : vocabulary.suggest("свуш")) ...  // swoosh
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_glossary::translit {

// The Latin words of a catalogue with their frequencies. Immutable once built; share it between
// threads freely (the catalogue keeps one behind a shared pointer).
class Vocabulary {
 public:
  struct Word {
    std::string text;         // 3 or more letters a to z
    std::uint32_t frequency;  // the summed counts, limited to the 32-bit range
    friend bool operator==(const Word&, const Word&) = default;
  };

  Vocabulary() = default;

  // From the words of the full-text index with their counts: ASCII A-Z lower-cased; words that
  // then have fewer than 3 characters or anything but a-z are skipped; negative counts count as 0;
  // words that become equal add up their counts.
  explicit Vocabulary(std::span<const std::pair<std::string, std::int64_t>> words);

  // At most 3 words, best first; empty when none is close enough, when the trimmed word has no
  // Cyrillic letter or fewer than 3 characters. A word reached through the whole term beats one
  // reached only through its stem, a closer word beats a more frequent one, and among equals the
  // more frequent word, then byte order, comes first. Compares each Latin spelling of the term
  // only with the words sharing its first letter.
  [[nodiscard]] std::vector<std::string> suggest(std::string_view word) const;

  [[nodiscard]] const std::vector<Word>& words() const noexcept { return words_; }  // byte order

 private:
  std::vector<Word> words_;
  std::array<std::vector<std::uint32_t>, 26> by_initial_;  // 'a'..'z' -> ascending positions in words_
};

// The Latin spellings of a word (folded and trimmed), at most 256: each of the 33 Russian letters
// а..я and ё becomes each of its options in turn, other alphanumeric characters stay, the rest is
// dropped. Combinations past the 256th are lost; then empty texts and each text equal to the one
// before it are removed. Empty for an empty word or one of punctuation only.
[[nodiscard]] std::vector<std::string> latin_variants(std::string_view word);

// The optimal string alignment distance between `a` and `b` over Unicode characters (insert,
// delete, substitute and swap two adjacent characters, each 1), when it is at most `max`;
// nullopt otherwise. Gives up early when the lengths differ by more than `max` or a whole row
// of the table exceeds it.
[[nodiscard]] std::optional<std::size_t> distance(std::string_view a, std::string_view b, std::size_t max);

}  // namespace ks_glossary::translit
