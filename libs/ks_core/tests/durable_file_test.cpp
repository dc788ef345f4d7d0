/*
 * Replaces files in real folders: one test pins what a success leaves on disk, the other runs a
 * table of failures and demands the same folder afterwards. Every scenario builds its own TempDir,
 * so an extra name in the listing can only come from the call under test.
 */
#include "ks_core/durable_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "ks_core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::durable_file::replace;
using ks_core::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(DurableFile, ReplacesWholeWithTheModeGivenAndLeavesNothingElse) {
  const TempDir dir;
  const auto target = dir / "notes.tsv";
  // The old text is longer than "new\n", so writing over it in place without truncating would
  // leave its tail and fail the comparison.
  spit(target, "an older file, longer than what replaces it\n");
  ASSERT_TRUE(replace(target, "new\n", 0600));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.tsv"});
  struct ::stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also carries the file type bits, and the mask drops them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DurableFile, AFailedReplaceLeavesTheTargetAndRemovesOnlyItsOwnFile) {
  struct Case {
    const char* what;
    fs::path target;  // relative to the folder
    bool refuse;      // the step before the rename refuses
    int error;  // the failure names the target with it
  };
  const Case cases[] = {
      {"missing folder", "gone/notes.tsv", false, ENOENT},
      {"refused before the rename", "notes.tsv", true, EPERM},
      {"a folder at the target", "taken", false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    spit(dir / "notes.tsv", "earlier\n");
    // A file that already has an obvious temporary name: replace must neither write through it nor
    // delete it while cleaning up.
    spit(dir / "notes.tsv.tmp", "the user's own\n");
    // POSIX rename does not put a regular file over a folder and gives EISDIR, which the third
    // case expects.
    fs::create_directories(dir / "taken" / "inside");
    const auto before = names_in(dir.path());
    const auto refuse = [&](int) { return c.refuse ? std::error_code(EPERM, std::generic_category()) : std::error_code{}; };
    const auto got = replace(dir / c.target.string(), "new\n", 0644, ks_core::durable_file::system_calls(), refuse);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, std::error_code(c.error, std::generic_category()));
    EXPECT_EQ(got.error().path, dir / c.target.string());
    // Equal listings show that no partial file stayed behind and that the missing "gone" folder
    // was not created.
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(slurp(dir / "notes.tsv"), "earlier\n");
    EXPECT_EQ(slurp(dir / "notes.tsv.tmp"), "the user's own\n");
  }
}

}  // namespace
