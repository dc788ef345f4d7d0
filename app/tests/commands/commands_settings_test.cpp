/*
 * Checks saving and reading the settings through the command host, comparing the answer, the state
 * in memory, the file on disk and the events sent to the windows. A save is expected to sanitise
 * the record, keep the fields that other commands own, install the global keys when they changed
 * and then tell every window. KeyRecorder stands in for the key calls where a test needs to count
 * installations or fail the read before a save. The last tests overlap saves and check that
 * memory, disk and the last event agree.
 */
#include "commands/settings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "contract/dto.hpp"
#include "state/history.hpp"
#include "contract/ipc.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "ks_index/history/history.hpp"
#include "settings/settings.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using run::Answer;
using settings::Settings;
using testing::CommandHost;
using testing::parsed;

std::string save_args(const json& record) { return json{{"settings", record}}.dump(); }

// Records every key installation and, when told, fails the read of the keys before the save.
class KeyRecorder {
 public:
  // Puts its own call table in place of the current one, so it must exist before the first save.
  // The tests declare it ahead of the host, which is therefore destroyed while the table is still
  // installed.
  KeyRecorder() {
    // Passes the read on to the standard call unless told to fail; an empty result stands for keys
    // that could not be read.
    calls_.current_keys = [this](state::AppState& state) -> std::optional<dto::GlobalJoystick> {
      if (fail_read_) return std::nullopt;
      return standard_settings_calls().current_keys(state);
    };
    // Only notes the keys and registers nothing. The lock is needed because a save may run on
    // another thread than the one that reads the list.
    calls_.apply_keys = [this](run::App&, state::AppState&, const dto::GlobalJoystick& keys) {
      const std::lock_guard lock(mutex_);
      applied_.push_back(keys);
    };
    previous_ = set_settings_calls(&calls_);
  }
  // Puts back the earlier table, since calls_ is about to go and the installed pointer would
  // dangle.
  ~KeyRecorder() { (void)set_settings_calls(previous_); }
  // The lambdas hold this and the installed pointer is the address of calls_; a copy would still
  // refer to the first object.
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  void fail_read() { fail_read_ = true; }
  [[nodiscard]] std::vector<dto::GlobalJoystick> applied() const {
    const std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  // Its address is what set_settings_calls received, so it has to stay in place as long as the
  // recorder is installed.
  SettingsCalls calls_;
  const SettingsCalls* previous_ = nullptr;
  bool fail_read_ = false;  // set before any save runs
  mutable std::mutex mutex_;
  std::vector<dto::GlobalJoystick> applied_;  // under mutex_
};

std::vector<ipc::RecordingEmitter::Sent> settings_events(CommandHost& host, std::string_view label) {
  std::vector<ipc::RecordingEmitter::Sent> out;
  for (auto& e : host.events(label))
    if (e.name == events::settings_changed_name) out.push_back(std::move(e));
  return out;
}

// What the file holds now, read as start-up reads it.
std::optional<Settings> file_settings(CommandHost& host) {
  // A failed load becomes nullopt, so a test can tell an unreadable file from one that holds the
  // defaults.
  const auto loaded = Settings::load_migrated(host.data_dir());
  if (!loaded) return std::nullopt;
  return loaded->first;
}

TEST(SettingsCommands, AnEmptyRecordSavesAndAnswersTheDefaultsAndLegacyKeysAreNotMigrated) {
  KeyRecorder keys;
  CommandHost host;
  // Legacy keys are only understood in the file: in the argument they are unknown and skipped.
  for (const json& record : {json::object(), json{{"afterSpotDown", true}, {"gainSnaps", json::array({50})}}}) {
    SCOPED_TRACE(record.dump());
    const Answer a = host.invoke("save_settings", save_args(record));
    // Compared as exact text with the serialised defaults, so a leftover of the unknown keys in
    // the answer would show.
    EXPECT_EQ(a, Answer::json(Settings::defaults().to_json()));
    EXPECT_EQ(file_settings(host), Settings::defaults());
    EXPECT_EQ(host.invoke("get_settings"), a);
  }
}

TEST(SettingsCommands, TheAnswerIsTheSanitisedRecord) {
  CommandHost host;
  // Each pair is the value sent and the value kept. The range is 1 to 365: 0 rises to 1, 1000
  // falls to 365, and both ends and 7 pass unchanged.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {{0, 1}, {1000, 365}, {1, 1}, {365, 365}, {7, 7}};
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given);
    const json answer = parsed(host.invoke("save_settings", save_args({{"historyDays", given}})));
    EXPECT_EQ(answer["historyDays"], kept);
    // The sanitised number has to reach the settings in memory, the history's own retention and
    // the file, not just the answer.
    EXPECT_EQ(host.state().settings().get().history_days, kept);
    EXPECT_EQ(host.state().history().days(), kept);
    EXPECT_EQ(file_settings(host)->history_days, kept);
  }
}

TEST(SettingsCommands, AChangedRetentionPurgesTheHistoryAtOnce) {
  CommandHost host;
  // Taken once, so that the ages of all listens are measured from the same moment.
  const std::int64_t now = history::now_unix_ms();
  int next = 0;
  const auto listen = [&](std::int64_t days_ago) {
    // The counter is raised first and then read for the path, as a braced list is evaluated left
    // to right. The first sound is thus id 1 with "a1.wav", and no two share an id or a path.
    ks_index::history::SoundRef sound{++next, "/lib", "a" + std::to_string(next) + ".wav", "a"};
    ASSERT_TRUE(
        host.catalogue().record({ks_index::history::HistoryEvent::Listen{sound, now - days_ago * history::kDayMs}}));
  };
  // Waits for the history to go idle, so that a purge started by a save is finished before the
  // entries are counted.
  const auto listens = [&] {
    host.state().history().wait_idle();
    return parsed(host.invoke("list_history", R"({"kind":"listens","since":0,"query":""})"))["entries"].size();
  };
  listen(10);
  listen(2);
  // Both are listed at first. A limit of 5 days then drops the one of ten days, and a limit of 1
  // drops the one of two days.
  EXPECT_EQ(listens(), 2u);
  (void)host.invoke("save_settings", save_args({{"historyDays", 5}}));
  EXPECT_EQ(listens(), 1u);  // only the one of ten days ago went
  (void)host.invoke("save_settings", save_args({{"historyDays", 1}}));
  EXPECT_EQ(listens(), 0u);
}

TEST(SettingsCommands, AFileThatCannotBeWrittenKeepsEverythingAsItWas) {
  KeyRecorder keys;
  CommandHost host;
  // A save that works comes first. It creates the file and gives the record, event count and key
  // count that the failed save must leave alone.
  const Answer before = host.invoke("save_settings", save_args({{"historyDays", 7}}));
  ASSERT_EQ(before.form, Answer::Form::json) << before.text;
  const std::size_t events_before = settings_events(host, "main").size();
  const std::size_t keys_before = keys.applied().size();

  const auto file = host.data_dir() / "settings.json";
  std::filesystem::remove(file);
  // A directory that is not empty now has the file's name, and a file cannot be written or renamed
  // over it.
  std::filesystem::create_directories(file / "inside");
  // Changes the retention, a key and the preview height together, so that each of the checks below
  // would notice a part that was applied in spite of the failure.
  const Answer failed = host.invoke(
      "save_settings", save_args({{"historyDays", 9}, {"globalJoystick", {{"up", "F1"}}}, {"previewHeight", 200}}));
  ASSERT_EQ(failed.form, Answer::Form::error);
  const json message = json::parse(failed.text);
  EXPECT_EQ(message["code"], "app.settingsNotSaved");
  EXPECT_EQ(message["params"]["path"], file.string());

  EXPECT_EQ(host.invoke("get_settings"), before);
  EXPECT_EQ(host.state().history().days(), 7u);
  // Compared with the earlier counts and not with zero, because the first save may have sent
  // events and installed keys of its own.
  EXPECT_EQ(settings_events(host, "main").size(), events_before);
  EXPECT_EQ(keys.applied().size(), keys_before);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(SettingsCommands, TheAfterSpotStepAndTheJoystickWindowKeepTheirStoredValues) {
  // The page's copy of these two can be stale: they change through their own commands and the
  // joystick window, not through the settings page.
  const std::vector<std::pair<const char*, json>> cases = {
      {"stale values sent", {{"afterSpot", "none"}, {"joystickWindow", {{"open", false}}}, {"previewHeight", 200}}},
      {"keys left out", {{"previewHeight", 200}}},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    CommandHost host;
    // Sets the stored values straight in the settings, past save_settings, which is not meant to
    // change them.
    ASSERT_TRUE(host.state().settings().update([](Settings& s) {
      s.after_spot = ks_daw::AfterSpot::down;
      s.joystick_window = dto::JoystickWindow{true, 10.0, 20.0};
    }));
    const json answer = parsed(host.invoke("save_settings", save_args(record)));
    // The height shows that the rest of the record was taken, so the two kept fields do not come
    // from a save that was ignored as a whole.
    EXPECT_EQ(answer["previewHeight"], 200);
    EXPECT_EQ(answer["afterSpot"], "down");
    // The page sent only "open": false, yet the whole stored window comes back, position included.
    EXPECT_EQ(answer["joystickWindow"], json({{"open", true}, {"x", 10.0}, {"y", 20.0}}));
    const auto on_disk = file_settings(host);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->after_spot, ks_daw::AfterSpot::down);
    EXPECT_TRUE(on_disk->joystick_window.open);
    EXPECT_EQ(on_disk->joystick_window.x, 10.0);
    EXPECT_EQ(parsed(host.invoke("get_settings")), answer);
  }
}

TEST(SettingsCommands, TheExportFolderChangesOnlyThroughItsDialog) {
  // Before, a page's save replaced the chosen folder with whatever the page held.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    json record;
  };
  // The stored folder ends in a blank on purpose. Sending the same path without it must not trim
  // the stored one, and null or an absent key must not clear it.
  const std::vector<Case> cases = {
      {"another folder sent", "/srv/Exports ", {{"exportFolder", "/srv/Other"}, {"previewHeight", 200}}},
      {"the same folder trimmed", "/srv/Exports ", {{"exportFolder", "/srv/Exports"}, {"previewHeight", 200}}},
      {"null sent", "/srv/Exports ", {{"exportFolder", nullptr}, {"previewHeight", 200}}},
      {"key left out", "/srv/Exports ", {{"previewHeight", 200}}},
      {"a folder sent while none is chosen", std::nullopt, {{"exportFolder", "/srv/Other"}, {"previewHeight", 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHost host;
    ASSERT_TRUE(host.state().settings().update([&](Settings& s) { s.export_folder = c.stored; }));
    const json answer = parsed(host.invoke("save_settings", save_args(c.record)));
    EXPECT_EQ(answer["previewHeight"], 200);
    // With no folder chosen the answer holds null, even though the page sent one.
    EXPECT_EQ(answer["exportFolder"], c.stored ? json(*c.stored) : json(nullptr));
    EXPECT_EQ(host.state().settings().get().export_folder, c.stored);
    const auto on_disk = file_settings(host);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->export_folder, c.stored);
  }
}

TEST(SettingsCommands, TheKeysAreInstalledOnlyWhenTheSavedKeysDiffer) {
  struct Case {
    const char* name;
    json record;
    // Makes the read of the keys before the save fail.
    bool fail_read;
    // Whether exactly one installation is expected.
    bool installs;
  };
  // The second case writes out values equal to the defaults, so naming the keys is not enough to
  // install them. In the last case the old keys are unknown, and that counts as a change.
  const std::vector<Case> cases = {
      {"preview height only", {{"previewHeight", 200}}, false, false},
      {"same keys written out", {{"globalJoystick", {{"up", "F13"}, {"keysRevision", 2}}}}, false, false},
      {"one key", {{"globalJoystick", {{"up", "F1"}}}}, false, true},
      {"the revision", {{"globalJoystick", {{"keysRevision", 3}}}}, false, true},
      {"switched off", {{"globalJoystick", {{"enabled", false}}}}, false, true},
      {"unreadable keys before", {{"previewHeight", 200}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRecorder keys;
    // Has to come before any save, as the flag is read without the lock.
    if (c.fail_read) keys.fail_read();
    CommandHost host;
    const Answer a = host.invoke("save_settings", save_args(c.record));
    ASSERT_EQ(a.form, Answer::Form::json) << a.text;
    const dto::GlobalJoystick saved = host.state().settings().get().global_joystick;
    // Compares the whole list, so a second installation or one with keys other than the saved ones
    // fails as well.
    EXPECT_EQ(keys.applied(), c.installs ? std::vector{saved} : std::vector<dto::GlobalJoystick>{});
    if (c.installs) {
      EXPECT_EQ(parsed(a)["globalJoystick"]["keysRevision"], saved.keys_revision);
    }
  }
}

// No KeyRecorder here: the standard calls run and reach the simulated registry, whose log is
// compared.
TEST(SettingsCommands, ASaveThatChangesAKeyReRegistersThroughTheDesktopsRegistry) {
  CommandHost host;
  auto& registry = host.platform().sim_shortcuts;
  (void)hotkeys::apply(host.app(), host.state(), dto::GlobalJoystick{});
  // The default keys were installed just above; clearing the log leaves only what the saves below
  // cause.
  registry.clear_log();

  Answer a = host.invoke("save_settings", save_args({{"previewHeight", 200}}));
  ASSERT_EQ(a.form, Answer::Form::json) << a.text;
  EXPECT_TRUE(registry.log().empty());

  a = host.invoke("save_settings", save_args({{"previewHeight", 200}, {"globalJoystick", {{"up", "Ctrl+Alt+Up"}}}}));
  ASSERT_EQ(a.form, Answer::Form::json) << a.text;
  // One changed key re-registers all four: everything is unregistered, then each key is registered
  // again. "Ctrl+Alt+Up" appears in its normal form, "Control+Alt+ArrowUp".
  EXPECT_EQ(registry.log(), (std::vector<std::string>{"unregister all", "register Control+Alt+ArrowUp",
                                                      "register F14", "register F15", "register F16"}));
  // The id of the parsed shortcut must lead back to the direction it was saved for, since a key
  // press arrives with that id.
  EXPECT_EQ(host.state().global_key(platform::parse_shortcut("Ctrl+Alt+Up")->id()), dto::JoyDirection::up);
  EXPECT_EQ(host.state().global_status().to_json(), R"({"active":true,"problems":[]})");
}

TEST(SettingsCommands, EveryWindowHearsTheSavedRecordAndAFailedEmitChangesNothing) {
  KeyRecorder keys;
  CommandHost host;
  // Sent from the joystick window with a retention of 0, which is kept as 1. The payload check
  // below therefore shows that windows hear the sanitised record, not the one sent.
  const Answer a = host.invoke("save_settings", save_args({{"historyDays", 0}, {"previewHeight", 200}}), "joystick");
  ASSERT_EQ(a.form, Answer::Form::json) << a.text;
  for (const char* label : {"main", "joystick"}) {
    SCOPED_TRACE(label);
    const auto heard = settings_events(host, label);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].label, "");  // to every window, the saving one included
    EXPECT_EQ(heard[0].payload, a.text);
  }

  // From here on emitting fails; the save must still answer its record and keep it.
  host.app().recorded().set_failing("the page is gone");
  const Answer unheard = host.invoke("save_settings", save_args({{"previewHeight", 300}}));
  EXPECT_EQ(parsed(unheard)["previewHeight"], 300);
  EXPECT_EQ(host.invoke("get_settings"), unheard);
}

TEST(SettingsCommands, BothWorkWithoutACatalogue) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  ASSERT_TRUE(host.state().open_error());
  // The settings live in their own file, so a catalogue that did not open must not stop a save,
  // not even one that changes the retention.
  const Answer saved = host.invoke("save_settings", save_args({{"historyDays", 3}, {"cacheLimitGb", 2.5}}));
  EXPECT_EQ(parsed(saved)["historyDays"], 3);
  EXPECT_EQ(host.invoke("get_settings"), saved);
  EXPECT_EQ(file_settings(host)->cache_limit_gb, 2.5);
}

TEST(SettingsCommands, AMalformedArgumentIsRefusedBeforeAnyWork) {
  KeyRecorder keys;
  CommandHost host;
  // Covers an absent record, records that are not objects, wrong types at the top and one level
  // down, and a language that is not accepted.
  for (const char* args : {R"({})", R"({"settings":null})", R"({"settings":[1]})", R"({"settings":"x"})",
                           R"({"settings":{"historyDays":"7"}})", R"({"settings":{"globalJoystick":{"up":1}}})",
                           R"({"settings":{"language":"de"}})"}) {
    SCOPED_TRACE(args);
    const Answer a = host.invoke("save_settings", args);
    EXPECT_EQ(a.form, Answer::Form::error);
    EXPECT_NE(a.text.find("save_settings"), std::string::npos) << a.text;
  }
  // No save has succeeded on this host, so a file here would mean that a refused argument was
  // written after all.
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "settings.json"));
  EXPECT_TRUE(settings_events(host, "main").empty());
  EXPECT_TRUE(keys.applied().empty());
}

// The page sends the whole record with every change, so the one sent last must be what stays,
// whichever pool thread finishes first (a slider's last step was once lost this way).
TEST(SettingsCommands, OverlappingSavesKeepTheOneSentLast) {
  CommandHost host;
  const json first = {{"historyDays", 3}, {"previewHeight", 150}, {"globalJoystick", {{"up", "F1"}}}};
  const json second = {{"historyDays", 200}, {"previewHeight", 400}, {"globalJoystick", {{"up", "F2"}}}};
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds swap the order, so neither record can pass by being the one that tends to win.
    // The retention left is 3 when flipped and 200 otherwise.
    const bool flip = round % 2 == 1;
    auto a = host.send("save_settings", save_args(flip ? second : first));
    auto b = host.send("save_settings", save_args(flip ? first : second), "joystick");
    host.settle({a, b});
    const std::string stored = host.state().settings().get().to_json();
    // The answer of the save sent second must equal the record in memory, and below also the one
    // on disk, so no part of the first save may remain.
    EXPECT_EQ(stored, b->answer.text);
    EXPECT_EQ(nlohmann::json::parse(stored).at("historyDays"), flip ? 3 : 200);
    const auto on_disk = file_settings(host);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->to_json(), stored);
  }
}

// Guards a fixed bug: the joystick window's save sent "settings://changed" from the settings
// writer thread and save_settings from a runtime worker, each with the record it had saved, so
// the page could be left with the older one.
TEST(SettingsCommands, SavesRacingFromTheJoystickWindowAndThePageLeaveTheNewestWithThePage) {
  CommandHost host;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Values 1 to 40 lie within the accepted range, so sanitising does not change them.
    auto page = host.send("save_settings", save_args({{"historyDays", 1 + round}}));
    // Runs against the save still in flight. The state to store alternates, open in even rounds,
    // so a lost update shows in the next round.
    joywin::persist(host.app(), host.state(), round % 2 == 0);
    host.settle({page});
    // persist gives nothing that could be settled, so the settings writer is flushed, with a
    // minute as the upper bound, before the events are read.
    ASSERT_TRUE(host.state().settings().flush(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
    const auto heard = settings_events(host, "main");
    ASSERT_FALSE(heard.empty());
    const Settings now = host.state().settings().get();
    // Only the last event matters: however the two saves interleave, the page must end with the
    // current record, and that record must hold both changes.
    EXPECT_EQ(heard.back().payload, now.to_json());
    EXPECT_EQ(now.history_days, static_cast<std::uint32_t>(1 + round));
    EXPECT_EQ(now.joystick_window.open, round % 2 == 0);
  }
}

}  // namespace
}  // namespace kestrun::commands
