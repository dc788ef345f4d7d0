/*
 * Checks catalogue search from the generated SQL to the rows, totals and errors it returns. The
 * first tests compare SQL fragments and JSON as text; the others fill a catalogue through the
 * Search fixture and query it with search or names. A sound needs a files row and a full-text row
 * under the same rowid, which add_sound and add_bulk write together. Two roads lead to a result: a
 * fast path for a bare query in ascending relevance order, and a general path that joins the files
 * table. Tests tell them apart by logging the statements that run.
 */
#include "ks_index/search/search_sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_fixture.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json.hpp"
#include "ks_core/query.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/rows.hpp"

// Filter sets and sounds are written with designated initializers, naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ks_core::filter::FilterSet;
using ks_core::model::AudioFormat;
using ks_index::IndexError;
using ks_index::search::SearchResult;
using ks_index::search::SortBy;
using ks_index::search::SortDir;
using ks_index::testing::StatementLog;
using Words = std::vector<std::string>;
using namespace std::string_literals;

// No values give NULL, because `IN (NULL)` is valid SQL that is true for no row. The backslash is
// escaped along with the two wildcards, since it is the escape character itself: otherwise a
// backslash in a path would swallow the character after it.
TEST(SearchSql, PlaceholdersAndLikeEscapes) {
  EXPECT_EQ(ks_index::search::placeholders(0), "NULL");
  EXPECT_EQ(ks_index::search::placeholders(1), "?");
  EXPECT_EQ(ks_index::search::placeholders(3), "?, ?, ?");
  EXPECT_EQ(ks_index::search::escape_like(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(ks_index::search::escape_like("plain/path"), "plain/path");
}

// A leading key such as `f.peak_db IS NULL` is 0 for a value and 1 for none. It stays ascending
// when the sort is descending, which puts missing values last both ways. Where f.id closes the
// list it settles equal rows, so that pages cut from one order neither repeat nor skip a file.
TEST(SearchSql, OrderTexts) {
  struct Case {
    SortBy sort;
    // Whether a full-text match supplies a rank. Relevance without one falls back to the name, as
    // the second case shows.
    bool match;
    bool desc;
    std::string_view want;
  };
  const Case cases[] = {
      {SortBy::relevance, true, false, "rank ASC, f.name COLLATE ks_ci ASC"},
      {SortBy::relevance, false, true, "f.name COLLATE ks_ci DESC, f.id"},
      {SortBy::name, true, false, "f.name COLLATE ks_ci ASC, f.id"},
      {SortBy::duration, false, true,
       "CASE WHEN f.duration_samples IS NULL OR COALESCE(f.sample_rate, 0) = 0 THEN 1 ELSE 0 END, "
       "CAST(f.duration_samples AS REAL) / NULLIF(f.sample_rate, 0) DESC, f.id"},
      {SortBy::library, false, false,
       "(SELECT name FROM libraries WHERE id = f.library_id) COLLATE ks_ci ASC, f.library_id ASC, "
       "f.folder COLLATE ks_ci ASC, f.name COLLATE ks_ci ASC, f.id"},
      {SortBy::description, false, true,
       "COALESCE(f.description, '') = '', f.description COLLATE ks_ci DESC, f.name COLLATE ks_ci DESC, f.id"},
      {SortBy::peak, false, true, "f.peak_db IS NULL, f.peak_db DESC, f.id"},
      {SortBy::category, false, false,
       "COALESCE(f.category, '') = '', f.category COLLATE ks_ci ASC, f.subcategory COLLATE ks_ci ASC, f.id"},
      // The name after the starred key is always ascending.
      {SortBy::starred, false, true,
       "CASE WHEN f.id IN (SELECT f2.id FROM stars s JOIN libraries l2 ON l2.root_path = s.library_root "
       "JOIN files f2 ON f2.library_id = l2.id AND f2.rel_path = s.rel_path) THEN 0 ELSE 1 END DESC, "
       "f.name COLLATE ks_ci, f.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.sort)) + (c.desc ? " desc" : " asc"));
    EXPECT_EQ(ks_index::search::order_sql(c.sort, c.match, c.desc), c.want);
  }
}

TEST(SearchSql, SortNamesFromJson) {
  using ks_core::json::JsonError;
  using ks_core::json::Value;
  // Goes through the numbers from 0 to peak, so the enumerators must have no gaps up to there, and
  // one placed after peak is not reached.
  for (int i = 0; i <= static_cast<int>(SortBy::peak); ++i) {
    const auto sort = static_cast<SortBy>(i);
    SCOPED_TRACE(std::string(name(sort)));
    const auto read = ks_index::search::read_sort_by(Value(std::string(name(sort))));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sort);
  }
  // An object with one key and a null value reads as that direction. The bad values further down
  // each break one part of this: no object at all, a payload of 1, and two keys at once.
  const auto object = ks_index::search::read_sort_dir(Value::parse(R"({"desc":null})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, SortDir::desc);
  // The names are in camel case, so the spelling with an underscore is refused, and the message
  // has to show the accepted one.
  const auto unknown = ks_index::search::read_sort_by(Value("sample_rate"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, JsonError::Kind::invalid_value);
  EXPECT_NE(unknown.error().detail.find("`sampleRate`"), std::string::npos) << unknown.error().detail;
  for (const auto& bad : {Value(3), Value::parse(R"({"desc":1})"), Value::parse(R"({"asc":null,"desc":null})")}) {
    const auto r = ks_index::search::read_sort_dir(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JsonError::Kind::wrong_type);
  }
}

TEST(SearchSql, ResultJsonKeysInOrder) {
  SearchResult r;
  r.total = 10000;
  // Set when the count ran past 10000; `total` alone cannot tell exactly 10000 matches from more.
  r.total_capped = true;
  r.took_ms = 7;
  r.expanded_terms.push_back({"свуш", {"свуш", "swoosh"}, ks_index::search::ExpansionSource::translit});
  EXPECT_EQ(json_text(r), R"({"rows":[],"total":10000,"totalCapped":true,"tookMs":7,)"
                          R"("expandedTerms":[{"term":"свуш","variants":["свуш","swoosh"],"source":"translit"}]})");
}

// One catalogued sound as the tests write it: the files row, its full-text row and its tag keys.
struct Sound {
  // Has to be set to an id from add_library: the full-text row takes the library's name from that
  // row.
  std::int64_t library = 0;
  std::string rel_path;
  // Fills the format column only. The extension is stored as wav whatever stands here or in
  // rel_path.
  std::optional<std::string> format = "wav";
  std::optional<std::int64_t> sample_rate = 48000;
  // Length in samples, not in seconds: 48000 at the default rate of 48000 is one second.
  std::optional<std::int64_t> duration = 48000;
  std::optional<std::int64_t> bit_depth = 24;
  std::optional<std::int64_t> channels = 2;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> error;
  std::optional<double> peak;
  std::optional<std::int64_t> cover;
  std::vector<std::string> tags;
  std::string stems;  // the stems column, given as is
};

class Search : public ks_index::testing::Catalogue {
 protected:
  // Writes the files row first, because its id keys the full-text row and the tag rows. The path
  // is split at its last slash: "Doors/Wood/door_slam.wav" gives the folder "Doors/Wood" and the
  // name "door_slam", and a path without a slash gets an empty folder. Failures are reported with
  // EXPECT, as ASSERT would need a function that returns nothing.
  std::int64_t add_sound(const Sound& s) {
    const std::string rel = s.rel_path;
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Without a dot rfind gives npos, the largest size, so the minimum keeps the whole name.
    name.resize(std::min(name.size(), name.rfind('.')));
    // Builds the JSON array by hand: Door and Creak become ["Door","Creak"], and no tags give [].
    // Tags go in unescaped, so they must hold no quote or backslash.
    std::string tags_json = "[";
    for (const auto& t : s.tags) tags_json += (tags_json.size() > 1 ? ",\"" : "\"") + t + "\"";
    tags_json += "]";
    auto st = conn().prepare(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, duration_samples, sample_rate, "
        "bit_depth, channels, format, description, category, error, peak_db, cover_id, tags, added_at) "
        "VALUES (?1, ?2, ?3, ?4, 'wav', 10, 20, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 100)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(s.library, rel, folder, name, s.duration, s.sample_rate, s.bit_depth, s.channels, s.format,
                             s.description, s.category, s.error, s.peak, s.cover, tags_json));
    const auto done = st->execute();
    EXPECT_TRUE(done) << done.error().message;
    // Read before the next insert, which may change the connection's last rowid.
    const std::int64_t id = conn().last_insert_rowid();

    using ks_core::text::search_key;
    std::string tag_text;
    for (const auto& t : s.tags) tag_text += (tag_text.empty() ? "" : " ") + search_key(t);
    // The sound's own texts go in as search keys, the form that queries are folded to as well; the
    // library name goes in as stored. The stems are taken from the test, so a case decides which
    // inflections and translations lead to the file.
    auto fts = conn().prepare(
        "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems) "
        "VALUES (?1, ?2, ?3, ?4, '', ?5, (SELECT name FROM libraries WHERE id = ?6), ?7)");
    EXPECT_TRUE(fts);
    EXPECT_TRUE(fts->bind_all(id, search_key(name), search_key(s.description.value_or("")), tag_text,
                              search_key(folder), s.library, s.stems));
    EXPECT_TRUE(fts->execute());
    // One row per tag. The key is what a tag filter is compared with, which lets CREAK find a
    // sound tagged Creak.
    for (const auto& t : s.tags) {
      auto tag = conn().prepare("INSERT INTO file_tags (key, name, file_id) VALUES (?1, ?2, ?3)");
      EXPECT_TRUE(tag);
      EXPECT_TRUE(tag->bind_all(search_key(t), t, id));
      EXPECT_TRUE(tag->execute());
    }
    return id;
  }

  // The page SQLite itself gives for the full-text expression `match`: ranked, equal ranks in the
  // collation's order of names, each row's name and rank; a limit of 0 takes every match.
  std::vector<std::pair<std::string, double>> collated_page(const std::string& match, std::uint32_t limit,
                                                            std::uint32_t offset) {
    // The inner query cuts the page by rank alone and the outer one sorts what was cut. A name
    // therefore decides the place of a row within its page, but not which of several equally
    // ranked rows get onto the page.
    auto reference = conn().prepare(
        "SELECT f.name, m.rnk FROM (SELECT rowid AS rid, rank AS rnk FROM fts WHERE fts MATCH ?1 ORDER BY rank\n"
        "                           LIMIT ?2 OFFSET ?3) m JOIN files f ON f.id = m.rid\n"
        "         ORDER BY m.rnk, f.name COLLATE ks_ci");
    EXPECT_TRUE(reference) << reference.error().message;
    std::vector<std::pair<std::string, double>> rows;
    // SQLite takes a negative LIMIT as no limit, hence -1 for 0.
    if (!reference || !reference->bind_all(match, limit == 0 ? -1 : std::int64_t{limit}, offset)) return rows;
    // A failed step ends the loop like the last row does, so an error shows as a page that is too
    // short.
    while (reference->step().value_or(false))
      rows.emplace_back(reference->row().get<std::string>(0).value_or("?"),
                        reference->row().get<double>(1).value_or(0));
    return rows;
  }

  // Stores the filter as JSON text and returns the id by which other filters name it. The name is
  // the same for all of them, as lookups go by id.
  std::int64_t add_saved_search(const FilterSet& filter) {
    auto st = conn().prepare("INSERT INTO saved_searches (name, filter_json) VALUES ('s', ?1)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, ks_core::filter::json_text(filter)));
    EXPECT_TRUE(st->execute());
    return conn().last_insert_rowid();
  }
  // Replaces the filter once the id is known, which is how a test makes a saved search that names
  // itself or closes a loop.
  void set_saved_search(std::int64_t id, const FilterSet& filter) {
    auto st = conn().prepare("UPDATE saved_searches SET filter_json = ?2 WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(id, ks_core::filter::json_text(filter)));
    EXPECT_TRUE(st->execute());
  }
  std::int64_t add_quick_filter(const FilterSet& filter) {
    auto st = conn().prepare("INSERT INTO quick_filters (label, filter_json, sort_order) VALUES ('q', ?1, 0)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, ks_core::filter::json_text(filter)));
    EXPECT_TRUE(st->execute());
    return conn().last_insert_rowid();
  }

  // Sorts by name unless told otherwise, so that expected lists can be written down without
  // knowing any rank.
  std::expected<SearchResult, IndexError> search(const FilterSet& filter, SortBy sort = SortBy::name,
                                                 SortDir order = SortDir::asc, std::uint32_t limit = 200,
                                                 std::uint32_t offset = 0) {
    return index->search_sorted(filter, sort, order, limit, offset);
  }

  // The names of the page, or the error's display text as the only entry.
  Words names(const FilterSet& filter, SortBy sort = SortBy::name, SortDir order = SortDir::asc,
              std::uint32_t limit = 200, std::uint32_t offset = 0) {
    const auto r = search(filter, sort, order, limit, offset);
    // A failed search becomes an entry that matches no expected name, so the comparison fails and
    // prints the reason.
    if (!r) return {"error: " + r.error().display()};
    Words out;
    for (const auto& f : r->rows) out.push_back(f.name);
    return out;
  }

  // Writes many sounds in one statement pair: names "<stem> <i>" for i from 1 to n, folder "bulk".
  void add_bulk(std::int64_t library, std::string_view stem, int n) {
    ks_index::testing::exec(conn(), "BEGIN");
    // The recursive part counts from 1 to ?3, one row per sound. The stem "hum" gives hum00001,
    // hum00002 and so on; padding to five digits makes the order of names the order of numbers.
    auto files = conn().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3)\n"
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime)\n"
        "SELECT ?1, 'bulk/' || ?2 || printf('%05d', i) || '.wav', 'bulk', ?2 || printf('%05d', i), 'wav', 1, 1 FROM n");
    ASSERT_TRUE(files);
    ASSERT_TRUE(files->bind_all(library, stem, n));
    ASSERT_TRUE(files->execute());
    // Puts a space after the stem in the full-text name, "hum 00001", so that the stem is a word
    // of its own. Only files without a full-text row are taken, which leaves sounds written
    // earlier by add_sound as they are.
    auto fts = conn().prepare(
        "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems)\n"
        "SELECT id, ?1 || ' ' || substr(name, length(?1) + 1), '', '', '', folder, '', '' FROM files\n"
        "WHERE rowid NOT IN (SELECT rowid FROM fts)");
    ASSERT_TRUE(fts);
    ASSERT_TRUE(fts->bind(1, stem));
    ASSERT_TRUE(fts->execute());
    ks_index::testing::exec(conn(), "COMMIT");
  }
};

// A small catalogue with one sound for each facet to tell apart.
class SeededSearch : public Search {
 protected:
  // The base set-up comes first, since adding libraries and sounds needs its open catalogue. The
  // order of the sounds matters too: they get the ids 1 to 5, by which the collections test names
  // them and by which equal sort keys are settled.
  void SetUp() override {
    Search::SetUp();
    alpha = add_library("/lib/alpha", "Alpha");
    beta = add_library("/lib/beta", "Beta");
    add_sound({.library = alpha,
               .rel_path = "Doors/Wood/door_slam.wav",
               .description = "heavy door slam",
               .peak = -1.0,
               .cover = 1,
               .tags = {"Door"}});
    // Differs from the first door in what the facets look at: flac, 44100 Hz, one channel, and a
    // peak of 0.0 that counts as clipping. Its description is empty rather than absent, so that
    // the sort tests cover both. 441000 samples at 44100 Hz are 10 seconds.
    add_sound({.library = alpha,
               .rel_path = "Doors/Metal/door_creak.wav",
               .format = "flac",
               .sample_rate = 44100,
               .duration = 441000,
               .bit_depth = 16,
               .channels = 1,
               .description = "",
               .peak = 0.0,
               .tags = {"Door", "Creak"}});
    add_sound({.library = beta,
               .rel_path = "Windows/window_open.wav",
               .format = "mp3",
               .duration = 960000,
               .description = "window opening",
               .category = "WINDOW",
               .cover = 2,
               .tags = {"Window"}});
    // The sound with unknown values: no rate, length, depth, peak or description. It shows where
    // missing values sort, and that an unknown peak passes the clipping filter.
    add_sound({.library = beta,
               .rel_path = "Weather/Rain/rain_roof.wav",
               .sample_rate = std::nullopt,
               .duration = std::nullopt,
               .bit_depth = std::nullopt,
               .channels = 6,
               .category = "RAIN"});
    // Described in Russian only. The word footstep stands in none of its texts but the stems, so a
    // query for it proves that this column is searched.
    add_sound({.library = alpha,
               .rel_path = "Зима/Лес/шаги_по_снегу.wav",
               .sample_rate = 96000,
               .duration = 480000,
               .description = "тяжёлые шаги",
               .stems = "шаг по снег тяжел зим лес step footstep snow"});
  }
  std::int64_t alpha = 0, beta = 0;
};

// Values within one facet widen the result and different facets narrow it: two libraries give the
// files of either, while library Beta together with 44100 Hz gives none. Expected names are in
// name order, Latin before Cyrillic.
TEST_F(SeededSearch, EachFacetAloneAndCombined) {
  // A star is keyed by the library's root and the relative path, not by a file id, so the search
  // has to join it back to the file.
  auto star = conn().prepare("INSERT INTO stars (library_root, rel_path, at) VALUES ('/lib/beta', ?1, 5)");
  ASSERT_TRUE(star);
  ASSERT_TRUE(star->bind(1, "Windows/window_open.wav"));
  ASSERT_TRUE(star->execute());

  struct Case {
    std::string_view label;
    FilterSet filter;
    Words want;  // by name
  };
  const Case cases[] = {
      {"nothing set", {}, {"door_creak", "door_slam", "rain_roof", "window_open", "шаги_по_снегу"}},
      {"a word", {.query = "door"}, {"door_creak", "door_slam"}},
      {"a word and an excluded one", {.query = "door -creak"}, {"door_slam"}},
      {"only an excluded word", {.query = "-door"}, {"rain_roof", "window_open", "шаги_по_снегу"}},
      {"the ampersand does not empty the result", {.query = "door & slam"}, {"door_slam"}},
      {"an English word finds the Russian-described file through its stems", {.query = "footstep"}, {"шаги_по_снегу"}},
      {"a Russian inflection finds its stem", {.query = "шагами"}, {"шаги_по_снегу"}},
      {"one library", {.libraries = {beta}}, {"rain_roof", "window_open"}},
      {"two libraries: either",
       {.libraries = {beta, alpha}},
       {"door_creak", "door_slam", "rain_roof", "window_open", "шаги_по_снегу"}},
      {"an unknown library", {.libraries = {999}}, {}},
      {"folder and below", {.folders = {"/Doors/"}}, {"door_creak", "door_slam"}},
      {"two folders", {.folders = {"Doors/Wood", "Weather"}}, {"door_slam", "rain_roof"}},
      {"formats", {.formats = {AudioFormat::flac, AudioFormat::mp3}}, {"door_creak", "window_open"}},
      {"sample rate", {.sample_rates = {44100, 96000}}, {"door_creak", "шаги_по_снегу"}},
      {"channels", {.channels = {6}}, {"rain_roof"}},
      {"no clipping: unknown or below the threshold",
       {.no_clipping = true},
       {"door_slam", "rain_roof", "window_open", "шаги_по_снегу"}},
      {"starred", {.starred = true}, {"window_open"}},
      {"pack covers", {.covers = {2, 1}}, {"door_slam", "window_open"}},
      {"tags by their search key", {.tags = {"CREAK"}}, {"door_creak"}},
      {"two tags: either", {.tags = {"creak", "window"}}, {"door_creak", "window_open"}},
      {"word, library and format together",
       {.query = "door", .libraries = {alpha}, .formats = {AudioFormat::wav}},
       {"door_slam"}},
      {"facets that exclude each other", {.libraries = {beta}, .sample_rates = {44100}}, {}},
      {"tag, clipping and folder together",
       {.folders = {"Doors"}, .no_clipping = true, .tags = {"door"}},
       {"door_slam"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names(c.filter), c.want);
  }
}

// The fast path needs a query with included words, ascending relevance and no facet. Each case
// after the first gives up one of these and must count through the files table, or without a
// full-text join when no word is included.
TEST_F(SeededSearch, WhichPathASearchTakes) {
  // The limit is one above the cap of 10000, so the count can tell "exactly 10000" from "more"
  // without visiting further matches.
  const std::string fast_count = "SELECT COUNT(*) FROM (SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT 10001)";
  struct Case {
    std::string_view label;
    FilterSet filter;
    SortBy sort;
    SortDir dir;
    std::string count;  // the count statement that must run
  };
  const Case cases[] = {
      {"a word in relevance order", {.query = "door"}, SortBy::relevance, SortDir::asc, fast_count},
      {"descending relevance",
       {.query = "door"},
       SortBy::relevance,
       SortDir::desc,
       "SELECT COUNT(*) FROM (SELECT 1 FROM fts CROSS JOIN files f ON f.id = fts.rowid WHERE fts MATCH ? LIMIT 10001)"},
      {"another sort",
       {.query = "door"},
       SortBy::name,
       SortDir::asc,
       "SELECT COUNT(*) FROM (SELECT 1 FROM fts CROSS JOIN files f ON f.id = fts.rowid WHERE fts MATCH ? LIMIT 10001)"},
      {"a facet",
       {.query = "door", .libraries = {alpha}},
       SortBy::relevance,
       SortDir::asc,
       "SELECT COUNT(*) FROM (SELECT 1 FROM fts CROSS JOIN files f ON f.id = fts.rowid WHERE fts MATCH ? AND "
       "f.library_id IN (?) LIMIT 10001)"},
      {"no query", {}, SortBy::relevance, SortDir::asc, "SELECT COUNT(*) FROM (SELECT 1 FROM files f  LIMIT 10001)"},
      {"only excluded words",
       {.query = "-door"},
       SortBy::relevance,
       SortDir::asc,
       "SELECT COUNT(*) FROM (SELECT 1 FROM files f WHERE f.id NOT IN (SELECT rowid FROM fts WHERE fts MATCH ?) "
       "LIMIT 10001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so it holds the statements of this search alone.
    StatementLog log(conn().handle());
    const auto r = search(c.filter, c.sort, c.dir);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(log.ran(c.count)) << ::testing::PrintToString(log.texts);
    // Checked in both directions: the fast count must run where expected and must be absent in the
    // other cases.
    EXPECT_EQ(log.ran(fast_count), c.count == fast_count);
  }
}

// Fixed bug: with a match and an indexed facet the planner looped over the facet's index and ran
// the full-text query once per file (a minute for one library on 100,000 files).
TEST_F(SeededSearch, AMatchWithFacetsReadsTheFullTextTableOnce) {
  // Each filter joins the word with facets on columns that might tempt the planner to start from
  // the files table. The CROSS JOIN in the statements prevents that, because SQLite does not
  // reorder its two sides.
  const FilterSet filters[] = {{.query = "door", .libraries = {alpha}},
                               {.query = "door", .sample_rates = {48000}, .channels = {2}},
                               {.query = "door", .folders = {"Doors"}, .formats = {AudioFormat::wav}}};
  for (const auto& filter : filters) {
    for (const SortBy sort : {SortBy::relevance, SortBy::name, SortBy::duration}) {
      SCOPED_TRACE(ks_core::filter::json_text(filter) + " " + std::string(name(sort)));
      std::vector<std::string> texts;
      {
        // Closed before the plans are read, so that the EXPLAIN statements below do not land in
        // the log; the texts are copied out for that reason.
        StatementLog log(conn().handle());
        ASSERT_TRUE(search(filter, sort));
        texts = log.texts;
      }
      std::size_t checked = 0;
      for (const auto& sql : texts) {
        // Keeps the two statements that use the match, the count and the page of ids. The one that
        // loads rows by id has no full-text part to examine.
        if (!sql.starts_with("SELECT COUNT(*) FROM (SELECT 1 FROM fts") && !sql.starts_with("SELECT f.id FROM fts"))
          continue;
        // The logged text still has its placeholders. They can stay unbound, since EXPLAIN QUERY
        // PLAN describes the loops without running them.
        auto plan = conn().prepare("EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(plan) << plan.error().message;
        std::string first_loop;
        // The plan lists nested loops from the outside in, so the first row that begins with SCAN
        // or SEARCH is the outer loop. Other rows, such as one for a temporary sort tree, are
        // passed over. Column 3 holds the description.
        while (first_loop.empty()) {
          const auto more = plan->step();
          ASSERT_TRUE(more);
          if (!*more) break;
          const auto detail = plan->row().get<std::string>(3);
          ASSERT_TRUE(detail);
          if (detail->starts_with("SCAN") || detail->starts_with("SEARCH")) first_loop = *detail;
        }
        // With the full-text table outermost the match is evaluated once and each hit looks up its
        // file. As an inner loop it would be evaluated again for each file.
        EXPECT_TRUE(first_loop.starts_with("SCAN fts VIRTUAL TABLE")) << first_loop << "\n" << sql;
        ++checked;
      }
      // Makes sure that both statements were found; with a changed SQL text the loop would
      // otherwise pass without looking at a plan.
      EXPECT_EQ(checked, 2u);
    }
  }
}

// One broken file in the catalogue is enough to rule out the fast path, since the full-text table
// alone cannot tell which matches have an error. The count then needs the condition on f.error.
TEST_F(SeededSearch, BrokenFilesLeaveTheFastPathAndAreLeftOutUnlessIncluded) {
  add_sound({.library = alpha, .rel_path = "Doors/door_broken.wav", .error = "bad header"});
  {
    StatementLog log(conn().handle());
    const auto r = search({.query = "door"}, SortBy::relevance);
    ASSERT_TRUE(r);
    EXPECT_TRUE(
        log.ran("SELECT COUNT(*) FROM (SELECT 1 FROM fts CROSS JOIN files f ON f.id = fts.rowid WHERE fts MATCH ? "
                "AND f.error IS NULL LIMIT 10001)"))
        << ::testing::PrintToString(log.texts);
    // Three files match door, but the broken one is left out of the total as well as of the rows.
    EXPECT_EQ(r->total, 2u);
  }
  EXPECT_EQ(names({.query = "door"}), (Words{"door_creak", "door_slam"}));
  EXPECT_EQ(names({.query = "door", .include_broken = true}), (Words{"door_broken", "door_creak", "door_slam"}));
}

// Both words must match, so the missing cat empties the page. The expansions are reported all the
// same, in the order of the query, because they come from the words and not from the rows.
TEST_F(SeededSearch, RelevanceOrderAndExpandedTerms) {
  add_sound({.library = beta, .rel_path = "x/door_door_door.wav", .description = "door door door"});
  const auto r = search({.query = "door кошка"}, SortBy::relevance);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->rows.empty());             // no cat here
  ASSERT_EQ(r->expanded_terms.size(), 2u);  // door reaches дверь; кошка reaches cat
  EXPECT_EQ(r->expanded_terms[0].term, "door");
  EXPECT_EQ(r->expanded_terms[1].term, "кошка");

  const auto ranked = search({.query = "door"}, SortBy::relevance);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->rows.size(), 3u);
  // It has door three times in the name and three times in the description, which gives it the
  // best rank.
  EXPECT_EQ(ranked->rows.front().name, "door_door_door");  // the best match first
}

// The fast path's pages against FTS5's own ORDER BY rank, ties of rank broken by name: many files
// rank equal (the same texts but for their names), added with names out of id order, and the
// pages cut through runs of equal rank.
TEST_F(Search, RelevancePagesFollowTheFullTextRankThroughTies) {
  const auto lib = add_library("/lib/ties");
  const char* const descriptions[] = {"door", "door slam", "door door", "slam door wood", "door wood"};
  // As 17 and 46 have no common factor, i * 17 % 46 takes each value from 0 to 45 once, so the
  // names are distinct: i = 0 gives a0, i = 1 gives r0 and i = 2 gives 34, which is i1. The five
  // descriptions take turns, so each is used at least nine times and the runs of equal rank are
  // longer than a page of seven.
  for (int i = 0; i < 46; ++i) {
    const int letter = (i * 17) % 46;  // names out of id order
    const std::string name = std::string(1, static_cast<char>('a' + letter % 26)) + std::to_string(letter / 26);
    add_sound({.library = lib, .rel_path = "t/" + name + ".wav", .description = descriptions[i % 5]});
  }
  add_sound({.library = lib, .rel_path = "t/zz.wav", .description = "slam"});  // no match
  const FilterSet filter{.query = "door"};
  // Taken from the handle, so that the reference query and the search evaluate the same
  // expression.
  const auto match = index->fts_expressions(ks_core::query::parse(filter.query)).positive;
  ASSERT_TRUE(match);
  struct Page {
    std::uint32_t limit;
    std::uint32_t offset;
  };
  // The three pages of seven follow one another and cut through runs. Ten from 40 reaches past the
  // 46 matches and yields six rows; limit 0 from 3 yields all but the first three.
  for (const Page page : {Page{200, 0}, Page{7, 0}, Page{7, 7}, Page{7, 14}, Page{10, 40}, Page{0, 3}}) {
    SCOPED_TRACE(std::to_string(page.limit) + " from " + std::to_string(page.offset));
    Words want;
    for (auto& [name, rank] : collated_page(*match, page.limit, page.offset)) want.push_back(std::move(name));
    EXPECT_EQ(names(filter, SortBy::relevance, SortDir::asc, page.limit, page.offset), want);
    // Two empty lists would be equal, so a failed reference query must not count as agreement.
    EXPECT_FALSE(want.empty());
  }
}

// Files of equal rank come in the collation's order of their names, also where only case, ё, a
// decomposed letter, or a letter without an in-place lower case tells them apart: the page SQLite
// gives when it sorts by the collation itself, for the whole page and for a page cut mid-run.
TEST_F(Search, RelevanceTiesFollowTheCollationOfNames) {
  const auto lib = add_library("/lib/ties");
  const std::string names_in_id_order[] = {"b",    "B",          "a2", "A1", "елка", "Ёлка",
                                           "ЕЛКА", "Е\u0308лка", "İx", "ix", "Ix",   "ёлка"};
  for (const auto& name : names_in_id_order)
    add_sound({.library = lib, .rel_path = "t/" + name + ".wav", .description = "door"});
  const FilterSet filter{.query = "door"};
  const auto match = index->fts_expressions(ks_core::query::parse(filter.query)).positive;
  ASSERT_TRUE(match);
  // Limit 0 returns the whole run of twelve. With 7 the cut falls inside the run, so the full-text
  // order decides which seven files are on the page and the collation decides their order there.
  for (const std::uint32_t limit : {0u, 7u}) {
    SCOPED_TRACE(limit);
    Words want;
    std::vector<double> ranks;
    for (auto& [name, rank] : collated_page(*match, limit, 0)) {
      want.push_back(std::move(name));
      ranks.push_back(rank);
    }
    // Also protects ranks.front() below, which needs at least one row.
    ASSERT_EQ(want.size(), limit == 0 ? std::size(names_in_id_order) : limit);
    EXPECT_EQ(std::ranges::count(ranks, ranks.front()), std::ssize(ranks));  // one run of ties
    EXPECT_EQ(names(filter, SortBy::relevance, SortDir::asc, limit), want);
  }
}

// The fast path reads its page through its own join: every row equals the file as looked up alone
// (star, markers, cover, tags, clipping and absent values included), for a starred and an
// unstarred file of the same relative path in two libraries.
TEST_F(SeededSearch, FastPathRowsAreTheFilesAsLookedUpAlone) {
  // Has the same relative path as a sound in Alpha. The star set next names the root of Alpha, so
  // a join on the path alone would mark both files.
  add_sound({.library = beta, .rel_path = "Doors/Wood/door_slam.wav", .description = "door", .tags = {"Door"}});
  ks_index::testing::exec(conn(),
                          "INSERT INTO stars (library_root, rel_path, at) VALUES ('/lib/alpha', "
                          "'Doors/Wood/door_slam.wav', 5);"
                          "UPDATE files SET markers = '[{\"at\":12,\"name\":\"hit\"}]' WHERE name = 'door_creak'");
  StatementLog log(conn().handle());
  const auto r = search({.query = "door"}, SortBy::relevance);
  ASSERT_TRUE(r) << r.error().display();
  // Confirms the road taken: rows from the general path would prove nothing about the join tested
  // here.
  ASSERT_TRUE(log.ran("SELECT COUNT(*) FROM (SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT 10001)"));
  ASSERT_EQ(r->rows.size(), 3u);
  std::size_t starred = 0;
  for (const auto& row : r->rows) {
    SCOPED_TRACE(row.rel_path + " in " + row.library_name);
    const auto alone = index->file(row.id);
    // The lookup has to succeed and also find the file before it is dereferenced twice.
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ(row, **alone);
    starred += row.starred ? 1 : 0;
    if (row.name == "door_creak") {
      // Two rows that both lost their markers would still be equal, so the one marker written
      // above is counted.
      EXPECT_EQ(row.markers.size(), 1u);
    }
  }
  EXPECT_EQ(starred, 1u);
}

// The fast path reads no page past the counted matches: a word found nowhere, or an offset at or
// past the last match, costs the count alone and gives an empty page with the right total.
TEST_F(SeededSearch, FastPathReadsNoPagePastTheMatches) {
  // Two sounds match door. Offset 1 leaves one row to read, while offsets 2 and 5 lie at or past
  // the total and can be answered from the count alone.
  struct Case {
    std::string_view label;
    std::string query;
    std::uint32_t offset;
    std::uint64_t total;
    std::size_t rows;
  };
  const Case cases[] = {
      {"a word found nowhere", "zebra", 0, 0, 0},
      {"at the last match", "door", 2, 2, 0},
      {"past the last match", "door", 5, 2, 0},
      {"on the last match", "door", 1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatementLog log(conn().handle());
    const auto r = search({.query = c.query}, SortBy::relevance, SortDir::asc, 200, c.offset);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(log.ran("SELECT COUNT(*) FROM (SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT 10001)"));
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(r->rows.size(), c.rows);
    // This is how the statement that reads the page begins. It may run once when there are rows to
    // give and not at all when the count has shown that there are none.
    EXPECT_EQ(log.count_starting("SELECT f.id, f.library_id"), c.rows == 0 ? 0u : 1u);
  }
}

TEST_F(SeededSearch, MissingValuesSortLastBothWays) {
  struct Case {
    SortBy sort;
    SortDir dir;
    Words want;
  };
  // Durations compare in seconds, not in samples: window_open has 960000 / 48000 = 20, door_creak
  // 10, the steps 480000 / 96000 = 5 and door_slam 1. The two sounds at 48000 Hz stay in id order
  // both ways, because f.id is not reversed. Sorting by library descending reverses the folders
  // inside each library as well.
  const Case cases[] = {
      {SortBy::sample_rate, SortDir::asc, {"door_creak", "door_slam", "window_open", "шаги_по_снегу", "rain_roof"}},
      {SortBy::sample_rate, SortDir::desc, {"шаги_по_снегу", "door_slam", "window_open", "door_creak", "rain_roof"}},
      // Empty and absent descriptions last (among them NULL sorts as the smallest value).
      {SortBy::description, SortDir::asc, {"door_slam", "window_open", "шаги_по_снегу", "rain_roof", "door_creak"}},
      {SortBy::description, SortDir::desc, {"шаги_по_снегу", "window_open", "door_slam", "door_creak", "rain_roof"}},
      {SortBy::duration, SortDir::desc, {"window_open", "door_creak", "шаги_по_снегу", "door_slam", "rain_roof"}},
      {SortBy::category, SortDir::asc, {"rain_roof", "window_open", "door_slam", "door_creak", "шаги_по_снегу"}},
      {SortBy::library, SortDir::desc, {"window_open", "rain_roof", "шаги_по_снегу", "door_slam", "door_creak"}},
      {SortBy::peak, SortDir::asc, {"door_slam", "door_creak", "window_open", "rain_roof", "шаги_по_снегу"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.sort)) + " " + std::string(name(c.dir)));
    EXPECT_EQ(names({}, c.sort, c.dir), c.want);
  }
}

TEST_F(SeededSearch, LimitZeroGivesEverythingFromTheOffset) {
  EXPECT_EQ(names({}, SortBy::name, SortDir::asc, 0, 2), (Words{"rain_roof", "window_open", "шаги_по_снегу"}));
  // The same rule on the fast path: two matches, the first skipped, one left.
  EXPECT_EQ(names({.query = "door"}, SortBy::relevance, SortDir::asc, 0, 1).size(), 1u);
  EXPECT_EQ(names({}, SortBy::name, SortDir::asc, 2, 1), (Words{"door_slam", "rain_roof"}));
  const auto r = search({}, SortBy::name, SortDir::asc, 0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 5u);  // the count ignores the page
}

// The collections form a line from top through mid to leaf, with other beside it. File 1 is in
// top, file 3 in leaf and file 4 in other, so asking for top has to go down two levels to find
// window_open.
TEST_F(SeededSearch, CollectionsStandForTheirWholeSubtree) {
  ks_index::testing::exec(conn(),
                          "INSERT INTO collections (id, parent_id, name) VALUES (1, NULL, 'top'), (2, 1, 'mid'), "
                          "(3, 2, 'leaf'), (4, NULL, 'other');"
                          "INSERT INTO collection_items (collection_id, file_id, added_at) VALUES "
                          "(1, 1, 0), (3, 3, 0), (4, 4, 0);");
  EXPECT_EQ(names({.collections = {1}}), (Words{"door_slam", "window_open"}));
  EXPECT_EQ(names({.collections = {2}}), (Words{"window_open"}));
  EXPECT_EQ(names({.collections = {4, 3}}), (Words{"rain_roof", "window_open"}));
  // An unknown collection gives nothing; it is not treated as a missing restriction.
  EXPECT_EQ(names({.collections = {77}}), (Words{}));
  // Parent links that loop do not loop the walk.
  ks_index::testing::exec(conn(), "UPDATE collections SET parent_id = 3 WHERE id = 1");
  // The links now run in a ring, so top lies below leaf and thereby below mid. Its door_slam joins
  // the result, and the walk ends once it meets a collection again.
  EXPECT_EQ(names({.collections = {2}}), (Words{"door_slam", "window_open"}));
}

// Stored filters narrow the result together with the outer facets. One that is missing or
// unreadable restricts nothing, unlike an unknown library or collection, which empties the result.
TEST_F(SeededSearch, SavedSearchesAndQuickFiltersNest) {
  const auto doors = add_saved_search({.query = "door"});
  const auto alpha_only = add_quick_filter({.libraries = {alpha}});
  const auto wav_only = add_quick_filter({.formats = {AudioFormat::wav}});
  const auto empty = add_saved_search({});
  const auto gone = add_saved_search({.query = "rain"});
  // Deleted while its id is kept, so the quick filter made next refers to a saved search that no
  // longer exists.
  ks_index::testing::exec(conn(), "DELETE FROM saved_searches WHERE id = " + std::to_string(gone));
  const auto names_gone = add_quick_filter({.saved_searches = {gone}});
  const auto not_creak = add_saved_search({.query = "-creak"});
  const auto broken_json = add_quick_filter({});
  // Overwritten directly, because the helper writes well-formed JSON only.
  ks_index::testing::exec(conn(),
                          "UPDATE quick_filters SET filter_json = '{' WHERE id = " + std::to_string(broken_json));

  struct Case {
    std::string_view label;
    FilterSet filter;
    Words want;
  };
  const Case cases[] = {
      {"a saved search applies its query", {.saved_searches = {doors}}, {"door_creak", "door_slam"}},
      {"two quick filters: the intersection",
       {.quick_filters = {alpha_only, wav_only}},
       {"door_slam", "шаги_по_снегу"}},
      {"nested and outer facets together", {.query = "slam", .saved_searches = {doors}}, {"door_slam"}},
      {"a saved search of only excluded words", {.saved_searches = {not_creak, doors}}, {"door_slam"}},
      {"a saved search that restricts nothing",
       {.saved_searches = {empty}},
       {"door_creak", "door_slam", "rain_roof", "window_open", "шаги_по_снегу"}},
      {"a quick filter naming a deleted saved search restricts nothing",
       {.libraries = {beta}, .quick_filters = {names_gone}},
       {"rain_roof", "window_open"}},
      {"a stored filter that does not read applies as the default",
       {.libraries = {beta}, .quick_filters = {broken_json}},
       {"rain_roof", "window_open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names(c.filter), c.want);
  }
}

// A saved search may occur once in the whole tree of nested filters. Two quick filters that both
// include the same one form no loop, yet they are refused like a real cycle.
TEST_F(SeededSearch, RepeatedOrTooDeepNestingIsAFilterCycle) {
  const auto self = add_saved_search({});
  // The id exists only after the insert, so the reference to itself takes a second step.
  set_saved_search(self, {.query = "door", .saved_searches = {self}});
  const auto doors = add_saved_search({.query = "door"});
  const auto a = add_quick_filter({.saved_searches = {doors}});
  const auto b = add_quick_filter({.saved_searches = {doors}});
  // Two saved searches naming each other through a quick filter.
  const auto ping = add_saved_search({});
  // Closes a ring of two kinds: pong names ping, and ping is then rewritten to name pong. The walk
  // has to remember what it visited across saved searches and quick filters.
  const auto pong = add_quick_filter({.saved_searches = {ping}});
  set_saved_search(ping, {.quick_filters = {pong}});

  // A chain s1 -> s2 -> ... -> sN, the last restricting to door.
  const auto chain = [this](int length) {
    // Built from the innermost end: the first row holds the query, each later one wraps the row
    // before, and the outermost id is returned. chain(8) therefore makes one query and seven
    // wrappers.
    std::int64_t next = add_saved_search({.query = "slam"});
    for (int i = 1; i < length; ++i) next = add_saved_search({.saved_searches = {next}});
    return next;
  };
  // Eight levels are the deepest nesting that is still searched, counting the outermost saved
  // search as the first.
  const auto eight = chain(8);
  const auto nine = chain(9);

  struct Case {
    std::string_view label;
    FilterSet filter;
    bool cycle;
  };
  const Case cases[] = {
      {"a saved search naming itself", {.saved_searches = {self}}, true},
      {"the same saved search twice", {.saved_searches = {doors, doors}}, true},
      {"two quick filters both including one saved search", {.quick_filters = {a, b}}, true},
      {"a saved search and a quick filter naming each other", {.saved_searches = {ping}}, true},
      {"eight levels deep", {.saved_searches = {eight}}, false},
      {"nine levels deep", {.saved_searches = {nine}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = search(c.filter);
    if (c.cycle) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IndexError::Kind::filter_cycle);
      EXPECT_EQ(ui(r.error()).code, "index.filterCycle");
    } else {
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->rows.size(), 1u);
      // Only the chain of eight gets here. Its innermost query slam finds this one file, which
      // shows that the last level was applied and not silently dropped.
      EXPECT_EQ(r->rows[0].name, "door_slam");
    }
  }
}

TEST_F(Search, FoldersMatchThemselvesAndBelowWithPercentAndUnderscoreLiteral) {
  const auto lib = add_library("/lib/x");
  // The paths are near misses of each other. Foo/Barn begins like Foo/Bar, and 50%_off_more like
  // 50%_off, so a slash has to follow the folder's name. 50xxoff and 50%Xoff would match if % or _
  // acted as LIKE wildcards. The C++ text a\\b stands for one backslash and a\\\\b for two.
  for (const char* rel : {"Foo/Bar/a.wav", "Foo/Bar/Baz/b.wav", "Foo/Barn/c.wav", "Foo/d.wav", "Promo/50%_off/e.wav",
                          "Promo/50xxoff/f.wav", "Promo/50%_off_more/g.wav", "Promo/50%_off/sub/h.wav",
                          "Promo/50%Xoff/i.wav", "Promo/a\\b/j.wav", "Promo/a\\\\b/k.wav", "root.wav"})
    add_sound({.library = lib, .rel_path = rel});
  struct Case {
    std::string folder;
    Words want;
  };
  // Slashes at the ends are ignored, so "/Foo/Bar/" equals Foo/Bar. What remains of "/" is the
  // empty folder, which matches root.wav and not the whole library.
  const Case cases[] = {
      {"/Foo/Bar/", {"a", "b"}}, {"Foo", {"a", "b", "c", "d"}}, {"Promo/50%_off", {"e", "h"}}, {"Promo/a\\b", {"j"}},
      {"/", {"root"}},  // only the library root itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(names({.folders = {c.folder}}), c.want);
  }
}

TEST_F(Search, TheCountStopsAtTheCap) {
  const auto lib = add_library("/lib/bulk");
  // One more than the cap, the smallest number for which the total is cut and the flag is set.
  add_bulk(lib, "hum", 10001);
  struct Case {
    std::string_view label;
    FilterSet filter;
    SortBy sort;
  };
  // One case for each form of the count statement, as the cap has to hold in all three.
  const Case cases[] = {
      {"fast path", {.query = "hum"}, SortBy::relevance},
      {"general path with a match", {.query = "hum"}, SortBy::name},
      {"no query", {}, SortBy::name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto over = search(c.filter, c.sort);
    ASSERT_TRUE(over) << over.error().display();
    EXPECT_EQ(over->total, 10000u);
    EXPECT_TRUE(over->total_capped);
    EXPECT_EQ(over->rows.size(), 200u);
  }
  // Leaves exactly 10000 sounds, so the total stays the same and only the flag changes. The
  // full-text row goes first, because its rowid is looked up in the files row that the second
  // statement removes.
  ks_index::testing::exec(conn(),
                          "DELETE FROM fts WHERE rowid = (SELECT id FROM files WHERE name = 'hum00001');"
                          "DELETE FROM files WHERE name = 'hum00001'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto exact = search(c.filter, c.sort);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->total, 10000u);
    EXPECT_FALSE(exact->total_capped);
  }
}

TEST_F(Search, PagesAreLoadedInOrderFiveHundredIdsAtATime) {
  const auto lib = add_library("/lib/bulk");
  add_bulk(lib, "p", 1200);
  {
    StatementLog log(conn().handle());
    const auto all = search({}, SortBy::name, SortDir::desc, 0);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->rows.size(), 1200u);
    // SQL promises no order for rows fetched with IN, so each batch has to be put back into the
    // order of its ids. Names run from p01200 down to p00001, and a mistake where batches meet
    // would show at index 500 or 1000.
    for (std::size_t i = 0; i < all->rows.size(); ++i) {
      char want[16];
      std::snprintf(want, sizeof want, "p%05zu", 1200 - i);
      ASSERT_EQ(all->rows[i].name, want) << "at " << i;
    }
    const std::string load = "SELECT " + std::string(ks_index::rows::kFileColumns) +
                             " FROM files f JOIN libraries l ON l.id = f.library_id WHERE f.id IN (";
    // 1200 ids make batches of 500, 500 and 200.
    EXPECT_EQ(log.count_starting(load), 3u);
  }
  EXPECT_EQ(names({}, SortBy::name, SortDir::asc, 200, 1150).size(), 50u);
  // Offset 998 skips p00001 to p00998. The page before it begins at 1150 of 1200, so fewer rows
  // than its limit are left.
  EXPECT_EQ(names({}, SortBy::name, SortDir::asc, 3, 998), (Words{"p00999", "p01000", "p01001"}));
}

TEST_F(Search, FilesInOrderKeepsTheIdOrderSkipsUnknownAndRepeatedIds) {
  const auto lib = add_library("/lib/x");
  const auto a = add_sound({.library = lib, .rel_path = "a.wav"});
  const auto b = add_sound({.library = lib, .rel_path = "b.wav"});
  // The second b is dropped and 999 has no row, so four ids give two files, b before a as asked
  // and not in id order.
  const std::vector<std::int64_t> ids = {b, 999, a, b};
  const auto files = index->files_in_order(ids);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "b");
  EXPECT_EQ((*files)[1].name, "a");
  const auto none = index->files_in_order({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The search slot interrupts an older search from another thread while it runs; the older call
// returns the database error and the handle serves the next search.
TEST_F(Search, AnInterruptedSearchFailsAndTheHandleStaysUsable) {
  const auto lib = add_library("/lib/bulk");
  add_bulk(lib, "hum", 2000);

  // Shared by the searching thread and the thread that interrupts it. The latches fix the order:
  // the search reports that its count is running, the other thread interrupts it, and only then
  // does the search go on. Without them the interrupt could come before the search began or after
  // it ended.
  struct Slot {
    ks_sqlite::Interrupter interrupter;
    std::latch running{1};
    std::latch interrupted{1};
    sqlite3* db = nullptr;
    // Read and written only in the progress callback, which runs on the searching thread, so it
    // needs no lock. It makes the callback wait once, as a latch cannot be counted down again.
    bool first = true;
    // Whether the count statement is among the running ones (earlier, smaller reads fail softly).
    [[nodiscard]] bool counting() const noexcept {
      // Goes through all statements prepared on the connection. A busy one has been stepped and is
      // neither finished nor reset, which tells a running count from one that is merely kept
      // prepared.
      for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st))
        if (const char* sql = sqlite3_sql(st);
            sqlite3_stmt_busy(st) && sql != nullptr && std::string_view(sql).starts_with("SELECT COUNT(*)"))
          return true;
      return false;
    }
  } slot;
  slot.interrupter = index->interrupter();
  slot.db = conn().handle();
  // Called by SQLite on the searching thread while a statement runs: the first call waits until
  // another thread has interrupted the connection.
  const auto progress = [](void* p) noexcept -> int {
    auto* s = static_cast<Slot*>(p);
    if (s->first && s->counting()) {
      s->first = false;
      s->running.count_down();
      s->interrupted.wait();
    }
    // Zero lets the statement continue. Another value would make SQLite abort it by itself, and
    // the failure would no longer prove that the interrupter works.
    return 0;
  };
  // Asks for a call about every 100 steps of SQLite's virtual machine, often enough to catch the
  // count over 2000 sounds while it runs.
  sqlite3_progress_handler(conn().handle(), 100, progress, &slot);
  // Waits until the count is running, interrupts it and then releases the callback. `slot` is
  // declared before the thread, so it outlives it.
  std::jthread newer([&slot] {
    slot.running.wait();
    slot.interrupter.interrupt();
    slot.interrupted.count_down();
  });
  const auto old = search({.query = "hum"}, SortBy::relevance);
  newer.join();
  // Removed before the next searches and before `slot` goes out of scope, since the handler holds
  // a pointer to it.
  sqlite3_progress_handler(conn().handle(), 0, nullptr, nullptr);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, IndexError::Kind::database);
  EXPECT_TRUE(old.error().interrupted()) << old.error().display();

  // Both roads are tried on the same handle, to show that the interrupt ended one call and left
  // nothing behind.
  for (const SortBy sort : {SortBy::relevance, SortBy::name}) {
    const auto next = search({.query = "hum"}, sort);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->total, 2000u);
    EXPECT_EQ(next->rows.size(), 200u);
  }
}

TEST_F(Search, FullTextOperatorsInAQueryAreOnlyWords) {
  // Every word is quoted, so FTS5 syntax typed into the box cannot break the MATCH.
  const auto lib = add_library("/lib/x");
  add_sound({.library = lib, .rel_path = "near.wav"});
  // A syntax error would appear here as an error entry, so the empty list means that the search
  // ran. It finds nothing because near.wav lacks the words and and or.
  EXPECT_EQ(names({.query = "NEAR( AND OR \"*"}), (Words{}));
  EXPECT_EQ(names({.query = "near"}), (Words{"near"}));
}

// A NUL byte in the box failed every search with "index.database: unterminated string": SQLite
// read the bound full-text expression only up to it.
TEST_F(SeededSearch, ANulByteInTheQueryIsDropped) {
  struct Case {
    std::string query;
    Words want;
  };
  // The s suffix makes a std::string of full length; a plain literal would be cut at its NUL
  // before the search saw it. The byte is removed without splitting the word, so "do\0or" is door
  // and not two words, and a query of a lone NUL acts like an empty one.
  const Case cases[] = {
      {"do\0or"s, {"door_creak", "door_slam"}},
      {"door\0"s, {"door_creak", "door_slam"}},
      {"door -cr\0eak"s, {"door_slam"}},
      {"\"heavy\0 door\""s, {"door_slam"}},
      {"\0"s, {"door_creak", "door_slam", "rain_roof", "window_open", "шаги_по_снегу"}},
      {"шаг\0ами"s, {"шаги_по_снегу"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query));
    for (const auto sort : {SortBy::relevance, SortBy::name}) {
      auto got = names({.query = c.query}, sort);
      std::ranges::sort(got);  // both roads, whatever the rank
      EXPECT_EQ(got, c.want);
    }
  }
}

// A pasted text of 40,000 words took seconds of expansion before the search even ran.
TEST_F(SeededSearch, AQueryLongerThanAnyTypedIsInvalid) {
  using ks_index::search::kMaxQueryBytes;
  using ks_index::search::kMaxQueryTerms;
  // Numbers the words to keep them distinct, because a repeated word counts once towards the
  // limit.
  const auto words = [](std::size_t n, std::string_view prefix) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + " ";
    return out;
  };
  std::string at_byte_limit = "door ";
  // Padded with spaces up to the limit, so the query has one word and only its length in bytes is
  // tested.
  at_byte_limit.resize(kMaxQueryBytes, ' ');
  struct Case {
    std::string label, query;
    std::string error;  // the display text; empty: searched
  };
  // The term limit is 256: door and 255 numbered words just fit. The mixed case has 200 words, 50
  // excluded words, four phrases and three more excluded words, 257 in all. The last case repeats
  // its 255 words and still has 256 distinct terms.
  const Case cases[] = {
      {"at the byte limit", at_byte_limit, ""},
      {"one byte over", at_byte_limit + "x", "запрос слишком длинный: больше 4096 байт"},
      {"at the term limit", "door " + words(kMaxQueryTerms - 1, "w"), ""},
      {"one term over", "door " + words(kMaxQueryTerms, "w"), "запрос слишком длинный: больше 256 слов и фраз"},
      {"excluded words and phrases count", words(200, "w") + words(50, "-x") + "\"a b\" \"c\" -\"d\" \"e\" -f -g -h",
       "запрос слишком длинный: больше 256 слов и фраз"},
      {"repeats count once", "door " + words(kMaxQueryTerms - 1, "w") + words(kMaxQueryTerms - 1, "w"), ""},
  };
  const auto saved = add_saved_search({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_saved_search(saved, {.query = c.query});
    // The same text is tried as the outer query and inside a saved search, on both roads, so that
    // a stored filter cannot get round the limit.
    for (const FilterSet& filter : {FilterSet{.query = c.query}, FilterSet{.saved_searches = {saved}}}) {
      for (const auto sort : {SortBy::relevance, SortBy::name}) {
        const auto r = search(filter, sort);
        // Queries within the limits only have to succeed; what they find is not compared.
        if (c.error.empty()) {
          ASSERT_TRUE(r) << r.error().display();
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, IndexError::Kind::invalid);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(ui(r.error()).code, "index.invalid");
      }
    }
  }
}

}  // namespace
