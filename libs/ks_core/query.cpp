#include "ks_core/query.hpp"

#include <algorithm>

#include "ks_core/text.hpp"

namespace ks_core::query {
namespace {

bool whitespace_at(std::string_view s, std::size_t pos) {
  return ks_core::text::is_whitespace(ks_core::text::next_code_point(s, pos));
}

// The first position at or after `pos` whose code point is whitespace exactly when
// `want_whitespace` is false (the end of a run of the other kind), or the end of the text.
std::size_t skip_run(std::string_view s, std::size_t pos, bool want_whitespace) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (ks_core::text::is_whitespace(ks_core::text::next_code_point(s, next)) != want_whitespace) break;
    pos = next;
  }
  return pos;
}

void add_once(std::vector<Term>& list, Term term) {
  if (std::find(list.begin(), list.end(), term) == list.end()) list.push_back(std::move(term));
}

}  // namespace

Query parse(std::string_view input) {
  const std::string folded = ks_core::text::fold(input);
  const std::string_view s = folded;
  Query q;
  std::size_t pos = 0;
  // The minus sign and the double quote are ASCII, so they can be tested byte by byte: in UTF-8
  // no byte of a longer sequence equals them.
  while (true) {
    pos = skip_run(s, pos, /*want_whitespace=*/true);
    if (pos >= s.size()) break;
    const bool excluded = s[pos] == '-';
    if (excluded) {
      while (pos < s.size() && s[pos] == '-') ++pos;
      if (pos >= s.size()) break;
      if (whitespace_at(s, pos)) continue;  // a separated minus sign means nothing
    }
    Term term;
    if (s[pos] == '"') {
      const std::size_t start = pos + 1;
      const std::size_t close = s.find('"', start);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      pos = close == std::string_view::npos ? s.size() : close + 1;
      term.phrase = true;
      term.text = ks_core::text::collapse_whitespace(s.substr(start, end - start));
      if (term.text.empty()) continue;
    } else {
      const std::size_t start = pos;
      pos = skip_run(s, pos, /*want_whitespace=*/false);
      term.text = std::string(s.substr(start, pos - start));
    }
    add_once(excluded ? q.exclude : q.include, std::move(term));
  }
  return q;
}

}  // namespace ks_core::query
