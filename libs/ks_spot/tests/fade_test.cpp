/*
 * Checks two ways of applying fade gains to interleaved float blocks, and the reader that turns
 * JSON text into envelope settings. The table tests shape blocks filled with ones, so the samples
 * left behind are the gains themselves; frame_gains reduces them to one value per frame and
 * expect_gains compares those within 1e-6. A separate envelope test uses unequal samples and
 * demands exact float results. The reader test expects either the parsed settings or a particular
 * kind of error.
 */
#include "ks_spot/fade.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ks_spot;
using fade::apply_baked_fades;
using fade::apply_envelope;

// Gains a shaping leaves on a block of ones, one value per frame (channels must agree).
std::vector<double> frame_gains(const std::vector<float>& block, std::uint16_t channels) {
  // The block size is divided by channels, so channels must not be zero; the tests check
  // zero-channel blocks without calling this.
  std::vector<double> out;
  for (std::size_t f = 0; f < block.size() / channels; ++f) {
    for (std::uint16_t ch = 1; ch < channels; ++ch)
      EXPECT_EQ(block[f * channels + ch], block[f * channels]) << "frame " << f << " channel " << ch;
    out.push_back(block[f * channels]);
  }
  return out;
}

void expect_gains(const std::vector<double>& got, const std::vector<double>& want) {
  // A fatal assertion leaves only this helper, which is enough to keep want[i] in bounds; the
  // caller's loop still goes on to its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "frame " << i;
}

TEST(Envelope, Shapes) {
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::size_t frames;  // of 1.0
    // Both count frames, not samples. The clip covers offset up to offset + clip_len, cut at the
    // end of the block, and frames outside it keep gain 1.
    std::uint64_t offset, clip_len;
    Envelope envelope;
    std::vector<double> want;
  };
  const double third = 1.0 / 3.0;
  // One envelope length serves both ends. The gain n frames in from either edge is the shape taken
  // at n / length, so length 4 gives 0, 1/4, 2/4, 3/4 and then the mirror image, with silence on
  // the outermost frames. The length is limited to half the clip, rounded down, which is why a
  // one-frame clip keeps gain 1.
  const Case cases[] = {
      {"linear 4 on 8 frames", 1, 8, 0, 8, {4, EnvelopeShape::linear}, {0, .25, .5, .75, .75, .5, .25, 0}},
      {"s-curve at one half", 1, 4, 0, 4, {2, EnvelopeShape::s_curve}, {0, .5, .5, 0}},
      {"sine at one half", 2, 4, 0, 4, {2, EnvelopeShape::sine}, {0, std::sqrt(0.5), std::sqrt(0.5), 0}},
      // Longer than half the clip: 3 frames each side, the middle frame of 7 untouched.
      {"an odd clip keeps its middle frame",
       1,
       7,
       0,
       7,
       {100, EnvelopeShape::linear},
       {0, third, 2 * third, 1, 2 * third, third, 0}},
      {"handles on both sides stay untouched", 2, 8, 2, 4, {2, EnvelopeShape::linear}, {1, 1, 0, .5, .5, 0, 1, 1}},
      // The clip would run to frame 12; the block ends after frame 5, so 4 clip frames remain.
      {"a clip cut short by the block", 1, 6, 2, 10, {2, EnvelopeShape::linear}, {1, 1, 0, .5, .5, 0}},
      {"offset beyond the block", 1, 4, 9, 4, {2, EnvelopeShape::linear}, {1, 1, 1, 1}},
      {"length 0", 1, 4, 0, 4, {0, EnvelopeShape::linear}, {1, 1, 1, 1}},
      {"a one-frame clip", 1, 3, 1, 1, {5, EnvelopeShape::sine}, {1, 1, 1}},
      {"no channels", 0, 4, 0, 4, {2, EnvelopeShape::linear}, {}},
      {"empty clip", 1, 4, 0, 0, {2, EnvelopeShape::linear}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With zero channels the block still gets one sample per frame, so there is something to prove
    // untouched.
    std::vector<float> block(c.frames * std::max<std::uint16_t>(c.channels, 1), 1.0f);
    apply_envelope(block, c.channels, c.offset, c.clip_len, c.envelope);
    // This has to come before frame_gains, which would divide by zero.
    if (c.channels == 0) {
      EXPECT_EQ(block, std::vector<float>(block.size(), 1.0f));
      continue;
    }
    expect_gains(frame_gains(block, c.channels), c.want);
  }
}

TEST(Envelope, ScalesEachSampleInDouble) {
  std::vector<float> block{0.8f, -0.6f, 0.3f, 0.1f, 0.5f, -1.0f, 0.25f, 0.75f};
  apply_envelope(block, 2, 0, 4, {2, EnvelopeShape::sine});
  // acos(-1) is pi, so g is sin(pi / 4), the gain halfway up a fade of 2. Frames 1 and 2 both sit
  // at that halfway point, while frames 0 and 3 are at zero.
  const double g = std::sin(0.5 * std::acos(-1.0) / 2.0);
  // The product is formed in double and rounded to float once. The comparison below is exact, so
  // rounding g to float first could miss by the last bit. Zero and negative zero compare equal, so
  // the sign of the silent samples is not checked.
  const std::vector<float> want{0.0f,
                                -0.0f,
                                static_cast<float>(0.3f * g),
                                static_cast<float>(0.1f * g),
                                static_cast<float>(0.5f * g),
                                static_cast<float>(-1.0f * g),
                                0.0f,
                                0.0f};
  EXPECT_EQ(block, want);
}

TEST(BakedFades, Gains) {
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::size_t frames;
    std::uint64_t offset, clip_len, fade_in, fade_out;
    bool equal_power;
    std::vector<double> want;
  };
  // Unlike the envelope, these fades do not touch zero or one inside their length: a fade-in of n
  // gives frame i the gain (i + 1) / (n + 1), so 3 frames get 1/4, 2/4, 3/4. Equal power takes the
  // square root of that. A fade-out mirrors it from the last clip frame present in the block, and
  // a fade longer than the clip is first cut to the clip, so 9 on 3 frames acts as 3.
  const Case cases[] = {
      {"linear fade-in of 3", 1, 6, 0, 6, 3, 0, false, {.25, .5, .75, 1, 1, 1}},
      {"square-root fade-in of 3", 2, 6, 0, 6, 3, 0, true, {.5, std::sqrt(.5), std::sqrt(.75), 1, 1, 1}},
      {"fade-out of 2 counts from the last frame", 1, 6, 0, 6, 0, 2, false, {1, 1, 1, 1, 2.0 / 3, 1.0 / 3}},
      {"both inside the handles", 1, 9, 2, 5, 1, 1, false, {1, 1, .5, 1, 1, 1, .5, 1, 1}},
      // Clip of 10 from frame 1, the block holds 4 frames of it.
      {"a clip cut short by the block", 1, 5, 1, 10, 1, 1, false, {1, .5, 1, 1, .5}},
      {"fades longer than the clip cover it", 1, 3, 0, 3, 9, 0, false, {.25, .5, .75}},
      {"no fades", 1, 3, 0, 3, 0, 0, true, {1, 1, 1}},
      {"empty clip", 1, 3, 0, 0, 2, 2, false, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> block(c.frames * c.channels, 1.0f);
    apply_baked_fades(block, c.channels, c.offset, c.clip_len, c.fade_in, c.fade_out, c.equal_power);
    expect_gains(frame_gains(block, c.channels), c.want);
  }
  // Zero channels cannot go through the table: its block would be empty and frame_gains would
  // divide by zero.
  std::vector<float> block(4, 1.0f);
  apply_baked_fades(block, 0, 0, 4, 2, 2, false);
  EXPECT_EQ(block, std::vector<float>(4, 1.0f));
}

TEST(EnvelopeSettings, Reader) {
  using K = ks_core::json::JsonError::Kind;
  struct Case {
    std::string text;
    std::optional<EnvelopeSettings> want;
    // Read only when want is empty, so the successful cases leave it at its default.
    K kind = K::syntax;
  };
  // Absent fields take the defaults of the first case, and an unknown key such as fadeMs is
  // ignored, but a repeated key is an error. A shape may be a plain string or an object with the
  // name as key and null as value. 4294967296 is 2^32, one above the largest 32-bit unsigned
  // value.
  const Case cases[] = {
      {"{}", EnvelopeSettings{false, 10, EnvelopeShape::sine}},
      {R"({"enabled":true,"ms":25,"shape":"linear","fadeMs":3})", EnvelopeSettings{true, 25, EnvelopeShape::linear}},
      {R"({"shape":{"sCurve":null}})", EnvelopeSettings{false, 10, EnvelopeShape::s_curve}},
      {R"({"ms":5,"ms":6})", std::nullopt, K::duplicate_key},
      {R"({"shape":"cosine"})", std::nullopt, K::invalid_value},
      {R"({"shape":{"sine":true}})", std::nullopt, K::wrong_type},
      {R"({"ms":-1})", std::nullopt, K::out_of_range},
      {R"({"ms":4294967296})", std::nullopt, K::out_of_range},
      {R"({"enabled":"yes"})", std::nullopt, K::wrong_type},
      {"null", std::nullopt, K::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = EnvelopeSettings::read(c.text);
    if (c.want) {
      // The streamed error is evaluated only if the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    }
  }
  // The message is compared word for word, including the list of permitted shapes, so a new shape
  // or spelling has to be added here too.
  EXPECT_EQ(EnvelopeSettings::read(R"({"shape":"cosine"})").error().detail,
            "неизвестное значение «cosine» в «shape», допустимы: «sine», «sCurve», «linear»");
}

}  // namespace
