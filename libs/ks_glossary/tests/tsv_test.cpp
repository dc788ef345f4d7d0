/*
 * Pins down the tab-separated glossary text in both directions. Parsing turns lines into pairs and
 * collects refused lines with their numbers and a PairError; writing puts out a fixed header and
 * one line per pair. The last tests feed written text back to the parser and expect the same pairs
 * and no errors.
 */
#include "ks_glossary/tsv.hpp"

#include <gtest/gtest.h>

namespace {

using ks_glossary::Pair;
using ks_glossary::PairError;
using ks_glossary::tsv::BadLine;
using Kind = PairError::Kind;
using namespace std::string_view_literals;

TEST(TsvParse, ReadsLinesCommentsAndErrors) {
  struct Case {
    std::string_view name, text;
    std::vector<Pair> pairs;
    std::vector<BadLine> errors;
  };
  // The sv suffix keeps the text after the NUL. "pa\x7F" is cut before "ce" because c is a hex
  // digit and would extend the escape.
  const std::vector<Case> cases = {
      {"empty text", "", {}, {}},
      {"comments and blank lines only", "# Kestrun glossary 2\n\n   \n\t# indented\n", {}, {}},
      {"error carries its line number", "# Kestrun glossary 2\n\nstep\tшаг\n", {}, {{3, {Kind::not_russian, "step"}}}},
      {"CRLF line ends", "шаг\tstep\r\nбег\trun\r\n", {{{"шаг"}, {"step"}}, {{"бег"}, {"run"}}}, {}},
      {"several carriage returns at the end", "шаг\tstep\r\r\n", {{{"шаг"}, {"step"}}}, {}},
      {"last line without a line feed", "шаг\tstep\nбег\trun", {{{"шаг"}, {"step"}}, {{"бег"}, {"run"}}}, {}},
      {"extra tabs join the English cell with commas", "шаг\tstep\tpace\n", {{{"шаг"}, {"step", "pace"}}}, {}},
      {"empty fields between tabs are skipped", "шаг\t\tstep\t\n", {{{"шаг"}, {"step"}}}, {}},
      {"no tab: no English forms", "шаг, шажок\n", {{{"шаг", "шажок"}, {}}}, {}},
      {"# inside a line is text", "шаг#1\tstep\n", {{{"шаг#1"}, {"step"}}}, {}},
      {"lines counted past blanks and comments",
       "шаг\tstep\n\n# c\nночной шаг\tnight\n\tstep\nбег\tрун\n",
       {{{"шаг"}, {"step"}}},
       {{4, {Kind::not_one_word, "ночной шаг"}}, {5, {Kind::no_russian, ""}}, {6, {Kind::not_english, "рун"}}}},
      // Control characters refuse their line; tabs still separate the cells and the English forms.
      {"control characters",
       "бу\0бух\tboom\nшаг\tstep\tpa\x7F"
       "ce\nбег\trun\tjog\n"sv,
       {{{"бег"}, {"run", "jog"}}},
       {{1, {Kind::control_character, "бу\uFFFDбух"}}, {2, {Kind::control_character, "pa\uFFFDce"}}}},
      // A byte-order mark is not removed: the first line is neither blank nor a comment.
      {"byte-order mark stays",
       "\xEF\xBB\xBF# Kestrun glossary 2\n",
       {},
       {{1,
         {Kind::not_one_word,
          "\xEF\xBB\xBF#"
          " kestrun glossary 2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ks_glossary::tsv::parse(c.text);
    EXPECT_EQ(got.pairs, c.pairs);
    EXPECT_EQ(got.errors, c.errors);
  }
}

// Both header lines begin with "#", so the parser skips them. A pair without English forms still
// gets its tab, as in "бег\t".
TEST(TsvWrite, WritesHeaderAndOneLinePerPair) {
  constexpr std::string_view kHeader =
      "# Kestrun glossary 2\n"
      "# русские формы<TAB>английские формы; формы — через запятую\n";
  EXPECT_EQ(ks_glossary::tsv::write({}), kHeader);
  const std::vector<Pair> pairs = {{{"шаг", "шажок"}, {"step"}}, {{"бег"}, {}}, {{"тон"}, {"tone", "pitch"}}};
  EXPECT_EQ(ks_glossary::tsv::write(pairs), std::string(kHeader) +
                                                "шаг, шажок\tstep\n"
                                                "бег\t\n"
                                                "тон\ttone, pitch\n");
}

// The forms are already lower case, as the parser stores them; "Шаг" would come back as "шаг" and
// compare unequal.
TEST(TsvWrite, ReadsBackIntoTheSamePairs) {
  const std::vector<Pair> pairs = {{{"хэт", "хай-хэт"}, {"hihat", "ak47"}}, {{"ёлка"}, {}}, {{"шаг"}, {"step"}}};
  const auto back = ks_glossary::tsv::parse(ks_glossary::tsv::write(pairs));
  EXPECT_EQ(back.pairs, pairs);
  // Also shows that the header was read as comments, since a refused header line would appear
  // here.
  EXPECT_TRUE(back.errors.empty());
}

// A first Russian form may begin with "#" (the editor takes it), but a line that begins with one
// reads as a comment: an exported pair like that vanished on import without a report.
TEST(TsvWrite, APairWhoseFirstFormBeginsWithAHashReadsBack) {
  // The first two pairs have "#" at the start of the first form, the second with no other Russian
  // form beside it. In the third, "#" stands inside a form and in the English cell, where it is
  // plain text.
  const std::vector<Pair> pairs = {{{"#шаг", "шажок"}, {"step"}}, {{"#бег"}, {}}, {{"шаг#1"}, {"#1"}}};
  const auto back = ks_glossary::tsv::parse(ks_glossary::tsv::write(pairs));
  EXPECT_EQ(back.pairs, pairs);
  EXPECT_TRUE(back.errors.empty());
}

}  // namespace
