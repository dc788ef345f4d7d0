/*
 * Turns two text cells into a validated pair of word forms, or into the first error met.
 * Pair::parse runs forms on each cell and then checks the alphabets. A PairError carries the
 * offending form, which display puts into Russian text and ui into a message parameter. Dropping
 * repeats and naming a pair both rest on the search key.
 */
#include "ks_glossary/pair.hpp"

#include <algorithm>
#include <unordered_set>

#include "ks_core/text.hpp"
#include "ks_glossary/words.hpp"

namespace ks_glossary {
namespace {

namespace text = ks_core::text;

bool has_whitespace(std::string_view s) noexcept {
  // next_code_point moves pos past the character it reads, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_whitespace(text::next_code_point(s, pos))) return true;
  return false;
}

// C0 controls and DEL; those that are White_Space (tab to carriage return) were handled before.
// A NUL in a stored form would end every full-text expression built from it.
constexpr bool is_control(char c) noexcept { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The form with each control character replaced by U+FFFD, fit for the log and the page.
std::string shown(std::string_view form) {
  std::string out;
  for (const char c : form) {
    if (is_control(c)) out += "\uFFFD";
    else out += c;
  }
  return out;
}

std::string quoted(std::string_view word, std::string_view tail) {
  std::string out = "«";
  out += word;
  out += "» — ";
  out += tail;
  return out;
}

}  // namespace

std::string PairError::display() const {
  switch (kind) {
    case Kind::no_russian: return "нет русского слова";
    case Kind::not_russian: return quoted(word, "не русское слово");
    case Kind::not_english: return quoted(word, "не английское слово");
    case Kind::not_one_word: return quoted(word, "больше одного слова");
    case Kind::control_character: return quoted(word, "управляющий символ");
  }
  return "нет русского слова";
}

ks_core::UiMessage ui(const PairError& e) {
  switch (e.kind) {
    case PairError::Kind::no_russian: return ks_core::UiMessage("glossary.noRussian");
    case PairError::Kind::not_russian: return ks_core::UiMessage("glossary.notRussian").with("word", e.word);
    case PairError::Kind::not_english: return ks_core::UiMessage("glossary.notEnglish").with("word", e.word);
    case PairError::Kind::not_one_word: return ks_core::UiMessage("glossary.notOneWord").with("word", e.word);
    case PairError::Kind::control_character:
      return ks_core::UiMessage("glossary.controlCharacter").with("word", e.word);
  }
  return ks_core::UiMessage("glossary.noRussian");
}

std::expected<std::vector<std::string>, PairError> forms(std::string_view cell) {
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;  // search keys of `out`, to drop repeats
  std::size_t start = 0;
  // With <= an empty cell, or one ending in a separator, yields a last empty piece, which is
  // skipped. After the final piece start is size() + 1, which ends the loop: for "a,b" it goes 0,
  // 2, 4.
  while (start <= cell.size()) {
    // npos is the largest size_t, so min turns a missing separator into the end of the cell.
    const std::size_t end = std::min(cell.find_first_of(",;", start), cell.size());
    std::string form = text::fold(detail::trim(cell.substr(start, end - start)));
    start = end + 1;
    if (form.empty()) continue;
    // Must come before the control test: a tab inside a form is both white space and a control
    // character, and counts as not_one_word.
    if (has_whitespace(form)) return std::unexpected(PairError{PairError::Kind::not_one_word, std::move(form)});
    if (std::ranges::any_of(form, is_control))
      return std::unexpected(PairError{PairError::Kind::control_character, shown(form)});
    // колеса after колёса has the same key, so insert fails and the first spelling stays.
    if (!keys.insert(text::search_key(detail::trim(form))).second) continue;
    out.push_back(std::move(form));
  }
  return out;
}

std::expected<Pair, PairError> Pair::parse(std::string_view ru_cell, std::string_view en_cell) {
  auto ru = forms(ru_cell);
  if (!ru) return std::unexpected(std::move(ru.error()));
  auto en = forms(en_cell);
  if (!en) return std::unexpected(std::move(en.error()));
  // Checked after both splits: an empty Russian cell beside the English cell "door slam" gives
  // not_one_word, not no_russian.
  if (ru->empty()) return std::unexpected(PairError{PairError::Kind::no_russian, {}});
  for (const auto& form : *ru)
    if (!text::has_cyrillic(form)) return std::unexpected(PairError{PairError::Kind::not_russian, form});
  for (const auto& form : *en)
    if (text::has_cyrillic(form)) return std::unexpected(PairError{PairError::Kind::not_english, form});
  return Pair{std::move(*ru), std::move(*en)};
}

std::string Pair::key() const {
  if (ru.empty()) return {};
  return text::search_key(detail::trim(ru.front()));
}

}  // namespace ks_glossary
