// ks_index/text/glossary.hpp: the user's own glossary pairs, stored in the catalogue one row per key
// in `glossary_user`. A row whose key is that of a built-in pair replaces that pair when it has
// English forms and hides it when it has none; any other row with English forms is the user's
// own pair. The editor's operations on a handle (find, set, remove, import, export) are members
// of Index (catalogue/db.hpp); each change rebuilds the handle's glossary and recomputes at once the
// full-text rows whose translations it may change, so a search finds files by the new pairs
// straight away. Other handles keep their glossary until they reload it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_index/catalogue/error.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::glossary {

// What the glossary editor shows for a search text.
struct GlossaryPage {
  std::vector<ks_glossary::Entry> entries;  // the matches, at most the requested number
  std::uint64_t total = 0;                  // matches before the cut
  std::uint64_t pairs = 0;                  // entries of the glossary that are not hidden
  std::uint64_t terms = 0;                  // Glossary::term_count()
  friend bool operator==(const GlossaryPage&, const GlossaryPage&) = default;
};

// {"entries":[…],"total":…,"pairs":…,"terms":…}
void write(ks_core::json::Writer& w, const GlossaryPage& page);

struct ImportProblem {
  std::uint64_t line = 0;  // 1-based; blank and comment lines counted
  std::string reason;      // the wire text of the line's PairError message
  friend bool operator==(const ImportProblem&, const ImportProblem&) = default;
};

struct ImportReport {
  std::uint64_t added = 0;              // valid lines whose key had no row before
  std::uint64_t replaced = 0;           // valid lines whose key already had a row
  std::vector<ImportProblem> problems;  // refused lines, in line order
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// {"line":…,"reason":"…"} and {"added":…,"replaced":…,"problems":[…]}; a reason is a JSON string.
void write(ks_core::json::Writer& w, const ImportProblem& problem);
void write(ks_core::json::Writer& w, const ImportReport& report);

// The stored pairs in byte order of their keys. A row that no longer parses is skipped (and left
// in the table) with a warning naming its error and its Russian text.
[[nodiscard]] std::expected<std::vector<ks_glossary::Pair>, IndexError> load_user_pairs(ks_sqlite::Connection& conn);

// Writes the row of `key`, stamped with the current time in milliseconds.
[[nodiscard]] std::expected<void, IndexError> upsert(ks_sqlite::Connection& conn, std::string_view key,
                                                     std::string_view ru_text, std::string_view en_text);

// Distinct stems in order of first appearance, gathered for the full-text refresh after a
// change; an import of tens of thousands of pairs gathers as many, so each addition costs
// constant time.
class Stems {
 public:
  void add(std::string stem);                          // left out when empty or already present
  void add_forms(std::span<const std::string> forms);  // the stem of each form
  [[nodiscard]] const std::vector<std::string>& list() const noexcept { return list_; }
  [[nodiscard]] std::vector<std::string> take() && noexcept { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;  // the texts of list_
};

// Adds the stems of the Russian forms of those `entries` whose key (search key of the trimmed
// first Russian form) is one of `keys`. Costs one pass over the entries.
void add_stems_of_keys(std::span<const ks_glossary::Entry> entries, std::span<const std::string> keys, Stems& stems);

// The key a text names: the search key of the text without surrounding White_Space.
[[nodiscard]] std::string key_of(std::string_view text);

}  // namespace ks_index::glossary
