#include "ks_glossary/words.hpp"

#include "ks_core/text.hpp"

namespace ks_glossary::detail {

using ks_core::text::next_code_point;

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!ks_core::text::is_whitespace(next_code_point(text, next))) break;
    begin = next;
  }
  // The end of the last character that is not whitespace.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (!ks_core::text::is_whitespace(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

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
      if (at > start) words.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

}  // namespace ks_glossary::detail
