/*
 * Runs the session-file check and the folder maker against real files, folders and links in a
 * temporary folder, so ownership and link handling come from the file system and not from mocks.
 * Both calls return either success or an error; the check's errors are compared whole, the folder
 * maker's only by how their text begins. The table-driven tests build each row's files first, make
 * the call, then look at the result and, for folders, at what is left on disk.
 */
#include "ks_daw/session_files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "ks_core/testing/temp_dir.hpp"
#include "print.hpp"

namespace {

namespace fs = std::filesystem;
using ks_daw::DawError;
using ks_daw::session_files::check_session_file;
using ks_daw::session_files::make_audio_files_folder;

TEST(SessionFile, TheUsersOwnRegularFileIsTaken) {
  const ks_core::testing::TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the check looks at it.
  std::ofstream(dir / "Film.ptx") << "session";
  EXPECT_TRUE(check_session_file((dir / "Film.ptx").string(), ::geteuid()));
  // Asking for the next uid makes the file foreign without a chown, which would normally need
  // root. The error must still name the real owner: with euid 1000 the call passes 1001 and the
  // text says 1000.
  const auto other = check_session_file((dir / "Film.ptx").string(), ::geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            DawError::bad_response("файл сессии чужой (владелец uid " + std::to_string(::geteuid()) + "): «" +
                                       (dir / "Film.ptx").string() + "»",
                                   "GetSessionPath", 43));
}

// Any regular file of the user's passed as a session (~/.bashrc), and the spot made its folder
// beside it: only a name ending in ".ptx", in any case, names a session file.
TEST(SessionFile, OnlyAPtxFileIsASession) {
  struct Case {
    std::string_view name;
    bool taken;
  };
  // The near misses matter: a bare ".ptx" has no name before the suffix, "Filmptx" has no dot, and
  // "Film.ptx " ends in a space.
  const Case cases[] = {{"Film.ptx", true},     {"Film.PTX", true},      {"Film.pTx", true},
                        {"Фильм v2.ptx", true}, {".bashrc", false},      {"Film", false},
                        {"Film.ptx.bak", false}, {"Film.pt", false},     {"Filmptx", false},
                        {".ptx", false},        {"Film.ptf", false},     {"Film.ptx ", false}};
  const ks_core::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / std::string(c.name);
    std::ofstream(file) << "session";
    const auto got = check_session_file(file.string(), ::geteuid());
    if (c.taken) {
      EXPECT_TRUE(got) << got.error().display();
      continue;
    }
    // ASSERT leaves the test at once, so error() is not read from a successful result; the
    // remaining rows are then skipped.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DawError::bad_response("файл сессии не «.ptx»: «" + file.string() + "»", "GetSessionPath", 43));
  }
}

// The render made every missing folder of whatever path the session named (create_directories):
// now only the one leaf, inside a session folder that exists and is no link.
TEST(AudioFilesFolder, MakesOnlyTheLeafBesideTheSession) {
  struct Case {
    std::string_view what;
    // Runs once "S" exists, and may add links or files before it returns the path.
    std::function<fs::path(const fs::path&)> setup;  // the folder to make, under the test's folder
    std::string_view error;                          // the reason begins so; empty: made
  };
  const Case cases[] = {
      {"a new leaf", [](const fs::path& d) { return d / "S" / "Audio Files"; }, ""},
      {"already there",
       [](const fs::path& d) {
         fs::create_directory(d / "S" / "Audio Files");
         return d / "S" / "Audio Files";
       },
       ""},
      {"no session folder", [](const fs::path& d) { return d / "S" / "Gone" / "Deeper" / "Audio Files"; },
       "папка сессии не открыта: «"},
      {"the session folder is a link",
       [](const fs::path& d) {
         fs::create_directory_symlink(d / "S", d / "L");
         return d / "L" / "Audio Files";
       },
       "папка сессии не открыта: «"},
      {"a link at the leaf",
       [](const fs::path& d) {
         fs::create_directory(d / "Elsewhere");
         // The link leads to a real folder, so code that followed it would take this row for
         // "already there".
         fs::create_directory_symlink(d / "Elsewhere", d / "S" / "Audio Files");
         return d / "S" / "Audio Files";
       },
       "на месте папки стоит не папка: «"},
      {"a file at the leaf",
       [](const fs::path& d) {
         std::ofstream(d / "S" / "Audio Files") << "x";
         return d / "S" / "Audio Files";
       },
       "на месте папки стоит не папка: «"},
      {"relative", [](const fs::path&) { return fs::path("S/Audio Files"); }, "не папка файлов сессии: «"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each row, since several rows put different things at the same "S/Audio
    // Files".
    const ks_core::testing::TempDir dir;
    fs::create_directory(dir / "S");
    const auto folder = c.setup(dir.path());
    const auto made = make_audio_files_folder(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      // symlink_status doesn't follow links, so a link to a folder would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
    EXPECT_FALSE(fs::exists(dir / "S" / "Gone")) << "no chain of folders";
    // "Elsewhere" exists only in the leaf-link row, and must stay empty there. The exists test
    // comes first because is_empty throws on a missing path.
    EXPECT_TRUE(!fs::exists(dir / "Elsewhere") || fs::is_empty(dir / "Elsewhere"));
  }
}

}  // namespace
