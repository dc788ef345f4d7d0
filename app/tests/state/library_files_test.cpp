/*
 * Runs the library functions that open, locate and reveal files, star sounds, edit collections and
 * store the export folder against a real AppState in a temporary folder. The fixture fills a
 * catalogue through its base class and then opens the state on the same folder, so rows added by a
 * test are seen by the state. A simulated desktop records what was revealed and can be made to
 * fail, which separates an error returned before the desktop is reached from one the desktop gave.
 * One test does without the fixture, because it needs a state whose catalogue did not open.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ks_audio/details_cache.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "state/library.hpp"
#include "platform/sim/desktop.hpp"
#include "settled_cache.hpp"
#include "contract/requests.hpp"
#include "state/state.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::platform::DesktopError;
using kestrun::platform::sim::SimDesktop;
using kestrun::state::AppState;
namespace library = kestrun::library;

std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

void write_wav(const fs::path& path) { kestrun::testing::write_wav(path, 48); }

class LibraryFiles : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    // Loose files are answered by their canonical path, so a temporary folder reached through a
    // symbolic link would make the path comparisons fail without this.
    base = fs::canonical(dir.path());
    root = base / "lib";
    fs::create_directories(root);
    library_id = add_library(root.string());
    state = AppState::open(dir.path(), false);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // state->opened() without asking again.
    ASSERT_TRUE(state->opened());
  }

  fs::path settled_cache_folder() { return kestrun::testing::settled_cache_folder((*state->opened())->cache->dir()); }

  // The state is already open when this adds a row, so the lookups that follow must read the
  // catalogue as it is now and not as it was at opening.
  std::int64_t sound(std::string_view rel) {
    write_wav(root / rel);
    return add_file(library_id, rel);
  }

  fs::path base, root;
  std::int64_t library_id = 0;
  std::shared_ptr<AppState> state;
  SimDesktop desktop;
};

TEST_F(LibraryFiles, LooseFilesOpenInPathOrderWithAProblemForEachFailure) {
  // An empty list is a success with nothing in it, not an error.
  const auto none = library::open_paths(*state, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
  EXPECT_TRUE(none->problems.empty());

  fs::create_directories(base / "folder");
  ks_test::write_file(base / "notes.txt", ks_test::text("hello"));
  write_wav(base / "hit.wav");
  // The two bad paths come before the good one, so a failure that stopped the loop would leave no
  // opened file. The problems are expected in this same order.
  const std::vector<std::string> paths{(base / "notes.txt").string(), (base / "folder").string(),
                                       (base / "hit.wav").string()};
  const auto opened = library::open_paths(*state, paths);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->files.size(), 1u);
  // Loose files get negative ids, which keeps them apart from the ids of catalogue rows.
  EXPECT_LT(opened->files[0].id, 0);
  EXPECT_EQ(opened->problems,
            (std::vector<std::string>{
                ks_core::UiMessage("external.unsupported").with("ext", "txt").with("path", base / "notes.txt").wire(),
                ks_core::UiMessage("external.notFile").with("path", base / "folder").wire()}));

  // The same file again, by a path list this time: the entry and id opened before.
  const std::vector<fs::path> again{base / "hit.wav"};
  const auto twice = library::open_paths(*state, again);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->files.size(), 1u);
  EXPECT_EQ(twice->files[0].id, opened->files[0].id);

  write_wav(base / "later.wav");
  const std::vector<fs::path> later{base / "later.wav"};
  const auto second = library::open_paths(*state, later);
  ASSERT_TRUE(second);
  const auto listed = library::list_external(*state);
  ASSERT_TRUE(listed);
  // The most recently opened first, as the command answers it (it listed the other way round).
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second->files[0].id);
  EXPECT_EQ((*listed)[1].id, opened->files[0].id);

  const auto location = library::file_location(*state, opened->files[0].id);
  ASSERT_TRUE(location) << location.error();
  EXPECT_EQ(*location, (base / "hit.wav").string());
}

TEST_F(LibraryFiles, RevealingASoundNeedsItsFileAndStartsNothingWithoutIt) {
  const auto here = sound("here.wav");
  const auto moved = sound("moved.wav");
  // The catalogue row stays behind, so the lookup still succeeds and the answer is about the
  // missing file. Id 9999 has no row at all and gets a different code.
  fs::remove(root / "moved.wav");

  EXPECT_EQ(library::reveal_file(*state, desktop, moved).error(),
            ks_core::UiMessage("app.fileMissing").with("path", root / "moved.wav").wire());
  EXPECT_EQ(library::reveal_file(*state, desktop, 9999).error(), wire("app.noFile"));
  // This must come before the successful reveal below, because the desktop keeps what it was asked
  // to reveal.
  EXPECT_TRUE(desktop.revealed().empty());

  ASSERT_TRUE(library::reveal_file(*state, desktop, here));
  EXPECT_EQ(desktop.revealed(), std::vector<fs::path>{root / "here.wav"});
  EXPECT_EQ(library::file_location(*state, here).value_or(""), (root / "here.wav").string());
}

TEST_F(LibraryFiles, ADeletedCacheFolderIsRecreatedAndRevealed) {
  const fs::path folder = settled_cache_folder();
  fs::remove_all(folder);
  ASSERT_TRUE(library::reveal_cache(*state, desktop));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(desktop.revealed(), std::vector<fs::path>{folder});
}

TEST_F(LibraryFiles, ACacheFolderThatCannotBeCreatedAnswersPlainText) {
  // Seen failing on two loaded cores: the folder was made again between the removal and the file.
  const fs::path folder = settled_cache_folder();
  fs::remove_all(folder);
  // A plain file at the folder's own path makes creating the folder fail.
  ks_test::write_file(folder, ks_test::text("a file where the folder goes"));
  const auto got = library::reveal_cache(*state, desktop);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(folder.string() + ": ")) << got.error();
  EXPECT_FALSE(got.error().starts_with(ks_core::message::kWirePrefix));
  EXPECT_TRUE(desktop.revealed().empty());
}

TEST(LibraryFilesClosed, WithoutACatalogueTheCatalogueWorkAnswersTheOpenError) {
  ks_core::testing::TempDir dir;
  // A folder with the database's name cannot be opened as a database, so the state comes up with
  // an error in place of a catalogue.
  fs::create_directories(dir / "library.db");
  const auto state = AppState::open(dir.path(), false);
  ASSERT_FALSE(state->opened());
  const auto want = state->opened().error();
  SimDesktop desktop;
  EXPECT_EQ(library::reveal_cache(*state, desktop).error(), want);
  EXPECT_EQ(library::reveal_file(*state, desktop, 1).error(), want);
  EXPECT_EQ(library::file_location(*state, 1).error(), want);
  EXPECT_EQ(library::set_starred(*state, 1, true).error(), want);
  EXPECT_EQ(library::collections_of_file(*state, 1).error(), want);
  EXPECT_EQ(library::update_collection(*state, 1, "x", std::nullopt, std::nullopt, std::nullopt).error(), want);
  // With an export folder already stored, the export below cannot be answering about that setting,
  // so the error must be the catalogue's. Settings can be saved without a catalogue.
  ASSERT_TRUE(state->settings().update([&](auto& s) { s.export_folder = dir.path().string(); }));
  kestrun::dto::ExportRequest request;
  request.file_id = 1;
  EXPECT_EQ(kestrun::library::export_files(*state, request).error(), want);
  EXPECT_TRUE(desktop.revealed().empty());
}

TEST_F(LibraryFiles, AFailingRevealAnswersOpenFailedAndWarns) {
  const auto here = sound("here.wav");
  ks_core::log::ScopedCapture log;
  const auto want = ks_core::UiMessage("app.openFailed").with("program", "xdg-open").wire();
  // The failure is armed again before the second call, so that both kinds of reveal meet one. The
  // last text is not in the answer, which carries just the code and the program.
  desktop.fail_next(DesktopError{DesktopError::Kind::open_failed, "xdg-open", "нет программы"});
  EXPECT_EQ(library::reveal_file(*state, desktop, here).error(), want);
  desktop.fail_next(DesktopError{DesktopError::Kind::open_failed, "xdg-open", "нет программы"});
  EXPECT_EQ(library::reveal_cache(*state, desktop).error(), want);
  EXPECT_TRUE(log.sink().contains(ks_core::log::Level::warn, "kestrun::library", "файловый менеджер не открылся"));
}

TEST_F(LibraryFiles, StarsAndCollectionsAnswerTheCataloguesCodes) {
  const auto id = sound("door.wav");
  ASSERT_TRUE(library::set_starred(*state, id, true));
  EXPECT_EQ(state->sound_file(id).value().starred, true);
  // The catalogue's own code comes through here, whereas revealing the same unknown id answers
  // app.noFile.
  EXPECT_EQ(library::set_starred(*state, 9999, true).error(), wire("index.notFound"));

  const auto in_none = library::collections_of_file(*state, id);
  ASSERT_TRUE(in_none) << in_none.error();
  EXPECT_TRUE(in_none->empty());
  EXPECT_FALSE(library::update_collection(*state, 12345, "Name", std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(LibraryFiles, TheChosenExportFolderIsStoredUnlessTheSaveFails) {
  const fs::path chosen = base / "exports";
  const auto stored = library::choose_export_folder(*state, chosen);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, chosen.string());
  EXPECT_EQ(state->settings().get().export_folder, chosen.string());

  // A folder where the settings file goes: the save cannot replace it.
  fs::remove(base / "settings.json");
  // The inner folder keeps settings.json from being an empty folder that a save might simply
  // replace.
  fs::create_directories(base / "settings.json" / "x");
  EXPECT_FALSE(library::choose_export_folder(*state, base / "elsewhere"));
  // A failed save must leave the value in memory alone too, or the running program and the file
  // would disagree.
  EXPECT_EQ(state->settings().get().export_folder, chosen.string());
}

}  // namespace
