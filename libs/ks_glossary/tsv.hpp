// ks_glossary/tsv.hpp: the glossary text format, one pair per line: Russian forms, a tab, English
// forms, forms separated by commas; "#" lines are comments. The built-in glossary and the user's
// import and export files share it. The reader takes text (reading a file and refusing what is not
// UTF-8 is the caller's part); neither side touches the file system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_glossary/pair.hpp"

namespace ks_glossary::tsv {

struct BadLine {
  std::uint64_t line;  // 1-based; blank and comment lines are counted
  PairError error;
  friend bool operator==(const BadLine&, const BadLine&) = default;
};

struct Parsed {
  std::vector<Pair> pairs;      // the valid pairs, in line order
  std::vector<BadLine> errors;  // the refused lines, in line order
};

// Reads a whole glossary text; never fails. Lines end at line feeds (a carriage return before one
// belongs to the line end). Blank lines and lines whose first non-blank character is "#" are
// skipped; the header is not checked and a byte-order mark is not removed. A line's first tab
// ends the Russian cell; further tabs count as commas; a line without a tab has no English forms.
[[nodiscard]] Parsed parse(std::string_view text);

// The text of `pairs` in the given order: the two header comment lines, then one line per pair,
// every line ended by a line feed (a line whose first form begins with "#" begins with a comma).
// The pairs are not checked. Valid pairs read back unchanged.
[[nodiscard]] std::string write(std::span<const Pair> pairs);

}  // namespace ks_glossary::tsv
