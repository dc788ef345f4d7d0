/*
 * Walks text one code point at a time, relying on next_code_point to move the position forward.
 */
#include "ks_glossary/words.hpp"

#include "ks_core/text.hpp"

namespace ks_glossary::detail {

using ks_core::text::next_code_point;

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)next_code_point(text, pos);
  return n;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!ks_core::text::is_alphanumeric(next_code_point(text, pos))) {
      // In "a--b" the first hyphen pushes "a" and sets start to 2; the second finds at equal to
      // start and pushes nothing.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

}  // namespace ks_glossary::detail
