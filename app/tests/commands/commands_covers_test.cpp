/*
 * Checks how a library's cover is chosen, reset and answered, and how the covers folder is created
 * and admitted. Picker outcomes are queued before the command that will take them, and the results
 * are read back through list_libraries or the command's own answer. Where a test needs a cover
 * that no picker chose, it writes the row straight into the covers table. Failures that have no
 * place in an answer are checked in the log.
 */
#include "commands/covers.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"

namespace kestrun::commands {
namespace {

using ks_core::log::Level;
using nlohmann::json;
using platform::DialogResult;
using run::Answer;
using testing::CommandHost;
using testing::parsed;

// Makes the parent folders as well, so a test can name a path before its library or cache folder
// exists.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "not a picture";
}

// Reads the cover the way a client would, through the library list. A missing library is recorded
// as a failure and gives a null value, so the caller's comparison fails too.
json cover_of(CommandHost& host, std::int64_t id) {
  for (const auto& lib : parsed(host.invoke("list_libraries")))
    if (lib["id"] == id) return lib["cover"];
  ADD_FAILURE() << "no library " << id;
  return json();
}

// Replaces the library's whole row. The automatic path is not named, so a value it had before is
// not kept.
void set_cover_row(CommandHost& host, std::int64_t id, const std::string& user, const std::string& thumb) {
  host.exec("INSERT OR REPLACE INTO covers (library_id, user_path, thumb_path) VALUES (" + std::to_string(id) + ", '" +
            user + "', '" + thumb + "')");
}

TEST(CoverCommands, ChoosingAPictureSetsItAfterThePicker) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto picture = host.temp() / "cover.png";
  touch(picture);  // text, so no thumbnail renders
  const std::string args = json{{"id", lib}}.dump();

  // Cancelling the picker answers false and must leave the cover without any path.
  host.platform().sim_dialogs.queue({DialogResult::Outcome::cancelled, {}, 0});
  EXPECT_EQ(host.invoke("choose_library_cover", args), Answer::json("false"));
  EXPECT_EQ(cover_of(host, lib), json::parse(R"({"autoPath":null,"userPath":null,"thumbPath":null})"));

  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {picture}, 0});
  EXPECT_EQ(host.invoke("choose_library_cover", args), Answer::json("true"));
  const json cover = cover_of(host, lib);
  EXPECT_EQ(cover["userPath"], picture.string());
  EXPECT_TRUE(cover["thumbPath"].is_null());

  // Both calls must have opened a picker, the cancelled one included.
  const auto shown = host.platform().sim_dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, platform::DialogRequest::Kind::file);
  EXPECT_EQ(shown[0].filter, (platform::FileFilter{"Image", {"png", "jpg", "jpeg", "webp"}}));
}

TEST(CoverCommands, ChoosingFailsForAnUnknownLibraryOrARemoteEntry) {
  CommandHost host;
  const auto picture = host.temp() / "cover.png";
  touch(picture);
  host.platform().sim_dialogs.queue({DialogResult::Outcome::chosen, {picture}, 0});
  const Answer unknown = host.invoke("choose_library_cover", R"({"id":42})");
  ASSERT_EQ(unknown.form, Answer::Form::error);
  EXPECT_EQ(json::parse(unknown.text)["code"], "index.notFound");
  EXPECT_EQ(host.platform().sim_dialogs.shown().size(), 1u);  // asked first, refused after

  ks_core::log::ScopedCapture log;
  // Library 42 does not exist here either, yet the answer is about the path. The picker's outcome
  // is therefore handled before the library is looked up.
  host.platform().sim_dialogs.queue({DialogResult::Outcome::no_local_path, {}, 1});
  EXPECT_EQ(host.invoke("choose_library_cover", R"({"id":42})"),
            Answer::error(ks_core::UiMessage("app.pathUnreadable").wire()));
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "путь картинки не читается"));
}

TEST(CoverCommands, ResetDropsTheUserPictureAndWithoutAnAutomaticOneTheThumbnail) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  // Neither path was created on disk, so the reset has to work from the row alone. With no
  // automatic picture to fall back to, the thumbnail is cleared as well.
  set_cover_row(host, lib, (host.temp() / "x.png").string(), (host.data_dir() / "cache/covers/1.png").string());
  EXPECT_EQ(host.invoke("reset_library_cover", json{{"id", lib}}.dump()), Answer::null());
  EXPECT_EQ(cover_of(host, lib), json::parse(R"({"autoPath":null,"userPath":null,"thumbPath":null})"));

  const Answer unknown = host.invoke("reset_library_cover", R"({"id":99})");
  ASSERT_EQ(unknown.form, Answer::Form::error);
  EXPECT_EQ(json::parse(unknown.text)["code"], "index.notFound");
}

TEST(CoverCommands, TheThumbnailIsAnsweredOnlyInsideTheCoversFolder) {
  CommandHost host;
  const auto covers = host.data_dir() / "cache" / "covers";
  const auto inside = covers / "1.png";
  const auto outside = host.temp() / "elsewhere.png";
  const auto escaped = host.data_dir() / "x.png";
  const auto sibling = host.data_dir() / "cache" / "covers-old" / "1.png";
  // The files outside the folder are created too, so their null answers come from where they lie
  // and not from a missing file.
  for (const auto& p : {inside, outside, escaped, sibling}) touch(p);

  // The path has to be resolved and compared by whole components. "covers-old" begins with the
  // same characters as "covers", so a plain text prefix would let it through. From covers,
  // "../../x.png" leads to the data folder and is refused, while "../covers/1.png" comes back
  // inside and is answered.
  const struct {
    const char* name;
    std::string thumb;
    bool answered;
  } cases[] = {
      {"inside", inside.string(), true},
      {"deleted", (covers / "2.png").string(), false},
      {"outside the data folder", outside.string(), false},
      {"a folder whose name starts alike", sibling.string(), false},
      {"up and out again", (covers / ".." / ".." / "x.png").string(), false},
      {"up and back in", (covers / ".." / "covers" / "1.png").string(), true},
      {"the folder itself", covers.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a library of its own, so no cover row is left over from the case before.
    const auto lib = host.add_library(c.name);
    set_cover_row(host, lib, "", c.thumb);
    const Answer got = host.invoke("cover_thumbnail", json{{"id", lib}}.dump());
    // The stored text is answered unchanged, so the path that goes up and back in keeps its dots.
    EXPECT_EQ(got, c.answered ? Answer::json(json(c.thumb).dump()) : Answer::null());
  }
  // An unknown library gives null here, whereas resetting its cover is an error.
  EXPECT_EQ(host.invoke("cover_thumbnail", R"({"id":999})"), Answer::null());
}

TEST(CoverCommands, PackCoversListAsJson) {
  CommandHost host;
  EXPECT_EQ(host.invoke("list_pack_covers"), Answer::json("[]"));
}

TEST(AllowCovers, CreatesTheFolderAndAdmitsItOrLogs) {
  ks_core::testing::TempDir dir;
  const auto folder = dir.path() / "cache" / "covers";
  std::vector<std::filesystem::path> admitted;
  const AdmitFolder recording = [&](const std::filesystem::path& f) -> std::expected<void, std::string> {
    admitted.push_back(f);
    return {};
  };
  {
    ks_core::log::ScopedCapture log;
    allow_covers(recording, folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(admitted, std::vector<std::filesystem::path>{folder});
    EXPECT_TRUE(log->records().empty());
  }
  {
    ks_core::log::ScopedCapture log;
    // A refusal from the callback is only logged; the call returns nothing for the caller to
    // check.
    allow_covers([](const std::filesystem::path&) -> std::expected<void, std::string> { return std::unexpected("no"); },
                 folder);
    EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "папка обложек не открыта окну"));
  }
  {
    // A plain file stands where a parent folder is needed, so the folder cannot be created. The
    // callback must then not be called at all, which is why the list is emptied first.
    touch(dir.path() / "file");
    ks_core::log::ScopedCapture log;
    admitted.clear();
    allow_covers(recording, dir.path() / "file" / "covers");
    EXPECT_TRUE(admitted.empty());
    EXPECT_TRUE(log->contains(Level::warn, "kestrun::commands", "папка обложек не создана"));
  }
}

}  // namespace
}  // namespace kestrun::commands
