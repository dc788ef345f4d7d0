/*
 * Checks exporting a catalogued sound to a folder and choosing that folder in a dialog. The
 * fixture writes a real WAV file and an empty output folder; the tests then set the export folder
 * directly or through a scripted dialog and invoke the commands. Results are judged from the
 * answer, the bytes on disk, the saved settings and the log.
 */
#include "commands/export.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "settings/settings.hpp"
#include "wave_file.hpp"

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

// Binary mode keeps the bytes as they are, which the copy comparison needs; a file that does not
// open reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The range 0 to 480 covers all the frames SetUp writes, so nothing is cut. The empty handles
// object has to be present, since the bridge refuses a request without it.
std::string whole_file(std::int64_t id) {
  return json{{"request", {{"fileId", id}, {"selectionStart", 0}, {"selectionEnd", 480}, {"handles", json::object()}}}}
      .dump();
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Every test gets a fresh host with one catalogued file, but no export folder is set until the
// test does so.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto lib = host.add_library("Lib");
    id = host.add_file(lib, "gust.wav");
    source = host.temp() / "Lib" / "gust.wav";
    // Gives a varied signal: frame 0 is -1000, frame 1 is -963, and frame 55 wraps round to -965.
    // The arithmetic is unsigned, and the cast brings the wrapped values back below zero.
    testing::write_wav(source, 480, [](std::uint32_t i) { return static_cast<std::int16_t>(i * 37 % 2000 - 1000); });
    out = host.temp() / "out";
    fs::create_directories(out);
  }
  void set_folder(std::optional<std::string> folder) {
    ASSERT_TRUE(host.state().settings().update([&](settings::Settings& s) { s.export_folder = std::move(folder); }));
  }

  CommandHost host;
  std::int64_t id = 0;
  fs::path source;
  fs::path out;
};

// An unset folder and a vanished one have different codes, and the second names the path. The
// vanished folder must not be created again by the export.
TEST_F(ExportCommands, WithoutAFolderOrWithARemovedOneNothingIsWritten) {
  EXPECT_EQ(host.invoke("export_to_folder", whole_file(id)), Answer::error(coded("export.noFolder")));
  const auto removed = host.temp() / "removed";
  set_folder(removed.string());
  EXPECT_EQ(host.invoke("export_to_folder", whole_file(id)),
            Answer::error(ks_core::UiMessage("export.folderMissing").with("path", removed.string()).wire()));
  EXPECT_FALSE(fs::exists(removed));
}

TEST_F(ExportCommands, TheWholeFileUnchangedIsAByteIdenticalCopyUnderAFreeName) {
  set_folder(out.string());
  const auto first = parsed(host.invoke("export_to_folder", whole_file(id)));
  EXPECT_EQ(first["copied"], true);
  const fs::path written = first["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), out);
  EXPECT_EQ(read_bytes(written), read_bytes(source));

  // The same request again must take another name and leave the first file untouched, so the
  // folder ends with two entries.
  const auto second = parsed(host.invoke("export_to_folder", whole_file(id)));
  EXPECT_NE(second["path"], first["path"]);
  EXPECT_EQ(read_bytes(written), read_bytes(source));
  EXPECT_EQ(entries(out).size(), 2u);
}

TEST_F(ExportCommands, ARequestWithoutHandlesIsRefusedByTheBridge) {
  set_folder(out.string());
  const Answer refused = host.invoke(
      "export_to_folder", json{{"request", {{"fileId", id}, {"selectionStart", 0}, {"selectionEnd", 480}}}}.dump());
  EXPECT_EQ(refused.form, Answer::Form::error);
  EXPECT_NE(refused.text.find("handles"), std::string::npos) << refused.text;
  EXPECT_EQ(entries(out), std::vector<fs::path>{});
}

// The choice goes to memory and to settings.json, and the caller learns it from the answer alone.
// The export at the end proves that the new folder is used at once.
TEST_F(ExportCommands, AChosenFolderIsStoredAndAnsweredWithoutAnEvent) {
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {out}, 0});
  EXPECT_EQ(host.invoke("choose_export_folder"), Answer::json(json(out.string()).dump()));
  EXPECT_EQ(host.state().settings().get().export_folder, out.string());
  const auto saved = json::parse(read_bytes(host.data_dir() / "settings.json"));
  EXPECT_EQ(saved["exportFolder"], out.string());
  EXPECT_TRUE(host.events("main").empty());
  ASSERT_EQ(host.platform().sim_dialogs.shown().size(), 1u);
  EXPECT_EQ(host.platform().sim_dialogs.shown()[0].kind, platform::DialogRequest::Kind::folders);
  EXPECT_EQ(parsed(host.invoke("export_to_folder", whole_file(id)))["copied"], true);
}

// Cancelling is no error and answers null, while a choice without a local path is an error and is
// logged. The earlier folder survives both.
TEST_F(ExportCommands, AFolderDialogWithoutAChoiceKeepsTheSetting) {
  set_folder(out.string());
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so a warning from one cannot satisfy the next.
    ks_core::log::ScopedCapture log;
    host.platform().sim_dialogs.queue(c.picked);
    EXPECT_EQ(host.invoke("choose_export_folder"), c.want);
    EXPECT_EQ(log->contains(Level::warn, "kestrun::commands", "путь папки не читается"), c.warned);
    EXPECT_EQ(host.state().settings().get().export_folder, out.string());
  }
}

}  // namespace
}  // namespace kestrun::commands
