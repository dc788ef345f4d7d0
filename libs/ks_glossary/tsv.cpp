/*
 * Turns glossary text into pairs and back. The reader cuts the text into lines and leaves judging
 * the cells to Pair::parse, so a refused line becomes an error entry and reading goes on; the
 * writer joins forms unchecked.
 */
#include "ks_glossary/tsv.hpp"

#include "ks_glossary/words.hpp"

namespace ks_glossary::tsv {
namespace {

void append_joined(std::string& out, const std::vector<std::string>& forms) {
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i > 0) out += ", ";
    out += forms[i];
  }
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed parsed;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    // After a last line without a line feed, end is text.size(), so start passes it and the loop
    // stops.
    start = end + 1;
    ++number;

    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::string_view content = detail::trim(line);
    if (content.empty() || content.front() == '#') continue;

    // Searches line rather than content, so that a leading tab still marks an empty Russian cell.
    // Without a tab, substr(0, npos) takes the whole line.
    const std::size_t tab = line.find('\t');
    const std::string_view ru_cell = line.substr(0, tab);
    std::string en_cell;
    if (tab != std::string_view::npos) {
      en_cell.assign(line.substr(tab + 1));
      // A line "a\tb\tc" thus gives the English cell "b,c", two forms.
      for (auto& c : en_cell)
        if (c == '\t') c = ',';
    }
    auto pair = Pair::parse(ru_cell, en_cell);
    if (pair) parsed.pairs.push_back(std::move(*pair));
    else parsed.errors.push_back(BadLine{number, std::move(pair.error())});
  }
  return parsed;
}

std::string write(std::span<const Pair> pairs) {
  std::string out =
      "# Kestrun glossary 2\n"
      "# русские формы<TAB>английские формы; формы — через запятую\n";
  for (const auto& pair : pairs) {
    // A line that begins with "#" reads as a comment; an empty leading form is skipped on reading.
    if (!pair.ru.empty() && pair.ru.front().starts_with('#')) out += ',';
    append_joined(out, pair.ru);
    out += '\t';
    append_joined(out, pair.en);
    out += '\n';
  }
  return out;
}

}  // namespace ks_glossary::tsv
