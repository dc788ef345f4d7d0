/*
 * Checks how stored history comes back as pages of listens, searches and spots: newest first,
 * limited in number, narrowed by a start moment and a search text, with recorded sounds matched to
 * the files the catalogue holds now. The fixture writes rows straight into the three tables with
 * SQL, so a test can store damaged or out-of-range values, and reads them through the index handle
 * as typed entries or JSON text. Damage is treated in two ways: a bad text inside a row gives
 * defaults or skips the row, while a column that cannot be read fails the page. The last tests
 * call the name and matching helpers directly.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_index/history/history.hpp"

namespace {

using ks_index::IndexError;
using ks_index::history::HistoryKind;
using ks_index::history::HistoryPage;
using ks_index::history::ListenEntry;
using ks_index::history::SearchEntry;
using ks_index::history::SoundRef;
using ks_index::history::SpotEntry;
using ks_index::testing::exec;

class HistoryPages : public ks_index::testing::Catalogue {
 protected:
  // On an error the test fails and an empty page of listens is returned, whatever kind was asked
  // for. A since of 0 and an empty query leave the test rows unnarrowed.
  HistoryPage page(HistoryKind kind, std::int64_t since = 0, std::string_view query = "") {
    auto p = index->history(kind, since, query);
    EXPECT_TRUE(p) << p.error().display();
    return p ? std::move(*p) : HistoryPage{std::vector<ListenEntry>{}};
  }
  // Entry has to be the type that belongs to the kind. With another type get_if gives null and the
  // list stays empty, so a wrong pairing shows as missing ids and not as an exception.
  template <class Entry>
  std::vector<std::int64_t> ids(HistoryKind kind, std::string_view query = "") {
    const auto p = page(kind, 0, query);
    EXPECT_EQ(p.kind(), kind);
    std::vector<std::int64_t> out;
    if (const auto* entries = std::get_if<std::vector<Entry>>(&p.entries))
      for (const auto& e : *entries) out.push_back(e.id);
    return out;
  }

  // A failed ASSERT leaves only this helper, not the test that called it. Negative file ids stand
  // for files from outside the libraries.
  void listen_row(std::int64_t at, std::int64_t file, std::string_view root, std::string_view rel_path,
                  std::string_view name) {
    auto st = conn().prepare(
        "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(at, file, root, rel_path, name));
    ASSERT_TRUE(st->execute());
  }
  // The query column is always written empty, so a test that finds a search by its words proves
  // that they come from filter_json.
  void search_row(std::int64_t at, std::string_view filter_json, std::int64_t found = 1, std::int64_t capped = 0) {
    auto st = conn().prepare(
        "INSERT INTO history_searches (at, query, filter_json, found, capped) VALUES (?1, '', ?2, ?3, ?4)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(at, filter_json, found, capped));
    ASSERT_TRUE(st->execute());
  }
  // The defaults make a valid spot, so a test names only the fields it is about. No test adds a
  // library at "/gone", so the sound stays without a file unless the root is changed.
  struct SpotRow {
    std::int64_t at = 1;
    std::int64_t file = -1;
    std::string root = "/gone";
    std::string rel_path = "a.wav";
    std::string name = "a";
    std::string track = "FX";
    std::string session = "Film";
    std::int64_t selection_start = 0;
    std::int64_t sample_rate = 48'000;
    std::string frame_rate = "24.0";  // SQL literal
    std::string channels_json = R"({"enabled":[0],"sumMono":false})";
    std::string details_json = "{}";
  };
  void spot_row(const SpotRow& r) {
    // The frame rate is pasted into the statement instead of bound, so a test chooses the kind of
    // literal: "25" is an integer, "24.0" a real number. The selection end 5, the sync point -7
    // and the cursor 100 are fixed here and expected again when the row is read back.
    auto st = conn().prepare(
        "INSERT INTO history_spots (at, file_id, library_root, rel_path, name, selection_start, selection_end, "
        "sync_point, mode, channels_json, session, track, cursor, sample_rate, frame_rate, render_path, "
        "details_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 5, -7, 'start', ?7, ?8, ?9, 100, ?10, " +
        r.frame_rate + ", '/r.wav', ?11)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(r.at, r.file, r.root, r.rel_path, r.name, r.selection_start, r.channels_json, r.session,
                             r.track, r.sample_rate, r.details_json));
    ASSERT_TRUE(st->execute());
  }
};

TEST_F(HistoryPages, ThePageHoldsTheNewest500Rows) {
  exec(conn(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)\n"
       "INSERT INTO history_listens (at, file_id, library_root, rel_path, name)\n"
       "SELECT i * 10, -i, '/gone', 'f' || i || '.wav', 'f' || i FROM n");
  const auto p = page(HistoryKind::listens);
  const auto& entries = std::get<std::vector<ListenEntry>>(p.entries);
  // The 600 rows have the moments 10 to 6000. The newest 500 are rows 600 down to 101, so the page
  // starts at 600 * 10 = 6000, ends at 101 * 10 = 1010 and leaves out the oldest 100.
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().at, 6000);
  EXPECT_EQ(entries.back().at, 1010);
  EXPECT_FALSE(entries.front().file);
}

TEST_F(HistoryPages, EqualMomentsComeWithTheHigherIdFirst) {
  listen_row(5, -1, "/x", "a.wav", "a");
  listen_row(5, -2, "/x", "b.wav", "b");
  listen_row(4, -3, "/x", "c.wav", "c");
  // The moment decides first: row 3 has the highest id but is older, so it comes last. Rows 1 and
  // 2 share moment 5 and the id breaks the tie.
  EXPECT_EQ(ids<ListenEntry>(HistoryKind::listens), (std::vector<std::int64_t>{2, 1, 3}));
  search_row(5, R"({"query":"a"})");
  search_row(5, R"({"query":"b"})");
  EXPECT_EQ(ids<SearchEntry>(HistoryKind::searches), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(HistoryPages, ASinceAfterEveryRowGivesAnEmptyPageOfItsKind) {
  listen_row(5, -1, "/x", "a.wav", "a");
  search_row(5, R"({"query":"a"})");
  spot_row({});
  for (const auto kind : {HistoryKind::listens, HistoryKind::searches, HistoryKind::spots}) {
    SCOPED_TRACE(ks_index::history::name(kind));
    // The rows lie at moments 5, 5 and 1, so a since of 6 excludes them all. The page must still
    // name its kind, although there is no entry to tell it from.
    EXPECT_EQ(ks_index::history::json_text(page(kind, 6)),
              R"({"kind":")" + std::string(ks_index::history::name(kind)) + R"(","entries":[]})");
  }
}

TEST_F(HistoryPages, ListensNarrowByNameThenPath) {
  listen_row(1, -1, "/x", "x/1.wav", "Big DOG");
  listen_row(2, -2, "/x", "Dogs/bark.wav", "bark");
  listen_row(3, -3, "/x", "cats/cat.wav", "cat");
  listen_row(4, -4, "/x", "r/1.wav", "Ёжик");
  listen_row(5, -5, "/x", "r/2.wav", "еж");
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  };
  // The query is trimmed and compared without regard to case or to ё and е. "dog" finds row 1 by
  // name and row 2 by its folder, while " DOGS/ " fits only the folder. A query of blanks narrows
  // nothing, and "cat.wav" is found through the path because the name is just "cat".
  const Case cases[] = {
      {"dog", {2, 1}},           {" DOGS/ ", {2}},      {"ЕЖ", {5, 4}}, {"ёж", {5, 4}},
      {" \t ", {5, 4, 3, 2, 1}}, {"", {5, 4, 3, 2, 1}}, {"zzz", {}},    {"cat.wav", {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids<ListenEntry>(HistoryKind::listens, c.query), c.ids);
  }
}

TEST_F(HistoryPages, SpotsNarrowByNamePathTrackAndSession) {
  // Each row carries "dog" in another field: the track, the session, the path and the name, in
  // that order.
  spot_row({.at = 1, .rel_path = "rain/1.wav", .name = "one", .track = "Dog FX", .session = "Film"});
  spot_row({.at = 2, .rel_path = "rain/2.wav", .name = "two", .track = "FX", .session = "Dogfight"});
  spot_row({.at = 3, .rel_path = "dogs/3.wav", .name = "three", .track = "A", .session = "B"});
  spot_row({.at = 4, .rel_path = "x/4.wav", .name = "Hot dog", .track = "A", .session = "B"});
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  };
  // "film" is found in a session, "fx" in tracks and "rain" in paths; "b" finds the session "B" of
  // rows 3 and 4.
  const Case cases[] = {{"dog", {4, 3, 2, 1}}, {"film", {1}}, {"fx", {2, 1}}, {"rain", {2, 1}}, {"b", {4, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids<SpotEntry>(HistoryKind::spots, c.query), c.ids);
  }
}

TEST_F(HistoryPages, SearchesNarrowByTheStoredQueryTextOnly) {
  // The folder "dog" in the first row must not match, because only the query inside the filter is
  // searched.
  search_row(1, R"({"query":"cat","folders":["dog"]})");
  search_row(2, R"({"query":"Dog run"})");
  search_row(3, R"({"query":"ёлка"})");
  EXPECT_EQ(ids<SearchEntry>(HistoryKind::searches, "dog"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids<SearchEntry>(HistoryKind::searches, "ЕЛК"), (std::vector<std::int64_t>{3}));
}

TEST_F(HistoryPages, ASearchEntryReadsFilterFoundAndCapped) {
  search_row(7, R"({"starred":true,"query":"rain"})", -5, 7);
  const auto p = page(HistoryKind::searches);
  const auto& entries = std::get<std::vector<SearchEntry>>(p.entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].found, 0u);  // a negative stored count gives 0
  // The stored value was 7, so a number other than 1 also reads as true.
  EXPECT_TRUE(entries[0].capped);
  ks_core::filter::FilterSet want;
  want.query = "rain";
  want.starred = true;
  EXPECT_EQ(entries[0].filter, want);
  // The stored text had "starred" before "query", but the page is compared with the filter's own
  // JSON text, so the filter is written anew and not copied from the row.
  EXPECT_EQ(ks_index::history::json_text(p), R"({"kind":"searches","entries":[{"id":1,"at":7,"filter":)" +
                                                 ks_core::filter::json_text(want) + R"(,"found":0,"capped":true}]})");
}

// One damaged stored filter used to fail the whole searches page until the purge removed it.
TEST_F(HistoryPages, ADamagedSearchRowIsSkippedWithAWarning) {
  search_row(1, R"({"query":"first"})");
  // The repeated key makes this row unreadable; neither of the two values is picked.
  search_row(2, R"({"query":"a","query":"b"})");
  search_row(3, "not json");
  search_row(4, R"({"query":"last"})");
  listen_row(1, -1, "/x", "a.wav", "a");
  spot_row({});
  ks_core::log::ScopedCapture capture;
  EXPECT_EQ(ids<SearchEntry>(HistoryKind::searches), (std::vector<std::int64_t>{4, 1}));
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_index::history", "фильтр не читается"));
  // One record for each damaged row, and nothing else was logged while the page was read.
  EXPECT_EQ(capture->records().size(), 2u);
  EXPECT_EQ(ids<ListenEntry>(HistoryKind::listens).size(), 1u);
  EXPECT_EQ(ids<SpotEntry>(HistoryKind::spots).size(), 1u);
}

TEST_F(HistoryPages, ASpotRowReadsBackWithDefaultsForDamagedTexts) {
  // A negative start, a channels text that is not JSON and an integer frame rate test the reading
  // of single columns.
  spot_row({.selection_start = -3, .frame_rate = "25", .channels_json = "nope", .details_json = "{}"});
  const auto p = page(HistoryKind::spots);
  const auto& entries = std::get<std::vector<SpotEntry>>(p.entries);
  ASSERT_EQ(entries.size(), 1u);
  const auto& s = entries[0].spot;
  EXPECT_EQ(s.details, ks_index::history::SpotDetails{});
  EXPECT_EQ(s.channels, ks_core::channels::ChannelPick{});
  // The negative start -3 and sync point -7 both come back as 0, while the end and the cursor keep
  // their values.
  EXPECT_EQ(s.selection_start, 0u);
  EXPECT_EQ(s.selection_end, 5u);
  EXPECT_EQ(s.sync_point, 0u);
  EXPECT_EQ(s.cursor, 100u);
  EXPECT_EQ(s.frame_rate, 25.0);
  // The whole text is compared, so key order, number format and null fields are fixed too. The
  // file is null because the sound could not be matched.
  EXPECT_EQ(ks_index::history::json_text(p),
            R"({"kind":"spots","entries":[{"id":1,"at":1,"spot":{"sound":{"fileId":-1,"libraryRoot":"/gone",)"
            R"("relPath":"a.wav","name":"a"},"selectionStart":0,"selectionEnd":5,"syncPoint":0,"mode":"start",)"
            R"("channels":{"enabled":[],"sumMono":false},"session":"Film","track":"FX","cursor":100,)"
            R"("sampleRate":48000,"frameRate":25.0,"renderPath":"/r.wav","details":{"kind":"","rangeIn":0,)"
            R"("rangeOut":0,"repeat":false,"copies":0,"fadeIn":0,"fadeOut":0,"fadePlacement":"","crossfade":0,)"
            R"("fadeInPreset":null,"fadeOutPreset":null,"crossfadePreset":null,"swapLr":false,"reverse":false,)"
            R"("normalizeDbfs":null,"envelopeMs":0,"envelopeShape":null,"pitchSemitones":0.0}},"file":null}]})");

  exec(conn(), "DELETE FROM history_spots");
  // This is valid JSON, but the negative number of copies makes the details unreadable as a whole:
  // "fill" is dropped as well and the defaults are returned.
  spot_row({.details_json = R"({"kind":"fill","copies":-1})"});
  const auto damaged = page(HistoryKind::spots);
  EXPECT_EQ(std::get<std::vector<SpotEntry>>(damaged.entries).at(0).spot.details, ks_index::history::SpotDetails{});
}

TEST_F(HistoryPages, AnUnreadableRowFailsThePage) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. Cut to 32 bits it would
  // become 0; the page has to fail instead.
  spot_row({.sample_rate = 4'294'967'296});
  const auto rate = index->history(HistoryKind::spots, 0, "");
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().kind, IndexError::Kind::database);
  // SQLite stores the text 'x' even in an integer column, since it cannot be converted, and
  // reading it as an id then fails.
  exec(conn(),
       "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) VALUES (1, 'x', '/', 'a', 'a')");
  const auto listens = index->history(HistoryKind::listens, 0, "");
  ASSERT_FALSE(listens);
  EXPECT_EQ(listens.error().kind, IndexError::Kind::database);
}

TEST_F(HistoryPages, ResolveByIdOrByRootAndRelativePath) {
  const auto lib = add_library("/ks-missing/lib");
  const auto a = add_file(lib, "a.wav");
  const auto b = add_file(lib, "sub/b.wav");
  const auto other = add_library("/ks-missing/other");
  const auto a_other = add_file(other, "a.wav");
  // The library is added with й as one code point, while the case "the root is normalised" asks
  // with и followed by a combining breve. Both spellings have to lead to file c.
  const auto nfc = add_library("/ks-missing/\u0439");  // й composed
  const auto c = add_file(nfc, "c.wav");
  struct Case {
    const char* what;
    SoundRef sound;
    std::optional<std::int64_t> file;
  };
  // An id is accepted only if its file still has the recorded root and relative path; otherwise
  // root and path decide. So id a recorded with "sub/b.wav" gives b, and id a recorded with
  // "gone.wav" gives no file, although a file with that id exists.
  const Case cases[] = {
      {"by id", {a, "/ks-missing/lib", "a.wav", "a"}, a},
      {"the id now names another file", {a, "/ks-missing/lib", "sub/b.wav", "b"}, b},
      {"the id now names a file at another root", {a_other, "/ks-missing/lib", "a.wav", "a"}, a},
      {"the id is gone", {999, "/ks-missing/lib", "sub/b.wav", "b"}, b},
      {"the file was removed", {999, "/ks-missing/lib", "gone.wav", "gone"}, std::nullopt},
      {"the id reused and the file gone", {a, "/ks-missing/lib", "gone.wav", "gone"}, std::nullopt},
      {"the library was removed", {a, "/ks-missing/removed", "a.wav", "a"}, std::nullopt},
      {"the relative path compares exactly", {999, "/ks-missing/lib", "A.wav", "A"}, std::nullopt},
      {"the root is normalised", {999, "/ks-missing/\u0438\u0306", "c.wav", "c"}, c},
      {"a file from outside the libraries", {-4, "/ks-missing/loose", "x.wav", "x"}, std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    const auto got = index->resolve(cs.sound);
    ASSERT_TRUE(got) << got.error().display();
    // Checked before the value is used, so an empty result ends the test here instead of being
    // dereferenced below.
    ASSERT_EQ(got->has_value(), cs.file.has_value());
    if (cs.file) {
      EXPECT_EQ((*got)->id, *cs.file);
    }
  }
}

TEST_F(HistoryPages, EntriesCarryTheResolvedFile) {
  const auto lib = add_library("/ks-missing/lib");
  const auto a = add_file(lib, "a.wav");
  listen_row(1, a, "/ks-missing/lib", "a.wav", "a");
  // The only file in the catalogue has the id a, so a + 1 names nothing, and no file has this path
  // either.
  listen_row(2, a + 1, "/ks-missing/lib", "removed.wav", "removed");
  // The id 77 is stale, but the root and the path still lead to file a.
  spot_row({.at = 3, .file = 77, .root = "/ks-missing/lib", .rel_path = "a.wav"});
  const auto listens = page(HistoryKind::listens);
  const auto& l = std::get<std::vector<ListenEntry>>(listens.entries);
  ASSERT_EQ(l.size(), 2u);
  // Newest first puts the row of the removed file at index 0 and the one of a.wav at index 1.
  EXPECT_FALSE(l[0].file);
  ASSERT_TRUE(l[1].file);
  EXPECT_EQ(l[1].file->rel_path, "a.wav");
  // The recorded reference is kept as it was stored, next to the file that was found for it.
  EXPECT_EQ(l[1].sound, (SoundRef{a, "/ks-missing/lib", "a.wav", "a"}));
  const auto spots = page(HistoryKind::spots);
  const auto& s = std::get<std::vector<SpotEntry>>(spots.entries);
  ASSERT_EQ(s.size(), 1u);
  ASSERT_TRUE(s[0].file);
  EXPECT_EQ(s[0].file->id, a);
  // The listen page's text nests the file record.
  const std::string text = ks_index::history::json_text(listens);
  EXPECT_NE(text.find(R"("file":{"id":)" + std::to_string(a)), std::string::npos) << text;
  // An entry without a file keeps the key and writes null.
  EXPECT_NE(text.find(R"("name":"removed"},"file":null})"), std::string::npos) << text;
}

TEST(HistoryKindName, NamesReadBack) {
  for (const auto kind : {HistoryKind::listens, HistoryKind::searches, HistoryKind::spots})
    EXPECT_EQ(ks_index::history::kind_from_name(ks_index::history::name(kind)), kind);
  // Names are compared exactly, so one capital letter is enough to get no kind.
  EXPECT_FALSE(ks_index::history::kind_from_name("Listens"));
}

TEST(Matches, AnyFieldHoldingTheNeedle) {
  // The fields are passed with their capitals and ё and the needles without, so the folding of the
  // fields happens inside matches().
  const std::string_view fields[] = {"Big DOG", "Ёжики/туман.wav"};
  // An empty needle matches even when there are no fields, while the last check shows that any
  // other needle then matches nothing.
  EXPECT_TRUE(ks_index::history::matches("", {}));
  EXPECT_TRUE(ks_index::history::matches("dog", fields));
  EXPECT_TRUE(ks_index::history::matches("ежики/т", fields));
  EXPECT_FALSE(ks_index::history::matches("dogs", fields));
  EXPECT_FALSE(ks_index::history::matches("dog", {}));
}

}  // namespace
