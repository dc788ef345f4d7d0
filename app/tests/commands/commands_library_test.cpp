/*
 * Drives the library commands through a CommandHost and checks their answers, the queue events,
 * the waiting scans and what is left on disk. Chooser answers are put into the simulated dialogs
 * before add_library is invoked, because the command takes its answer from there. Where a test
 * depends on which scan runs and which waits, it creates a HeldScans after the host, so the first
 * target occupies the scan queue and later ones line up behind it. Expected errors are built as
 * message wire text and compared whole, or by their code alone.
 */
#include "commands/library.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "commands/files.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_runtime/blocking.hpp"
#include "settings/settings.hpp"

namespace kestrun::commands {
namespace {

using ks_core::log::Level;
using nlohmann::json;
using platform::DialogResult;
using run::Answer;
using testing::CommandHost;
using testing::parsed;

// Builds the expected text with the same UiMessage call the answers are compared in, so a test
// names the code and not the wire format. Messages with parameters are built where they are used.
std::string coded(std::string_view code) { return ks_core::UiMessage(code).wire(); }

// Scans wait on a pool of one thread until the test opens it, so which target starts and which
// waits does not depend on how fast a scan is.
class HeldScans {
 public:
  // The pool has one thread, and its first job waits on the promise. A scan submitted later can be
  // accepted and counted as running, yet does no work until release.
  explicit HeldScans(CommandHost& host) : pool_({.max_threads = 1}) {
    (void)pool_.submit([opened = open_.get_future().share()] { opened.wait(); });
    // Scans are pointed at this pool after the waiting job is in it; the other way round a scan
    // could take the thread first.
    hook_up({&host.platform(), scan::App{&host.app().emitter(), &pool_, nullptr, nullptr}});
  }
  // A test declares this after its host, so it goes first and the last scans end while the host
  // still exists. A failed ASSERT leaves by the same path.
  ~HeldScans() { release(); }
  HeldScans(const HeldScans&) = delete;
  HeldScans& operator=(const HeldScans&) = delete;
  // May be called early by a test and again by the destructor; the flag makes the second call do
  // nothing, since setting a promise twice throws.
  void release() {
    if (released_) return;
    released_ = true;
    // The promise is set before the pool stops: the worker is inside the waiting job, and stopping
    // first would wait for a thread that nothing lets go.
    open_.set_value();
    pool_.stop();  // the worker ends before the host's state goes
  }

 private:
  // Declared before the pool, so it is destroyed after it.
  std::promise<void> open_;
  bool released_ = false;
  ks_runtime::BlockingPool pool_;
};

// One such event is expected per accepted target, including the one that starts at once: two
// chosen folders give 2, a refused choice gives 0.
std::size_t queue_events(CommandHost& host) {
  std::size_t n = 0;
  for (const auto& e : host.events("main"))
    if (e.name == "index://queue") ++n;
  return n;
}

// The running target is not in this list. With two folders added, the first runs and the result
// holds the second alone.
std::vector<std::string> waiting(CommandHost& host) {
  return host.state().scan_queue([](scan::ScanQueue& q) { return q.waiting_labels(); });
}

TEST(LibraryCommands, ACatalogueThatDidNotOpenAnswersItsStoredErrorEverywhere) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  ASSERT_TRUE(host.state().open_error());
  const std::string stored = *host.state().open_error();
  // The arguments are well formed, so the error can come from the catalogue and not from the check
  // of the arguments.
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"list_libraries", "{}"},
      {"rescan_library", R"({"id":1})"},
      {"rename_library", R"({"id":1,"name":"x"})"},
      {"remove_library", R"({"id":1})"},
      {"list_pack_covers", "{}"},
      {"reset_library_cover", R"({"id":1})"},
      {"cover_thumbnail", R"({"id":1})"},
      {"set_starred", R"({"fileId":1,"on":true})"},
      {"reveal_library", R"({"id":1})"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.invoke(name, args), Answer::error(stored));
  }
  // rescan_library was among the commands, and its refusal must not leave library 1 claimed as
  // scanning.
  EXPECT_TRUE(host.state().scanning().empty());
}

TEST(LibraryCommands, AddLibraryQueuesEachChosenFolderInOrder) {
  CommandHost host;
  HeldScans held(host);
  const auto first = host.temp() / "first";
  const auto second = host.temp() / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {first, second}, 0});

  const json added = parsed(host.invoke("add_library"));
  // The first folder finds the queue idle and starts, so its "queued" is false; the second finds
  // the first still held and has to wait, so it is true.
  EXPECT_EQ(added, json::parse(R"([{"path":")" + first.string() + R"(","queued":false},{"path":")" + second.string() +
                               R"(","queued":true}])"));
  EXPECT_EQ(queue_events(host), 2u);
  EXPECT_EQ(waiting(host), std::vector<std::string>{second.string()});
  ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
  EXPECT_EQ(host.platform().sim_dialogs.shown()[0].kind, platform::DialogRequest::Kind::folders);
  EXPECT_FALSE(host.platform().sim_dialogs.shown()[0].filter);
}

// The chooser was untitled and its buttons always Russian, whatever the page's language.
TEST(LibraryCommands, AddLibraryDialogSpeaksTheInterfaceLanguage) {
  struct Case {
    settings::Language language;
    platform::DialogRequest::Language want;
    const char* title;
  };
  const Case cases[] = {{settings::Language::ru, platform::DialogRequest::Language::ru, "Добавить библиотеку"},
                        {settings::Language::en, platform::DialogRequest::Language::en, "Add a library"}};
  // A new host for each language, so exactly one dialog has been shown when it is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CommandHost host;
    ASSERT_TRUE(host.state().settings().update([&](settings::Settings& s) { s.language = c.language; }));
    EXPECT_EQ(host.invoke("add_library"), Answer::json("[]"));  // nothing queued: cancelled
    ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
    EXPECT_EQ(host.platform().sim_dialogs.shown()[0].language, c.want);
    EXPECT_EQ(host.platform().sim_dialogs.shown()[0].title, c.title);
  }
}

TEST(LibraryCommands, AddLibraryWithoutAUsableFolder) {
  struct Case {
    const char* name;
    DialogResult picked;
    Answer want;
    bool warned;
  };
  // The last two cases share an outcome and an answer and differ in the count: 2 entries without a
  // local path are worth a warning, 0 are not.
  const std::vector<Case> cases = {
      {"cancelled", {DialogResult::Outcome::cancelled, {}, 0}, Answer::json("[]"), false},
      {"only remote entries",
       {DialogResult::Outcome::no_local_path, {}, 2},
       Answer::error(coded("app.pathUnreadable")),
       true},
      {"no entries", {DialogResult::Outcome::no_local_path, {}, 0}, Answer::error(coded("app.pathUnreadable")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHost host;
    ks_core::log::ScopedCapture log;
    host.platform().sim_dialogs.queue(c.picked);
    EXPECT_EQ(host.invoke("add_library"), c.want);
    EXPECT_EQ(queue_events(host), 0u);
    EXPECT_FALSE(host.state().scan_queue([](scan::ScanQueue& q) { return q.running(); }));
    EXPECT_EQ(log->contains(Level::warn, "kestrun::commands", "путь папки не читается"), c.warned);
  }
}

// GTK's location entry completed "…/lib2/" to "…/lib2/0"; the chosen name was made a folder and
// added as an empty library without a word. A choice that names no folder adds nothing.
TEST(LibraryCommands, AddLibraryRefusesAChoiceThatIsNoFolder) {
  CommandHost host;
  HeldScans held(host);
  const auto lib2 = host.temp() / "lib2";
  std::filesystem::create_directories(lib2 / "01 Doors");
  std::filesystem::create_directories(lib2 / "02 Rain");
  const auto file = lib2 / "notes.txt";
  std::ofstream(file) << "x";
  const auto missing = host.temp() / "gone" / "deeper";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> chosen;  // in one answer
    std::filesystem::path refused;
  };
  // The chooser made "0" while it was open: an empty folder younger than the dialog.
  const auto made = lib2 / "0";
  std::filesystem::create_directories(made);
  // An hour ahead keeps the folder younger than the dialog however coarse the file system's times
  // are.
  std::filesystem::last_write_time(made, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  // The first two cases name the same path, so their order matters: the first meets the folder on
  // disk, the second comes after that refusal. The check at the end wants the folder gone.
  const std::vector<Case> cases = {
      {"a folder the chooser made", {made}, made},
      {"a completed name", {lib2 / "0"}, lib2 / "0"},
      {"a file", {file}, file},
      {"a folder beside a missing one", {lib2 / "01 Doors", missing}, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture log;
    if (c.chosen.size() == 1) {  // through the development answers file's reader, one line
      // The stream ends with this block, before the command is invoked, so the line has to be read
      // during queue_answers itself.
      std::istringstream answers(c.chosen[0].string() + "\n");
      host.platform().sim_dialogs.queue_answers(answers);
    } else {
      host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, c.chosen, 0});
    }
    // One bad path refuses the whole answer: "01 Doors" exists, but beside a missing folder it is
    // not queued either, which the event count at the end confirms.
    EXPECT_EQ(host.invoke("add_library"),
              Answer::error(ks_core::UiMessage("app.notFolder").with("path", c.refused.string()).wire()));
    EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "выбранной папки нет"));
  }
  // An empty folder that was there before the chooser opened is the user's, and is added.
  const auto empty = lib2 / "03 Empty";
  std::filesystem::create_directories(empty);
  std::filesystem::last_write_time(empty, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {empty}, 0});
  EXPECT_EQ(parsed(host.invoke("add_library"))[0]["path"], empty.string());
  EXPECT_TRUE(std::filesystem::is_directory(empty));
  EXPECT_FALSE(std::filesystem::exists(lib2 / "0"));
  // Refusing a missing path must not create its parents.
  EXPECT_FALSE(std::filesystem::exists(host.temp() / "gone"));
  EXPECT_EQ(queue_events(host), 1u);  // the empty folder's only
}

TEST(LibraryCommands, ScanFolderRefusesWhatIsNoFolder) {
  CommandHost host;
  HeldScans held(host);
  const auto file = host.temp() / "a.wav";
  std::ofstream(file) << "x";
  const auto missing = host.temp() / "gone";
  // A file and a missing path get the same code; the path parameter tells the user which choice
  // was meant.
  for (const auto& path : {file, missing}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(host.invoke("scan_folder", json{{"path", path.string()}}.dump()),
              Answer::error(ks_core::UiMessage("app.notFolder").with("path", path.string()).wire()));
  }
  EXPECT_EQ(queue_events(host), 0u);

  const auto folder = host.temp() / "sounds";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(host.invoke("scan_folder", json{{"path", folder.string()}}.dump()), Answer::null());
  EXPECT_EQ(queue_events(host), 1u);
  // The scan counts as running from the moment it is accepted, although the held thread has not
  // begun it.
  EXPECT_TRUE(host.state().scan_queue([](scan::ScanQueue& q) { return q.running(); }));
}

TEST(LibraryCommands, RescanClaimsOnceAndQueuesBehindTheRunningScan) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  HeldScans held(host);
  const auto other = host.temp() / "other";
  std::filesystem::create_directories(other);
  // This folder takes the running place. Without it the rescan would start at once and the waiting
  // list below would be empty.
  ASSERT_EQ(host.invoke("scan_folder", json{{"path", other.string()}}.dump()), Answer::null());

  const std::string args = json{{"id", lib}}.dump();
  EXPECT_EQ(host.invoke("rescan_library", args), Answer::json("true"));
  const auto before = waiting(host);
  EXPECT_EQ(before, std::vector<std::string>{(host.temp() / "Lib").string()});
  // The first rescan holds the claim while it is still waiting, so a second is refused and the
  // waiting list stays as it was.
  EXPECT_EQ(host.invoke("rescan_library", args), Answer::error(coded("app.alreadyScanning")));
  EXPECT_EQ(waiting(host), before);
  EXPECT_EQ(host.state().scanning(), std::vector<std::int64_t>{lib});

  // An unknown id is refused before anything is claimed: the scanning list still holds the one
  // library.
  EXPECT_EQ(host.invoke("rescan_library", json{{"id", lib + 7}}.dump()), Answer::error(coded("app.noLibrary")));
  EXPECT_EQ(host.state().scanning(), std::vector<std::int64_t>{lib});
  EXPECT_EQ(host.invoke("scanning_libraries").text, "[" + std::to_string(lib) + "]");
}

TEST(LibraryCommands, ListAndRenameLibraries) {
  CommandHost host;
  // "beta" is added first so that the order of adding differs from the order by name, which is the
  // one the list must follow.
  const auto b = host.add_library("beta");
  const auto a = host.add_library("Alpha");
  json listed = parsed(host.invoke("list_libraries"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], a);
  EXPECT_EQ(listed[1]["id"], b);

  // Each of these is empty once trimmed, and an empty name is refused.
  for (const char* blank : {"   ", "", " \t\n"}) {
    SCOPED_TRACE(blank);
    const Answer got = host.invoke("rename_library", json{{"id", b}, {"name", blank}}.dump());
    ASSERT_EQ(got.form, Answer::Form::error);
    EXPECT_EQ(json::parse(got.text)["code"], "index.invalid") << got.text;
  }
  // The name is stored trimmed at both ends: "  Gamma \t" becomes "Gamma". It still sorts after
  // "Alpha", so the library stays at index 1.
  const json renamed = parsed(host.invoke("rename_library", json{{"id", b}, {"name", "  Gamma \t"}}.dump()));
  EXPECT_EQ(renamed["name"], "Gamma");
  EXPECT_EQ(renamed["id"], b);
  listed = parsed(host.invoke("list_libraries"));
  EXPECT_EQ(listed[1]["name"], "Gamma");

  const Answer unknown = host.invoke("rename_library", json{{"id", b + 9}, {"name", "x"}}.dump());
  ASSERT_EQ(unknown.form, Answer::Form::error);
  EXPECT_EQ(json::parse(unknown.text)["code"], "index.notFound");
}

TEST(LibraryCommands, RemoveLibraryAnswersWhetherOneWentAndForgetsOnlyThen) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  (void)host.add_file(lib, "wind/gust.wav");
  const std::string args = json{{"id", lib}}.dump();
  {
    // This capture ends with its block, so the line logged by the first removal cannot be found in
    // the second capture.
    ks_core::log::ScopedCapture log;
    EXPECT_EQ(host.invoke("remove_library", args), Answer::json("true"));
    EXPECT_TRUE(log->contains(Level::debug, "kestrun::state", "эскизы библиотеки удалены"));
  }
  ks_core::log::ScopedCapture log;
  // Removing a library that is already gone is no error: it answers false and leaves the
  // thumbnails alone.
  EXPECT_EQ(host.invoke("remove_library", args), Answer::json("false"));
  EXPECT_FALSE(log->contains(Level::debug, "kestrun::state", "эскизы библиотеки удалены"));
  EXPECT_EQ(host.invoke("list_libraries"), Answer::json("[]"));
}

}  // namespace
}  // namespace kestrun::commands
