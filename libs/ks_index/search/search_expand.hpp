// ks_index/search/search_expand.hpp: the FTS5 MATCH expressions of a parsed search query. Every word
// matches any token that begins with it, in any column; a Russian word also matches its stem in
// the `stems` column and the English forms the glossary gives for it, or, when the glossary knows
// nothing of it, the catalogue's Latin words it may be a transliteration of. An English word is
// searched as typed: the `stems` column of each file already holds the English forms of its
// Russian words. The search (search_sql.hpp) binds the expressions as parameters; the page shows
// the expanded terms as what was searched besides the typed words.
//
//   const auto ex = index.fts_expressions(ks_core::query::parse(filter.query));
//   // ex.positive: "(\"door\"*) AND (\"slam\"*)", ex.negative: none, ex.expanded: []
//
// Index::fts_expressions (catalogue/db.hpp) binds the handle's glossary, its
// vocabulary and its library names to the pure functions here. Nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_core/query.hpp"
#include "ks_glossary/glossary.hpp"

namespace ks_index::search {

// Where the extra forms of an expanded word came from.
enum class ExpansionSource {
  glossary,  // the glossary's pairs
  translit,  // the catalogue vocabulary's did-you-mean suggestions
};
[[nodiscard]] std::string_view name(ExpansionSource source) noexcept;  // "glossary", "translit"

// One included query word with what the search added to it.
struct ExpandedTerm {
  std::string term;                   // the word as parsed (folded)
  std::vector<std::string> variants;  // the whole expansion list, the folded word first
  ExpansionSource source = ExpansionSource::glossary;
  friend bool operator==(const ExpandedTerm&, const ExpandedTerm&) = default;
};
// {"term":…,"variants":[…],"source":"glossary"|"translit"}, keys in this order.
void write(ks_core::json::Writer& w, const ExpandedTerm& term);

// The expression of one term. `expression` is absent for a term that yields no full-text token
// (its search key holds no letter or digit, such as a lone "&" or "…"): FTS5 reads it as an empty
// phrase, which matches nothing and would empty a whole AND, so the term is left out.
struct TermExpression {
  std::optional<std::string> expression;
  std::optional<ExpandedTerm> expanded;  // only for a word whose expansion holds more than itself
  friend bool operator==(const TermExpression&, const TermExpression&) = default;
};

// The expressions of a whole query: the included terms joined with " AND ", the excluded ones
// with " OR " (each absent when no term of its list yields an expression), and the expanded terms
// of the included words in query order.
struct Expressions {
  std::optional<std::string> positive;
  std::optional<std::string> negative;
  std::vector<ExpandedTerm> expanded;
  friend bool operator==(const Expressions&, const Expressions&) = default;
};

// Did-you-mean for a Russian word: at most 3 Latin words of the catalogue, best first; never
// fails (an unreadable vocabulary gives none).
using Suggest = std::function<std::vector<std::string>(std::string_view word)>;

// The text as one FTS5 string, a double quote, the text with every double quote doubled and every
// NUL byte left out, a double quote; and that followed by "*", matching any token sequence whose
// last token begins with the text's last token. So no expression built here holds a NUL.
[[nodiscard]] std::string quoted_form(std::string_view text);
[[nodiscard]] std::string prefix_form(std::string_view text);

// The stem a Russian word is looked up by in the `stems` column: none for a word without a
// Cyrillic letter, with any character that is not alphanumeric (a hyphen, an apostrophe, an
// underscore), or whose stem has fewer than 2 characters.
[[nodiscard]] std::optional<std::string> stem_of(std::string_view word);

// The distinct words of the library names, in order of first appearance: each name's search key
// split at every character that is not alphanumeric.
[[nodiscard]] std::vector<std::string> library_words(std::span<const std::string> library_names);

// The expression of one term. A phrase is its quoted search key. A word is its prefix form; a
// Russian word adds its stem in the `stems` column and the Latin forms of its expansion (the
// glossary's, or `suggest`'s when the glossary gives nothing), shorter first, a form already
// covered by a taken prefix of 4 or more characters left out, forms of fewer than 4 characters
// matched whole together with their plural in "s". A form that is (the start of) a word of
// `library_words` skips the library_name column, so that a translation that is also part of a
// library's name does not match that whole library. `suggest` is called only for a Russian word
// the glossary does not expand.
[[nodiscard]] TermExpression term_expression(const ks_core::query::Term& term, const ks_glossary::Glossary& glossary,
                                             std::span<const std::string> library_words, const Suggest& suggest);

// term_expression of every term of the query, joined (see Expressions). Expanded terms of
// excluded words are dropped.
[[nodiscard]] Expressions fts_expressions(const ks_core::query::Query& query, const ks_glossary::Glossary& glossary,
                                          std::span<const std::string> library_words, const Suggest& suggest);

}  // namespace ks_index::search
