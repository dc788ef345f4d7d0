/*
 * Tests the reader of a session's text export: how it picks one track's section, which rows count
 * as clips or fades, and how positions are sorted and merged. The first test reads a stored export
 * through fixture(), the others build their text from heading() and row(). The text then goes to
 * section(), boundaries(), occupied() or fade_events(), which all take the whole export and a
 * track name.
 */
#include "ks_daw/edl.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/testing/test_data.hpp"

namespace {

namespace edl = ks_daw::edl;
using ks_daw::FadeKind;
using ks_daw::TimelineRange;
using Ranges = std::vector<TimelineRange>;
using Stops = std::vector<std::uint64_t>;

std::string heading(std::string_view name) { return "TRACK NAME:\t" + std::string(name) + "\n"; }

// A row as the export writes it: channel, event, clip name, start, end, duration, state.
std::string row(std::string_view clip, std::string_view start, std::string_view end) {
  // The duration is a constant 0, so a clip read as 0 to 10 from such a row can only have its
  // range from the start and end cells.
  return "1\t1\t" + std::string(clip) + "\t" + std::string(start) + "\t" + std::string(end) + "\t0\tUnmuted\n";
}

std::string fixture() {
  // Binary mode keeps the line ends as they are stored. A file that cannot be opened yields an
  // empty string, not an error, so the caller has to check for that.
  std::ifstream in(ks_core::testing::test_data("session_export.txt"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Edl, ReadsTheSelectedTracksOfARealExport) {
  const auto text = fixture();
  ASSERT_FALSE(text.empty());
  const auto s = edl::section(text, "SFX 1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "SFX 1");
  EXPECT_EQ(s->clips, (Ranges{{48000, 48960}, {48000, 96000}, {95040, 96960}, {96000, 144000}, {143040, 144000}}));
  EXPECT_EQ(s->fades,
            (std::vector<edl::FadeEvent>{
                {FadeKind::in, 48000, 48960}, {FadeKind::cross, 95040, 96960}, {FadeKind::out, 143040, 144000}}));
  // The five clips have ten ends, and 48000, 96000 and 144000 each occur twice, which leaves seven
  // distinct stops.
  EXPECT_EQ(edl::boundaries(text, "SFX 1"), (Stops{48000, 48960, 95040, 96000, 96960, 143040, 144000}));
  // Each clip overlaps the one before it, {48000, 96000} and {95040, 96960} for instance, so all
  // five join into one range.
  EXPECT_EQ(edl::occupied(text, "SFX 1"), (Ranges{{48000, 144000}}));
  EXPECT_EQ(edl::occupied(text, " SFX 1 (2) "), (Ranges{{0, 480000}}));
}

// A lone section is taken whatever its name. With several, the first in text order wins whose name
// equals the request or continues it with a blank and a parenthesis, after trimming and Unicode
// normalisation. SFX 1 (2) therefore matches SFX 1, but SFX 10 does not.
TEST(Edl, ChoosesTheSectionByName) {
  struct Case {
    std::string_view why;
    std::string text;
    std::string_view track;
    std::optional<std::string_view> chosen;  // its name
  };
  // The two rows differ in position so that the last check can tell which section was read: b
  // gives 20 and 30, a would give 0 and 10.
  const std::string a = row("a", "0", "10"), b = row("b", "20", "30");
  const Case cases[] = {
      {"one section, whatever its name", heading("Диалог") + a, "SFX 9", "Диалог"},
      {"exact name first", heading("SFX 1") + a + heading("SFX 1 (2)") + b, "SFX 1", "SFX 1"},
      {"exact name later", heading("SFX 1 (2)") + b + heading("SFX 1") + a, "SFX 1", "SFX 1 (2)"},  // first match wins
      {"renamed copy", heading("SFX 1 (2)") + b + heading("Фон") + a, "SFX 1", "SFX 1 (2)"},
      {"longer name is another track", heading("SFX 10") + a + heading("Фон") + b, "SFX 1", std::nullopt},
      {"blank instead of parenthesis", heading("SFX 1 2") + a + heading("Фон") + b, "SFX 1", std::nullopt},
      {"decomposed name matches composed", heading("Шёпот") + a + heading("Фон") + b, "Ше\xCC\x88пот", "Шёпот"},
      {"composed name matches decomposed", heading("  Ше\xCC\x88пот  ") + a + heading("Фон") + b, " Шёпот\t", "Шёпот"},
      {"case counts", heading("sfx 1") + a + heading("Фон") + b, "SFX 1", std::nullopt},
      {"no heading at all", a + b, "SFX 1", std::nullopt},
      {"heading in lower case is a row", "track name:\tSFX 1\n" + a, "SFX 1", std::nullopt},
      {"empty text", "", "SFX 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto s = edl::section(c.text, c.track);
    // A missing track is an empty optional from section() and an empty list from the other three
    // functions.
    if (!c.chosen) {
      EXPECT_FALSE(s) << s->name;
      EXPECT_TRUE(edl::boundaries(c.text, c.track).empty());
      EXPECT_TRUE(edl::occupied(c.text, c.track).empty());
      EXPECT_TRUE(edl::fade_events(c.text, c.track).empty());
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, *c.chosen);
  }
  // The rows read are those of the chosen section only.
  EXPECT_EQ(edl::boundaries(heading("SFX 1 (2)") + b + heading("SFX 1") + a, "SFX 1"), (Stops{20, 30}));
}

TEST(Edl, SkipsRowsThatAreNotClips) {
  struct Case {
    std::string_view why;
    std::string line;
    bool clip;
  };
  // A clip row needs at least seven tab-separated cells and unsigned 64-bit positions with the
  // start below the end. 18446744073709551616 is one more than that type can hold, so its row is
  // dropped, not wrapped round to 0.
  const Case cases[] = {
      {"plain row", row("a", "5", "9"), true},
      {"plus signs", row("a", "+5", "+9"), true},
      {"blanks around cells", "1\t1\t a \t  5 \t 9\t0\tx\n", true},
      {"no-break spaces around cells", "1\t1\ta\t\u00A05 \u00A0\t 9\u00A0\t0\tx\n", true},
      {"more than seven cells", "1\t1\ta\t5\t9\t4\tUnmuted\textra\n", true},
      {"header row", "CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n", false},
      {"six cells", "1\t1\ta\t5\t9\t4\n", false},
      {"start equal to end", row("a", "5", "5"), false},
      {"reversed", row("a", "9", "5"), false},
      {"negative start", row("a", "-5", "9"), false},
      {"timecode positions", row("a", "01:00:00:00", "01:00:01:00"), false},
      {"overflow", row("a", "5", "18446744073709551616"), false},
      {"empty cells", "\t\t\t\t\t\t\n", false},
      {"spaces instead of tabs", "1 1 a 5 9 4 Unmuted\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto s = edl::section(heading("SFX 1") + c.line, "SFX 1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->clips.size(), c.clip ? 1u : 0u);
    EXPECT_TRUE(s->fades.empty());
  }
  EXPECT_EQ(edl::section(heading("A") + row("a", "18446744073709551614", "18446744073709551615"), "A")->clips,
            (Ranges{{18446744073709551614u, 18446744073709551615u}}));
  // Lines before the first heading belong to no track.
  EXPECT_TRUE(edl::section(row("a", "0", "5") + heading("A"), "A")->clips.empty());
}

TEST(Edl, NamesFadesByTheirParenthesisedLabel) {
  struct Case {
    std::string_view cell;
    bool fade;
    std::optional<FadeKind> kind;  // none for another label
  };
  // The opening parenthesis at the start of the name alone makes a row a fade. Its kind is then
  // found without regard to case, extra parentheses or blanks. An unknown label keeps the fade but
  // leaves the kind empty.
  const Case cases[] = {
      {"(Fade In)", true, FadeKind::in},
      {"(fade out)", true, FadeKind::out},
      {"(Cross Fade)", true, FadeKind::cross},
      {"( cross fade )", true, FadeKind::cross},
      {"((FADE\u00A0IN))", true, FadeKind::in},  // a no-break space is white space too
      {"(Fade In", true, FadeKind::in},
      {"(fade)", true, std::nullopt},
      {"()", true, std::nullopt},
      {"(Затухание)", true, std::nullopt},
      {"Fade In", false, std::nullopt},
      {"Door (Fade In)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto s = edl::section(heading("A") + row(c.cell, "10", "20"), "A");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->clips, (Ranges{{10, 20}}));  // a fade row is a clip as well
    if (c.fade) EXPECT_EQ(s->fades, (std::vector<edl::FadeEvent>{{c.kind, 10, 20}}));
    else EXPECT_TRUE(s->fades.empty());
  }
  // A fade row needs valid positions like any clip.
  EXPECT_TRUE(edl::section(heading("A") + row("(Fade In)", "20", "10"), "A")->fades.empty());
}

TEST(Edl, SortsMergesAndOrdersPositions) {
  struct Case {
    std::string_view why;
    std::string rows;
    Ranges occupied;
    Stops boundaries;
  };
  // Ranges join when one starts at or before the end of the previous one: 100 meets 100 and
  // merges, while 101 after 100 stays apart. Boundaries keep the inner edges too, such as 20 and
  // 30 inside 0 to 100.
  const Case cases[] = {
      {"touching clips merge",
       row("a", "0", "100") + row("b", "100", "200") + row("c", "300", "400"),
       {{0, 200}, {300, 400}},
       {0, 100, 200, 300, 400}},
      {"later row at an earlier position", row("a", "50", "80") + row("b", "10", "60"), {{10, 80}}, {10, 50, 60, 80}},
      {"contained clip",
       row("a", "0", "100") + row("b", "20", "30") + row("c", "101", "102"),
       {{0, 100}, {101, 102}},
       {0, 20, 30, 100, 101, 102}},
      {"repeated clip", row("a", "5", "9") + row("a", "5", "9"), {{5, 9}}, {5, 9}},
      {"no clips", row("a", "x", "y"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto text = heading("A") + c.rows;
    EXPECT_EQ(edl::occupied(text, "A"), c.occupied);
    EXPECT_EQ(edl::boundaries(text, "A"), c.boundaries);
  }
  // Fades by start, then end; equal positions keep their text order.
  const auto text = heading("A") + row("(fade out)", "50", "80") + row("(fade in)", "10", "60") +
                    row("(cross fade)", "10", "60") + row("(fade in)", "10", "20") + row("(fade)", "10", "60");
  // Three events share 10 to 60 and come out as in, cross and no kind, which is the order of their
  // rows, so the sort has to be stable.
  EXPECT_EQ(edl::fade_events(text, "A"), (std::vector<edl::FadeEvent>{{FadeKind::in, 10, 20},
                                                                      {FadeKind::in, 10, 60},
                                                                      {FadeKind::cross, 10, 60},
                                                                      {std::nullopt, 10, 60},
                                                                      {FadeKind::out, 50, 80}}));
}

TEST(Edl, CarriageReturnsReadLikePlainLineFeeds) {
  const auto plain =
      heading("SFX 1") + row("(Fade In)", "0", "10") + row("b", "5", "30") + heading("B") + row("c", "1", "2");
  std::string crlf;
  for (const char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Cutting two characters removes the last carriage return and line feed, so the final row ends
  // where the text ends.
  for (const auto& text : {crlf, crlf.substr(0, crlf.size() - 2)}) {  // with and without a final line end
    SCOPED_TRACE(text.size());
    EXPECT_EQ(edl::section(text, "SFX 1"), edl::section(plain, "SFX 1"));
    EXPECT_EQ(edl::section(text, "B"), edl::section(plain, "B"));
  }
  // Two empty results would also compare equal above, so the section has to be shown to exist.
  ASSERT_TRUE(edl::section(plain, "B"));
  EXPECT_EQ(edl::section(plain, "B")->clips, (Ranges{{1, 2}}));
}

}  // namespace
