// ks_core/query.hpp: the syntax of the search box. Words are separated by whitespace; a token
// with one or more leading minus signs is excluded; a double quote at the start of a token opens
// a phrase that runs to the next double quote or to the end of the text. Empty words, empty
// phrases and repeated terms vanish, and so do NUL bytes, which no full-text expression may hold. The search, the
// nested conditions of stored filters and the emptiness test of a filter set all read a query through `parse`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ks_core::query {

// One word (phrase == false) or quoted phrase, its text folded (text::fold: lower case, NFC; ё is
// kept). The word rain and the phrase rain are different terms.
struct Term {
  bool phrase = false;
  std::string text;
  friend bool operator==(const Term&, const Term&) = default;
};

// Terms a sound must match and must not match, each list in order of first appearance and
// without repeats; one term may stand in both lists.
struct Query {
  std::vector<Term> include;
  std::vector<Term> exclude;
  friend bool operator==(const Query&, const Query&) = default;
};

// Never fails: any text, however malformed, gives a (possibly empty) query. Costs time in
// proportion to the length of the text (the search refuses a text longer than any typed one:
// ks_index/search/search_sql.hpp).
[[nodiscard]] Query parse(std::string_view text);

}  // namespace ks_core::query
