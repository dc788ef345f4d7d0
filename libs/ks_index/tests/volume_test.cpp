#include "ks_index/volume.hpp"

#include <gtest/gtest.h>

namespace {

using ks_index::volume::inside;

TEST(VolumeInside, JoinsTheNonEmptySegments) {
  struct Case {
    std::string_view mount;
    std::string_view relative;
    std::string_view want;
  };
  const Case cases[] = {
      {"/Volumes/SFX", "Libs/Boom", "/Volumes/SFX/Libs/Boom"},
      {"/Volumes/SFX", "", "/Volumes/SFX"},  // the root is the mount point itself
      {"/Volumes/SFX", "/Libs/Boom", "/Volumes/SFX/Libs/Boom"},  // a leading "/" must not restart at "/"
      {"/Volumes/SFX", "Libs/Boom/", "/Volumes/SFX/Libs/Boom"},
      {"/Volumes/SFX", "Libs//Boom", "/Volumes/SFX/Libs/Boom"},
      {"/Volumes/SFX", "//", "/Volumes/SFX"},
      {"/Volumes/SFX 1", "Libs/Boom", "/Volumes/SFX 1/Libs/Boom"},
      {"/", "Libs", "/Libs"},
      {"/", "", "/"},
      {"/media/sfx/", "Libs", "/media/sfx/Libs"},
      {"/media/sfx", "Шумы/Дождь", "/media/sfx/Шумы/Дождь"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mount) + " + " + std::string(c.relative));
    EXPECT_EQ(inside(c.mount, c.relative).native(), c.want);
  }
}

TEST(VolumeNoVolumes, KnowsNothing) {
  const ks_index::volume::NoVolumes none;
  const ks_index::volume::Volumes& volumes = none;
  EXPECT_EQ(volumes.volume_of("/"), std::nullopt);
  EXPECT_EQ(volumes.volume_of(std::filesystem::temp_directory_path()), std::nullopt);
  EXPECT_TRUE(volumes.mounted().empty());
}

}  // namespace
