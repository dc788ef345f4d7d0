#include "ks_core/query.hpp"

#include <unordered_set>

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

// One list of terms in order of first appearance; the texts seen so far make the repeat test
// constant-time, since a pasted text may hold tens of thousands of words.
class TermList {
 public:
  explicit TermList(std::vector<Term>& list) : list_(list) {}
  void add(Term term) {
    if (!(term.phrase ? phrases_ : words_).insert(term.text).second) return;
    list_.push_back(std::move(term));
  }

 private:
  std::vector<Term>& list_;
  std::unordered_set<std::string> words_, phrases_;
};

}  // namespace

Query parse(std::string_view input) {
  std::string folded = ks_core::text::fold(input);
  std::erase(folded, '\0');
  const std::string_view s = folded;
  Query q;
  TermList include(q.include), exclude(q.exclude);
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
    (excluded ? exclude : include).add(std::move(term));
  }
  return q;
}

}  // namespace ks_core::query
