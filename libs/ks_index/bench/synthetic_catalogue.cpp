/*
 * Builds a catalogue of invented sound files once per size and hands back the cached folder on
 * later calls. When no finished cache exists, the catalogue is filled under a temporary folder
 * name, closed, renamed and only then marked as complete. One write transaction takes in the
 * libraries, a row per file drawn from the word tables, the stars, the tags and the full-text
 * index. A single seeded generator feeds the files in turn, so the order of draws and of table
 * entries decides the content. Failures travel up as text and end in an empty path.
 */
#include "synthetic_catalogue.hpp"

#include <array>
#include <cmath>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/text/fts.hpp"

namespace ks_index::bench {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string_view>;

// Bump when the generated content changes, so that an old cached catalogue is not reused.
constexpr std::string_view kVersion = "v1";

// None of the three lists may be empty, since a draw from a list of length zero has no valid
// index. The views point at string literals, so they stay valid for the whole run.
struct Category {
  std::string_view cat_id;    // UCS-style identifier prefix
  std::string_view category;  // UCS category
  Words subcategories;
  Words words;    // most typical first (drawn with a Zipf-like weight)
  Words russian;  // Russian words for the Russian-described files
};

// The twelve entries are drawn with equal chance, about a twelfth of the files each. A word may
// stand in several lists: "metal" is in doors and impacts, so a search for it reaches files of
// both.
const std::vector<Category>& categories() {
  static const std::vector<Category> all = {
      {"DOOR",
       "DOORS",
       {"WOOD", "METAL", "GLASS", "CAR"},
       {"door", "slam", "creak", "open", "close", "wood", "metal", "latch", "handle", "squeak", "knock", "hinge",
        "barn", "screen", "sliding", "lock"},
       {"дверь", "скрип", "хлопок", "открыть", "закрыть", "замок", "деревянная", "металлическая"}},
      {"WEA",
       "WEATHER",
       {"RAIN", "WIND", "THUNDER", "STORM"},
       {"rain", "wind", "thunder", "storm", "gust", "drizzle", "roof", "howling", "downpour", "hail", "drops", "window",
        "gutter"},
       {"дождь", "ветер", "гром", "гроза", "капли", "крыша", "ливень"}},
      {"FEET",
       "FOOTSTEPS",
       {"CONCRETE", "GRAVEL", "SNOW", "WOOD", "GRASS"},
       {"footsteps", "walk", "run", "gravel", "concrete", "snow", "grass", "boots", "heels", "sneakers", "shuffle",
        "stairs", "jog", "mud"},
       {"шаги", "бег", "гравий", "снег", "трава", "ботинки", "лестница"}},
      {"VEH",
       "VEHICLES",
       {"CAR", "TRUCK", "MOTORCYCLE", "BUS"},
       {"car", "engine", "pass", "by", "idle", "start", "truck", "motorcycle", "brake", "skid", "horn", "rev",
        "interior", "exhaust", "tires"},
       {"машина", "двигатель", "проезд", "грузовик", "тормоз", "гудок"}},
      {"WATR",
       "WATER",
       {"SPLASH", "DRIP", "STREAM", "WAVES"},
       {"water", "splash", "drip", "stream", "river", "wave", "ocean", "pour", "bubble", "lake", "underwater",
        "fountain"},
       {"вода", "всплеск", "капля", "ручей", "река", "волна", "море"}},
      {"GUN",
       "GUNS",
       {"PISTOL", "RIFLE", "SHOTGUN", "MECHANISM"},
       {"gun", "shot", "rifle", "pistol", "reload", "shell", "casing", "shotgun", "cock", "silenced", "burst",
        "automatic"},
       {"выстрел", "ружьё", "пистолет", "перезарядка", "гильза"}},
      {"AMB",
       "AMBIENCE",
       {"CITY", "FOREST", "ROOM", "CROWD"},
       {"city", "traffic", "crowd", "forest", "birds", "night", "crickets", "room", "tone", "market", "cafe", "park",
        "distant", "street"},
       {"город", "лес", "птицы", "ночь", "толпа", "улица", "кафе"}},
      {"IMPT",
       "IMPACTS",
       {"METAL", "WOOD", "GLASS", "BODY"},
       {"impact", "hit", "punch", "crash", "debris", "glass", "break", "shatter", "metal", "thud", "smash", "slap"},
       {"удар", "стекло", "разбить", "грохот", "осколки"}},
      {"WHSH",
       "WHOOSHES",
       {"FAST", "SLOW", "SWISH"},
       {"whoosh", "swoosh", "swish", "pass", "fast", "sweep", "air", "flyby", "transition", "riser"},
       {"свист", "пролёт", "взмах"}},
      {"MACH",
       "MACHINES",
       {"MOTOR", "HYDRAULIC", "SERVO", "FAN"},
       {"machine", "motor", "hum", "buzz", "fan", "servo", "hydraulic", "clank", "loop", "factory", "press", "gear"},
       {"механизм", "мотор", "гул", "жужжание", "вентилятор"}},
      {"ANML",
       "ANIMALS",
       {"DOG", "CAT", "BIRD", "HORSE"},
       {"dog", "bark", "cat", "meow", "horse", "bird", "chirp", "cow", "growl", "howl", "purr", "hooves"},
       {"собака", "лай", "кошка", "лошадь", "птица", "корова"}},
      {"UI",
       "USER INTERFACE",
       {"CLICK", "BEEP", "TONE"},
       {"click", "beep", "button", "switch", "tone", "notification", "alert", "menu", "select", "confirm", "error"},
       {"щелчок", "сигнал", "кнопка", "переключатель"}},
  };
  return all;
}

// Words that describe any sound, used across all categories.
const Words& common_words() {
  static const Words words = {"heavy",    "light",    "close",  "distant",  "loud",        "soft",   "long",
                              "short",    "medium",   "single", "multiple", "perspective", "stereo", "mono",
                              "interior", "exterior", "slow",   "fast",     "old",         "large",  "small",
                              "with",     "and",      "of",     "the",      "various"};
  return words;
}
const Words& common_russian() {
  static const Words words = {"тяжёлый",  "лёгкий",    "близко", "далеко",  "громко",    "тихо", "длинный",
                              "короткий", "несколько", "старый", "большой", "маленький", "и",    "с"};
  return words;
}

// A library's id is its position here plus one. The last place is special: only Russian-described
// files are put there, so a new name belongs before it.
const std::array<std::string_view, 12> kLibraries = {
    "Northfield Foley",        "Harbor Ambiences",   "Iron Gate Arsenal", "Open Road Vehicles",
    "Glass and Steel Impacts", "Wild Acres Animals", "Quiet Rooms",       "Stormfront Weather",
    "Motion Whooshes",         "Factory Floor",      "Interface Tones",   "Городские шумы",
};

// Every call advances the same generator, so adding, removing or reordering one draw changes all
// that follows. The engine's numbers are fixed by the standard but the distributions' are not, so
// another standard library may give other content for the same seed.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  // n must be at least 1: for 0 the upper bound n - 1 would wrap to the largest value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  bool chance(double p) { return unit() < p; }
  // Index i drawn with weight 1 / (i + 1): the first words of a list are the most frequent.
  std::size_t zipf(std::size_t n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += 1.0 / static_cast<double>(i + 1);
    // For three words the weights are 1, 0.5 and 0.33, in total 1.83. A unit of 0.6 gives x = 1.1;
    // taking off 1 leaves 0.1, taking off 0.5 goes below zero, so index 1 is drawn.
    double x = unit() * total;
    for (std::size_t i = 0; i < n; ++i) {
      x -= 1.0 / static_cast<double>(i + 1);
      if (x <= 0) return i;
    }
    // Rounding in the subtractions can leave a tiny positive rest after the last weight; it falls
    // to the last index.
    return n - 1;
  }
  std::string_view pick(const Words& words) { return words[zipf(words.size())]; }
  template <class T, std::size_t N>
  T weighted(const std::array<std::pair<T, double>, N>& options) {
    // The shares are expected to add up to 1. With the sample rates below, 0.6 less 0.30 leaves
    // 0.30, and less 0.50 is negative, which gives 48000. Any rest goes to the last option.
    double x = unit();
    for (const auto& [value, p] : options) {
      x -= p;
      if (x <= 0) return value;
    }
    return options.back().first;
  }

 private:
  std::mt19937_64 rng_;
};

std::string capitalised(std::string_view word) {
  std::string s(word);
  // Only an ASCII first letter is changed, so a word that starts with a multi-byte UTF-8 character
  // passes through whole.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// "WOOD" -> "Wood", as UCS writes a subcategory inside a CatID.
std::string title(std::string_view upper) {
  std::string s(upper);
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = ks_core::text::ascii_lower(s[i]);
  return s;
}

// The values of one row of the files table, except its id, size and modification time, which
// fill() supplies. The duration counts samples at the row's own sample rate, and a peak without a
// value stands for a file whose peak is not known.
struct FileRow {
  std::int64_t library;
  std::string rel_path, folder, name, ext, format;
  std::int64_t duration, sample_rate, bit_depth, channels;
  std::string description, cat_id, category, subcategory;
  std::optional<double> peak;
  std::string tags_json;
  std::int64_t added;
};

FileRow make_file(Draw& draw, std::size_t i) {
  const auto& cats = categories();
  const Category& cat = cats[draw.below(cats.size())];
  const bool russian = draw.chance(0.15);
  FileRow f;
  // Half of the Russian-described files go to the last library, id 12. The other half and all the
  // rest are spread evenly over ids 1 to 11.
  f.library = russian && draw.chance(0.5) ? static_cast<std::int64_t>(kLibraries.size())
                                          : static_cast<std::int64_t>(draw.below(kLibraries.size() - 1) + 1);
  const std::string_view sub = cat.subcategories[draw.below(cat.subcategories.size())];

  // A name of two to four typical words, a perspective word now and then, and a take number.
  const std::size_t name_words = 2 + draw.below(3);
  std::string name;
  // Four names in ten start with the category identifier, as in "DOORWood_Door Slam_07".
  if (draw.chance(0.4)) name = std::string(cat.cat_id) + title(sub) + "_";
  for (std::size_t w = 0; w < name_words; ++w) {
    const std::string_view word = russian ? draw.pick(cat.russian) : draw.pick(cat.words);
    // The first word takes no separator and makes no draw for one; each later word is joined by a
    // space or an underscore with equal chance, so names give the tokenizer both forms.
    name += (w == 0 ? "" : draw.chance(0.5) ? " " : "_") + (russian ? std::string(word) : capitalised(word));
  }
  if (draw.chance(0.3))
    name += " " + (russian ? std::string(draw.pick(common_russian())) : capitalised(draw.pick(common_words())));
  char take[8];
  std::snprintf(take, sizeof take, "%02zu", 1 + draw.below(24));
  name += (draw.chance(0.5) ? "_" : " ") + std::string(take);

  // A description of five to twelve words, mostly from the category, some common ones.
  const std::size_t words = 5 + draw.below(8);
  for (std::size_t w = 0; w < words; ++w) {
    const bool common = draw.chance(0.35);
    const std::string_view word = russian ? (common ? draw.pick(common_russian()) : draw.pick(cat.russian))
                                          : (common ? draw.pick(common_words()) : draw.pick(cat.words));
    if (w > 0) f.description += ' ';
    f.description += word;
  }

  // The volume cycles with the file number: file 10 has 10 % 7 = 3 and lands in "Vol 4/DOORS/WOOD"
  // when it is a wooden door.
  f.folder = "Vol " + std::to_string(1 + i % 7) + "/" + std::string(cat.category) + "/" + std::string(sub);
  using Fmt = std::pair<std::string_view, std::string_view>;  // format, extension
  static const std::array<std::pair<Fmt, double>, 6> formats = {{{{"wav", "wav"}, 0.70},
                                                                 {{"flac", "flac"}, 0.10},
                                                                 {{"aiff", "aif"}, 0.08},
                                                                 {{"mp3", "mp3"}, 0.07},
                                                                 {{"ogg", "ogg"}, 0.03},
                                                                 {{"m4a", "m4a"}, 0.02}}};
  // Format and extension are drawn as one pair so that they agree, as "aiff" with "aif".
  const Fmt fmt = draw.weighted(formats);
  f.format = fmt.first;
  f.ext = fmt.second;
  f.name = name;
  // The file number keeps paths distinct even when two files draw the same words and take. It is
  // added to the path and, on the next line, to the name, so both read "Door Slam_07 10" for file
  // 10.
  f.rel_path = f.folder + "/" + name + " " + std::to_string(i) + "." + f.ext;
  f.name += " " + std::to_string(i);
  static const std::array<std::pair<std::int64_t, double>, 4> rates = {
      {{44100, 0.30}, {48000, 0.50}, {96000, 0.15}, {192000, 0.05}}};
  static const std::array<std::pair<std::int64_t, double>, 3> depths = {{{16, 0.35}, {24, 0.55}, {32, 0.10}}};
  static const std::array<std::pair<std::int64_t, double>, 4> channel_counts = {
      {{1, 0.35}, {2, 0.55}, {4, 0.03}, {6, 0.07}}};
  f.sample_rate = draw.weighted(rates);
  f.bit_depth = draw.weighted(depths);
  f.channels = draw.weighted(channel_counts);
  // Lengths are spread evenly on a logarithmic scale from 0.2 to 180 seconds, which favours short
  // sounds: a draw of 0.5 gives the square root of 0.2 * 180, that is 6 seconds, so about half the
  // files are shorter.
  const double seconds = std::exp(std::log(0.2) + draw.unit() * (std::log(180.0) - std::log(0.2)));
  // Needs the sample rate drawn above: 6 seconds at 48000 make 288000 samples.
  f.duration = static_cast<std::int64_t>(seconds * static_cast<double>(f.sample_rate));
  f.cat_id = std::string(cat.cat_id) + title(sub);
  f.category = cat.category;
  f.subcategory = sub;
  // About one file in twenty has no peak. Of the others 3% sit at exactly 0 dB and the rest lie
  // between -40 and 0.
  if (!draw.chance(0.05)) f.peak = draw.chance(0.03) ? 0.0 : -40.0 * draw.unit();
  f.tags_json = "[]";
  if (draw.chance(0.1)) f.tags_json = draw.chance(0.5) ? R"(["favourite"])" : R"(["project x","temp"])";
  // Grows by one with each file, so no two files tie when sorted by this value.
  f.added = 1'600'000'000 + static_cast<std::int64_t>(i);
  return f;
}

// Fills an empty catalogue and expects no rows in it, as library and file ids are given explicitly
// from 1. Any failure returns at once, and before the commit that leaves the transaction
// uncommitted.
std::expected<void, std::string> fill(db::Index& index, std::size_t files) {
  auto& conn = index.connection();
  // Catalogue errors give their text through display(), while the SQLite wrapper's errors carry a
  // message; both end as a plain string.
  const auto fail = [](const auto& e) { return std::unexpected(e.display()); };
  auto tx = ks_sqlite::Transaction::write(conn);
  if (!tx) return std::unexpected(tx.error().message);
  for (std::size_t l = 0; l < kLibraries.size(); ++l) {
    auto st = conn.prepare("INSERT INTO libraries (id, name, root_path, added_at) VALUES (?1, ?2, ?3, 1600000000)");
    if (!st) return std::unexpected(st.error().message);
    if (auto b =
            st->bind_all(static_cast<std::int64_t>(l + 1), kLibraries[l], "/Volumes/SFX/lib" + std::to_string(l + 1));
        !b)
      return std::unexpected(b.error().message);
    if (auto r = st->execute(); !r) return std::unexpected(r.error().message);
  }
  // The header_read column takes the literal 1, so from there on a placeholder's number is one
  // less than its column's position. The bind_all call below must keep the order of the
  // placeholders.
  auto insert = conn.prepare(
      "INSERT INTO files (id, library_id, rel_path, folder, name, ext, size, mtime, header_read, duration_samples, "
      "sample_rate, bit_depth, channels, format, description, cat_id, category, subcategory, tags, peak_db, added_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
  if (!insert) return std::unexpected(insert.error().message);
  // The seed is fixed and no draw depends on the number of files, so the smaller catalogue's files
  // are also the first files of the larger one.
  Draw draw(20240611);
  for (std::size_t i = 1; i <= files; ++i) {
    const FileRow f = make_file(draw, i);
    // SQLite refuses new values on a statement that has been stepped and not reset.
    insert->reset();
    const auto id = static_cast<std::int64_t>(i);
    if (auto b = insert->bind_all(id, f.library, f.rel_path, f.folder, f.name, f.ext, f.duration / 10, f.added,
                                  f.duration, f.sample_rate, f.bit_depth, f.channels, f.format, f.description, f.cat_id,
                                  f.category, f.subcategory, f.tags_json, f.peak, f.added);
        !b)
      return std::unexpected(b.error().message);
    if (auto r = insert->execute(); !r) return std::unexpected(r.error().message);
  }
  // Every 97th file is starred, 1030 of 100,000. A star is keyed by library root and relative path
  // instead of file id, hence the join.
  if (auto r = conn.exec("INSERT INTO stars (library_root, rel_path, at) SELECT l.root_path, f.rel_path, 1 "
                         "FROM files f JOIN libraries l ON l.id = f.library_id WHERE f.id % 97 = 0");
      !r)
    return std::unexpected(r.error().message);
  // Tags and the full-text index are rebuilt after all rows are in and before the commit, so they
  // are stored together with the rows they describe.
  if (auto r = tags::rebuild(conn); !r) return fail(r.error());
  if (auto r = fts::rebuild(conn, index.glossary()); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
  if (auto r = index.refresh_vocabulary(); !r) return fail(r.error());
  // Must follow the commit, as SQLite cannot checkpoint inside its own write transaction. It moves
  // the log's content into the database file and empties the log before the folder is renamed.
  if (auto r = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(r.error().message);
  return {};
}

// Puts the cache beside the running program, found through Linux's /proc; where that link cannot
// be read, the system's temporary folder serves.
fs::path cache_root() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::temp_directory_path() / "ks-search-bench";
  return exe.parent_path() / "search-bench-data";
}

}  // namespace

fs::path synthetic_catalogue(std::size_t files, std::string& error) {
  const fs::path folder = cache_root() / (std::string(kVersion) + "-" + std::to_string(files));
  std::error_code ec;
  // Only the marker proves a finished catalogue. If the check itself fails, exists() gives false
  // and the catalogue is built again.
  if (fs::exists(folder / "complete", ec)) return folder;

  // Shares its parent with the final folder, so the later rename stays within one directory.
  const fs::path partial = cache_root() / (std::string(kVersion) + "-" + std::to_string(files) + ".partial");
  fs::remove_all(partial, ec);
  // A folder without the marker is discarded too, since a directory cannot be renamed onto one
  // that has content.
  fs::remove_all(folder, ec);
  {
    // The block closes the index before the folder is moved. After a failure the partial folder
    // stays until the next call removes it.
    auto index = db::Index::open(partial);
    if (!index) {
      error = index.error().display();
      return {};
    }
    if (auto r = fill(*index, files); !r) {
      error = r.error();
      return {};
    }
  }
  fs::rename(partial, folder, ec);
  // The marker comes last: a run stopped between the rename and this line leaves an unmarked
  // folder, which the next call rebuilds. Both steps share ec, so the check below covers either
  // failure.
  if (!ec) fs::create_directory(folder / "complete", ec);
  if (ec) {
    error = ec.message();
    return {};
  }
  return folder;
}

}  // namespace ks_index::bench
