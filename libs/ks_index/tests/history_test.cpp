/*
 * Records listens, searches, spots and exports through the index into a SQLite catalogue, then
 * reads the history tables and the day counters back with plain SQL to check what was merged,
 * added, counted or refused. The fixture pins the time zone before it opens the catalogue, because
 * the day a counter belongs to depends on it. Recording looks at the newest stored row to decide
 * between merging and adding, so the order of calls within a test matters and table-driven cases
 * clear the tables first. The search comparison, trimming, pitch and JSON functions are checked
 * directly, without a database.
 */
#include "ks_index/history/history.hpp"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_core::filter::FilterSet;
using ks_index::history::HistoryEvent;
using ks_index::history::SoundRef;
using ks_index::history::SpotDetails;
using ks_index::history::SpotRecord;
using ks_index::testing::exec;

// Times are Unix milliseconds, so an hour is 3,600,000.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kHour = 3600 * kSecond;
// The largest value a SQLite INTEGER can hold. Larger unsigned values are expected to be stored as
// this one.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// 2026-03-07 12:00:00 UTC.
constexpr std::int64_t kNoon = 1'772'884'800'000;

// Every test runs in UTC, so that local days are plain UTC days.
class History : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv, since the pointer getenv returned may stop
    // being valid once TZ changes.
    if (const char* old = getenv("TZ")) old_zone_ = old;
    setenv("TZ", "UTC0", 1);
    // The C library keeps its own parsed copy of the zone, and tzset makes it read TZ again. This
    // happens before the base SetUp, so the catalogue is set up under UTC too.
    tzset();
    Catalogue::SetUp();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again instead of being set to an empty text.
    if (old_zone_) setenv("TZ", old_zone_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  // ASSERT_TRUE needs a function returning void and leaves just this helper when it fails. The
  // calling test carries on, so later checks may fail as a consequence of the first.
  void record(HistoryEvent event) {
    const auto r = index->record(event);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Root and name are fixed, so listens made here differ in file id, relative path and time alone.
  void listen(std::int64_t file, std::string rel_path, std::int64_t at) {
    record({HistoryEvent::Listen{SoundRef{file, "/lib", rel_path, "name"}, at}});
  }
  // The default found and capped values suit tests that look only at merging. The filter is moved
  // into the event, so callers pass a copy or a temporary.
  void search(FilterSet filter, std::int64_t at, std::uint64_t found = 3, bool capped = false) {
    record({HistoryEvent::Search{std::move(filter), at, found, capped}});
  }

  // (day, counter) for every day row that has the counter above 0.
  std::vector<std::pair<std::string, std::int64_t>> counter(const std::string& column) {
    // SQLite cannot bind a column name as a parameter, so it is joined into the text, and callers
    // must pass a real column of stats_days. A day row that exists because of some other counter
    // is filtered out, so an empty result means nothing was counted in this column. Days are
    // year-first text, so sorting them as text sorts them by date.
    auto st = conn().prepare("SELECT day, " + column + " FROM stats_days WHERE " + column + " > 0 ORDER BY day");
    EXPECT_TRUE(st);
    std::vector<std::pair<std::string, std::int64_t>> out;
    // A failed step ends the loop just as the last row does, so a read error shows up as missing
    // rows in the caller's comparison.
    while (st->step().value_or(false))
      out.emplace_back(st->row().get<std::string>(0).value(), st->row().get<std::int64_t>(1).value());
    return out;
  }
  // COUNT(*) gives one row even for an empty table, so the step has to succeed.
  std::int64_t count(const std::string& table) {
    auto st = conn().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value();
  }

 private:
  // Holds nullopt when TZ was not set before the test.
  std::optional<std::string> old_zone_;
};

struct Listen {
  std::int64_t file;
  std::string rel_path;
  std::int64_t at;
};
using ListenRow = std::tuple<std::int64_t, std::string, std::int64_t>;  // file_id, rel_path, at

// A listen merges when the newest row has the same file id and relative path, and the merged row
// takes the new time. An older match does not count: a, b, a gives three rows. The heard counter
// works differently, counting a sound once per day however many rows it has, so the same a, b, a
// gives 2.
TEST_F(History, ListensMergeOnlyWithTheNewestRowAndCountOncePerDay) {
  struct Case {
    const char* what;
    std::vector<Listen> listens;
    std::vector<ListenRow> rows;  // in id order
    std::vector<std::pair<std::string, std::int64_t>> heard;
  };
  // The two listens merge into one row that keeps just the 00:01 time, yet each day counts the
  // sound once. The counter therefore cannot be rebuilt from the rows.
  const std::int64_t before_midnight = kNoon + 11 * kHour + 59 * 60 * kSecond;  // 23:59
  const std::int64_t after_midnight = before_midnight + 2 * 60 * kSecond;       // 00:01 next day
  const Case cases[] = {
      {"the same sound twice",
       {{1, "a.wav", kNoon}, {1, "a.wav", kNoon + kSecond}},
       {{1, "a.wav", kNoon + kSecond}},
       {{"2026-03-07", 1}}},
      {"interleaved sounds",
       {{1, "a.wav", kNoon}, {2, "b.wav", kNoon + 1}, {1, "a.wav", kNoon + 2}},
       {{1, "a.wav", kNoon}, {2, "b.wav", kNoon + 1}, {1, "a.wav", kNoon + 2}},
       {{"2026-03-07", 2}}},
      {"across midnight",
       {{1, "a.wav", before_midnight}, {1, "a.wav", after_midnight}},
       {{1, "a.wav", after_midnight}},
       {{"2026-03-07", 1}, {"2026-03-08", 1}}},
      // A rescan gave the file a new relative path under its old id: another sound.
      {"a moved file",
       {{1, "a.wav", kNoon}, {1, "moved/a.wav", kNoon + 1}},
       {{1, "a.wav", kNoon}, {1, "moved/a.wav", kNoon + 1}},
       {{"2026-03-07", 2}}},
      {"a run after interleaving merges into the newest row",
       {{1, "a.wav", kNoon}, {2, "b.wav", kNoon + 1}, {1, "a.wav", kNoon + 2}, {1, "a.wav", kNoon + 3}},
       {{1, "a.wav", kNoon}, {2, "b.wav", kNoon + 1}, {1, "a.wav", kNoon + 3}},
       {{"2026-03-07", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a case would start from the rows of the one before. The first case ends with a
    // row for a.wav, and the second begins with a listen to a.wav, which would merge into it.
    exec(conn(), "DELETE FROM history_listens; DELETE FROM stats_days");
    for (const auto& l : c.listens) listen(l.file, l.rel_path, l.at);
    // Ordering by id shows the order in which rows were added, and a merged row keeps its place in
    // it.
    auto st = conn().prepare("SELECT file_id, rel_path, at FROM history_listens ORDER BY id");
    std::vector<ListenRow> rows;
    while (st->step().value_or(false))
      rows.emplace_back(st->row().get<std::int64_t>(0).value(), st->row().get<std::string>(1).value(),
                        st->row().get<std::int64_t>(2).value());
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(counter("heard"), c.heard);
  }
}

// Root and name take no part in deciding whether two listens are the same sound. When they differ
// the listens still merge, and the time alone is updated.
TEST_F(History, AMergedListenKeepsItsStoredRootAndName) {
  record({HistoryEvent::Listen{SoundRef{1, "/old", "a.wav", "first"}, kNoon}});
  record({HistoryEvent::Listen{SoundRef{1, "/new", "a.wav", "second"}, kNoon + 1}});
  auto st = conn().prepare("SELECT library_root, name, at FROM history_listens");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::string>(0).value(), "/old");
  EXPECT_EQ(st->row().get<std::string>(1).value(), "first");
  EXPECT_EQ(st->row().get<std::int64_t>(2).value(), kNoon + 1);
}

FilterSet query(std::string text, std::vector<std::int64_t> libraries = {}) {
  FilterSet f;
  f.query = std::move(text);
  f.libraries = std::move(libraries);
  return f;
}

// Two searches share a row if their queries are equal after folding, at any distance in time, or
// if one begins the other and they are at most three seconds apart. The other filter fields must
// match as well. The row then holds the newest text and time. The searches counter grows with new
// rows and not with merges, so typing d, do, dog counts 1.
TEST_F(History, SearchesMergeWhileTypingAndWhenRepeated) {
  struct Step {
    FilterSet filter;
    std::int64_t at;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::int64_t>> rows;  // query, at; in id order
    std::int64_t searches;
  };
  // In the ё/е case the two texts match although they differ in letter, case and surrounding
  // spaces, and the ideographic space U+3000 is trimmed as well. The stored text is trimmed but
  // not folded, so the row reads "Ёж" with its capital letter.
  const Case cases[] = {
      {"typing a word letter by letter",
       {{query("d"), kNoon}, {query("do"), kNoon + kSecond}, {query("dog"), kNoon + 2 * kSecond}},
       {{"dog", kNoon + 2 * kSecond}},
       1},
      {"deleting a letter goes on in the same row",
       {{query("d"), kNoon},
        {query("do"), kNoon + kSecond},
        {query("dog"), kNoon + 2 * kSecond},
        {query("do"), kNoon + 3 * kSecond}},
       {{"do", kNoon + 3 * kSecond}},
       1},
      {"typing on after five seconds",
       {{query("dog"), kNoon}, {query("dogs"), kNoon + 5 * kSecond}},
       {{"dog", kNoon}, {"dogs", kNoon + 5 * kSecond}},
       2},
      {"three seconds exactly is still typing",
       {{query("dog"), kNoon}, {query("dogs"), kNoon + 3 * kSecond}},
       {{"dogs", kNoon + 3 * kSecond}},
       1},
      {"the same query an hour later",
       {{query("dog"), kNoon}, {query("dog"), kNoon + kHour}},
       {{"dog", kNoon + kHour}},
       1},
      {"another word within a second",
       {{query("dog"), kNoon}, {query("cat"), kNoon + 500}},
       {{"dog", kNoon}, {"cat", kNoon + 500}},
       2},
      {"one more library selected",
       {{query("dog"), kNoon}, {query("dog", {7}), kNoon + 500}},
       {{"dog", kNoon}, {"dog", kNoon + 500}},
       2},
      {"ё/е, case and spaces",
       {{query("еж"), kNoon}, {query("  Ёж \u3000"), kNoon + kHour}},
       {{"Ёж", kNoon + kHour}},
       1},
      {"an empty filter set stores nothing", {{query("   "), kNoon}, {FilterSet{}, kNoon + 1}}, {}, 0},
      // include_broken alone restricts nothing.
      {"a filter set that restricts nothing",
       {{[] {
           FilterSet f;
           f.include_broken = true;
           return f;
         }(),
         kNoon}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(conn(), "DELETE FROM history_searches; DELETE FROM stats_days");
    for (const auto& s : c.steps) search(s.filter, s.at);
    auto st = conn().prepare("SELECT query, at FROM history_searches ORDER BY id");
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (st->step().value_or(false))
      rows.emplace_back(st->row().get<std::string>(0).value(), st->row().get<std::int64_t>(1).value());
    EXPECT_EQ(rows, c.rows);
    const auto searches = counter("searches");
    // All steps of a case fall on one day, the latest being 13:00, so the first entry holds the
    // whole count. No entry at all stands for zero.
    EXPECT_EQ(searches.empty() ? 0 : searches.front().second, c.searches);
  }
}

// The query column gets the trimmed text, while filter_json must equal the JSON of the filter as
// it was passed in, spaces included. The found count is unsigned and here exceeds what SQLite can
// store, so it is clamped to the signed maximum instead of turning negative.
TEST_F(History, AStoredSearchKeepsItsFilterTextFoundAndCapped) {
  FilterSet f = query(" rain ", {3});
  search(f, kNoon, std::numeric_limits<std::uint64_t>::max(), true);
  auto st = conn().prepare("SELECT query, filter_json, found, capped FROM history_searches");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::string>(0).value(), "rain");
  EXPECT_EQ(st->row().get<std::string>(1).value(), ks_core::filter::json_text(f));
  EXPECT_EQ(st->row().get<std::int64_t>(2).value(), kInt64Max);
  EXPECT_EQ(st->row().get<std::int64_t>(3).value(), 1);
}

// Text that is not valid JSON does not fail the recording: the row is compared as if its filter
// were empty. This differs from a filter_json stored with the wrong SQLite type, which makes the
// record call return an error.
TEST_F(History, ADamagedNewestSearchReadsAsTheEmptyFilterSet) {
  exec(conn(), "INSERT INTO history_searches (at, query, filter_json, found) VALUES (1000, 'x', '{broken', 1)");
  search(query("dog"), 1000 + kHour);  // "" is no prefix match an hour later: a new row
  EXPECT_EQ(count("history_searches"), 2);
  // The row with id 2 is the one the search above just added, now the newest. Damaging it lets the
  // next search, one millisecond later, meet an empty previous query inside the typing window.
  exec(conn(), "UPDATE history_searches SET filter_json = '{broken' WHERE id = 2");
  search(query("dog"), 1000 + kHour + 1);  // "" begins "dog" within the window: continued
  EXPECT_EQ(count("history_searches"), 2);
}

// The window is 3000 ms inclusive, so a gap of 3000 continues the search and 3001 does not. It
// applies to prefixes, in either direction. Equal keys continue at any distance, and a difference
// in any other field compared here ends the search even after 1 ms.
TEST(ContinuesSearch, ComparesTheOtherFieldsThenTheQueryKeys) {
  struct Case {
    const char* what;
    FilterSet previous;
    std::int64_t previous_at;
    FilterSet next;
    std::int64_t next_at;
    bool continues;
  };
  FilterSet starred = query("dog");
  starred.starred = true;
  // The same two folders in a different order make different filters, because the lists are
  // compared element by element and not as sets.
  FilterSet folders_ab = query("dog");
  folders_ab.folders = {"a", "b"};
  FilterSet folders_ba = query("dog");
  folders_ba.folders = {"b", "a"};
  // With the smallest and largest times, a plain subtraction would overflow, which is undefined
  // for signed integers. The gap must stop at the maximum, far above 3000, or at the minimum,
  // which counts as within the window.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"prefix within the window", query("do"), 0, query("dog"), 3000, true},
      {"prefix after the window", query("do"), 0, query("dog"), 3001, false},
      {"shorter within the window", query("dog"), 0, query("do"), 10, true},
      {"a negative gap counts as within", query("dog"), 5000, query("do"), 0, true},
      {"equal keys at any distance", query("DOG"), 0, query("dog "), kInt64Max, true},
      {"no prefix", query("dog"), 0, query("cat"), 1, false},
      {"a flag differs", query("dog"), 0, starred, 1, false},
      {"lists compare in order", folders_ab, 0, folders_ba, 1, false},
      // The gap saturates instead of wrapping round to a negative, "within" value.
      {"the gap saturates", query("d"), min, query("do"), kInt64Max, false},
      {"the negative gap saturates too", query("d"), kInt64Max, query("do"), min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ks_index::history::continues_search(c.previous, c.previous_at, c.next, c.next_at), c.continues);
  }
}

// The white space includes the no-break space U+00A0, the em space U+2003 and the ideographic
// space U+3000, each several bytes long in UTF-8. The space between the words stays, text made
// only of spaces becomes empty, and Cyrillic letters come through whole.
TEST(Trimmed, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(ks_index::history::trimmed(" \t\u00a0dog cat\u2003\n"), "dog cat");
  EXPECT_EQ(ks_index::history::trimmed("\u3000 "), "");
  EXPECT_EQ(ks_index::history::trimmed("ёж"), "ёж");
}

// Kind and repeat go into the details, while mode stays "sync" whatever the kind is. A test that
// records a "fill" therefore also shows that the day counter follows the details and not the mode.
SpotRecord spot_record(std::string kind, bool repeat) {
  SpotRecord s;
  s.sound = SoundRef{5, "/lib", "rain/heavy.wav", "heavy"};
  s.selection_start = 10;
  // Chosen to exceed the signed 64-bit range, so that storing the record has to clamp it.
  s.selection_end = std::numeric_limits<std::uint64_t>::max();
  s.sync_point = 20;
  s.mode = "sync";
  s.channels.enabled = {0, 1};
  s.session = "Film";
  s.track = "FX 1";
  s.cursor = 48'000;
  s.sample_rate = 48'000;
  s.frame_rate = 23.976;
  s.render_path = "/session/Audio Files/heavy_01.wav";
  s.details.kind = std::move(kind);
  s.details.repeat = repeat;
  return s;
}

// The kind must be exactly "fill" to count as a fill, and repeat then moves it to spots_repeat.
// Everything else counts as sync, including "Fill" with a capital letter and an empty kind, and
// repeat makes no difference there.
TEST_F(History, EverySpotIsARowAndCountsByItsKind) {
  struct Case {
    const char* kind;
    bool repeat;
    const char* column;
  };
  const Case cases[] = {{"fill", true, "spots_repeat"},
                        {"fill", false, "spots_fill"},
                        {"sync", false, "spots_sync"},
                        {"Fill", true, "spots_sync"},
                        {"", true, "spots_sync"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.repeat ? " repeat" : ""));
    exec(conn(), "DELETE FROM history_spots; DELETE FROM stats_days");
    record({HistoryEvent::Spot{spot_record(c.kind, c.repeat), kNoon}});
    record({HistoryEvent::Spot{spot_record(c.kind, c.repeat), kNoon}});  // never merged
    EXPECT_EQ(count("history_spots"), 2);
    // All the counter columns are read and not just the expected one, so a spot that was counted
    // twice under different names would fail.
    for (const char* column : {"spots_sync", "spots_fill", "spots_repeat", "exports", "heard", "searches"}) {
      SCOPED_TRACE(column);
      const auto got = counter(column);
      if (std::string(column) == c.column) EXPECT_EQ(got, (decltype(got){{"2026-03-07", 2}}));
      else EXPECT_TRUE(got.empty());
    }
  }
}

// The numbers passed to row.get are positions in the SELECT list below, so adding or moving a
// column there shifts the checks after it.
TEST_F(History, ASpotRowHoldsTheRecordWithClampedPositions) {
  const SpotRecord s = spot_record("sync", false);
  record({HistoryEvent::Spot{s, kNoon}});
  auto st = conn().prepare(
      "SELECT at, file_id, library_root, rel_path, name, selection_start, selection_end, sync_point, mode, "
      "channels_json, session, track, cursor, sample_rate, frame_rate, render_path, details_json FROM history_spots");
  ASSERT_TRUE(st->step().value_or(false));
  const auto row = st->row();
  EXPECT_EQ(row.get<std::int64_t>(0).value(), kNoon);
  EXPECT_EQ(row.get<std::int64_t>(1).value(), 5);
  EXPECT_EQ(row.get<std::string>(2).value(), "/lib");
  EXPECT_EQ(row.get<std::string>(3).value(), "rain/heavy.wav");
  EXPECT_EQ(row.get<std::string>(4).value(), "heavy");
  EXPECT_EQ(row.get<std::int64_t>(5).value(), 10);
  // The record holds the unsigned 64-bit maximum here, which SQLite cannot represent.
  EXPECT_EQ(row.get<std::int64_t>(6).value(), kInt64Max);
  EXPECT_EQ(row.get<std::int64_t>(7).value(), 20);
  EXPECT_EQ(row.get<std::string>(8).value(), "sync");
  EXPECT_EQ(row.get<std::string>(9).value(), R"({"enabled":[0,1],"sumMono":false})");
  EXPECT_EQ(row.get<std::string>(10).value(), "Film");
  EXPECT_EQ(row.get<std::string>(11).value(), "FX 1");
  EXPECT_EQ(row.get<std::int64_t>(12).value(), 48'000);
  EXPECT_EQ(row.get<std::int64_t>(13).value(), 48'000);
  // Exact equality is right because SQLite stores a REAL as a 64-bit float, so the double comes
  // back unchanged.
  EXPECT_EQ(row.get<double>(14).value(), 23.976);
  EXPECT_EQ(row.get<std::string>(15).value(), "/session/Audio Files/heavy_01.wav");
  EXPECT_EQ(row.get<std::string>(16).value(), ks_index::history::json_text(s.details));
}

// SQLite binds a NaN as NULL, which the NOT NULL column refused: the spot was not remembered.
TEST_F(History, ASpotWithANaNFrameRateIsStillRecorded) {
  SpotRecord s = spot_record("sync", false);
  s.frame_rate = std::nan("");
  record({HistoryEvent::Spot{s, kNoon}});
  auto st = conn().prepare("SELECT frame_rate FROM history_spots");
  ASSERT_TRUE(st->step().value_or(false));
  // The NaN is stored as 0, a real number that satisfies the column, and the rest of the spot is
  // kept.
  EXPECT_EQ(st->row().get<double>(0).value(), 0.0);
}

// Two exports fall on the first day, and the third, 24 hours after noon, on the next, giving 2 and
// 1. An export leaves no row in the history tables, so the counter is its only trace among the
// tables checked here.
TEST_F(History, AnExportChangesOnlyItsDayCounter) {
  record({HistoryEvent::Export{kNoon}});
  record({HistoryEvent::Export{kNoon + 1}});
  record({HistoryEvent::Export{kNoon + 24 * kHour}});
  EXPECT_EQ(counter("exports"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"2026-03-07", 2}, {"2026-03-08", 1}}));
  // Counts cannot be negative, so a sum of zero means that each of the three tables is empty.
  EXPECT_EQ(count("history_listens") + count("history_searches") + count("history_spots"), 0);
  EXPECT_TRUE(counter("heard").empty());
}

// The limit is exclusive: a row exactly at the given moment stays. Purging before 100 removes
// nothing, and before 101 takes the listen and the search at 100. Before 300 takes the spot at 150
// and the listen at 200, before 301 the listen and the spot at 300, and the last purge takes the
// search at 5000. The seven rows are thus each removed once.
TEST_F(History, PurgeSumsTheRowsOlderThanTheMomentOverTheThreeTables) {
  listen(1, "a.wav", 100);
  listen(2, "b.wav", 200);
  listen(3, "c.wav", 300);
  search(query("a"), 100);
  search(query("b"), 5000);
  record({HistoryEvent::Spot{spot_record("sync", false), 150}});
  record({HistoryEvent::Spot{spot_record("sync", false), 300}});
  struct Case {
    std::int64_t before;
    std::uint64_t removed;
  };
  // Cumulative: each purge sees what the previous ones left.
  const Case cases[] = {{100, 0}, {101, 2}, {300, 2}, {301, 2}, {301, 0}, {kInt64Max, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto removed = index->purge_history(c.before);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, c.removed);
  }
  EXPECT_EQ(count("history_listens") + count("history_searches") + count("history_spots"), 0);
  EXPECT_FALSE(counter("heard").empty());  // day counters are never purged
}

// File 1 has two rows, at 100 and 300, because the listen to file 2 came between them, yet its id
// is returned once. File 3 was heard at 50, before the limit, and is left out.
TEST_F(History, HeardSinceGivesEachListenedFileOnce) {
  listen(1, "a.wav", 100);
  listen(2, "b.wav", 200);
  listen(1, "a.wav", 300);
  listen(3, "c.wav", 50);
  auto ids = index->heard_since(100);
  ASSERT_TRUE(ids) << ids.error().display();
  // The order of the returned ids is not part of what is checked, so they are sorted before
  // comparing.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2}));
  const auto none = index->heard_since(301);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A spot touches both its own table and the day counters. When the row cannot be written, the
// counter must stay unchanged too, or the statistics would show a spot that is not in the history.
// Purging works over all three tables, so one that is gone fails the whole call.
TEST_F(History, RecordReportsADatabaseFailure) {
  exec(conn(), "DROP TABLE history_spots");
  const auto r = index->record({HistoryEvent::Spot{spot_record("sync", false), kNoon}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ks_index::IndexError::Kind::database);
  EXPECT_TRUE(counter("spots_sync").empty());
  const auto purged = index->purge_history(kNoon);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().kind, ks_index::IndexError::Kind::database);
}

// The newest row decides between merging and adding, so if it cannot be read the event is refused
// and no row is added on a guess. The error passes on the text and the SQLite code of the failed
// read.
TEST_F(History, AnUnreadableNewestRowFailsTheRecordWithItsReadErrorAndAddsNoRow) {
  struct Case {
    const char* what;
    const char* damage;  // makes the newest row of the table unreadable
    std::string table;
    HistoryEvent event;
    std::string message;  // the read error's text, kept as SQLite's layer gave it
  };
  FilterSet rain;
  rain.query = "rain";
  // SQLite column types are loose: 'x' cannot be turned into a number and stays TEXT in an integer
  // column, and a BLOB literal stays a BLOB in a text column. The inserts therefore succeed, and
  // the mismatch shows up on reading.
  const Case cases[] = {
      {"listen",
       "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) VALUES (1, 'x', '/lib', 'a', 'a')",
       "history_listens",
       {HistoryEvent::Listen{SoundRef{1, "/lib", "a.wav", "a"}, kNoon}},
       "столбец 1 «file_id»: хранится TEXT, а читается INTEGER"},
      {"search",
       "INSERT INTO history_searches (at, query, filter_json, found, capped) VALUES (1, 'q', x'7b7d', 0, 0)",
       "history_searches",
       {HistoryEvent::Search{rain, kNoon, 3, false}},
       "столбец 2 «filter_json»: хранится BLOB, а читается TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(conn(), c.damage);
    // Counted after the damaged row went in, so an equal count afterwards means the failed record
    // added nothing.
    const auto before = count(c.table);
    const auto r = index->record(c.event);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ks_index::IndexError::Kind::database);
    EXPECT_EQ(r.error().detail, c.message);
    EXPECT_EQ(r.error().sqlite_code, SQLITE_MISMATCH);
    EXPECT_EQ(count(c.table), before);
  }
  // The same damaged listen fails the read of the heard files.
  const auto heard = index->heard_since(0);
  // The damaged listen has the time 1, which falls after the moment 0 asked for.
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().kind, ks_index::IndexError::Kind::database);
}

// A rate of 1.5 gives 12 × log2(1.5) ≈ 7.0196, rounded to 7.02, and 1.0005 gives about 0.0087,
// rounded to 0.01. Rates with no usable logarithm, meaning zero, negative, infinite or NaN, give
// 0. The comparison is exact, so the result must be the very double that the literal 7.02 stands
// for.
TEST(PitchSemitones, TwelveTimesLog2RoundedToTwoDecimals) {
  struct Case {
    double rate;
    double semitones;
  };
  const Case cases[] = {{1.0, 0.0},         {2.0, 12.0},   {0.5, -12.0},
                        {1.5, 7.02},        {0.75, -4.98}, {1.0005, 0.01},
                        {0.0, 0.0},         {-2.0, 0.0},   {std::numeric_limits<double>::infinity(), 0.0},
                        {std::nan(""), 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(ks_index::history::pitch_semitones(c.rate), c.semitones);
  }
}

// The text is compared byte for byte, which fixes the key names, their order and the way numbers
// are written. Fields that are not set appear as null instead of being left out, and quotes inside
// a preset name are escaped.
TEST(SpotDetailsText, GoldenTextWithSinglePrecisionTarget) {
  SpotDetails d;
  d.kind = "fill";
  d.range_in = 1000;
  d.range_out = 96'000;
  d.repeat = true;
  d.copies = 4;
  d.fade_in = 480;
  d.fade_out = 960;
  d.fade_placement = "minus";
  d.crossfade = 240;
  d.fade_in_preset = "Ks In";
  d.crossfade_preset = "Ks \"X\"";
  d.swap_lr = true;
  d.normalize_dbfs = -0.1f;  // as a double this would be -0.10000000149011612
  d.envelope_ms = 0;
  d.pitch_semitones = ks_index::history::pitch_semitones(1.5);
  const std::string golden =
      R"({"kind":"fill","rangeIn":1000,"rangeOut":96000,"repeat":true,"copies":4,"fadeIn":480,"fadeOut":960,)"
      R"("fadePlacement":"minus","crossfade":240,"fadeInPreset":"Ks In","fadeOutPreset":null,)"
      R"("crossfadePreset":"Ks \"X\"","swapLr":true,"reverse":false,"normalizeDbfs":-0.1,"envelopeMs":0,)"
      R"("envelopeShape":null,"pitchSemitones":7.02})";
  EXPECT_EQ(ks_index::history::json_text(d), golden);
  // Reading the text back must give an equal value. The target is a float, and the short text -0.1
  // has to become the same float again.
  const auto back = ks_index::history::read_spot_details(golden);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, d);

  // JSON has no way to write infinity or NaN, so both become null and the text stays valid.
  SpotDetails odd{};
  odd.normalize_dbfs = -std::numeric_limits<float>::infinity();
  odd.pitch_semitones = std::nan("");
  odd.envelope_ms = 250;
  odd.envelope_shape.emplace("scurve");
  EXPECT_EQ(ks_index::history::json_text(odd),
            R"({"kind":"","rangeIn":0,"rangeOut":0,"repeat":false,"copies":0,"fadeIn":0,"fadeOut":0,)"
            R"("fadePlacement":"","crossfade":0,"fadeInPreset":null,"fadeOutPreset":null,"crossfadePreset":null,)"
            R"("swapLr":false,"reverse":false,"normalizeDbfs":null,"envelopeMs":250,"envelopeShape":"scurve",)"
            R"("pitchSemitones":null})");
}

// Missing fields keep their defaults and unknown keys are skipped, so a text with more or fewer
// fields can still be read. Null is accepted for an optional preset but refused for kind. A wrong
// type, a repeated key, a top level that is not an object and an empty text are refused as well.
TEST(SpotDetailsText, ReadingTakesDefaultsAndRefusesBadValues) {
  struct Case {
    const char* text;
    std::optional<SpotDetails> want;  // nullopt: refused
  };
  SpotDetails copies;
  // The largest 32-bit unsigned value is accepted, and one more, 4294967296, is refused instead of
  // wrapping round to 0. A whole number written as 1.0 is refused for this field too.
  copies.copies = 4'294'967'295u;
  SpotDetails integer_pitch;
  integer_pitch.pitch_semitones = -3;
  integer_pitch.normalize_dbfs = -1.0f;
  // 1e300 is a valid JSON number but lies beyond the float range. It is read as infinity and not
  // refused, unlike an integer that is too large.
  SpotDetails huge_target;
  huge_target.normalize_dbfs = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"{}", SpotDetails{}},
      {R"({"unknown":[1,2],"fadeInPreset":null})", SpotDetails{}},
      {R"({"copies":4294967295})", copies},
      {R"({"pitchSemitones":-3,"normalizeDbfs":-1})", integer_pitch},
      {R"({"normalizeDbfs":1e300})", huge_target},
      {R"({"copies":4294967296})", std::nullopt},
      {R"({"copies":1.0})", std::nullopt},
      {R"({"rangeIn":-1})", std::nullopt},
      {R"({"kind":null})", std::nullopt},
      {R"({"repeat":0})", std::nullopt},
      {R"({"kind":"a","kind":"b"})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ks_index::history::read_spot_details(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
