/*
 * Exercises helpers that create folders and files private to their owner and narrow an existing
 * tree, checking the result through real permission bits in a temporary folder. The creation tests
 * pin the umask first, so a private mode can only come from the helper and not from the
 * environment. Files are set up through write_file and every result is read back through mode_of,
 * which looks at a link itself and not at its target.
 */
#include "ks_core/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ks_core/testing/scoped_env.hpp"
#include "ks_core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = ks_core::private_files;
using ks_core::testing::ScopedUmask;
using ks_core::testing::TempDir;

// The usual umask, which would leave new folders 0755 and files 0644.
constexpr ::mode_t kUsualUmask = 022;


unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // Lies above the 07777 mask used below, so a failed lstat cannot equal an expected mode.
  if (::lstat(p.c_str(), &st) != 0) return 01'000'000;  // shows as a mismatch
  return st.st_mode & 07777;
}

// The mode is set after writing, since the umask would cut a creation mode and a mode such as 0400
// would block the write. The single byte lets a test notice a file that was emptied.
void write_file(const fs::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

TEST(MakeDirs, CreatesMissingFoldersPrivateAndLeavesExistingOnes) {
  const ScopedUmask umask(kUsualUmask);
  TempDir dir;
  fs::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  // A false result is success here: the helper returns an error code, and that converts to true
  // only when it holds an error.
  ASSERT_FALSE(pf::make_dirs(dir / "kept" / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);  // not ours to change here: the start-up tightens
  EXPECT_EQ(mode_of(dir / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept" / "a" / "b"), 0700u);
  EXPECT_FALSE(pf::make_dirs(dir / "kept" / "a" / "b"));  // again: nothing to do

  write_file(dir / "file", 0644);
  // A plain file is refused both as a parent and as the final element; only an existing folder
  // counts as nothing to do.
  EXPECT_EQ(pf::make_dirs(dir / "file" / "sub"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(pf::make_dirs(dir / "file"), std::make_error_code(std::errc::not_a_directory));
  // The explicit length 3 keeps the NUL inside the path; built from the bare literal, the string
  // would end after the a.
  EXPECT_EQ(pf::make_dirs(fs::path(std::string("a\0b", 3))), std::make_error_code(std::errc::invalid_argument));
}

TEST(TouchFile, CreatesAPrivateEmptyFileAndLeavesAnExistingOne) {
  const ScopedUmask umask(kUsualUmask);
  TempDir dir;
  ASSERT_FALSE(pf::touch_file(dir / "new.db"));
  EXPECT_EQ(mode_of(dir / "new.db"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "new.db"), 0u);

  write_file(dir / "old.db", 0644);
  ASSERT_FALSE(pf::touch_file(dir / "old.db"));
  EXPECT_EQ(mode_of(dir / "old.db"), 0644u);
  // The one byte from write_file is still there, so touching did not truncate the file.
  EXPECT_EQ(fs::file_size(dir / "old.db"), 1u);
  fs::create_directory(dir / "folder.db");
  EXPECT_FALSE(pf::touch_file(dir / "folder.db"));  // left for the opener to refuse
  EXPECT_EQ(pf::touch_file(dir / "missing" / "x.db"), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(TightenTree, NarrowsFoldersAndFilesButNeitherLinksNorWhatTheyPointAt) {
  TempDir dir;
  const fs::path root = dir / "data";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "cache" / "covers");
  fs::create_directories(outside);
  write_file(outside / "theirs.txt", 0644);

  struct Entry {
    const char* path;  // under dir
    char kind;         // d folder, f file, l link to ../outside, k link to ../outside/theirs.txt, p fifo
    unsigned before;
    unsigned after;  // lstat mode once tightened
  };
  // Parents come before their contents. Only rows whose two modes differ under data add to the
  // expected count, so a new row may need that number changed too.
  const Entry entries[] = {
      {"data", 'd', 0755, 0700},
      {"data/cache", 'd', 0777, 0700},
      {"data/cache/covers", 'd', 0700, 0700},  // already private: not counted
      {"data/library.db", 'f', 0644, 0600},
      {"data/settings.json", 'f', 0600, 0600},
      {"data/cache/covers/a.jpg", 'f', 0666, 0600},
      {"data/cache/run.sh", 'f', 0700, 0600},  // an owner's execute bit goes too: data is never run
      {"data/cache/ro", 'f', 0400, 0600},      // surprising: exactly 0600, as every file we write
      {"data/pipe", 'p', 0644, 0644},
      {"outside", 'd', 0755, 0755},
      {"outside/theirs.txt", 'f', 0644, 0644},
  };
  // Folders already exist and get only the final chmod. The pipe needs it as well, because the
  // umask applies to the mode given to mkfifo.
  for (const auto& e : entries) {
    const fs::path p = dir / e.path;
    if (e.kind == 'f') write_file(p, e.before);
    if (e.kind == 'p') {
      ASSERT_EQ(::mkfifo(p.c_str(), e.before), 0);
    }
    ::chmod(p.c_str(), e.before);
  }
  fs::create_directory_symlink(outside, root / "cache" / "elsewhere");
  fs::create_symlink(outside / "theirs.txt", root / "theirs.txt");

  const auto changed = pf::tighten_tree(root);
  ASSERT_TRUE(changed) << changed.error().message();
  // The six are data, cache, library.db, a.jpg, run.sh and ro. The covers folder and settings.json
  // already had their final modes, and the pipe and the two links are passed over.
  EXPECT_EQ(*changed, 6u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(mode_of(dir / e.path), e.after);
  }
  EXPECT_TRUE(fs::is_symlink(root / "cache" / "elsewhere"));
  EXPECT_TRUE(fs::is_symlink(root / "theirs.txt"));

  // A second pass finds nothing left to narrow, so the count covers real changes and not visited
  // entries.
  const auto again = pf::tighten_tree(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(TightenTree, FollowsALinkedRootAndRefusesAMissingOrFileRoot) {
  TempDir dir;
  fs::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0755);
  fs::create_directory_symlink(dir / "real", dir / "link");
  const auto linked = pf::tighten_tree(dir / "link");
  ASSERT_TRUE(linked);
  // A link given as the root is resolved, unlike links met inside the tree, and the one change
  // counted is the real folder.
  EXPECT_EQ(*linked, 1u);
  EXPECT_EQ(mode_of(dir / "real"), 0700u);

  write_file(dir / "file", 0644);
  const auto file = pf::tighten_tree(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::make_error_code(std::errc::not_a_directory));
  // The refusal comes before any change: the file keeps its 0644.
  EXPECT_EQ(mode_of(dir / "file"), 0644u);
  const auto missing = pf::tighten_tree(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
