// The content of the built-in glossary text: its fixed lines, its keys and their order, the rows
// that show how the reader treats a line, and its counts. The catalogue fingerprints these bytes,
// so any edit of the text must keep what is checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/testing/test_data.hpp"
#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/tsv.hpp"

namespace {

using ks_glossary::Pair;
using Words = std::vector<std::string>;

// The lines the text must open with, each compared whole and without its line feed, which lines_of
// cuts off.
constexpr std::string_view kHeader[] = {
    "# Kestrun glossary 2",
    "# Встроенный словарь ru <-> en терминов SFX (S08b).",
    "# Строка — пара: русские формы<TAB>английские формы; формы — через запятую.",
    "# Ключ пары — первая русская форма. Своя пара пользователя с тем же ключом",
    "# заменяет встроенную целиком. Источники: категории и подкатегории UCS,",
};

// A title line, compared whole, and the number of pair lines that must follow it.
struct Section {
  std::string_view title;
  std::size_t pairs;
};

// Listed in the order of the text. The counts add up to 1577, the number of keys checked further
// down, so adding or removing a pair changes both, and moving one to another section changes two
// counts here.
constexpr Section kSections[] = {
    {"# --- шаги, движение, поверхности, одежда (UCS: FOOTSTEPS, MOVEMENT, CLOTH, LEATHER) ---", 144},
    {"# --- двери, окна, ящики, мебель, быт (UCS: DOORS, WINDOWS, DRAWERS, OBJECTS) ---", 154},
    {"# --- оружие, бой, взрывы, разрушение (UCS: GUNS, WEAPONS, BULLETS, EXPLOSIONS, FIGHT, GORE, DESTRUCTION) ---",
     129},
    {"# --- вода, жидкости, погода, стихии, природа (UCS: WATER, LIQUID & MUD, RAIN, WEATHER, WIND, FIRE, ICE, SNOW, "
     "GEOTHERMAL, NATURAL DISASTER, ROCKS, DIRT & SAND, VEGETATION) ---",
     130},
    {"# --- люди, голоса, толпа, тело (UCS: VOICES, HUMAN, CROWDS, FARTS) ---", 137},
    {"# --- транспорт (UCS: VEHICLES, AIRCRAFT, BOATS, TRAINS, MOTORS, HORNS) ---", 130},
    {"# --- механика, инструменты, электричество, техника, интерфейс (UCS: MACHINES, MECHANICAL, TOOLS, ELECTRICITY, "
     "COMPUTERS, COMMUNICATIONS, ALARMS, BEEPS, CLOCKS, USER INTERFACE, EQUIPMENT) ---",
     159},
    {"# --- животные, птицы, насекомые, существа (UCS: ANIMALS, BIRDS, INSECTS, CREATURES, WINGS) ---", 130},
    {"# --- места, атмосферы, акустика (UCS: AMBIENCE, ROOM TONE) ---", 86},
    {"# --- материалы, предметы, еда и посуда (UCS: METAL, WOOD, GLASS, PAPER, PLASTIC, RUBBER, CERAMICS, CHAINS, "
     "ROPE, FOOD & DRINK, KITCHEN) ---",
     115},
    {"# --- дизайн, фантастика, магия, мультфильмы, музыка (UCS: DESIGNED, SCIFI, MAGIC, CARTOON, LASERS, MUSICAL, "
     "WHOOSHES, SWOOSHES, ROBOTS, HORROR) ---",
     125},
    {"# --- характер звука и действия (описательные слова имён SFX) ---", 130},
    {"# --- перенесено из словаря S01 (v1) ---", 8},
};

// Splits at line feeds into views of text, whose bytes must outlive them. A final line feed adds
// no empty line, as the loop stops once nothing is left: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further line feed end is npos, and substr then takes all that remains.
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Looks only at how a line starts, so a malformed row still counts as a pair line and shows up as
// a difference from the parsed pairs.
bool is_pair_line(std::string_view line) { return !line.empty() && !line.starts_with('#'); }

// The pair lines of the text, in order: the n-th is the n-th of builtin_pairs() when no line is
// refused.
std::vector<std::string_view> pair_lines() {
  std::vector<std::string_view> out;
  for (const auto line : lines_of(ks_glossary::builtin_text()))
    if (is_pair_line(line)) out.push_back(line);
  return out;
}

// Counted in bytes, where a Russian letter takes two in UTF-8. An edit that changes the length has
// to change this number too.
TEST(BuiltinTextContent, SizeInBytes) { EXPECT_EQ(ks_glossary::builtin_text().size(), 100'025u); }

// The layout: the five fixed header lines, free comment lines, one blank line, then the thirteen
// sections in order, each a title line and its pair lines, one blank line between sections.
TEST(BuiltinTextContent, HeaderAndSectionsInOrderWithTheirPairCounts) {
  const std::string_view text = ks_glossary::builtin_text();
  // Checked on the text itself, because lines_of gives the same lines with or without a final line
  // feed.
  ASSERT_TRUE(text.ends_with('\n'));
  const auto lines = lines_of(text);
  // An ASSERT leaves the test on failure, so the loop below cannot index past the last line.
  ASSERT_GT(lines.size(), std::size(kHeader));
  for (std::size_t i = 0; i < std::size(kHeader); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lines[i], kHeader[i]);
  }
  // Index of the next line to check, carried through the whole layout. Each step moves it past
  // what it has accepted, so after the last section it must equal the number of lines.
  std::size_t at = std::size(kHeader);
  while (at < lines.size() && lines[at].starts_with('#') && !lines[at].starts_with("# --- ")) ++at;
  ASSERT_LT(at, lines.size());
  // The scan above also stops at a section title, so a header that runs straight into the first
  // section fails here.
  ASSERT_EQ(lines[at], "") << "line " << at + 1 << " should end the header";
  ++at;

  for (std::size_t s = 0; s < std::size(kSections); ++s) {
    const Section& want = kSections[s];
    SCOPED_TRACE(want.title);
    // The blank line before the first section was already passed as the end of the header.
    if (s > 0) {
      ASSERT_LT(at, lines.size());
      ASSERT_EQ(lines[at], "") << "line " << at + 1 << " should separate the sections";
      ++at;
    }
    ASSERT_LT(at, lines.size());
    ASSERT_EQ(lines[at], want.title) << "line " << at + 1;
    ++at;
    // Gets back the line feeds that lines_of removed, so that the section can be parsed by itself.
    std::string body;
    std::size_t count = 0;
    // Stops at the first blank or comment line. A comment among the pairs therefore cuts the count
    // short and then fails the check for the separating blank line, or for the end of the text in
    // the last section.
    for (; at < lines.size() && is_pair_line(lines[at]); ++at, ++count) (body += lines[at]) += '\n';
    EXPECT_EQ(count, want.pairs);
    const auto parsed = ks_glossary::tsv::parse(body);
    EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.size() << " refused lines";
    // count is the number of lines as written, this the number of pairs the parser made of them;
    // both must match, so a refused row cannot hide behind a correct line count.
    EXPECT_EQ(parsed.pairs.size(), want.pairs);
  }
  EXPECT_EQ(at, lines.size()) << "text after the last section, line " << at + 1;
}

TEST(BuiltinTextContent, KeysInTheirFixedOrderNoneTwice) {
  Words want;
  {
    // getline drops only the line feed, so with binary mode a carriage return in the file would
    // stay in the key and fail the comparison.
    std::ifstream in(ks_core::testing::test_data("builtin_keys.txt"), std::ios::binary);
    ASSERT_TRUE(in) << "no builtin_keys.txt";
    for (std::string line; std::getline(in, line);) want.push_back(line);
  }
  // Asserted before the glossary is looked at, so a cut or grown key file is told apart from a
  // changed text.
  ASSERT_EQ(want.size(), 1577u);

  const auto& pairs = ks_glossary::builtin_pairs();
  // The loop indexes both lists with the same i, so their sizes must agree first.
  ASSERT_EQ(pairs.size(), want.size());
  // Holds search keys, not written forms: first forms that differ only in ё and е are different
  // strings but one key, and the key is what a user's pair replaces a built-in one by.
  std::set<std::string> keys;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(pairs[i].ru.front(), want[i]) << "pair " << i + 1;  // as written, ё included
    EXPECT_EQ(pairs[i].key(), ks_core::text::search_key(want[i]));
    EXPECT_TRUE(keys.insert(pairs[i].key()).second) << "key repeats: " << pairs[i].key();
  }
}

// Each row stands in the text as written; what the reader keeps of it shows the rules at work
// (repeated forms dropped by search key, ё, hyphens, digits, ten English and six Russian forms).
TEST(BuiltinTextContent, TellingRowsExactly) {
  struct Case {
    std::string_view line;
    Pair read;
  };
  // In the колесо row the third form, колеса, has the key of колёса and is dropped; in the моно
  // row the second mono goes the same way. The first and last rows must also be the first and last
  // pair lines of the text, so new rows go between them.
  const Case cases[] = {
      {"шаг, шажок\tstep, footstep, pace, steps", {{"шаг", "шажок"}, {"step", "footstep", "pace", "steps"}}},
      {"шаги, шагов, поступь\tfootsteps, steps, foley, feet, fullstep, walk",
       {{"шаги", "шагов", "поступь"}, {"footsteps", "steps", "foley", "feet", "fullstep", "walk"}}},
      {"подъём, восхождение\tclimb, climbing, ascend, ascent",
       {{"подъём", "восхождение"}, {"climb", "climbing", "ascend", "ascent"}}},
      {"колесо, колёса, колеса\twheel, wheels, tire", {{"колесо", "колёса"}, {"wheel", "wheels", "tire"}}},
      {"вертолёт, вертолеты, вертолёты\thelicopter, helicopters, chopper, heli",
       {{"вертолёт", "вертолеты"}, {"helicopter", "helicopters", "chopper", "heli"}}},
      {"моно, монофонический\tmono, monophonic, mono", {{"моно", "монофонический"}, {"mono", "monophonic"}}},
      {"молния, застёжка, молнии\tzipper, zip, zippers, fastener, lightning, bolt, strike, flash, thunder, buckle",
       {{"молния", "застёжка", "молнии"},
        {"zipper", "zip", "zippers", "fastener", "lightning", "bolt", "strike", "flash", "thunder", "buckle"}}},
      {"автомобиль, автомобили, автомобиля, автомобильный, автомобильные, авто\tcar, cars, automobile, automobiles, "
       "avtomobiles, auto, automotive, vehicle",
       {{"автомобиль", "автомобили", "автомобиля", "автомобильный", "автомобильные", "авто"},
        {"car", "cars", "automobile", "automobiles", "avtomobiles", "auto", "automotive", "vehicle"}}},
      {"металл, металла, металлы, металлический, железо, железный\tmetal, metals, metallic, iron, steel, metl",
       {{"металл", "металла", "металлы", "металлический", "железо", "железный"},
        {"metal", "metals", "metallic", "iron", "steel", "metl"}}},
      {"автомат, автоматы, калашников\trifle, assault, ak, ak47, carbine, machinegun",
       {{"автомат", "автоматы", "калашников"}, {"rifle", "assault", "ak", "ak47", "carbine", "machinegun"}}},
      {"хэт, хэты, хай-хэт, хайхэт\thihat, hihats, hat, hats",
       {{"хэт", "хэты", "хай-хэт", "хайхэт"}, {"hihat", "hihats", "hat", "hats"}}},
      {"тон\ttone, pitch", {{"тон"}, {"tone", "pitch"}}},
  };
  const auto lines = pair_lines();
  const auto& pairs = ks_glossary::builtin_pairs();
  // Precondition for the lookup below, which uses the position of a line as the index of its pair.
  ASSERT_EQ(lines.size(), pairs.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto at = std::find(lines.begin(), lines.end(), c.line);
    // Must be an ASSERT: with at equal to end(), the index computed next would be one past the
    // last pair.
    ASSERT_NE(at, lines.end()) << "the row is not in the text as written";
    EXPECT_EQ(pairs[static_cast<std::size_t>(at - lines.begin())], c.read);
  }
  EXPECT_EQ(lines.front(), cases[0].line);
  EXPECT_EQ(lines.back(), std::end(cases)[-1].line);
}

TEST(BuiltinTextContent, FormsPerPairAndTotals) {
  std::size_t ru = 0;
  std::size_t en = 0;
  for (const Pair& p : ks_glossary::builtin_pairs()) {
    // front() on an empty vector is undefined, so an empty Russian side gets an empty trace and is
    // left to the size check to report.
    SCOPED_TRACE(p.ru.empty() ? std::string{} : p.ru.front());
    EXPECT_GE(p.ru.size(), 1u);
    EXPECT_LE(p.ru.size(), 6u);
    EXPECT_GE(p.en.size(), 1u);  // no pair without English forms: such a pair would hide nothing, find nothing
    EXPECT_LE(p.en.size(), 10u);
    ru += p.ru.size();
    en += p.en.size();
  }
  // Totals of the forms the reader kept, after repeats are dropped: the колесо row adds two
  // Russian forms here, although three are written.
  EXPECT_EQ(ru, 3'494u);
  EXPECT_EQ(en, 5'598u);
}

// Two letters match by prefix alone: exactly the entries with a form whose search key begins with
// them, in the order of their keys, and a limit cuts that list without changing the total.
TEST(BuiltinTextContent, TwoLetterFindIsThePrefixMatchesInKeyOrder) {
  const auto& pairs = ks_glossary::builtin_pairs();
  // Worked out by a plain scan over the pairs, so that find is compared with a result reached
  // without it.
  Words want;
  for (const Pair& p : pairs) {
    const auto begins = [](const std::string& form) { return ks_core::text::search_key(form).starts_with("ша"); };
    if (std::any_of(p.ru.begin(), p.ru.end(), begins) || std::any_of(p.en.begin(), p.en.end(), begins))
      want.push_back(p.ru.front());
  }
  // Sorted by search key, not by the written form: in UTF-8 ё comes after я, while its key sorts
  // as е.
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return ks_core::text::search_key(a) < ks_core::text::search_key(b);
  });
  ASSERT_EQ(want.size(), 12u);

  // The matches are pointers into the glossary's entries, so it is kept in a variable while they
  // are read.
  const auto glossary = ks_glossary::Glossary::with_builtin();
  // With 12 matches, 100 returns the whole list and 5 its first five. min(limit, want.size())
  // keeps the end iterator inside want in the first case, and total must be 12 in both.
  for (const std::size_t limit : {100u, 5u}) {
    SCOPED_TRACE(limit);
    const auto found = glossary.find("ша", limit);
    Words got;
    for (const auto* e : found.matches) got.push_back(e->ru.front());
    EXPECT_EQ(got, Words(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(limit, want.size()))));
    EXPECT_EQ(found.total, 12u);
  }
}

}  // namespace
