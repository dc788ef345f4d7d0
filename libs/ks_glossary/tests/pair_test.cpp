/*
 * Pins down how one cell of text becomes a list of word forms, and how a Russian and an English
 * cell become a Pair or a PairError. The cases start with the cell splitter, go on to Pair::parse,
 * which reports the splitter's errors and adds its own checks on script, and end with the search
 * key and the error texts. Results are asserted to hold a value or an error before that side is
 * read. The tests share no state, so their order does not matter.
 */
#include "ks_glossary/pair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ks_glossary::Pair;
using ks_glossary::PairError;
using Kind = PairError::Kind;
using Forms = std::vector<std::string>;
using namespace std::string_view_literals;

// Empty pieces vanish without an error, so a cell of separators alone gives an empty list;
// refusing an empty Russian side is left to Pair::parse. A repeat need not be adjacent: "mono,
// monophonic, mono" keeps the first "mono" in its place. Hyphens and apostrophes stay inside a
// form.
TEST(Forms, SplitsFoldsAndDropsRepeats) {
  struct Case {
    std::string_view cell;
    Forms want;
  };
  const Case cases[] = {
      {"Шаг, ШАГ; шажок", {"шаг", "шажок"}},
      {"", {}},
      {" ,; ,,  ;", {}},
      {"колёса, колеса", {"колёса"}},  // same search key: the first spelling wins
      {"колеса, колёса", {"колеса"}},
      {"\u00a0шаг\u3000,\tшаги ", {"шаг", "шаги"}},  // Unicode white space is trimmed
      {"хай-хэт, ak47, rock'n'roll", {"хай-хэт", "ak47", "rock'n'roll"}},
      {"Ёлка", {"ёлка"}},  // folded, but ё stays
      {"mono, monophonic, mono", {"mono", "monophonic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto got = ks_glossary::forms(c.cell);
    // ASSERT leaves the whole test here, so *got below is not read from a failed result. The
    // streamed got.error() is evaluated only on failure.
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Forms, RefusesAFormWithWhitespaceInside) {
  const auto got = ks_glossary::forms("ночной шаг, шаг");
  ASSERT_FALSE(got);
  // The error holds the whole trimmed piece, not just the word before the space, and the valid
  // "шаг" after it does not rescue the cell.
  EXPECT_EQ(got.error(), (PairError{Kind::not_one_word, "ночной шаг"}));
  EXPECT_EQ(got.error().display(), "«ночной шаг» — больше одного слова");
  // The first bad piece decides; later pieces are not looked at.
  EXPECT_EQ(ks_glossary::forms("a b, c d").error().word, "a b");
}

// A form with a NUL byte was stored, and then every full-text refresh that reached its stem failed
// ("unterminated string"): control characters are refused. In the word they show as U+FFFD.
TEST(Forms, RefusesControlCharacters) {
  struct Case {
    std::string_view cell;
    std::optional<PairError> error;  // nullopt: accepted
  };
  // The sv suffix keeps the full length of a literal. Without it "бу\0бух" would end at the NUL
  // and arrive as the acceptable form "бу".
  const Case cases[] = {
      {"бу\0бух"sv, PairError{Kind::control_character, "бу\uFFFDбух"}},
      {"шаг\0"sv, PairError{Kind::control_character, "шаг\uFFFD"}},
      {"шаг, \x01шажок"sv, PairError{Kind::control_character, "\uFFFDшажок"}},
      {"cl\x1Fink"sv, PairError{Kind::control_character, "cl\uFFFDink"}},
      {"cl\x7Fink"sv, PairError{Kind::control_character, "cl\uFFFDink"}},
      {"\x1B[0m"sv, PairError{Kind::control_character, "\uFFFD[0m"}},
      // Tab, line feed and carriage return are white space, as before: trimmed at the ends of a
      // form, two words inside one.
      {"\tшаг\r\n"sv, std::nullopt},
      {"ша\tг"sv, PairError{Kind::not_one_word, "ша\tг"}},
      {"ша\rг"sv, PairError{Kind::not_one_word, "ша\rг"}},
      {"шаг\u0085"sv, std::nullopt},  // NEL, a C1 control, is white space
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing case can be told apart in the log.
    SCOPED_TRACE(testing::PrintToString(std::string(c.cell)));
    const auto got = ks_glossary::forms(c.cell);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().display();
    }
  }
}

// Both cells are split first, Russian then English; then come no_russian, not_russian and
// not_english. So "step" with "foot step" reports the English split error, although "step" is not
// Russian either. Reported words are already folded: "Step" comes back as "step".
TEST(PairParse, ValidatesInOrder) {
  struct Case {
    std::string_view name, ru, en;
    std::optional<PairError> error;  // nullopt: accepted
  };
  // "st\x02" and "ep" are separate literals because e is a hex digit: joined, the escape would
  // read on as \x02e.
  const Case cases[] = {
      {"empty Russian cell", "", "step", PairError{Kind::no_russian, ""}},
      {"separators only", " ; , ", "", PairError{Kind::no_russian, ""}},
      {"Russian side checked before English", "step", "шаг", PairError{Kind::not_russian, "step"}},
      {"first non-Russian form", "шаг, Step, walk", "", PairError{Kind::not_russian, "step"}},
      {"Cyrillic in an English form", "шаг", "шаг", PairError{Kind::not_english, "шаг"}},
      {"first bad English form", "шаг", "step, шагать, ходить", PairError{Kind::not_english, "шагать"}},
      {"Russian cell split first", "ночной шаг", "foot step", PairError{Kind::not_one_word, "ночной шаг"}},
      {"English split before the Russian checks", "step", "foot step", PairError{Kind::not_one_word, "foot step"}},
      {"split errors before no_russian", "", "foot step", PairError{Kind::not_one_word, "foot step"}},
      {"English split before the Russian checks, control characters too", "step",
       "st\x02"
       "ep",
       PairError{Kind::control_character, "st\uFFFDep"}},
      {"one Cyrillic letter is enough", "hi-хat", "hihat", std::nullopt},
      {"other scripts pass as English", "шаг", "βήμα, 步", std::nullopt},
      {"no English forms", "шаг", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Pair::parse(c.ru, c.en);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().display();
    }
  }
}

// The stored form keeps ё, while the key turns it into е, so the two spellings share one key.
TEST(PairParse, FoldsFormsAndKeepsYo) {
  const auto got = Pair::parse("Ёлка", "Tree");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Pair{{"ёлка"}, {"tree"}}));
  EXPECT_EQ(got->key(), "елка");
}

// These pairs are built directly, without Pair::parse, which is how the second can lack a Russian
// form. key() must then return an empty string.
TEST(PairKey, IsTheSearchKeyOfTheFirstRussianForm) {
  EXPECT_EQ((Pair{{"подъём", "восхождение"}, {"climb"}}.key()), "подъем");
  EXPECT_EQ((Pair{{}, {"climb"}}.key()), "");
}

TEST(PairError, DisplayTextsAndCodedMessages) {
  struct Case {
    PairError error;
    std::string_view display, wire;
  };
  const Case cases[] = {
      {{Kind::no_russian, ""}, "нет русского слова", R"({"code":"glossary.noRussian","params":{}})"},
      {{Kind::not_russian, "step"},
       "«step» — не русское слово",
       R"({"code":"glossary.notRussian","params":{"word":"step"}})"},
      {{Kind::not_english, "шаг"},
       "«шаг» — не английское слово",
       R"({"code":"glossary.notEnglish","params":{"word":"шаг"}})"},
      {{Kind::not_one_word, "ночной шаг"},
       "«ночной шаг» — больше одного слова",
       R"({"code":"glossary.notOneWord","params":{"word":"ночной шаг"}})"},
      {{Kind::control_character, "бу\uFFFDбух"},
       "«бу\uFFFDбух» — управляющий символ",
       R"({"code":"glossary.controlCharacter","params":{"word":"бу�бух"}})"},
  };
  // Fails the build, not a test run, if PairError stops meeting the Coded concept.
  static_assert(ks_core::message::Coded<PairError>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    // The unqualified ui is found through the namespace of its argument. The wire text is compared
    // exactly, so key order and spacing count too.
    EXPECT_EQ(ui(c.error).wire(), c.wire);
  }
}

}  // namespace
