/*
 * Opens AppState over temporary folders and checks what it answers, stores and logs, from reading
 * settings and catalogue to searching, recording history and removing a library. Catalogue tests
 * prepare rows through the fixture's own connection and then question the state, so both sides
 * share one database. History is written apart from the caller, so tests call wait_idle before
 * counting its rows. Glossary tests hold the loader through a static switch, which has to be set
 * before the state opens and cleared before anything waits for the load.
 */
#include "state/state.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ks_audio/cache.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/library/external.hpp"
#include "ks_index/search/search_sql.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "contract/requests.hpp"
#include "scoped_env.hpp"
#include "wave_file.hpp"

namespace kestrun::state {
namespace {

using ks_core::log::Level;
using ks_core::testing::TempDir;
using testing::write_wav;

std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

TEST(DataDir, FollowsTheEnvironmentOnlyWhenItIsUsableText) {
  struct Case {
    const char* env;  // nullptr: unset
    bool mock;
    std::filesystem::path want;
  };
  // A value that is empty, only white space or not valid UTF-8 counts as unset and falls back to
  // the given folder. Mock mode then adds its own subfolder to whichever folder was chosen, so
  // "/data" becomes "/data/mock".
  const Case cases[] = {
      {nullptr, false, "/app"},      {nullptr, true, "/app/mock"},  {"", false, "/app"},
      {" \t\n", false, "/app"},      {"/d\xff", false, "/app"},     {"/data", false, "/data"},
      {"/data", true, "/data/mock"}, {" /data ", false, " /data "},  // used as given, untrimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + (c.mock ? " mock" : ""));
    const testing::ScopedEnv env("KS_DATA_DIR", c.env);
    EXPECT_EQ(data_dir("/app", c.mock), c.want);
  }
}

TEST(OpenState, FailuresBecomeTheOpenErrorAndLooseFilesStillWork) {
  struct Case {
    const char* name;
    bool bad_settings;
    bool bad_catalogue;
  };
  const Case cases[] = {{"both fine", false, false},
                        {"settings unreadable", true, false},
                        {"catalogue unopenable", false, true},
                        {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the state reads it.
    if (c.bad_settings) std::ofstream(dir / "settings.json") << "{not json";
    if (c.bad_catalogue) std::filesystem::create_directories(dir / "library.db");
    ks_core::log::ScopedCapture log;
    const auto state = AppState::open(dir.path(), false);

    // Both failures can occur together. The settings message then comes first and the catalogue's
    // follows after a line break, in one text.
    std::string want;
    if (c.bad_settings) want = wire("app.settingsDefaults");
    if (c.bad_catalogue) {
      if (!want.empty()) want += "\n";
      want += ks_core::UiMessage("app.indexOpenFailed").with("path", dir.path().string()).wire();
    }
    if (want.empty()) EXPECT_FALSE(state->open_error());
    else EXPECT_EQ(state->open_error().value_or("(none)"), want);
    EXPECT_EQ(log.sink().contains(Level::warn, "kestrun::state", "настройки не прочитаны — взяты обычные"),
              c.bad_settings);
    EXPECT_EQ(log.sink().contains(Level::warn, "kestrun::state", "индекс не открылся"), c.bad_catalogue);
    EXPECT_EQ(state->history().running(), !c.bad_catalogue);
    EXPECT_EQ(state->history().days(), 30u);
    if (c.bad_settings) {
      EXPECT_EQ(state->settings().get(), settings::Settings::defaults()) << "defaults in memory";
    }

    // No row has this id. With a catalogue the answer is therefore app.noFile, and without one it
    // is the open error.
    const auto file = state->sound_file(7);
    if (c.bad_catalogue) {
      ASSERT_FALSE(file);
      // The whole joined text is expected here, so when the settings failed as well, a lookup
      // repeats that message too.
      EXPECT_EQ(file.error(), want);
      EXPECT_EQ(state->search(dto::SearchRequest{}).error(), want);
      EXPECT_EQ(state->warmable_paths(std::vector<FileId>{1}).error(), want);
      EXPECT_EQ(state->index().error(), want);
      EXPECT_EQ(state->reload_search_glossary().error(), want);
      state->history().send(history::Mail::retention());  // dropped at once
    } else {
      EXPECT_EQ(file.error(), wire("app.noFile"));
      EXPECT_TRUE(state->index());
      EXPECT_TRUE(state->reload_search_glossary());
    }

    // Loose files need no catalogue, so this part runs for all four cases, including the two where
    // library.db is a folder.
    write_wav(dir / "loose.wav", 480);
    const auto loose = state->external().open(dir / "loose.wav");
    ASSERT_TRUE(loose) << loose.error();
    const auto found = state->file_path_and_len(loose->id);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->first, std::filesystem::canonical(dir / "loose.wav"));
    // The length is counted in samples and matches the 480 written above.
    EXPECT_EQ(found->second, std::optional<std::uint64_t>(480));
  }
}

TEST(OpenState, MigratedSettingsAreWrittenBack) {
  TempDir dir;
  // An older form of the setting, a true or false value, which reading turns into the value down
  // of the newer afterSpot.
  std::ofstream(dir / "settings.json") << R"({"afterSpotDown": true})";
  const auto state = AppState::open(dir.path(), false);
  EXPECT_FALSE(state->open_error());
  EXPECT_EQ(state->settings().get().after_spot, ks_daw::AfterSpot::down);
  // The file is read back with no save in between, so opening alone must have written the new
  // form.
  std::ifstream in(dir / "settings.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("afterSpotDown"), std::string::npos) << text;
  // The space after the colon ties this check to the layout in which the settings are written, so
  // a change of layout fails here as well.
  EXPECT_NE(text.find(R"("afterSpot": "down")"), std::string::npos) << text;
}

TEST(LooseLibraryRoot, IsTheFolderHoldingTheFile) {
  EXPECT_EQ(loose_library_root("/a.wav"), "/");  // directly in the root folder: the root itself
  EXPECT_EQ(loose_library_root("/x/y/a.wav"), "/x/y");
  EXPECT_EQ(loose_library_root("a.wav"), "");
  // The byte that is not valid UTF-8 becomes the replacement character, so the root can be stored
  // and sent as text.
  EXPECT_EQ(loose_library_root("/x\xff/a.wav"), "/x\uFFFD");
}

TEST(OpenState, AssetFoldersAndDawStateAndGlobalKeys) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), true);
  EXPECT_TRUE(state->mock());
  EXPECT_EQ(state->asset_dirs(),
            (std::vector<std::filesystem::path>{dir / "cache" / "covers", dir / "cache" / "pack-covers"}));

  dto::DawState daw = state->last_daw_state();
  EXPECT_EQ(daw, dto::DawState{});
  // Remembering a state equal to the stored one answers false, even when that is still the default
  // one. The caller learns from this whether there is anything to report.
  EXPECT_FALSE(state->remember_daw_state(daw));
  daw.track_color = "#ff0000";
  EXPECT_TRUE(state->remember_daw_state(daw));
  EXPECT_FALSE(state->remember_daw_state(daw));
  EXPECT_EQ(state->last_daw_state(), daw);

  // Keys are looked up by the number they were registered under; 5 was not given, so it has no
  // direction. The status can be active and still list a key with a problem.
  state->set_global_keys({{4, dto::JoyDirection::left}, {9, dto::JoyDirection::down}}, {true, {"F16"}});
  EXPECT_EQ(state->global_key(9), dto::JoyDirection::down);
  EXPECT_EQ(state->global_key(5), std::nullopt);
  EXPECT_TRUE(state->global_status().active);
  EXPECT_EQ(state->global_status().problems, std::vector<std::string>{"F16"});
}

// A state over a catalogue that the test fills through its own connection.
class StateCatalogue : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    library = add_library(dir.path().string(), "Lib");
    state = AppState::open(dir.path(), false);
    ASSERT_TRUE(state->opened());
  }

  // A catalogued file whose header was read, present on disk.
  std::int64_t good_file(std::string_view rel) {
    const auto id = add_file(library, rel);
    write_wav(dir.path() / rel, 480);
    // Fills in what reading the header would have stored. The 480 samples agree with the file
    // written just above, so row and disk tell the same story.
    ks_index::testing::exec(conn(),
                            "UPDATE files SET header_read = 1, duration_samples = 480, sample_rate = 48000, "
                            "bit_depth = 16, channels = 1, format = 'wav' WHERE id = " +
                                std::to_string(id));
    return id;
  }

  std::int64_t history_rows(std::string_view table) {
    // The table name is joined into the SQL text, since a name cannot be bound as a parameter;
    // pass fixed names here.
    auto st = conn().prepare("SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    // A count cannot be -1, so a failed read does not pass for an empty table.
    return st->row().get<std::int64_t>(0).value_or(-1);
  }

  std::int64_t library = 0;
  std::shared_ptr<AppState> state;
};

TEST_F(StateCatalogue, LookupsAnswerTheirCodedErrorsAndSkipWhatCannotBeWarmed) {
  const auto good = good_file("good.wav");
  const auto other = good_file("sub/other.wav");
  const auto offline = good_file("offline.wav");
  // The file stays on disk, so leaving it out of the warmable paths must come from this flag and
  // not from a missing file.
  ks_index::testing::exec(conn(), "UPDATE files SET offline = 1 WHERE id = " + std::to_string(offline));
  const auto broken = add_file(library, "broken.wav", "заголовок не читается");

  write_wav(dir.path() / "loose.wav", 10);
  const auto loose = state->external().open(dir.path() / "loose.wav");
  ASSERT_TRUE(loose);

  struct Case {
    FileId id;
    std::string want;  // the error of file_path_and_len, or "" for a path
  };
  // The sign of an unknown id chooses the error: 12345 is looked for in the catalogue, while -77
  // can only be a loose file that is no longer open. A file whose header failed answers its name
  // and the stored reason.
  const Case cases[] = {
      {good, ""},
      {12345, wire("app.noFile")},
      {-77, wire("app.externalClosed")},
      {broken, "broken: заголовок не читается"},  // plain text, not a coded message
      {loose->id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto got = state->file_path_and_len(c.id);
    if (c.want.empty()) EXPECT_TRUE(got) << got.error();
    else EXPECT_EQ(got.error(), c.want);
  }
  const auto ref = state->sound_ref(other);
  ASSERT_TRUE(ref) << ref.error();
  // A catalogued sound gives the library folder as it was stored, while the loose one below gives
  // the canonical folder.
  EXPECT_EQ(ref->library_root, dir.path().string());
  EXPECT_EQ(ref->rel_path, "sub/other.wav");
  const auto loose_ref = state->sound_ref(loose->id);
  ASSERT_TRUE(loose_ref);
  EXPECT_EQ(loose_ref->library_root, std::filesystem::canonical(dir.path()).string());

  // Of these six, the offline, broken, loose and unknown ids are dropped without an error. The two
  // left keep the order of the request, with other ahead of good although good was added first.
  const std::vector<FileId> ids{offline, other, broken, loose->id, 999, good};
  const auto paths = state->warmable_paths(ids);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{dir.path() / "sub/other.wav", dir.path() / "good.wav"}));
}

TEST_F(StateCatalogue, ReopensTheLooseFilesAPageOfListensNoLongerFinds) {
  write_wav(dir.path() / "loose.wav", 10);
  const auto root = std::filesystem::canonical(dir.path()).string();
  // The page carries an id from an earlier run, so the sound has to be found again by folder and
  // relative path. The new id need only be negative, not -3 again.
  ks_index::history::ListenEntry gone{1, 5, {-3, root, "loose.wav", "loose"}, std::nullopt};
  // Nothing exists at this path. One entry that cannot be reopened stays empty and does not spoil
  // the rest of the page.
  ks_index::history::ListenEntry missing{2, 6, {-4, root, "absent.wav", "absent"}, std::nullopt};
  ks_index::history::ListenEntry catalogued{3, 7, {8, root, "loose.wav", "loose"}, std::nullopt};
  ks_index::history::HistoryPage page{std::vector{gone, missing, catalogued}};
  state->reopen_external(page);
  const auto& entries = std::get<std::vector<ks_index::history::ListenEntry>>(page.entries);
  ASSERT_TRUE(entries[0].file);
  EXPECT_LT(entries[0].file->id, 0);
  EXPECT_EQ(entries[0].file->name, "loose");
  EXPECT_FALSE(entries[1].file);
  EXPECT_FALSE(entries[2].file) << "a catalogued sound is not opened as a loose file";
}

TEST_F(StateCatalogue, OnlyTheFirstPageOfASuccessfulSearchIsRecorded) {
  good_file("top.wav");
  good_file("wind/gust.wav");
  dto::SearchRequest request;
  request.filter.folders = {"wind"};
  request.limit = 200;
  // With a limit of 200 this asks for the second page, which is scrolling through a search already
  // made and not a new one.
  request.offset = 200;
  ASSERT_TRUE(state->search(request));
  request.offset = 0;
  const auto first = state->search(request);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->total, 1u);
  // The search answers before its history row is sure to be written, so counting without this wait
  // could find too few rows.
  state->history().wait_idle();
  EXPECT_EQ(history_rows("history_searches"), 1);

  // One byte over the longest query accepted, so the search is refused although its offset of 0
  // would have it recorded.
  request.filter.query = std::string(ks_index::search::kMaxQueryBytes + 1, 'a');
  const auto failed = state->search(request);
  ASSERT_FALSE(failed);
  // The coded message, not the Russian display text the page once showed in either language.
  EXPECT_EQ(failed.error(), R"({"code":"index.invalid","params":{}})");
  state->history().wait_idle();
  EXPECT_EQ(history_rows("history_searches"), 1);
}

// A user glossary of 843,306 pairs was built on the window's thread as the state opened and held
// the window 51 s: now the state opens with the built-in glossary, searches answer with it while
// the user's loads, and the user's is in use on every connection once loaded.
class StateGlossary : public ks_index::testing::Catalogue {};

TEST_F(StateGlossary, SearchesDoNotWaitForTheUserGlossaryToLoad) {
  const auto library = add_library(dir.path().string(), "Lib");
  (void)add_file(library, "zorbleflap.wav");
  ASSERT_TRUE(index->set_glossary_pair(ks_glossary::Pair{{"бубух"}, {"zorbleflap"}}, std::nullopt));
  // Leaves the search rows up to date with the pair. Stale rows would make opening rebuild them
  // with the user's glossary, and the search under hold would already find the file.
  ASSERT_TRUE(ks_index::fts::rebuild(conn(), index->glossary()));

  dto::SearchRequest request;
  request.filter.query = "бубух";
  request.limit = 10;
  // The loader is held as a long build would keep it: the state opens and searches all the same.
  AppState::hold_glossary_loads(true);
  const auto state = AppState::open(dir.path(), false);
  ASSERT_TRUE(state->opened());
  const auto meanwhile = state->search(request);
  ASSERT_TRUE(meanwhile) << meanwhile.error();
  EXPECT_EQ(meanwhile->total, 0u) << "the built-in glossary knows no бубух";
  {
    // The block gives the catalogue back before the test waits for the loader, so the wait does
    // not depend on a lock this thread still has.
    auto command = state->index();
    ASSERT_TRUE(command);
    EXPECT_TRUE((*command)->glossary().translations("бубух").empty());
  }
  AppState::hold_glossary_loads(false);
  state->wait_for_glossary();
  const auto loaded = state->search(request);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->total, 1u);
  // Searches and commands use separate connections, so the loaded glossary has to be checked on
  // this one too.
  auto command = state->index();
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)->glossary().translations("бубух"), std::vector<std::string>{"zorbleflap"});
}

// After an upgrade that changed the built-in glossary, the loader rebuilt the search rows while
// the derived stage and scans opened connections of their own, found the same stale rows and
// rebuilt them too: one waited out the other's write and failed. The state rebuilds them as it
// opens, with the user's glossary, so the loader (held here) has nothing left to rebuild.
TEST_F(StateGlossary, StaleSearchRowsAreRebuiltWithTheUsersGlossaryBeforeOpenReturns) {
  const auto library = add_library(dir.path().string(), "Lib");
  (void)add_file(library, "zorbleflap.wav");
  ASSERT_TRUE(index->set_glossary_pair(ks_glossary::Pair{{"бубух"}, {"zorbleflap"}}, std::nullopt));
  // Rows of an older program: built without the user's pair, under another fingerprint.
  ASSERT_TRUE(ks_index::fts::rebuild(conn(), ks_glossary::Glossary::with_builtin()));
  ks_index::testing::exec(conn(), "UPDATE meta SET value = '0123456789abcdef' WHERE key = 'glossary_builtin'");

  // Lifts the hold in its destructor, so a failed ASSERT that leaves the test early does not keep
  // the loader held for the tests after it.
  struct Held {
    Held() { AppState::hold_glossary_loads(true); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { AppState::hold_glossary_loads(false); }
  };
  // Declared before the state and so destroyed after it, which keeps the capture in place for
  // whatever the loader logs.
  ks_core::log::ScopedCapture log;
  std::shared_ptr<AppState> state;
  {
    const Held held;
    state = AppState::open(dir.path(), false);
    ASSERT_TRUE(state->opened());
    // Read through the fixture's connection while the loader is still held, so the fresh
    // fingerprint can only come from the opening itself.
    EXPECT_EQ(ks_index::fts::stored_fingerprint(conn()).value_or(std::nullopt),
              ks_index::fts::builtin_fingerprint_text());
    dto::SearchRequest request;
    request.filter.query = "бубух";
    request.limit = 10;
    const auto found = state->search(request);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->total, 1u) << "the user's glossary in use from the start";
    // A scan's own connection, as the derived stage opens one: nothing left to rebuild.
    ASSERT_TRUE(ks_index::db::Index::open(dir.path()));
  }
  // Without this wait a second rebuild by the loader could come after the count and go unnoticed.
  state->wait_for_glossary();
  const auto rebuilds = std::ranges::count_if(log->records(), [](const ks_core::log::Record& r) {
    return r.message == "словарь новый — поиск пересчитан";
  });
  // One rebuild in all: the opening did it, and neither the extra connection nor the loader
  // repeated it.
  EXPECT_EQ(rebuilds, 1);
}

// A rebuild at open that fails costs the fresh rows only: the catalogue still opens.
TEST_F(StateGlossary, AFailedRebuildOfStaleRowsStillOpensTheCatalogue) {
  const auto library = add_library(dir.path().string(), "Lib");
  (void)add_file(library, "door.wav");
  // The foreign fingerprint makes the rows look stale, so opening tries a rebuild, which the
  // dropped table then makes fail.
  ks_index::testing::exec(conn(), "UPDATE meta SET value = '0123456789abcdef' WHERE key = 'glossary_builtin'");
  ks_index::testing::exec(conn(), "DROP TABLE glossary_user");  // the user's pairs will not read
  ks_core::log::ScopedCapture log;
  const auto state = AppState::open(dir.path(), false);
  EXPECT_TRUE(state->opened()) << state->open_error().value_or("");
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "kestrun::state", "поиск не пересчитан по новому словарю"));
  // The loader meets the same missing table; waiting must still come to an end.
  state->wait_for_glossary();
}

// A start with 800,000 stored pairs (a 20 MB import). What the window's thread runs at the start,
// the state's opening, and the page's first search each end while the build has not even begun;
// closing the state meanwhile does not wait for a build either. The bound tells "no build on this
// thread" (a build of these pairs takes seconds even in a release build, tens of seconds under
// the sanitizers) from a busy two-core machine's slow open; it is not a speed target.
TEST_F(StateGlossary, AStartWithEightHundredThousandPairsKeepsTheWindowsLoopOnTime) {
  // One statement writes all the rows straight into the table, because adding them pair by pair
  // would take far longer than what is measured. Row 7 pairs "слово7" with "form7".
  ASSERT_TRUE(conn().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800000) "
                          "INSERT INTO glossary_user SELECT 'слово' || i, 'слово' || i, 'form' || i, 1 FROM n"));
  const auto library = add_library(dir.path().string(), "Lib");
  (void)add_file(library, "form7.wav");
  dto::SearchRequest request;
  request.filter.query = "слово7";
  request.limit = 10;

  using Clock = std::chrono::steady_clock;
  constexpr auto kLoopBound = std::chrono::seconds(2);
  AppState::hold_glossary_loads(true);  // a build as slow as it likes
  const auto opening = Clock::now();
  auto state = AppState::open(dir.path(), false);
  const auto opened = Clock::now();
  ASSERT_TRUE(state->opened());
  const auto first = state->search(request);
  const auto answered = Clock::now();
  ASSERT_TRUE(first) << first.error();
  // The file form7.wav is there and would match through the user's pair, so finding nothing shows
  // that the search did not wait for that glossary.
  EXPECT_EQ(first->total, 0u) << "the built-in glossary is in use until the user's is built";
  // The loads are still held at this point. If closing waited for the build, the test would hang
  // here, which is why the hold is lifted only afterwards.
  state.reset();
  AppState::hold_glossary_loads(false);
  EXPECT_LT(opened - opening, kLoopBound);
  EXPECT_LT(answered - opened, kLoopBound);
}

// Blocks the first name comparison of the search connection until released, so that a search
// sorted by name is reliably still running when the next ones arrive.
std::atomic<bool> hold{false};
// Tells the test that the comparison has been reached, so it waits for an event and not for a
// guessed time.
std::atomic<bool> held{false};
// SQLite passes names as bytes with their lengths and no ending zero. It calls this from C code,
// so no exception may leave it.
int slow_compare(void*, int la, const void* a, int lb, const void* b) noexcept {
  if (hold.load()) {
    held = true;
    held.notify_all();
    while (hold.load()) hold.wait(true);
  }
  const int n = std::memcmp(a, b, static_cast<std::size_t>(std::min(la, lb)));
  // When the common part is equal the shorter name sorts first: "file1" and "file10" agree in five
  // bytes, and 5 - 6 gives -1.
  return n != 0 ? n : la - lb;
}

TEST_F(StateCatalogue, ANewerSearchStopsTheRunningOneAndOvertakesTheWaitingOne) {
  // Sorting by name needs several rows to compare; with one row the comparison that blocks might
  // not be called.
  for (int i = 0; i < 40; ++i) good_file("file" + std::to_string(i) + ".wav");
  Opened& opened = **state->opened();
  {
    // The search connection belongs to whoever holds this mutex, and SQLite refuses to replace a
    // collation while a statement is running on that connection.
    const std::lock_guard lock(opened.search.mutex);
    ASSERT_EQ(sqlite3_create_collation_v2(opened.search.index->connection().handle(), ks_index::db::kCollation,
                                          SQLITE_UTF8, nullptr, &slow_compare, nullptr),
              SQLITE_OK);
  }
  dto::SearchRequest by_name;
  by_name.sort = ks_index::search::SortBy::name;
  by_name.limit = 200;
  by_name.offset = 200;  // nothing recorded: the history is not under test here
  good_file("sub/file7.wav");
  // Keeps the sort by name, but the folder filter leaves one row, so the result can be told apart
  // from that of the wider searches.
  dto::SearchRequest narrow = by_name;
  narrow.filter.folders = {"sub"};
  narrow.offset = 0;

  hold = true;
  auto a = std::async(std::launch::async, [&] {
    auto r = state->search(by_name);
    // The end is noted inside the task, because the test may collect the result much later than
    // the search returned.
    return std::pair(std::move(r), std::chrono::steady_clock::now());
  });
  // From here on the first search is sure to be inside its query, so the later ones arrive while
  // it runs.
  held.wait(false);
  // Each search raises the generation as it arrives. Waiting for 2 and then for 3 fixes the order
  // of arrival, which starting the threads alone would not.
  auto b = std::async(std::launch::async, [&] { return state->search(by_name); });
  while (opened.search.generation.load() < 2) std::this_thread::yield();
  auto c = std::async(std::launch::async, [&] { return state->search(narrow); });
  while (opened.search.generation.load() < 3) std::this_thread::yield();
  // Taken before the release, so the 50 ms checked below cover waking up, noticing the newer
  // search and returning.
  const auto c_arrived = std::chrono::steady_clock::now();
  // The value has to change before the notification, or the woken comparison would see true and go
  // back to waiting.
  hold = false;
  hold.notify_all();

  const auto [a_result, a_ended] = a.get();
  ASSERT_FALSE(a_result);
  EXPECT_EQ(a_result.error(), "cancelled");
  EXPECT_LT(a_ended - c_arrived, std::chrono::milliseconds(50));
  const auto b_result = b.get();
  ASSERT_FALSE(b_result);
  // The second search was still waiting its turn when a third came, so it gives up as well and
  // does not run a query whose answer is no longer wanted.
  EXPECT_EQ(b_result.error(), "cancelled");
  const auto c_result = c.get();
  ASSERT_TRUE(c_result) << c_result.error();
  ASSERT_EQ(c_result->rows.size(), 1u);
  EXPECT_EQ(c_result->rows[0].name, "file7");
}

TEST_F(StateCatalogue, RetentionChangesReachTheWriterOnlyWhenTheyDiffer) {
  // Ten days old: inside the 30 days in force at first, outside the 7 set later.
  const auto at = history::now_unix_ms() - 10 * history::kDayMs;
  ks_index::history::SoundRef sound{1, dir.path().string(), "x.wav", "x"};
  // Written through the fixture's index, so the row is there without involving the state's history
  // writer.
  ASSERT_TRUE(index->record({ks_index::history::HistoryEvent::Listen{sound, at}}));
  settings::Settings s = state->settings().get();
  state->apply_settings(s);  // 30 as before: no purge
  state->history().wait_idle();
  EXPECT_EQ(history_rows("history_listens"), 1);
  s.history_days = 7;
  state->apply_settings(s);
  state->history().wait_idle();
  // Shortening the time kept purges at once, without a restart or a new listen.
  EXPECT_EQ(history_rows("history_listens"), 0);
  EXPECT_EQ(state->history().days(), 7u);
}

}  // namespace
}  // namespace kestrun::state

namespace kestrun::state {
namespace {

TEST_F(StateCatalogue, ConcurrentSearchesLookupsAndHistorySendsStayConsistent) {
  const auto good = good_file("wind/gust.wav");
  dto::SearchRequest request;
  request.filter.folders = {"wind"};
  request.limit = 200;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const auto found = state->search(request);
        // With four threads searching at once, a newer search may stop an older one, so
        // "cancelled" is a proper answer here. A result must still hold exactly the one file.
        if (found ? found->total == 1 : found.error() == "cancelled") ++answered;
        else ++wrong;
        if (!state->file_path_and_len(good)) ++wrong;
        state->history().send(history::Mail::record({ks_index::history::HistoryEvent::Export{i}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  state->history().wait_idle();
  // Four threads with 25 rounds each make 100 searches, and each has to end in one of the two
  // accepted ways.
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrun::state

namespace kestrun::state {
namespace {

TEST(CacheLimit, GigabytesBecomeBytesWithinRange) {
  struct Case {
    double gb;
    std::uint64_t bytes;
  };
  // A gigabyte is 2^30 bytes here, so 1.5 gives 1610612736. Negative values and NaN become 0 and a
  // huge one becomes the largest count, because converting a double outside the range of the
  // integer type is undefined.
  const Case cases[] = {
      {1.5, 1610612736u}, {0.0, 0u}, {-2.0, 0u}, {std::nan(""), 0u}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(cache_limit_bytes(c.gb), c.bytes);
  }
}

TEST(CacheLimit, OpeningAndEveryChangeSetTheCacheLimit) {
  TempDir dir;
  std::ofstream(dir / "settings.json") << R"({"cacheLimitGb": 2})";
  const auto state = AppState::open(dir.path(), false);
  const auto services = state->opened();
  ASSERT_TRUE(services);
  ASSERT_TRUE((*services)->cache && (*services)->preview);
  EXPECT_EQ((*services)->cache->dir(), dir / "cache");
  // Shifting 2 by 30 bits gives 2147483648 bytes, the limit from the file, in force before any
  // setting is applied.
  EXPECT_EQ((*services)->cache->limit(), 2ull << 30);
  auto settings = state->settings().get();
  settings.cache_limit_gb = 1.5;
  state->apply_settings(settings);
  EXPECT_EQ((*services)->cache->limit(), 1610612736u);
}

TEST(ClickGuard, TheSettingReachesThePlaybackAtOpeningAndOnEveryChange) {
  TempDir dir;
  std::ofstream(dir / "settings.json") << R"({"clickGuard": "off"})";
  const auto state = AppState::open(dir.path(), false);
  EXPECT_EQ(state->playback().click_guard_ms(), 0u);  // a new handle holds 5
  struct Case {
    settings::ClickGuard guard;
    std::uint32_t ms;
  } cases[] = {{settings::ClickGuard::ms2, 2},
               {settings::ClickGuard::ms10, 10},
               {settings::ClickGuard::ms5, 5},
               {settings::ClickGuard::off, 0}};
  // The state starts at 0 and goes to 2, 10, 5 and back to 0. Each step differs from the one
  // before, so a change that did not arrive cannot pass unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(click_guard_ms(c.guard), c.ms);
    auto s = state->settings().get();
    s.click_guard = c.guard;
    state->apply_settings(s);
    EXPECT_EQ(state->playback().click_guard_ms(), c.ms);
  }
}

class RemoveLibrary : public StateCatalogue {
 protected:
  // The sketches of the library's files, as the preview service stored them.
  std::vector<std::filesystem::path> with_sketches() {
    std::vector<std::filesystem::path> paths;
    // The smallest complete sketch: one channel and one column, with that column marked ready.
    ks_audio::sketch::Sketch sketch;
    sketch.mins = {-1};
    sketch.maxs = {1};
    sketch.frames = 64;
    sketch.channels = 1;
    sketch.columns = 1;
    sketch.ready_columns = 1;
    sketch.sample_rate = 48000;
    for (const char* rel : {"a.wav", "b.wav"}) {
      (void)good_file(rel);
      paths.push_back(dir.path() / rel);
      // The key is made from the path after the file was written, and the tests make it again from
      // the same untouched file to look the sketch up.
      store().put(ks_audio::cache::Key::of(paths.back()), sketch);
    }
    return paths;
  }
  // Goes through the opened catalogue's services, so it needs a state that opened and must not be
  // kept longer than that state.
  const ks_audio::store::SketchStore& store() { return *(*state->opened())->preview->store(); }
};

TEST_F(RemoveLibrary, ForgetsTheSketchesOnlyAfterReleasingTheCatalogue) {
  const auto paths = with_sketches();
  // Another writer holds the sketch store, so forgetting waits: long enough to look.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "cache" / "sketches.db").c_str(), &blocker), SQLITE_OK);
  // IMMEDIATE takes the write lock now, where a plain BEGIN would wait for the first write and
  // block nobody yet.
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  ks_core::log::ScopedCapture log;
  auto removal = std::async(std::launch::async, [&] { return state->remove_library(library); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // a safety limit only
  // Once the library's row is gone, the catalogue part of the removal is done and only the blocked
  // forgetting is left.
  while (index->library(library).value().has_value() && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  {
    // A removal that forgot under the catalogue lock would keep this command waiting until the
    // store gave up on the blocked write, and would then have forgotten nothing.
    const auto command = state->index();
    ASSERT_TRUE(command);
    EXPECT_TRUE((*command)->libraries());
    // The command is still alive here, so the removal can go on to forget the sketches while
    // somebody else uses the catalogue.
    ASSERT_EQ(sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(blocker);

  const auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  for (const auto& p : paths) EXPECT_FALSE(store().has(ks_audio::cache::Key::of(p))) << p;
  // Set by a single debug record with one field; the value 2 stands for the sketches of a.wav and
  // b.wav.
  bool logged = false;
  for (const auto& r : log->records())
    if (r.message == "эскизы библиотеки удалены" && r.level == Level::debug)
      logged = r.fields.size() == 1 && r.fields[0].name == "forgotten" && r.fields[0].value == "2";
  EXPECT_TRUE(logged);
}

TEST_F(RemoveLibrary, AMissingIdForgetsNothingAndLogsNothing) {
  const auto paths = with_sketches();
  ks_core::log::ScopedCapture log;
  // An id without a library is not an error: the call succeeds and answers false, and the sketches
  // of the existing library stay.
  const auto removed = state->remove_library(library + 100);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(*removed);
  for (const auto& p : paths) EXPECT_TRUE(store().has(ks_audio::cache::Key::of(p)));
  EXPECT_FALSE(log->contains(Level::debug, "kestrun::state", "эскизы библиотеки удалены"));
}

TEST(RemoveLibraryClosed, AnUnopenedCatalogueAnswersTheOpenErrorAndAdoptsNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "library.db");
  const auto state = AppState::open(dir.path(), false);
  // The fallback text makes the comparison fail if the state has no open error at all.
  EXPECT_EQ(state->remove_library(1).error(), state->open_error().value_or("?"));
  auto other = TempDir();
  // A working catalogue in another folder, so nothing is wrong with the index handed over; the
  // state itself has no opened services to adopt keys into.
  auto index = ks_index::db::Index::open(other.path());
  ASSERT_TRUE(index);
  ks_core::log::ScopedCapture log;
  state->adopt_cache_keys(*index);
  EXPECT_TRUE(log->records().empty());
}

}  // namespace
}  // namespace kestrun::state
