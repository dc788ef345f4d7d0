/*
 * Checks how a file path under a registered root becomes the root's volume name plus the rest of
 * the path, while other paths come back unchanged. set_roots replaces the whole list, so a test
 * sets its roots before it calls identity. volume_name works without any roots.
 */
#include "ks_audio/identity.hpp"

#include <gtest/gtest.h>

namespace {

using ks_audio::identity::identity;
using ks_audio::identity::set_roots;
using ks_audio::identity::volume_name;

// The root list is process-wide: every test leaves it empty.
class Identity : public testing::Test {
 protected:
  // Runs after a failed assertion too, so no roots leak into the next test.
  void TearDown() override { set_roots({}); }
};

TEST_F(Identity, VolumeNames) {
  struct Case {
    std::string_view volume, path, name;
  };
  // Slashes at both ends are trimmed and a single one is put in front, unless nothing is left.
  // Doubled slashes inside the path stay.
  const Case cases[] = {{"X", "/", "vol:X:"},
                        {"X", "", "vol:X:"},
                        {"X", "//Lib/Sub/", "vol:X:/Lib/Sub"},
                        {"X", "Lib", "vol:X:/Lib"},
                        {"U-1", "/a//b", "vol:U-1:/a//b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volume_name(c.volume, c.path), c.name);
  }
}

TEST_F(Identity, PathsUnderRoots) {
  // "/A" stands before "/A/B" so that list order can't explain why the longer root wins. Trimmed
  // of its slash, "/" is empty and would match every absolute path.
  set_roots({{"/Volumes/SFX/", "vol:X:"}, {"/A", "vol:A:"}, {"/A/B", "vol:B:"}, {"/", "vol:root:"}});
  struct Case {
    std::string_view path, id;
  };
  const Case cases[] = {
      {"/Volumes/SFX/a.wav", "vol:X:/a.wav"},
      {"/Volumes/SFX/d/e.wav", "vol:X:/d/e.wav"},
      {"/Volumes/SFXmore/a.wav", "/Volumes/SFXmore/a.wav"},  // a longer name is not under the root
      {"/Volumes/SFX", "/Volumes/SFX"},                      // nor is the root itself
      {"/Volumes/SFX/", "vol:X:/"},
      {"/A/B/c.wav", "vol:B:/c.wav"},  // the nested library wins
      {"/A/c.wav", "vol:A:/c.wav"},
      {"/elsewhere/c.wav", "/elsewhere/c.wav"},  // "/" was dropped, so it is no root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(identity(c.path), c.id);
  }
}

TEST_F(Identity, FirstOfEqualRootsWins) {
  // "/L///" trims to "/L", which makes the first two roots equal.
  set_roots({{"/L", "vol:first:"}, {"/L///", "vol:second:"}, {"/M", "vol:m:"}});
  EXPECT_EQ(identity("/L/x.wav"), "vol:first:/x.wav");
  EXPECT_EQ(identity("/M/x.wav"), "vol:m:/x.wav");
  set_roots({});
  EXPECT_EQ(identity("/L/x.wav"), "/L/x.wav");
}

TEST_F(Identity, EqualLengthsDoNotShadowEachOther) {
  // Roots of equal length must still be compared by their text, whichever comes first.
  set_roots({{"/bb", "vol:b:"}, {"/aa", "vol:a:"}});
  EXPECT_EQ(identity("/aa/x"), "vol:a:/x");
  EXPECT_EQ(identity("/bb/x"), "vol:b:/x");
}

}  // namespace
