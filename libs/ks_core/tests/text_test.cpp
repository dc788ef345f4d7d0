/*
 * Checks the Unicode text helpers on table rows of input and wanted output: case folding and
 * search keys, composition, whitespace, UTF-8 repair, character classes and path comparison.
 * Several build on each other: a search key is folded text with ё read as е, and folding also
 * composes. Broken UTF-8 is replaced by U+FFFD before text is folded or composed. Many inputs are
 * spelled as bytes, because the composed and decomposed forms of a letter look the same in an
 * editor.
 */
#include "ks_core/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace ks_core::text;

// й also decomposes into a letter and a combining mark, as é does, yet both stay. The key merges
// only ё with е and does not strip accents in general.
TEST(SearchKey, Examples) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Ёлка", "елка"},
      {"ЁЖИК", "ежик"},
      {"Шаги По Снегу", "шаги по снегу"},
      {"е\xCC\x88", "е"},  // decomposed ё: composed by fold, then read as е
      {"йод", "йод"},      // й is not touched
      {"Café", "café"},    // accents stay
      {"DOOR_Slam 01.wav", "door_slam 01.wav"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(search_key(c.in), c.want);
  }
}

TEST(Fold, FullLowerCaseMapping) {
  struct Case {
    std::string_view name, in, want;
  };
  // Lowering Σ depends on its place: ς at the end of a word, σ elsewhere. ΣΑΣ thus begins with one
  // and ends with the other, which a letter-by-letter table could not give.
  const Case cases[] = {
      {"ё survives", "Ёлка", "ёлка"},
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"sigma inside a word", "ΣΑΣ ΟΣ", "σας ος"},
      {"E + combining acute composes", "E\xCC\x81", "\xC3\xA9"},
      // Full mapping: U+0130 becomes i + U+0307 (the simple mapping would give plain i).
      {"capital I with dot", "\xC4\xB0", "i\xCC\x87"},
      {"digits and punctuation stay", "A-1, B!", "a-1, b!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.in), c.want);
  }
}

TEST(ToNfc, ComposesAndKeepsComposedText) {
  EXPECT_EQ(to_nfc("е\xCC\x88"), "ё");
  EXPECT_EQ(to_nfc("A\xCC\x8A"), "\xC3\x85");
  // Text that is already composed must come back byte for byte.
  for (std::string_view s : {"plain ascii", "уже в NFC: ёжик", "ÅÉ日本"}) EXPECT_EQ(to_nfc(s), s);
}

TEST(CollapseWhitespace, JoinsWordsBySingleSpaces) {
  struct Case {
    std::string_view in, want;
  };
  // Literals are split after a hex escape because the escape swallows every hex digit that
  // follows: an unsplit \xA0c would be read as one number too large for a char. Joining the pieces
  // would break the rows.
  const Case cases[] = {
      {"  a \t b\xC2\xA0"
       "c  ",
       "a b c"},
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"a\xE2\x80\xA8"
       "b\xE3\x80\x80"
       "c\xC2\x85"
       "d",
       "a b c d"},  // U+2028, U+3000, U+0085
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},  // U+200B is not whitespace
      {"a\xEF\xBB\xBF"
       "b",
       "a\xEF\xBB\xBF"
       "b"},  // nor U+FEFF
      {"a\x1c"
       "b\x1f"
       "c",
       "a\x1c"
       "b\x1f"
       "c"},  // nor the information separators
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapse_whitespace(c.in), c.want);
  }
}

TEST(IsWhitespace, ExactWhiteSpaceSet) {
  // Names only samples from U+2000 to U+200A; the range test in the loop supplies the rest of that
  // block.
  const std::vector<char32_t> space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                       0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Goes past U+3000, the last expected space, so that extra matches are caught as well as missing
  // ones. The assertion stops at the first mismatch instead of reporting thousands.
  for (char32_t c = 0; c < 0x3100; ++c) {
    const bool want = std::find(space.begin(), space.end(), c) != space.end() || (c >= 0x2000 && c <= 0x200A);
    ASSERT_EQ(is_whitespace(c), want) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view name, in;
    std::string want;
  };
  const std::string_view R = "\xEF\xBF\xBD";
  const std::string r(R);
  // One U+FFFD stands for the longest start of a sequence that could still have become valid. E6
  // 97 lacks only its last byte and gives one. A0 can never follow ED, so ED ends there, A0 and 80
  // are strays, and three come out.
  const Case cases[] = {
      {"valid unchanged", "ok ёж 日本 😀", "ok ёж 日本 😀"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"truncated 3-byte sequence is one subpart",
       "a\xE6\x97"
       "b",
       "a" + r + "b"},
      {"surrogate lead ED A0 gives one per byte", "\xED\xA0\x80", r + r + r},
      {"overlong C0 AF", "\xC0\xAF", r + r},
      {"F4 90 out of range", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at end", "ab\xF0\x9F\x98", "ab" + r},
      {"FF byte", "\xFF", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_lossy_utf8(c.in), c.want);
    // Repair leaves text alone exactly when it was valid, so the same row also tells what the
    // validity check must answer.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

// The bad byte becomes U+FFFD and the text around it is still processed, so the A is lowered.
TEST(TextOps, RepairInvalidInputFirst) {
  EXPECT_EQ(search_key("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_nfc("\xC0"), "\xEF\xBF\xBD");
}

TEST(CharClasses, CyrillicAndAlphanumeric) {
  EXPECT_TRUE(is_cyrillic(U'ж'));
  // U+052F ends the Cyrillic Supplement block, and the next code point must already be refused.
  EXPECT_TRUE(is_cyrillic(0x052F));
  EXPECT_FALSE(is_cyrillic(0x0530));
  EXPECT_TRUE(has_cyrillic("door дверь"));
  EXPECT_FALSE(has_cyrillic("door"));
  EXPECT_TRUE(is_alphanumeric(U'ё'));
  EXPECT_TRUE(is_alphanumeric(U'7'));
  EXPECT_TRUE(is_alphanumeric(0x00BD));  // ½ is Numeric (No)
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(HasControl, C0DelAndC1AsUtf8) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name, text;
    std::u32string_view allowed;
    bool want;
  };
  // C1 controls are two bytes in UTF-8, C2 80 to C2 9F, so the text has to be decoded and not
  // scanned for single bytes. After the cut E2 the 01 is no continuation byte; it is read as a
  // character of its own and found. The sv suffix keeps the text after an embedded NUL.
  const Case cases[] = {
      {"empty", "", U"", false},
      {"printable text", "Door slam, ёж 日本 ~", U"", false},
      {"NUL", "a\0b"sv, U"", true},
      {"last C0", "a\x1F", U"", true},
      {"tab", "a\tb", U"", true},
      {"tab allowed", "a\tb\r\n", U"\t\r\n", false},
      {"allowed spares only itself", "a\t\x01", U"\t", true},
      {"DEL", "a\x7F", U"", true},
      {"first C1", "a\xC2\x80", U"", true},
      {"last C1", "a\xC2\x9F", U"", true},
      {"no-break space after C1", "a\xC2\xA0", U"", false},
      // A lone byte in the C1 range is broken UTF-8, read as U+FFFD.
      {"stray byte 85", "a\x85", U"", false},
      {"control after a cut sequence", "\xE2\x01", U"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control(c.text, c.allowed), c.want);
  }
}

// Unlike collapse_whitespace, this leaves the space between a and b as it is.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  шаг \t", "шаг"},
      {"\xC2\xA0\xE3\x80\x80"
       "a b\xE2\x80\xA8",
       "a b"},  // U+00A0, U+3000 and U+2028 trimmed
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is not white space
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.want);
  }
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("WAV.Aiff ЁЖ É"), "wav.aiff ЁЖ É");  // non-ASCII untouched
  EXPECT_TRUE(equal_ascii_ci("Cover Art (Front)", "cover art (front)"));
  // A matching prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(equal_ascii_ci("wav", "wa"));
  EXPECT_FALSE(equal_ascii_ci("w\xD0\xB0v", "wav"));  // Cyrillic а is no a
}

// Repeated and trailing separators make no element of their own, while a leading one marks the
// root, so "/" differs from the empty path. Dots, letter case and Unicode form are compared as
// written, without asking the file system.
TEST(SamePath, ComparesElementsAsWritten) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/S/Film.ptx", "/S/Film.ptx", true},
      {"/S/Film.ptx", "/S/Film.ptx/", true},
      {"/S/Film.ptx", "//S///Film.ptx//", true},
      {"", "", true},
      {"a", "a/", true},
      {"/", "//", true},  // the root alone, its separator repeated
      {"///", "/", true},
      {"/S/Film.ptx", "/S/film.ptx", false},  // letter case counts
      {"/S/Film.ptx", "S/Film.ptx", false},   // absolute is not relative
      {"/S/Film.ptx", "/S/A/Film.ptx", false},
      {"/S/Film.ptx", "/S/Film.ptx/x", false},  // one a prefix of the other
      {"/S/Film.ptx", "/S/./Film.ptx", false},  // nothing is resolved
      {"/S/A/../Film.ptx", "/S/Film.ptx", false},
      {"a/b", "ab", false},
      {"", "/", false},
      {"/\xD0\x81", "/\xD0\x95\xCC\x88", false},  // Ё and its decomposed form: bytes, not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Tried both ways round, since a comparison that stopped at the end of its first path would
    // accept a prefix in one order only.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

}  // namespace
