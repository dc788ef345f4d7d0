// The header reader's lengths of files whose headers state more than their bytes hold: what the
// data holds, by the rule the decoder shares; and an M4A nested far too deep is unreadable.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>

#include "ks_core/audio_bounds.hpp"
#include "ks_core/testing/audio_edges.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_media/meta.hpp"

namespace {

namespace fs = std::filesystem;
namespace edges = ks_test::edges;
namespace meta = ks_index::meta;

constexpr std::uint64_t kFrames = 3 * 44100;

struct LengthCase {
  const char* name;
  const char* clean;
  std::function<ks_test::Bytes(ks_test::Bytes)> make;
  bool whole;  // the bytes hold the whole sound
};

// A 15 KB FLAC was listed at 16.5 days and a 5.7 KB Ogg at 4.6e18 frames; a cut FLAC was listed
// at STREAMINFO's total, a cut AIFF at COMM's count.
TEST(MetaLength, StatedLengthsAreBoundedByWhatTheBytesHold) {
  ks_core::testing::TempDir dir;
  const auto wave = dir.path() / "clean.wav";
  ASSERT_TRUE(ks_test::run({"sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wave.string(), "synth", "3",
                            "sine", "100-6000", "pinknoise", "vol", "0.5"}));
  ASSERT_TRUE(ks_test::run({"sox", wave.string(), (dir.path() / "clean.aiff").string()}));
  ASSERT_TRUE(ks_test::run({"flac", "-s", "-o", (dir.path() / "clean.flac").string(), wave.string()}));
  ASSERT_TRUE(ks_test::run({"oggenc", "-Q", "-o", (dir.path() / "clean.ogg").string(), wave.string()}));
  const auto cut = [](ks_test::Bytes b) { return edges::cut(std::move(b), 60); };
  const LengthCase cases[] = {
      {"absurd.aiff", "clean.aiff", edges::absurd_aiff, true}, {"absurd.flac", "clean.flac", edges::absurd_flac, true},
      {"absurd.ogg", "clean.ogg", edges::absurd_ogg, false},   {"cut.flac", "clean.flac", cut, false},
      {"cut.aiff", "clean.aiff", cut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    ks_test::write_file(path, c.make(ks_test::read_file(dir.path() / c.clean)));
    const auto facts = meta::read(path);
    ASSERT_TRUE(facts.props) << facts.error.value_or("");
    if (c.whole) {
      EXPECT_EQ(facts.props->duration, kFrames);
    } else {
      EXPECT_LT(facts.props->duration, kFrames);
      EXPECT_GT(facts.props->duration, kFrames / 3);
    }
  }
  // The cut AIFF holds exactly the whole frames before the cut.
  const auto aiff = ks_test::read_file(dir.path() / "clean.aiff");
  const std::size_t header = aiff.size() - kFrames * 4;
  EXPECT_EQ(meta::read(dir.path() / "cut.aiff").props->duration, (aiff.size() * 60 / 100 - header) / 4);
}

// Nested 100,000 deep, the tag reader's recursion overflowed a scan worker's stack.
TEST(MetaLength, DeeplyNestedM4aIsUnreadable) {
  ks_core::testing::TempDir dir;
  struct DepthCase {
    std::size_t depth;
    bool readable_walk;  // within the limit: the tag reader gets the file
  };
  for (const DepthCase c : {DepthCase{100'000, false}, DepthCase{33, false}, DepthCase{31, true}}) {
    SCOPED_TRACE(c.depth);
    const auto path = dir.path() / "deep.m4a";
    ks_test::write_file(path, edges::deep_m4a(c.depth));
    const auto facts = meta::read(path);
    EXPECT_EQ(facts.error_kind, meta::ErrorKind::unreadable);
    const bool walk_refused = facts.error && facts.error->find("глубже 32") != std::string::npos;
    EXPECT_EQ(walk_refused, !c.readable_walk) << facts.error.value_or("");
  }
}

}  // namespace
