/*
 * Exercises the commands for loose files opened from outside the catalogue, for stars, for showing
 * files and folders on the desktop, and for telling the page what the desktop offers. Tests create
 * real WAV files in the host's temporary folder, invoke commands with JSON arguments and compare
 * answers with the simulated dialogs and desktop. Loose files have negative ids and catalogued
 * ones do not, and several commands choose their path or their error by that sign. The last test
 * swaps the Linux desktop in through hook_up and must put the simulated services back before it
 * ends.
 */
#include "commands/files.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "commands/backend.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/desktop.hpp"
#include "wave_file.hpp"

namespace kestrun::commands {
namespace {

using ks_core::log::Level;
using nlohmann::json;
using platform::DialogResult;
using run::Answer;
using testing::CommandHost;
using testing::parsed;
using testing::write_wav;

std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }
// Builds the expected error with the path as its parameter, so a test also checks which file or
// folder the answer names.
std::string with_path(std::string_view code, const std::filesystem::path& path) {
  return ks_core::UiMessage(code).with("path", path.string()).wire();
}

// Answers the whole result, with the opened files and the problems side by side, since one call
// can bring both.
json open_paths(CommandHost& host, const std::vector<std::filesystem::path>& paths) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return parsed(host.invoke("open_external", json{{"paths", list}}.dump()));
}

// Keeps the order of the answer, because the tests check which file stands first.
std::vector<std::int64_t> listed_ids(CommandHost& host) {
  std::vector<std::int64_t> ids;
  for (const auto& f : parsed(host.invoke("list_external"))) ids.push_back(f["id"].get<std::int64_t>());
  return ids;
}

// Opening 21 files answers all 21, but the list afterwards holds 20: the first, s0.wav, has been
// pushed out and its id no longer leads to a path, while the id of s20.wav does.
TEST(LooseFiles, TheListKeepsTheNewestTwentyAndForgetsTheIdsPushedOut) {
  CommandHost host;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 21; ++i) {
    paths.push_back(host.temp() / "loose" / ("s" + std::to_string(i) + ".wav"));
    write_wav(paths.back(), 10);
  }
  const json opened = open_paths(host, paths);
  ASSERT_EQ(opened["files"].size(), 21u);
  EXPECT_EQ(opened["problems"], json::array());
  const std::int64_t first = opened["files"][0]["id"];
  const std::int64_t last = opened["files"][20]["id"];
  EXPECT_LT(first, 0);

  const auto ids = listed_ids(host);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), last);  // the most recently opened first
  EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 0);
  EXPECT_EQ(host.invoke("file_location", json{{"fileId", first}}.dump()), Answer::error(wire("app.externalClosed")));
  EXPECT_EQ(host.invoke("file_location", json{{"fileId", last}}.dump()), Answer::json(json(paths[20].string()).dump()));
}

// An id the page already holds must stay valid when its file is opened again, so only the position
// changes: b, a becomes a, b. The path is compared after normalising, not as typed.
TEST(LooseFiles, OpeningAPathAgainKeepsItsIdAndMovesItToTheFront) {
  CommandHost host;
  const auto a = host.temp() / "a.wav";
  const auto b = host.temp() / "b.wav";
  write_wav(a, 10);
  write_wav(b, 10);
  const std::int64_t id_a = open_paths(host, {a})["files"][0]["id"];
  const std::int64_t id_b = open_paths(host, {b})["files"][0]["id"];
  EXPECT_EQ(listed_ids(host), (std::vector<std::int64_t>{id_b, id_a}));
  // Another spelling of the same file is the same entry.
  EXPECT_EQ(open_paths(host, {host.temp() / "." / "a.wav"})["files"][0]["id"], id_a);
  EXPECT_EQ(listed_ids(host), (std::vector<std::int64_t>{id_a, id_b}));
}

// The missing file does not fail the call: it becomes a coded entry with its path in the problems,
// and the good file is still opened.
TEST(LooseFiles, ABadPathIsOneProblemBesideTheGoodOnes) {
  CommandHost host;
  const auto good = host.temp() / "good.wav";
  const auto missing = host.temp() / "missing.wav";
  write_wav(good, 10);
  const json opened = open_paths(host, {good, missing});
  ASSERT_EQ(opened["files"].size(), 1u);
  EXPECT_EQ(opened["files"][0]["name"], "good");
  EXPECT_EQ(opened["problems"], json::array({with_path("external.unreadable", missing)}));
}

TEST(LooseFiles, ThePickerOpensTheChosenSounds) {
  CommandHost host;
  const auto good = host.temp() / "good.wav";
  write_wav(good, 10);
  // The number after the paths counts chosen items without a local path. They are left out
  // silently: with one local and one remote item, one file opens and the problems stay empty.
  const struct {
    const char* name;
    DialogResult picked;
    std::size_t files;
  } cases[] = {
      {"cancelled", {DialogResult::Outcome::cancelled, {}, 0}, 0},
      {"nothing local", {DialogResult::Outcome::no_local_path, {}, 1}, 0},
      {"one local, one remote", {DialogResult::Outcome::chosen, {good}, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.platform().sim_dialogs.queue(c.picked);
    const json opened = parsed(host.invoke("choose_external"));
    EXPECT_EQ(opened["files"].size(), c.files);
    EXPECT_EQ(opened["problems"], json::array());
  }
  // The dialogs of all three cases are recorded; the first is enough to check the kind and the
  // offered extensions.
  const auto shown = host.platform().sim_dialogs.shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].kind, platform::DialogRequest::Kind::files);
  EXPECT_EQ(shown[0].filter,
            (platform::FileFilter{"Sound", {"wav", "bwf", "aif", "aiff", "flac", "mp3", "ogg", "oga", "m4a"}}));
}

// The broken catalogue works as a tripwire: getting the star error instead of the catalogue's own
// shows that the negative id was refused first.
TEST(Stars, ALooseFileIsRefusedBeforeAnyCatalogueWork) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  // The catalogue did not open, so anything that reached it would answer its stored error.
  EXPECT_EQ(host.invoke("set_starred", R"({"fileId":-3,"on":true})"), Answer::error(wire("app.starExternal")));
}

TEST(Stars, ACataloguedFileIsStarredAndUnstarred) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto file = host.add_file(lib, "wind/gust.wav");
  // Starring twice in a row is accepted, so a repeated request from the page does no harm.
  for (const bool on : {true, true, false}) {
    EXPECT_EQ(host.invoke("set_starred", json{{"fileId", file}, {"on", on}}.dump()), Answer::null());
  }
  // Only one file was added, so this id belongs to none and the refusal comes from the catalogue.
  const Answer unknown = host.invoke("set_starred", json{{"fileId", file + 50}, {"on", true}}.dump());
  ASSERT_EQ(unknown.form, Answer::Form::error);
  EXPECT_EQ(json::parse(unknown.text)["code"], "index.notFound");
}

// Both files are catalogued but only gust.wav is written to disk. Showing the other must fail with
// its path and never reach the desktop.
TEST(Reveal, AFileIsShownOnlyWhenItIsThere) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto present = host.add_file(lib, "wind/gust.wav");
  const auto deleted = host.add_file(lib, "wind/gone.wav");
  write_wav(host.temp() / "Lib" / "wind" / "gust.wav", 10);
  const auto gone = host.temp() / "Lib" / "wind" / "gone.wav";

  EXPECT_EQ(host.invoke("reveal_file", json{{"fileId", deleted}}.dump()),
            Answer::error(with_path("app.fileMissing", gone)));
  // Asking for the location does not need the file to exist, so a deleted one still answers its
  // path.
  EXPECT_EQ(host.invoke("file_location", json{{"fileId", deleted}}.dump()), Answer::json(json(gone.string()).dump()));
  EXPECT_TRUE(host.platform().sim_desktop.revealed().empty());

  EXPECT_EQ(host.invoke("reveal_file", json{{"fileId", present}}.dump()), Answer::null());
  EXPECT_EQ(host.platform().sim_desktop.revealed(),
            std::vector<std::filesystem::path>{host.temp() / "Lib" / "wind" / "gust.wav"});

  // A positive id that is not in the catalogue and a negative one that is not in the loose list
  // give different errors.
  EXPECT_EQ(host.invoke("reveal_file", json{{"fileId", present + 9}}.dump()), Answer::error(wire("app.noFile")));
  EXPECT_EQ(host.invoke("reveal_file", R"({"fileId":-4})"), Answer::error(wire("app.externalClosed")));
}

// The folder is removed between two identical calls, so the second is refused as offline. The
// count at the end shows that neither refusal opened anything.
TEST(Reveal, ALibraryFolderIsOpenedOnlyWhenItsDiskIsThere) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto root = host.temp() / "Lib";
  const std::string args = json{{"id", lib}}.dump();
  EXPECT_EQ(host.invoke("reveal_library", args), Answer::null());
  EXPECT_EQ(host.platform().sim_desktop.opened(), std::vector<std::string>{root.string()});

  std::filesystem::remove_all(root);
  EXPECT_EQ(host.invoke("reveal_library", args), Answer::error(with_path("app.diskOffline", root)));
  EXPECT_EQ(host.invoke("reveal_library", json{{"id", lib + 3}}.dump()), Answer::error(wire("app.noLibrary")));
  EXPECT_EQ(host.platform().sim_desktop.opened().size(), 1u);
}

TEST(Reveal, AProgramThatDoesNotStartIsNamedInTheAnswer) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto file = host.add_file(lib, "a.wav");
  write_wav(host.temp() / "Lib" / "a.wav", 10);
  // The page is told only the program's name; the system's reason, ENOENT here, is not part of the
  // expected answer.
  const platform::DesktopError failure{platform::DesktopError::Kind::open_failed, "xdg-open", "ENOENT"};
  const struct {
    const char* command;
    std::string args;
    const char* program;
    const char* target;
    const char* message;
  } cases[] = {
      {"reveal_file", json{{"fileId", file}}.dump(), "xdg-open", "kestrun::library", "файловый менеджер не открылся"},
      {"reveal_library", json{{"id", lib}}.dump(), "xdg-open", "kestrun::commands", "не запустился"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ks_core::log::ScopedCapture log;
    // Set again for each case, since each one needs its own failing call. The two commands log
    // under different targets with different messages.
    host.platform().sim_desktop.fail_next(failure);
    EXPECT_EQ(host.invoke(c.command, c.args),
              Answer::error(ks_core::UiMessage("app.openFailed").with("program", c.program).wire()));
    EXPECT_TRUE(log->contains(Level::warn, c.target, c.message));
  }
}

// The page once offered "Open System Settings" and "Show in Finder" where nothing could open;
// now the start-up answer says what the desktop has, and the page shows those buttons only then.
TEST(DesktopOffer, TheBackendInfoOffersOnlyWhatTheDesktopHas) {
  // The fields are the command line for the sound settings, whether a file manager is there, and
  // whether the search is still running. An empty command line turns soundSettings off; the other
  // two flags pass straight through, as in the last case, where true for searching is answered as
  // it is.
  const struct {
    platform::DesktopPrograms found;
    json offer;
  } cases[] = {
      {{{"/usr/bin/pavucontrol"}, true}, {{"soundSettings", true}, {"fileManager", true}, {"searching", false}}},
      {{{}, true}, {{"soundSettings", false}, {"fileManager", true}, {"searching", false}}},
      {{{"/usr/bin/gnome-control-center", "sound"}, false},
       {{"soundSettings", true}, {"fileManager", false}, {"searching", false}}},
      // The search still waits on the bus: the answer does not, and says so.
      {{{"/usr/bin/pavucontrol"}, false, true}, {{"soundSettings", true}, {"fileManager", false}, {"searching", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.dump());
    CommandHost host;
    host.platform().sim_desktop.set_programs(c.found);
    const Answer a = host.invoke("get_backend_info", "{}");
    ASSERT_EQ(a.form, Answer::Form::json) << a.text;
    EXPECT_EQ(json::parse(a.text)["desktop"], c.offer);
  }
}

// The event that completes a "searching" answer carries the offer in the answer's form.
TEST(DesktopOffer, TheEndOfTheSearchIsAnnouncedToEveryWindow) {
  // The recorder stands in for the windows, so no host is needed; the empty label in the expected
  // record is the form that addresses every window.
  ipc::RecordingEmitter sent;
  announce_desktop_programs(sent, {{"/usr/bin/pavucontrol"}, true});
  EXPECT_EQ(sent.sent(), (std::vector<ipc::RecordingEmitter::Sent>{
                             {"", "desktop://programs", R"({"soundSettings":true,"fileManager":true,"searching":false})"}}));
}

// The Linux desktop over a file manager that records what it is asked to show.
class RecordingShower final : public platform::ItemShower {
 public:
  // The lock allows the command to call this from another thread than the one that reads the list.
  Outcome show(const std::string& file_uri) override {
    const std::lock_guard lock(mutex_);
    uris_.push_back(file_uri);
    return Outcome::shown;
  }
  bool available() override { return true; }
  // Returns a copy made under the lock, so the caller can go through it while further calls are
  // recorded.
  std::vector<std::string> uris() const {
    const std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> uris_;
};

// Passes every service on to the simulated one except the desktop, which is the Linux
// implementation working over the simulated programs and the recording file manager.
class LinuxDesktopServices final : public platform::Services {
 public:
  // The desktop is given the address of the shower, which is declared before it and is therefore
  // built earlier and destroyed later.
  explicit LinuxDesktopServices(platform::sim::SimServices& sim) : sim_(sim), desktop_(sim.sim_programs, &shower) {}
  platform::Programs& programs() override { return sim_.sim_programs; }
  platform::Desktop& desktop() override { return desktop_; }
  platform::Dialogs& dialogs() override { return sim_.sim_dialogs; }
  platform::Windows& windows() override { return sim_.sim_windows; }
  platform::Workspace& workspace() override { return sim_.sim_workspace; }
  platform::Shortcuts& shortcuts() override { return sim_.sim_shortcuts; }
  RecordingShower shower;

 private:
  platform::sim::SimServices& sim_;
  platform::linux_os::LinuxDesktop desktop_;
};

// The space and the Cyrillic folder name are characters a URI has to escape, so handing over the
// plain path would not match.
TEST(Reveal, TheLinuxDesktopHandsTheFileManagerTheFilesUri) {
  CommandHost host;
  LinuxDesktopServices services(host.platform());
  // Replaces only the services and keeps the scan that is already hooked up.
  hook_up({&services, hooked().scan});
  const auto lib = host.add_library("Звуки");
  const auto file = host.add_file(lib, "a b.wav");
  const auto path = host.temp() / "Звуки" / "a b.wav";
  write_wav(path, 10);
  EXPECT_EQ(host.invoke("reveal_file", json{{"fileId", file}}.dump()), Answer::null());
  EXPECT_EQ(services.shower.uris(), std::vector<std::string>{platform::file_uri(path)});
  // The local services are destroyed before the host, so the hook has to point back at the host's
  // own platform by then.
  hook_up({&host.platform(), hooked().scan});
}

}  // namespace
}  // namespace kestrun::commands
