#include "ks_core/query.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace ks_core::query {
// Readable failures: [rain, "heavy rain"] / -[wind].
void PrintTo(const Query& q, std::ostream* os) {
  auto list = [os](const std::vector<Term>& terms) {
    *os << '[';
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) *os << ", ";
      if (terms[i].phrase) *os << '"' << terms[i].text << '"';
      else *os << terms[i].text;
    }
    *os << ']';
  };
  list(q.include);
  *os << " / -";
  list(q.exclude);
}
}  // namespace ks_core::query

namespace {

using namespace std::string_view_literals;
using ks_core::query::parse;
using ks_core::query::Query;
using ks_core::query::Term;

Term w(std::string text) { return Term{false, std::move(text)}; }
Term p(std::string text) { return Term{true, std::move(text)}; }

TEST(QueryParse, MinusAndQuoteRules) {
  struct Case {
    std::string_view text;
    Query want;
  };
  const Case cases[] = {
      // Nothing to search for.
      {"", {}},
      {" \t\r\n ", {}},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xAF", {}},  // no-break, ideographic, narrow no-break spaces
      {"-", {}},
      {"---", {}},
      {"- ", {}},
      {"\"\"", {}},
      {"\" \t \"", {}},
      {"-\"\"", {}},
      // A separated minus sign has no effect; any run of minus signs excludes once.
      {"- rain", {{w("rain")}, {}}},
      {"-\xC2\xA0rain", {{w("rain")}, {}}},
      {"rain -", {{w("rain")}, {}}},
      {"-rain", {{}, {w("rain")}}},
      {"--rain", {{}, {w("rain")}}},
      {"-rain-", {{}, {w("rain-")}}},
      // Phrases: an opening quote only at a token's start; runs to the next quote or the end.
      {"-\"heavy rain\"", {{}, {p("heavy rain")}}},
      {"--\"heavy rain\"", {{}, {p("heavy rain")}}},
      {"\"heavy   \t rain", {{p("heavy rain")}, {}}},
      {"\"  heavy\xC2\xA0 rain  \"", {{p("heavy rain")}, {}}},
      {"\"heavy rain\"x", {{p("heavy rain"), w("x")}, {}}},
      {"\"heavy rain\"-x", {{p("heavy rain")}, {w("x")}}},
      {"\"a\"\"b\"", {{p("a"), p("b")}, {}}},
      {"-\"  \" rain", {{w("rain")}, {}}},
      // A quote or minus sign inside a word is part of the word.
      {"rain\"heavy wind\"", {{w("rain\"heavy"), w("wind\"")}, {}}},
      {"sci-fi whoosh-", {{w("sci-fi"), w("whoosh-")}, {}}},
      // Repeats vanish; a word and a phrase differ; one term may be in both lists.
      {"rain rain", {{w("rain")}, {}}},
      {"-rain --rain", {{}, {w("rain")}}},
      {"rain \"rain\"", {{w("rain"), p("rain")}, {}}},
      {"rain -rain", {{w("rain")}, {w("rain")}}},
      {"wind rain wind", {{w("wind"), w("rain")}, {}}},
      // Folded: case and composition do not make two terms; ё is kept.
      {"Дождь ДОЖДЬ дождь", {{w("дождь")}, {}}},
      {"ЁЖ \"Heavy RAIN\"", {{w("ёж"), p("heavy rain")}, {}}},
      {"Cafe\xCC\x81 caf\xC3\xA9", {{w("caf\xC3\xA9")}, {}}},
      {"x\xE3\x80\x80y", {{w("x"), w("y")}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

// A NUL byte was kept in the term and failed the search: SQLite reads a full-text expression
// only up to its first NUL ("unterminated string").
TEST(QueryParse, DropsNulBytes) {
  struct Case {
    std::string_view text;
    Query want;
  };
  const Case cases[] = {
      {"\0"sv, {}},
      {"do\0or"sv, {{w("door")}, {}}},
      {"door\0 slam"sv, {{w("door"), w("slam")}, {}}},
      {"-\0rain"sv, {{}, {w("rain")}}},  // the minus sign still meets its word
      {"\"heavy\0 rain\""sv, {{p("heavy rain")}, {}}},
      {"rain ra\0in"sv, {{w("rain")}, {}}},  // and the word is a repeat once the NUL is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(QueryParse, ManyTermsKeepFirstAppearanceOrder) {
  std::string text;
  Query want;
  for (int i = 0; i < 3000; ++i) {
    text += "w" + std::to_string(i) + " -x" + std::to_string(i % 7) + " \"p " + std::to_string(i % 11) + "\" ";
    want.include.push_back(w("w" + std::to_string(i)));
    if (i < 7) want.exclude.push_back(w("x" + std::to_string(i)));
    if (i < 11) want.include.push_back(p("p " + std::to_string(i)));
  }
  for (int i = 2999; i >= 0; --i) text += " w" + std::to_string(i);  // repeats in reverse add nothing
  EXPECT_EQ(parse(text), want);
}

}  // namespace
