// Files whose headers state more than their bytes hold: the decoder's length is what the data
// holds, by the rule the header reader shares, and a read to the end gives exactly that many
// frames and then stops.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>

#include "audio_fixture.hpp"
#include "ks_audio/decode.hpp"
#include "ks_core/audio_bounds.hpp"
#include "ks_core/testing/audio_edges.hpp"
#include "read_through.hpp"

namespace {

namespace fs = std::filesystem;
namespace edges = ks_test::edges;
namespace bounds = ks_core::audio_bounds;
using ks_audio::decode::Source;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 3.0;
constexpr std::uint64_t kFrames = static_cast<std::uint64_t>(kSeconds * kRate);

class LengthBytes final : public bounds::Bytes {
 public:
  explicit LengthBytes(const ks_test::Bytes& b) : b_(b) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return b_.size(); }
  [[nodiscard]] bool read_at(std::uint64_t at, std::span<std::uint8_t> out) noexcept override {
    if (at > b_.size() || b_.size() - at < out.size()) return false;
    std::memcpy(out.data(), b_.data() + at, out.size());
    return true;
  }

 private:
  const ks_test::Bytes& b_;
};

struct LengthCase {
  const char* name;
  const char* clean;  // the encoded original it is made from
  std::function<ks_test::Bytes(ks_test::Bytes)> make;
  std::function<std::optional<std::uint64_t>(bounds::Bytes&)> rule;  // the shared length rule
  bool whole;     // the bytes hold the whole sound
  bool lossless;  // its samples equal the clean decode's
};

TEST(SourceLength, StatedLengthsAreBoundedByWhatTheBytesHold) {
  ks_test::TempDir dir;
  const auto wave = dir / "clean.wav";
  ASSERT_TRUE(ks_test::make_wave(wave, kRate, kChannels, kSeconds));
  ASSERT_TRUE(ks_test::run({"sox", wave.string(), (dir / "clean.aiff").string()}));
  ASSERT_TRUE(ks_test::run({"flac", "-s", "-o", (dir / "clean.flac").string(), wave.string()}));
  ASSERT_TRUE(ks_test::run({"oggenc", "-Q", "-o", (dir / "clean.ogg").string(), wave.string()}));
  const auto aiff_rule = [](bounds::Bytes& b) { return bounds::aiff_frames(b); };
  const auto flac_rule = [](bounds::Bytes& b) { return bounds::flac_frames(b); };
  const auto ogg_rule = [](bounds::Bytes& b) -> std::optional<std::uint64_t> {
    const auto l = bounds::ogg_length(b);
    return l ? std::optional(l->frames) : std::nullopt;
  };
  // The absurd ones: an AIFF made a preview spin for minutes and grow past 4 GB, a FLAC was
  // listed at 16.5 days and an Ogg at 4.6e18 frames. A cut FLAC was longer in the list than its
  // read, and a cut AIFF was padded with silence up to COMM's count.
  const LengthCase cases[] = {
      {"absurd.aiff", "clean.aiff", edges::absurd_aiff, aiff_rule, true, true},
      {"absurd.flac", "clean.flac", edges::absurd_flac, flac_rule, true, true},
      {"absurd.ogg", "clean.ogg", edges::absurd_ogg, ogg_rule, false, false},
      {"cut.flac", "clean.flac", [](ks_test::Bytes b) { return edges::cut(std::move(b), 60); }, flac_rule, false, true},
      {"cut.aiff", "clean.aiff", [](ks_test::Bytes b) { return edges::cut(std::move(b), 60); }, aiff_rule, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.make(ks_test::read_file(dir / c.clean));
    const auto path = dir / c.name;
    ks_test::write_file(path, bytes);
    LengthBytes memory(bytes);
    const auto rule = c.rule(memory);
    ASSERT_TRUE(rule);
    auto src = Source::open(path);
    ASSERT_TRUE(src) << src.error().display();
    EXPECT_EQ(src->frames(), *rule);  // the header reader's length, by the same rule
    if (c.whole) EXPECT_EQ(src->frames(), kFrames);
    else {
      EXPECT_LT(src->frames(), kFrames);
      EXPECT_GT(src->frames(), kFrames / 3);
    }
    const auto all = ks_test::read_through(*src, 65536);
    ASSERT_EQ(all.size(), src->frames() * kChannels);
    if (c.lossless) {
      auto clean = Source::open(dir / c.clean);
      ASSERT_TRUE(clean);
      std::vector<float> want;
      ASSERT_TRUE(clean->read_frames_into(0, src->frames(), want));
      EXPECT_EQ(std::memcmp(all.data(), want.data(), want.size() * sizeof(float)), 0);
    }
  }
}

// An M4A nested 100,000 atoms deep overflowed the stack of the parser that recursed into it.
TEST(SourceLength, DeeplyNestedM4aIsRefused) {
  ks_test::TempDir dir;
  const auto path = dir / "deep.m4a";
  ks_test::write_file(path, edges::deep_m4a(100'000));
  auto src = Source::open(path);
  ASSERT_FALSE(src);
  EXPECT_NE(src.error().display().find("глубже 32"), std::string::npos) << src.error().display();
}

}  // namespace
