#include "commands/glossary.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "contract/command_text.hpp"
#include "ks_core/durable_file.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/message.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_glossary/tsv.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/text/fts.hpp"
#include "settings/settings.hpp"

namespace kestrun::commands {
namespace {

namespace fs = std::filesystem;
using ks_core::log::Level;
using nlohmann::json;
using platform::DialogResult;
using run::Answer;
using testing::CommandHost;
using testing::parsed;

std::string coded(std::string_view code) { return ks_core::UiMessage(code).wire(); }
std::string missing(const fs::path& path) { return ks_core::UiMessage("app.fileMissing").with("path", path.string()).wire(); }

std::string search_request(std::string_view query) {
  return json{{"request", {{"filter", {{"query", query}}}, {"sort", "name"}, {"limit", 50}, {"offset", 0}}}}.dump();
}

// The names a search for `query` finds.
std::vector<std::string> found(CommandHost& host, std::string_view query) {
  std::vector<std::string> names;
  const auto result = parsed(host.invoke("search", search_request(query)));
  for (const auto& row : result["rows"]) names.push_back(row["name"]);
  return names;
}

// A catalogued file with its full-text row, built with the built-in glossary.
void add_searchable(CommandHost& host, std::int64_t library, std::string_view rel, std::string_view name) {
  const auto id = host.add_file(library, rel);
  const ks_index::fts::FtsText row(name, "", "Lib", {}, host.catalogue().glossary());
  ASSERT_TRUE(row.upsert(host.catalogue().connection(), id));
}

// The keys stored in the user's glossary table, in order.
std::vector<std::string> user_keys(CommandHost& host) {
  std::vector<std::string> keys;
  auto st = host.catalogue().connection().prepare("SELECT key FROM glossary_user ORDER BY key");
  EXPECT_TRUE(st);
  while (st) {
    auto more = st->step();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    keys.push_back(*st->row().get<std::string>(0));
  }
  return keys;
}

std::string set_args(std::string_view ru, std::string_view en, std::optional<std::string_view> previous = {}) {
  json args{{"ru", ru}, {"en", en}};
  if (previous) args["previous"] = *previous;
  return args.dump();
}

void write_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GlossaryCommands, FindAnswersEveryEntryForAnEmptyQueryAndTheTrueTotalAtLimitZero) {
  CommandHost host;
  const auto all = parsed(host.invoke("glossary_find", R"({"query":"","limit":4294967295})"));
  const auto total = all["total"].get<std::uint64_t>();
  EXPECT_GT(total, 100u);
  EXPECT_EQ(all["entries"].size(), total);
  EXPECT_EQ(all["pairs"], total);  // nothing hidden yet

  const auto five = parsed(host.invoke("glossary_find", R"({"query":"  ","limit":5})"));
  EXPECT_EQ(five["entries"].size(), 5u);
  EXPECT_EQ(five["total"], total);
  const auto none = parsed(host.invoke("glossary_find", R"({"query":"","limit":0})"));
  EXPECT_EQ(none["entries"], json::array());
  EXPECT_EQ(none["total"], total);
}

TEST(GlossaryCommands, ARefusedPairAnswersItsMessageEvenWithoutACatalogue) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  struct Case {
    const char* ru;
    const char* en;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"creak", "creak", ks_core::UiMessage("glossary.notRussian").with("word", "creak").wire()},
      {"  ", "creak", coded("glossary.noRussian")},
      {"скрип", "скрип", ks_core::UiMessage("glossary.notEnglish").with("word", "скрип").wire()},
      {"ночной шаг", "step", ks_core::UiMessage("glossary.notOneWord").with("word", "ночной шаг").wire()},
      {"ск\x01рип", "creak", ks_core::UiMessage("glossary.controlCharacter").with("word", "ск\xEF\xBF\xBDрип").wire()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ru);
    EXPECT_EQ(host.invoke("glossary_set", set_args(c.ru, c.en)), Answer::error(c.want));
  }
}

TEST(GlossaryCommands, WithoutACatalogueAllFiveAnswerTheStoredErrorTheImportAfterItsDialog) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  ASSERT_TRUE(host.state().open_error());
  const Answer stored = Answer::error(*host.state().open_error());
  const auto file = host.temp() / "pairs.tsv";
  write_bytes(file, "скрип\tcreak\n");
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {file}, 0});
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"glossary_find", R"({"query":"","limit":5})"},
      {"glossary_set", set_args("скрип", "creak")},
      {"glossary_remove", R"({"key":"скрип"})"},
      {"glossary_import", "{}"},
      {"glossary_export", "{}"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.invoke(name, args), stored);
  }
  // The import asked for its file first; the export failed before any dialog.
  ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
  EXPECT_EQ(host.platform().sim_dialogs.shown()[0].kind, platform::DialogRequest::Kind::file);
}

TEST(GlossaryCommands, ASetPairWidensTheNextSearchAndEditsKeepOnlyTheNewKey) {
  CommandHost host;
  const auto lib = host.add_library();
  add_searchable(host, lib, "zonk.wav", "zonk");
  EXPECT_EQ(found(host, "бздынь"), std::vector<std::string>{});

  EXPECT_EQ(host.invoke("glossary_set", set_args("бздынь", "zonk")), Answer::null());
  EXPECT_EQ(found(host, "бздынь"), std::vector<std::string>{"zonk"});

  // The first Russian form changes: the old key goes, the new one carries the pair.
  EXPECT_EQ(host.invoke("glossary_set", set_args("бздынька", "zonk", " Бздынь ")), Answer::null());
  EXPECT_EQ(user_keys(host), std::vector<std::string>{"бздынька"});
  EXPECT_EQ(found(host, "бздынька"), std::vector<std::string>{"zonk"});

  // A built-in pair edited under a new first form stays hidden under its own key.
  EXPECT_EQ(host.invoke("glossary_set", set_args("скрипун", "squeaker", "скрип")), Answer::null());
  EXPECT_EQ(user_keys(host), (std::vector<std::string>{"бздынька", "скрип", "скрипун"}));
  const auto origin_of = [&](std::string_view query, std::string_view first) {
    const auto page = parsed(host.invoke("glossary_find", json{{"query", query}, {"limit", 50}}.dump()));
    for (const auto& e : page["entries"])
      if (e["ru"][0] == first) return e["origin"].get<std::string>();
    return std::string("absent");
  };
  EXPECT_EQ(origin_of("скрип", "скрип"), "hidden");
  EXPECT_EQ(origin_of("скрипун", "скрипун"), "user");
}

TEST(GlossaryCommands, RemovingAKeyWithoutAPairAnswersFalseAndStillReloadsTheSearchGlossary) {
  CommandHost host;
  const auto lib = host.add_library();
  add_searchable(host, lib, "zonk.wav", "zonk");
  // Stored behind the search connection's back: only a reload shows it to the search.
  ASSERT_TRUE(host.catalogue().set_glossary_pair(*ks_glossary::Pair::parse("бздынь", "zonk"), std::nullopt));
  EXPECT_EQ(found(host, "бздынь"), std::vector<std::string>{});

  EXPECT_EQ(host.invoke("glossary_remove", R"({"key":"нетакого"})"), Answer::json("false"));
  EXPECT_EQ(found(host, "бздынь"), std::vector<std::string>{"zonk"});

  EXPECT_EQ(host.invoke("glossary_remove", R"({"key":" БЗДЫНЬ "})"), Answer::json("true"));
  EXPECT_EQ(user_keys(host), std::vector<std::string>{});
  EXPECT_EQ(found(host, "бздынь"), std::vector<std::string>{});
}

// Holds the start's glossary load from its construction and lets it go when the test ends,
// however it ends, or when the host's construction fails. `release_before` goes after the host:
// its end lets the load go before the host joins its pool, whose threads may wait for the load.
struct LoadsHeld {
  LoadsHeld() { state::AppState::hold_glossary_loads(true); }
  LoadsHeld(const LoadsHeld&) = delete;
  LoadsHeld& operator=(const LoadsHeld&) = delete;
  ~LoadsHeld() { state::AppState::hold_glossary_loads(false); }
  struct Release {
    ~Release() { state::AppState::hold_glossary_loads(false); }
  };
  [[nodiscard]] static Release release_before() { return {}; }
};

// The translations of `ru` in the glossaries of the command and the search connection.
std::vector<std::vector<std::string>> in_use(CommandHost& host, std::string_view ru) {
  state::Opened& o = **host.state().opened();
  std::vector<std::vector<std::string>> out;
  {
    const std::lock_guard lock(o.index.mutex);
    out.push_back(o.index.index->glossary().translations(ru));
  }
  const std::lock_guard lock(o.search.mutex);
  out.push_back(o.search.index->glossary().translations(ru));
  return out;
}

// Until the start's load of the user's glossary ended, the editor listed the built-in pairs only,
// and a pair set meanwhile could be overwritten on the connections by the older pairs the load had
// read. The glossary commands now wait for the load and then see and keep every stored pair.
TEST(GlossaryCommands, CommandsDuringTheStartsGlossaryLoadWaitForItAndKeepTheirChange) {
  const LoadsHeld held;  // a large glossary still building
  testing::HostOptions loading;
  loading.glossary_loading = true;
  CommandHost host(loading);
  const auto released = LoadsHeld::release_before();
  // Stored by an earlier run; the held load has yet to read it.
  ASSERT_TRUE(host.catalogue().set_glossary_pair(*ks_glossary::Pair::parse("бздынь", "zonk"), std::nullopt));

  auto find = host.send("glossary_find", R"({"query":"бздынь","limit":5})");
  auto set = host.send("glossary_set", set_args("тыдыщ", "bonk"));
  // A chance for them to answer early, as they did: neither may before the load ends.
  EXPECT_FALSE(host.loop().run_until([&] { return find->done || set->done; }, std::chrono::milliseconds(300)));
  state::AppState::hold_glossary_loads(false);
  host.settle({find, set});

  const auto page = parsed(find->answer);
  ASSERT_FALSE(page["entries"].empty());
  EXPECT_EQ(page["entries"][0]["ru"][0], "бздынь");
  EXPECT_EQ(page["entries"][0]["origin"], "user");
  EXPECT_EQ(set->answer, Answer::null());
  using Forms = std::vector<std::vector<std::string>>;
  EXPECT_EQ(in_use(host, "бздынь"), (Forms(2, {"zonk"})));
  EXPECT_EQ(in_use(host, "тыдыщ"), (Forms(2, {"bonk"})));
}

// Holds the first name comparison on the search connection until released, so that a search
// sorted by name is still running while the glossary changes.
std::atomic<bool> hold{false};
std::atomic<bool> held{false};
int slow_compare(void*, int la, const void* a, int lb, const void* b) noexcept {
  if (hold.load()) {
    held = true;
    held.notify_all();
    while (hold.load()) hold.wait(true);
  }
  const int n = std::memcmp(a, b, static_cast<std::size_t>(std::min(la, lb)));
  return n != 0 ? n : la - lb;
}

TEST(GlossaryCommands, TheReloadWaitsForARunningSearchAndNeverCancelsIt) {
  CommandHost host;
  const auto lib = host.add_library();
  for (int i = 0; i < 5; ++i) host.add_file(lib, "a/f" + std::to_string(i) + ".wav");
  state::Opened& opened = **host.state().opened();
  {
    const std::lock_guard lock(opened.search.mutex);
    ASSERT_EQ(sqlite3_create_collation_v2(opened.search.index->connection().handle(), ks_index::db::kCollation,
                                          SQLITE_UTF8, nullptr, &slow_compare, nullptr),
              SQLITE_OK);
  }
  hold = true;
  held = false;
  auto search = host.send("search", json{{"request", {{"filter", {{"folders", {"a"}}}}, {"sort", "name"}, {"limit", 50}, {"offset", 0}}}}.dump());
  held.wait(false);
  auto set = host.send("glossary_set", set_args("бздынь", "zonk"));
  // The change is stored and applied on the command connection, then the reload waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool stored = false;
  while (!stored && std::chrono::steady_clock::now() < until) {
    auto index = host.state().index();
    ASSERT_TRUE(index);
    stored = (*index)->glossary_find("бздынь", 1).total == 1;
    if (!stored) std::this_thread::yield();
  }
  ASSERT_TRUE(stored);
  EXPECT_FALSE(set->done.load());
  EXPECT_EQ(opened.search.generation.load(), 1u);
  hold = false;
  hold.notify_all();
  host.settle({search, set});

  EXPECT_EQ(parsed(search->answer)["rows"].size(), 5u);
  EXPECT_EQ(set->answer, Answer::null());
  EXPECT_EQ(opened.search.generation.load(), 1u);
}

TEST(GlossaryCommands, ImportStoresTheGoodLinesAndReportsTheBadOne) {
  CommandHost host;
  const auto file = host.temp() / "pairs.tsv";
  write_bytes(file, "# Kestrun glossary 2\nбздынь\tzonk\nzonk\tzonk\nскрип, скрипы\tcreak, squeak\n");
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {file}, 0});
  const auto report = parsed(host.invoke("glossary_import"));
  EXPECT_EQ(report["added"].get<int>() + report["replaced"].get<int>(), 2);
  ASSERT_EQ(report["problems"].size(), 1u);
  EXPECT_EQ(report["problems"][0]["line"], 3);
  EXPECT_EQ(report["problems"][0]["reason"], ks_core::UiMessage("glossary.notRussian").with("word", "zonk").wire());
  EXPECT_EQ(user_keys(host), (std::vector<std::string>{"бздынь", "скрип"}));

  ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
  const auto asked = host.platform().sim_dialogs.shown()[0];
  EXPECT_EQ(asked.kind, platform::DialogRequest::Kind::file);
  EXPECT_EQ(asked.filter, (platform::FileFilter{"TSV", {"tsv", "txt"}}));
}

// Guards a fixed fault: the import read any chosen file whole, so a FIFO blocked a pool thread for
// ever and a device or a huge file exhausted the memory.
TEST(GlossaryCommands, ImportRefusesWhatIsNoSmallUtf8FileAndChangesNothing) {
  CommandHost host;
  const auto dir = host.temp();
  const auto cp1251 = dir / "cp1251.tsv";
  write_bytes(cp1251, "\xF1\xEA\xF0\xE8\xEF\tcreak\n");  // "скрип" in CP1251
  const auto fifo = dir / "pipe.tsv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir / "huge.tsv";
  write_bytes(huge, "скрип\tcreak\n");
  fs::resize_file(huge, kGlossaryFileLimit + (1u << 20));  // 33 MiB, sparse
  const auto gone = dir / "gone.tsv";
  for (const auto& path : {cp1251, fifo, huge, gone, dir}) {
    SCOPED_TRACE(path);
    ks_core::log::ScopedCapture log;
    host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {path}, 0});
    EXPECT_EQ(host.invoke("glossary_import"), Answer::error(missing(path)));
    EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "файл"));
  }
  EXPECT_EQ(user_keys(host), std::vector<std::string>{});

  // A file of exactly the limit is still read.
  const auto largest = dir / "largest.tsv";
  write_bytes(largest, "скрип\tcreak\n");
  fs::resize_file(largest, kGlossaryFileLimit);
  EXPECT_TRUE(read_glossary_file(largest));
}

TEST(GlossaryCommands, ImportAndExportDialogsWithoutAChoice) {
  struct Case {
    const char* name;
    DialogResult picked;
    Answer want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"cancelled", {DialogResult::Outcome::cancelled, {}, 0}, Answer::null(), false},
      {"no local path", {DialogResult::Outcome::no_local_path, {}, 1}, Answer::error(coded("app.pathUnreadable")), true},
  };
  for (const char* command : {"glossary_import", "glossary_export"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      CommandHost host;
      ks_core::log::ScopedCapture log;
      host.platform().sim_dialogs.queue(c.picked);
      EXPECT_EQ(host.invoke(command), c.want);
      EXPECT_EQ(log->contains(Level::warn, "kestrun::commands", "путь файла не читается"), c.warned);
      EXPECT_EQ(user_keys(host), std::vector<std::string>{});
      EXPECT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
    }
  }
}

TEST(GlossaryCommands, ExportProposesANameOfTheInterfaceLanguageAndTheTimeNow) {
  struct Case {
    settings::Language language;
    const char* word;
  };
  for (const Case c : {Case{settings::Language::ru, "словарь"}, Case{settings::Language::en, "glossary"}}) {
    SCOPED_TRACE(c.word);
    CommandHost host;
    ASSERT_TRUE(host.state().settings().update([&](settings::Settings& s) { s.language = c.language; }));
    const auto ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const auto before = ms();
    EXPECT_EQ(host.invoke("glossary_export"), Answer::null());  // nothing queued: cancelled
    const auto after = ms();
    ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
    const auto asked = host.platform().sim_dialogs.shown()[0];
    EXPECT_EQ(asked.kind, platform::DialogRequest::Kind::save);
    EXPECT_EQ(asked.filter, (platform::FileFilter{"TSV", {"tsv"}}));
    EXPECT_TRUE(asked.default_name == glossary_export_name(before, c.word) ||
                asked.default_name == glossary_export_name(after, c.word))
        << asked.default_name;
    EXPECT_TRUE(asked.default_name.starts_with(std::string("Kestrun-") + c.word + "-")) << asked.default_name;
  }
}

TEST(GlossaryCommands, ExportWritesTheUserPairsReplacingAFileWholeAndLeavesNoTemporaryFile) {
  CommandHost host;
  const auto target = host.temp() / "mine.tsv";
  const auto temporary = host.temp() / "mine.tsv.tmp";
  const std::string header = ks_glossary::tsv::write({});

  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {target}, 0});
  EXPECT_EQ(host.invoke("glossary_export"), Answer::json(json(target.string()).dump()));
  EXPECT_EQ(read_bytes(target), header);

  write_bytes(target, "an older file, longer than what replaces it\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
  ASSERT_EQ(host.invoke("glossary_set", set_args("бздынь", "zonk, bonk")), Answer::null());
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {target}, 0});
  EXPECT_EQ(host.invoke("glossary_export"), Answer::json(json(target.string()).dump()));
  EXPECT_EQ(read_bytes(target), header + "бздынь\tzonk, bonk\n");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(GlossaryCommands, AnExportThatCannotBeWrittenNamesTheFileThatFailed) {
  CommandHost host;
  const auto dir = host.temp();
  fs::create_directories(dir / "taken");
  struct Case {
    const char* name;
    fs::path target;
    fs::path failed;  // the path the answer names
  };
  const std::vector<Case> cases = {
      {"missing folder", dir / "gone" / "mine.tsv", dir / "gone" / "mine.tsv"},
      {"missing folder, no extension", dir / "gone" / "mine", dir / "gone" / "mine"},
      {"a folder as target", dir / "taken", dir / "taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture log;
    host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {c.target}, 0});
    EXPECT_EQ(host.invoke("glossary_export"), Answer::error(missing(c.failed)));
    EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "файл"));
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_FALSE(fs::exists(dir / "taken.tsv.tmp"));
}

// The calls of one export, in order, with the file each concerned.
struct Recorder {
  static inline std::vector<std::string> calls;
  static inline std::map<int, std::string> names;
  static inline int fail_fsync = 0;  // errno to fail fsync with, 0: succeed
  static int openat(int dir, const char* p, int flags, ::mode_t mode) {
    const int fd = ::openat(dir, p, flags, mode);
    names[fd] = fs::path(p).filename().string();
    calls.push_back("open " + names[fd]);
    return fd;
  }
  static ::ssize_t write(int fd, const void* data, std::size_t size) {
    calls.push_back("write " + names[fd]);
    return ::write(fd, data, size);
  }
  static int fsync(int fd) {
    calls.push_back("fsync " + names[fd]);
    if (fail_fsync != 0) {
      errno = fail_fsync;
      return -1;
    }
    return ::fsync(fd);
  }
  static int close(int fd) {
    calls.push_back("close " + names[fd]);
    return ::close(fd);
  }
  static int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    return ::renameat(from_dir, from, to_dir, to);
  }
};
constexpr ks_core::durable_file::Calls kRecorded{Recorder::openat, Recorder::write, Recorder::fsync, Recorder::close, Recorder::renameat};

// The export's seams are process globals: the recorder's state and the temporary-name counter
// start afresh for each test and are left clean after it, also when an assertion ends it early.
class GlossaryExportFiles : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

 private:
  static void reset() {
    Recorder::calls.clear();
    Recorder::names.clear();
    Recorder::fail_fsync = 0;
    ks_core::durable_file::next_temporary.store(0);
  }
};

// Guards two fixed faults: the temporary file was renamed into place unsynced, so a crash right
// after could leave an empty file where the user's earlier export was; and the folder was not
// synced after the rename, so a power cut could bring the earlier export back.
TEST_F(GlossaryExportFiles, SaveExportSyncsTheTemporaryFileBeforeTheRenameAndTheFolderAfter) {
  ks_core::testing::TempDir dir;
  const auto target = dir.path() / "mine.tsv";
  write_bytes(target, "earlier\n");
  const auto n = ks_core::durable_file::next_temporary.load();
  const std::string t = "mine.tsv." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
  const std::string d = dir.path().filename().string();
  ASSERT_TRUE(save_export(target, "# new\n", kRecorded));
  EXPECT_EQ(Recorder::calls, (std::vector<std::string>{"open " + d, "open " + t, "write " + t, "fsync " + t,
                                                       "close " + t, "rename " + t + " mine.tsv", "fsync " + d,
                                                       "close " + d}));
  EXPECT_EQ(read_bytes(target), "# new\n");

  // A sync the device refuses leaves the earlier file, names the temporary one and removes it.
  Recorder::calls.clear();
  Recorder::fail_fsync = EIO;
  const auto next = ks_core::durable_file::next_temporary.load();
  const std::string u = "mine.tsv." + std::to_string(::getpid()) + "-" + std::to_string(next) + ".tmp";
  EXPECT_EQ(save_export(target, "# newer\n", kRecorded), std::unexpected(missing(dir.path() / u)));
  Recorder::fail_fsync = 0;
  EXPECT_EQ(Recorder::calls.back(), "close " + d);
  EXPECT_EQ(read_bytes(target), "# new\n");
  EXPECT_FALSE(fs::exists(dir.path() / u));
}

// Guards a fixed fault: the export wrote through "<chosen>.tsv.tmp" opened with O_TRUNC, so a
// link standing at that name had its target overwritten and a user's file of that name was lost.
TEST_F(GlossaryExportFiles, ExportFollowsNoLinkAtATemporaryNameAndKeepsAUsersFileOfThatName) {
  struct Case {
    const char* what;
    int taken;     // temporary names, from the next one on, that hold a link
    bool written;  // whether the export still finds a free name
  };
  const Case cases[] = {
      {"the first names taken", 3, true},
      {"every name it could use taken", ks_core::durable_file::kTemporaryTries, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ks_core::testing::TempDir dir;
    const auto target = dir.path() / "mine.tsv";
    const auto victim = dir.path() / "victim";
    write_bytes(target, "earlier\n");
    write_bytes(victim, "someone else's\n");
    write_bytes(dir.path() / "mine.tsv.tmp", "the user's own\n");
    const auto next = ks_core::durable_file::next_temporary.load();
    std::vector<fs::path> links;
    for (int i = 0; i < c.taken; ++i) {
      const auto n = next + static_cast<std::uint64_t>(i);
      links.push_back(dir.path() / ("mine.tsv." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp"));
      fs::create_symlink(victim, links.back());
    }

    const auto saved = save_export(target, "# new\n");
    EXPECT_EQ(saved.has_value(), c.written);
    EXPECT_EQ(read_bytes(target), c.written ? "# new\n" : "earlier\n");
    EXPECT_EQ(read_bytes(victim), "someone else's\n");
    EXPECT_EQ(read_bytes(dir.path() / "mine.tsv.tmp"), "the user's own\n");
    for (const auto& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, links.size() + 3);  // nothing of the export's left beside them
  }

  // The old fixed name as a link: its target is left alone.
  ks_core::testing::TempDir dir;
  const auto victim = dir.path() / "victim";
  write_bytes(victim, "someone else's\n");
  fs::create_symlink(victim, dir.path() / "mine.tsv.tmp");
  ASSERT_TRUE(save_export(dir.path() / "mine.tsv", "# new\n"));
  EXPECT_EQ(read_bytes(victim), "someone else's\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "mine.tsv.tmp"));
}

}  // namespace
}  // namespace kestrun::commands
