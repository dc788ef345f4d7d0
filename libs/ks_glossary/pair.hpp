// ks_glossary/pair.hpp: the unit of every glossary, a pair of Russian word forms and the English
// forms they translate to, and the validation that every pair passes on its way in: the built-in
// text, imported files, the user's stored pairs and the glossary editor all build pairs here.
//
//   auto pair = ks_glossary::Pair::parse("шаг, шажок", "step, footstep");
//   if (!pair) return ui(pair.error()).wire();
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/message.hpp"

namespace ks_glossary {

// Why a cell or a pair was refused. `word` is the offending form, already folded.
struct PairError {
  enum class Kind {
    no_russian,         // the Russian cell holds no form: ask for one
    not_russian,        // a Russian form without a Cyrillic letter (`word`)
    not_english,        // an English form with a Cyrillic letter (`word`)
    not_one_word,       // a form with whitespace inside (`word`): forms are single words
    control_character,  // a form with a C0 control character or DEL that is not white space
                        // (`word`, each such character shown as U+FFFD)
  };
  Kind kind;
  std::string word;  // empty for no_russian

  // The Russian text for the log and for import reports, e.g. "«ночной шаг» — больше одного слова".
  [[nodiscard]] std::string display() const;
  friend bool operator==(const PairError&, const PairError&) = default;
};

// "glossary.noRussian" without parameters; "glossary.notRussian", "glossary.notEnglish",
// "glossary.notOneWord" and "glossary.controlCharacter" with the parameter "word".
[[nodiscard]] ks_core::UiMessage ui(const PairError& e);

// A valid pair: `ru` is never empty and each form in it has a Cyrillic letter; no `en` form has
// one; every form is folded, holds no whitespace and no control character, and no two forms of
// one side share a search key.
// Pairs made by hand (tests, callers' literals) are not checked.
struct Pair {
  std::vector<std::string> ru;  // in the order of the cell
  std::vector<std::string> en;  // in the order of the cell; may be empty

  // Builds and validates a pair from its two cells. The first failing step decides the error:
  // the Russian cell's split, the English cell's split, an empty Russian side, the first Russian
  // form without a Cyrillic letter, the first English form with one.
  [[nodiscard]] static std::expected<Pair, PairError> parse(std::string_view ru_cell, std::string_view en_cell);

  // The pair's identity: the search key of the trimmed first Russian form ("" without one). A
  // user's pair replaces the built-in pair with the same key.
  [[nodiscard]] std::string key() const;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// Splits one cell into forms at commas and semicolons: each piece trimmed and folded, empty pieces
// skipped, a piece whose search key repeats an earlier one dropped (the first wins). Fails for the
// first piece that still holds whitespace (not_one_word) or a control character
// (control_character); tab, line feed and carriage return are white space. Cells of separators
// only, and the empty cell, give the empty list.
[[nodiscard]] std::expected<std::vector<std::string>, PairError> forms(std::string_view cell);

}  // namespace ks_glossary
