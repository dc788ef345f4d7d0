#include "ks_spot/naming.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "print.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::touch;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeStem, CleansNames) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"Door Slam 01.wav", "Door Slam 01"},
      {"a:b*c?.aif", "a_b_c_"},
      {"q\"<>|\\x.wav", "q_____x"},
      {" . ", "sound"},
      {"..", "sound"},  // taken whole, then trimmed away
      {"", "sound"},
      {"/", "_"},  // no last component: the whole name, its slash replaced
      {"libs/Rain/heavy.rain.flac", "heavy.rain"},
      {"Rain/", "Rain"},
      {".hidden", "hidden"},  // the only dot leads: the name stays whole, then loses the dot
      {"tab\there\x7f.wav", "tab_here_"},
      {"c1\xc2\x85"
       "x.wav",
       "c1_x"},                                         // U+0085, a C1 control
      {"  \xe2\x80\x83wind\xe2\x80\x83 .wav", "wind"},  // em spaces are white space too
      {"Cafe\xcc\x81.wav", "Caf\xc3\xa9"},              // composed to NFC
      {"bad\xff.wav", "bad\xef\xbf\xbd.wav"},           // not UTF-8: the whole name, repaired
      {repeat("x", 130) + ".wav", repeat("x", 120)},
      // 120 letters of two bytes each are 240 bytes: cut to the 116 letters of 232 bytes, so that
      // the hidden twin of an export still fits 255 bytes.
      {repeat("ж", 120) + ".wav", repeat("ж", 116)},
      {"a" + repeat("ж", 119), "a" + repeat("ж", 115)},  // 233 bytes would split a letter: 231
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(naming::sanitize_stem(c.name), c.want);
  }
}

// The bug: a 240-byte stem made ".{stem}_KS001.wav.ks-part" longer than a file name may be.
TEST(SanitizeStem, LongestNameOnAStemFitsAFileName) {
  for (const std::string& name : {repeat("ж", 200), repeat("€", 200), repeat("x", 300), repeat("𝄞", 100)}) {
    SCOPED_TRACE(name.substr(0, 12));
    const auto stem = naming::sanitize_stem(name);
    EXPECT_LE(stem.size(), naming::kMaxStemBytes);
    EXPECT_LE(("." + naming::final_name(stem, 100000, "aiff") + ".ks-part").size(), 255u);
  }
}

TEST(FinalName, PadsToThreeDigits) {
  EXPECT_EQ(naming::final_name("door", 1, "wav"), "door_KS001.wav");
  EXPECT_EQ(naming::final_name("door", 1234, "mp3"), "door_KS1234.mp3");
  EXPECT_EQ(naming::part_path("/x/door_KS001.wav"), "/x/.door_KS001.wav.ks-part");
}

TEST(HighestIndex, CountsRendersAndTheirTwins) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"renders and a twin", {"door_KS001.wav", "door_KS007.wav", ".door_KS012.wav.ks-part"}, 12},
      {"names that do not count",
       {"door_KS2.WAV", "door_KS.wav", "door_KSx1.wav", "door_KS3.wav.bak", "door_KS4.mp3", "Door_KS5.wav",
        "doors_KS6.wav", ".door_KS7.wav", "door_KS8.wav.ks-part", "door_KS99999999999.wav"},
       0},
      {"leading zeros", {"door_KS0003.wav"}, 3},
      {"the largest u32", {"door_KS4294967295.wav", "door_KS2.wav"}, 4294967295u},
      {"empty folder", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    for (const auto& f : c.files) touch(dir / f);
    EXPECT_EQ(naming::highest_index(dir.path(), "door"), c.want);
  }
  EXPECT_EQ(naming::highest_index("/no/such/folder", "door"), 0u);
}

TEST(HighestIndex, ComparesNamesInNormalFormC) {
  const TempDir dir;
  touch(dir / "Cafe\xcc\x81_KS004.wav");  // decomposed on disk
  EXPECT_EQ(naming::highest_index(dir.path(), "Caf\xc3\xa9"), 4u);
}

TEST(NextFree, ChoosesAfterTheHighest) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {"after a twin", {"door_KS001.wav", "door_KS007.wav", ".door_KS012.wav.ks-part"}, "door_KS013.wav"},
      {"first in an empty folder", {}, "door_KS001.wav"},
      {"a twin alone", {".door_KS005.wav.ks-part"}, "door_KS006.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    for (const auto& f : c.files) touch(dir / f);
    const auto got = naming::next_free(dir.path(), "door.aif");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->final_path, dir / c.want);
    EXPECT_EQ(got->part_path, dir / ("." + c.want + ".ks-part"));
  }
}

TEST(NextFree, MissingFolderStartsAtOne) {
  const auto got = naming::next_free("/no/such/folder", "door");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->final_path, std::filesystem::path("/no/such/folder/door_KS001.wav"));
}

TEST(NextFree, ExhaustedRange) {
  const TempDir dir;
  touch(dir / "door_KS100000.wav");
  const auto got = naming::next_free(dir.path(), "door");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SpotError::Kind::io);
  EXPECT_EQ(got.error().text, "в папке " + dir.path().string() + " уже есть рендер «door» под номером 100000");
}

}  // namespace
