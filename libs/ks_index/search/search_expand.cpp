/*
 * Turns a parsed search query into two SQLite FTS5 match expressions, one for the included terms
 * and one for the excluded. A word becomes an OR of its own prefix and, if it is Cyrillic, its
 * stem and the Latin forms given by the glossary or, when that adds none, by the suggester; a
 * phrase is matched only as written. Latin forms that also occur in a library's name are kept off
 * the library_name column. Index::fts_expressions at the end reads those names and passes in the
 * glossary and the suggester.
 */
#include "ks_index/search/search_expand.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <string>
#include <vector>

#include "ks_core/text.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::search {
namespace {

using ks_core::text::has_cyrillic;
using ks_core::text::next_code_point;
using ks_core::text::search_key;

// Forms of this many characters or more are prefix-matched; shorter ones are matched whole,
// with their plural, since a two- or three-letter prefix would match far too much.
constexpr std::size_t kPrefixLength = 4;

// FTS5 column filter: the leading minus searches every column except library_name. It binds only
// to the phrase or parenthesised group right after it, so each guarded alternative carries its own
// copy.
constexpr std::string_view kLibraryGuard = "- library_name : ";

// Counts code points, not bytes: a Russian letter takes two bytes in UTF-8 but counts once against
// the length limits.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)next_code_point(text, pos);
  return n;
}

bool all_alphanumeric(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!ks_core::text::is_alphanumeric(next_code_point(text, pos))) return false;
  return true;
}

// Whether the text holds anything the full-text tokenizer keeps as a token character.
bool has_token_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (ks_core::text::is_alphanumeric(next_code_point(text, pos))) return true;
  return false;
}

// Tests the variant the way word_expression will match it: "kick" hits the library word "kicks" as
// a prefix, while the shorter "hat" hits "hat" and "hats" but not "hatch".
bool names_a_library(std::string_view variant, std::size_t length, std::span<const std::string> library_words) {
  return std::ranges::any_of(library_words, [&](const std::string& word) {
    if (length >= kPrefixLength) return word.starts_with(variant);
    return word == variant || (word.size() == variant.size() + 1 && word.starts_with(variant) && word.back() == 's');
  });
}

// The Latin forms of the expansion after the word itself: search keys, non-empty, without a
// Cyrillic letter, shorter first (stable), a form equal to the one before it dropped.
std::vector<std::pair<std::string, std::size_t>> latin_variants(std::span<const std::string> expansion) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (std::size_t i = 1; i < expansion.size(); ++i) {
    std::string key = search_key(expansion[i]);
    if (key.empty() || has_cyrillic(key)) continue;
    const std::size_t length = characters(key);
    out.emplace_back(std::move(key), length);
  }
  // Shorter first, so that word_expression meets a prefix before the longer forms it covers.
  std::ranges::stable_sort(out, {}, &std::pair<std::string, std::size_t>::second);
  const auto dup = std::ranges::unique(out, {}, &std::pair<std::string, std::size_t>::first);
  out.erase(dup.begin(), dup.end());
  return out;
}

// "(" + inner + ")", built by appending (g++ 12 warns falsely about `"(" + std::string`).
std::string parenthesised(std::string_view inner) {
  std::string out;
  out.reserve(inner.size() + 2);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

TermExpression word_expression(const std::string& word, const ks_glossary::Glossary& glossary,
                               std::span<const std::string> library_words, const Suggest& suggest) {
  TermExpression result;
  std::vector<std::string> expansion = glossary.expand(word);
  bool translit = false;
  // A single entry means the glossary added nothing to the word. Only then is the suggester asked,
  // and its forms go through the same steps as glossary forms.
  if (expansion.size() == 1 && has_cyrillic(word) && suggest) {
    auto suggested = suggest(word);
    if (!suggested.empty()) {
      translit = true;
      for (auto& s : suggested) expansion.push_back(std::move(s));
    }
  }
  if (expansion.size() > 1)
    result.expanded = ExpandedTerm{word, expansion, translit ? ExpansionSource::translit : ExpansionSource::glossary};

  const std::string key = search_key(word);
  // A word of punctuation alone gets no expression, and fts_expressions then leaves it out instead
  // of joining it in.
  if (!has_token_character(key)) return result;
  std::vector<std::string> alternatives{prefix_form(key)};
  // A word without Cyrillic letters is searched by its own prefix only; its expansion is still
  // reported in `expanded`.
  if (!has_cyrillic(key)) {
    result.expression = parenthesised(alternatives.front());
    return result;
  }
  if (const auto stem = stem_of(key)) alternatives.push_back("stems : " + quoted_form(*stem));

  std::vector<std::string> taken_prefixes;
  for (const auto& [variant, length] : latin_variants(expansion)) {
    // With "kick" taken as a prefix, "kickdrum" could find nothing more. Short forms are not
    // recorded as taken, because they match whole words: "hat" does not cover "hatch".
    if (std::ranges::any_of(taken_prefixes, [&](const std::string& p) { return variant.starts_with(p); })) continue;
    const std::string_view guard = names_a_library(variant, length, library_words) ? kLibraryGuard : "";
    if (length >= kPrefixLength) {
      alternatives.push_back(std::string(guard) + prefix_form(variant));
      taken_prefixes.push_back(variant);
    } else {
      // The parentheses make the guard cover both the form and its plural; without them it would
      // bind to the first alone.
      alternatives.push_back(std::string(guard) +
                             parenthesised(quoted_form(variant) + " OR " + quoted_form(variant + "s")));
    }
  }
  // AND binds tighter than OR in FTS5, so without the outer parentheses fts_expressions would
  // produce "a OR b AND c", read as "a OR (b AND c)".
  result.expression = parenthesised(fmt::to_string(fmt::join(alternatives, " OR ")));
  return result;
}

}  // namespace

std::string_view name(ExpansionSource source) noexcept {
  return source == ExpansionSource::translit ? "translit" : "glossary";
}

void write(ks_core::json::Writer& w, const ExpandedTerm& term) {
  w.begin_object();
  w.key("term").string(term.term);
  w.key("variants").begin_array();
  for (const auto& v : term.variants) w.string(v);
  w.end_array();
  w.key("source").string(name(term.source));
  w.end_object();
}

// Makes an FTS5 string, in which operators and punctuation from the user lose their syntactic
// meaning. An inner quote is doubled: 12" kick becomes "12"" kick".
std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '\0') continue;  // SQLite would read the expression only up to it
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The star must stand outside the quotes to act as the prefix operator; for several words it
// applies to the last one.
std::string prefix_form(std::string_view text) { return quoted_form(text) + "*"; }

// Gives nothing for text with a space or punctuation, or when the stem is a single character,
// which would match too widely.
std::optional<std::string> stem_of(std::string_view word) {
  if (!has_cyrillic(word) || !all_alphanumeric(word)) return std::nullopt;
  std::string stem = ks_glossary::morph::stem(word);
  if (characters(stem) < 2) return std::nullopt;
  return stem;
}

std::vector<std::string> library_words(std::span<const std::string> library_names) {
  std::vector<std::string> words;
  const auto add = [&words](std::string_view word) {
    if (!word.empty() && std::ranges::find(words, word) == words.end()) words.emplace_back(word);
  };
  for (const auto& name : library_names) {
    const std::string key = search_key(name);
    std::size_t start = 0;
    // `here` is where the current character begins and `pos` where the next one does. For the key
    // "ab - cd" the first space adds "ab", the hyphen and second space give empty pieces that
    // `add` drops, and "cd" is added after the loop.
    for (std::size_t pos = 0; pos < key.size();) {
      const std::size_t here = pos;
      if (ks_core::text::is_alphanumeric(next_code_point(key, pos))) continue;
      add(std::string_view(key).substr(start, here - start));
      start = pos;
    }
    add(std::string_view(key).substr(start));
  }
  return words;
}

TermExpression term_expression(const ks_core::query::Term& term, const ks_glossary::Glossary& glossary,
                               std::span<const std::string> library_words, const Suggest& suggest) {
  // Phrases skip expansion, stemming and the prefix star.
  if (!term.phrase) return word_expression(term.text, glossary, library_words, suggest);
  TermExpression result;
  const std::string key = search_key(term.text);
  if (has_token_character(key)) result.expression = parenthesised(quoted_form(key));
  return result;
}

Expressions fts_expressions(const ks_core::query::Query& query, const ks_glossary::Glossary& glossary,
                            std::span<const std::string> library_words, const Suggest& suggest) {
  Expressions out;
  std::vector<std::string> included, excluded;
  for (const auto& term : query.include) {
    auto t = term_expression(term, glossary, library_words, suggest);
    if (t.expression) included.push_back(std::move(*t.expression));
    if (t.expanded) out.expanded.push_back(std::move(*t.expanded));
  }
  // Excluded terms are expanded just like included ones, but their expansions are not reported.
  for (const auto& term : query.exclude) {
    auto t = term_expression(term, glossary, library_words, suggest);
    if (t.expression) excluded.push_back(std::move(*t.expression));
  }
  // Every included term must match, while one excluded term is enough to rule a result out. A side
  // without usable terms keeps its default value.
  if (!included.empty()) out.positive = fmt::to_string(fmt::join(included, " AND "));
  if (!excluded.empty()) out.negative = fmt::to_string(fmt::join(excluded, " OR "));
  return out;
}

}  // namespace ks_index::search

namespace ks_index::db {
namespace {

// The words of the library names for the column guard. Unreadable names only cost the guard,
// never the search.
std::vector<std::string> library_words(ks_sqlite::Connection& conn) {
  auto names = statement::rows<std::string>(conn, "SELECT name FROM libraries",
                                            [](const ks_sqlite::Row& row) { return row.get<std::string>(0); });
  if (!names) return {};
  return search::library_words(*names);
}

}  // namespace

search::Expressions Index::fts_expressions(const ks_core::query::Query& query) {
  const auto words = library_words(conn_);
  return search::fts_expressions(query, glossary_, words, [this](std::string_view word) { return suggestions(word); });
}

}  // namespace ks_index::db
