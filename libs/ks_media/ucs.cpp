/*
 * Turns the start of a file name into a category in two stages: the text before the first
 * underscore must have the right shape, and then a fixed table is searched for it. A bad shape
 * gives no result, while a good shape without a row still gives the identifier alone.
 */
#include "ks_media/ucs.hpp"

#include "ks_core/text.hpp"

namespace ks_index::ucs {

namespace {

// The views point at string literals, so the table owns nothing and needs no setup at run time.
struct Row {
  std::string_view cat_id, category, subcategory;  // empty subcategory: the row has none
};

// Looked up in this order; the first row that matches wins.
constexpr Row kTable[] = {
    {"AIR", "AIR", ""},
    {"AIRBrst", "AIR", "BURST"},
    {"AMBAir", "AMBIENCE", "AIR"},
    {"AMBForest", "AMBIENCE", "FOREST"},
    {"AMBUrban", "AMBIENCE", "URBAN"},
    {"ANMLBird", "ANIMALS", "BIRD"},
    {"ANMLDog", "ANIMALS", "DOG"},
    {"BEEP", "COMMUNICATIONS", "BEEP"},
    {"CRASH", "CRASHES", ""},
    {"CRSHGlas", "CRASHES", "GLASS"},
    {"DESTGlas", "DESTRUCTION", "GLASS"},
    {"DOOR", "DOORS", ""},
    {"DOORMetl", "DOORS", "METAL"},
    {"DOORWood", "DOORS", "WOOD"},
    {"FOOT", "FOOTSTEPS", ""},
    {"FOOTConc", "FOOTSTEPS", "CONCRETE"},
    {"FOOTWood", "FOOTSTEPS", "WOOD"},
    {"GUNAuto", "GUNS", "AUTOMATIC"},
    {"GUNMech", "GUNS", "MECHANISM"},
    {"GUNShot", "GUNS", "GUNSHOT"},
    {"IMPTHard", "IMPACTS", "HARD"},
    {"IMPTSoft", "IMPACTS", "SOFT"},
    {"METL", "METAL", ""},
    {"MOTR", "MOTORS", ""},
    {"MOVEClth", "MOVEMENT", "CLOTH"},
    {"RAIN", "RAIN", ""},
    {"ROOM", "ROOM TONE", ""},
    {"ROOMInt", "ROOM TONE", "INTERIOR"},
    {"SWSH", "WHOOSHES", "SWISH"},
    {"VEHCar", "VEHICLES", "CAR"},
    {"VEHDoor", "VEHICLES", "DOOR"},
    {"VOICGrp", "VOICES", "GROUP"},
    {"WATR", "WATER", ""},
    {"WATRDrip", "WATER", "DRIP"},
    {"WEAP", "WEAPONS", ""},
    {"WHSH", "WHOOSHES", ""},
    {"WIND", "WIND", ""},
    {"WOOD", "WOOD", ""},
};

// Plain range checks keep the result independent of the locale, and the bytes of a non-ASCII UTF-8
// letter fail them.
constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alnum(char c) noexcept { return is_upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
using ks_core::text::equal_ascii_ci;

}  // namespace

std::optional<CatIdMatch> from_file_name(std::string_view stem) {
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto candidate = stem.substr(0, underscore);
  // This also refuses the empty candidate of "_DOOR_x", so reading the first two characters below
  // stays in range.
  if (candidate.size() < 3 || candidate.size() > 12) return std::nullopt;
  for (char c : candidate)
    if (!is_alnum(c)) return std::nullopt;
  if (!is_upper(candidate[0]) || !is_upper(candidate[1])) return std::nullopt;

  CatIdMatch match{std::string(candidate), std::nullopt, std::nullopt};
  for (const auto& row : kTable) {
    // The whole candidate has to match, so "DOORWood" passes over the shorter row "DOOR" and the
    // order of those rows does not matter.
    if (!equal_ascii_ci(candidate, row.cat_id)) continue;
    match.category = std::string(row.category);
    // An empty table cell becomes nullopt, not an empty string: "DOOR" gives DOORS with no
    // subcategory.
    if (!row.subcategory.empty()) match.subcategory = std::string(row.subcategory);
    break;
  }
  return match;
}

}  // namespace ks_index::ucs
