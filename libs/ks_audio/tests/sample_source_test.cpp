/*
 * Checks DecodedSource, which serves frame ranges of an audio file as interleaved floats, against
 * the decoder. Ranges that run past the end or backwards are refused as a mismatch, valid ones
 * must match the decoder sample for sample, and frames the file has lost since it was opened come
 * back as zeros. Error texts are compared in full, so a change of wording in the library fails
 * here too.
 */
#include "ks_audio/sample_source.hpp"

#include <gtest/gtest.h>

#include "audio_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::DecodedSource;
using ks_core::SourceError;

// Both statics are initialised on the first call and kept until the program ends, so the files are
// generated once for all tests. `dir` has to come before `made`, whose initialiser writes into it.
// The flac command-line tool is needed; if a step fails, the && chain stops and the failure is
// charged to the test that called first.
const ks_test::TempDir& files() {
  static const ks_test::TempDir dir;
  static const bool made = [] {
    // 1000 frames: 1000 / 8000 s.
    const bool ok = ks_test::make_wave(dir / "k1.wav", 8000, 2, 0.125) &&
                    ks_test::make_wave(dir / "long.src.wav", 48000, 2, 2.0) &&
                    ks_test::run({"flac", "-s", "-o", (dir / "long.flac").string(), (dir / "long.src.wav").string()});
    EXPECT_TRUE(ok);
    return ok;
  }();
  (void)made;
  return dir;
}

TEST(DecodedSource, PropsComeFromTheHeader) {
  auto src = DecodedSource::open(files() / "k1.wav");
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->props(), (ks_core::SourceProps{1000, 8000, 2}));
}

TEST(DecodedSource, RangesInsideAreReadAndOthersRefused) {
  auto src = DecodedSource::open(files() / "k1.wav");
  ASSERT_TRUE(src);
  struct Case {
    std::uint64_t from, to;
    std::optional<std::string> refusal;  // nullopt: read
  };
  // `to` is exclusive and may equal the frame count, so 1000..1000 is a valid read of no samples,
  // while 1001 and the reversed 5..4 are refused.
  const Case cases[] = {
      {0, 1000, std::nullopt},
      {999, 1000, std::nullopt},
      {1000, 1000, std::nullopt},
      {0, 1001, "запрошены кадры 0..1001, а в файле 1000"},
      {5, 4, "запрошены кадры 5..4, а в файле 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    auto block = src->read_frames(c.from, c.to);
    if (!c.refusal) {
      ASSERT_TRUE(block) << block.error().text;
      EXPECT_EQ(block->size(), (c.to - c.from) * 2);
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error(), SourceError::mismatch(*c.refusal));
    }
  }
}

TEST(DecodedSource, ReadsAgreeWithTheDecoder) {
  auto src = DecodedSource::open(files() / "long.flac");
  auto dec = ks_audio::decode::Source::open(files() / "long.flac");
  ASSERT_TRUE(src && dec);
  std::vector<float> want;
  // The range starts away from frame 0, so both readers have to find their place inside the
  // compressed stream.
  ASSERT_TRUE(dec->read_frames_into(70000, 90000, want));
  auto got = src->read_frames(70000, 90000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(DecodedSource, CutFileIsPaddedWithSilence) {
  // Cut after the open, so that the source still counts the whole length.
  const ks_test::TempDir dir;
  fs::copy_file(files() / "long.flac", dir / "cut.flac");
  auto whole = ks_audio::decode::Source::open(files() / "long.flac");
  auto src = DecodedSource::open(dir / "cut.flac");
  ASSERT_TRUE(src && whole) << src.error();
  fs::resize_file(dir / "cut.flac", fs::file_size(dir / "cut.flac") / 3);
  // 2 s × 48000 = 96000 frames, although only a third of the bytes is left.
  ASSERT_EQ(src->props().frames, 96000u);
  auto block = src->read_frames(0, 96000);
  ASSERT_TRUE(block) << block.error().text;
  ASSERT_EQ(block->size(), 96000u * 2);
  std::vector<float> reference;
  ASSERT_TRUE(whole->read_frames_into(0, 96000, reference));
  // What exists matches the whole file; after it, only zeros.
  std::size_t existing = 0;
  while (existing < block->size() && (*block)[existing] == reference[existing]) ++existing;
  // `existing` counts samples, two to a frame. The lower bound makes sure that real audio came
  // before the cut, the upper one that the cut was reached at all.
  EXPECT_GT(existing, 10000u);
  EXPECT_LT(existing, block->size());
  for (std::size_t i = existing; i < block->size(); ++i) ASSERT_EQ((*block)[i], 0.0f) << i;
}

TEST(DecodedSource, DecoderFailureIsAReadFailure) {
  // The cut file must be reopened for the retry; once it is gone the read fails.
  const ks_test::TempDir dir;
  // Cut after the open, so that the source still counts the whole length.
  fs::copy_file(files() / "long.flac", dir / "cut.flac");
  auto src = DecodedSource::open(dir / "cut.flac");
  ASSERT_TRUE(src);
  fs::resize_file(dir / "cut.flac", fs::file_size(dir / "cut.flac") / 3);
  // On Linux, removing the name leaves an already open file readable; it is opening the path again
  // that fails, hence the text "No such file or directory" below.
  fs::remove(dir / "cut.flac");
  auto block = src->read_frames(0, 96000);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, SourceError::Kind::failed);
  EXPECT_EQ(block.error().text, "не читается " + (dir / "cut.flac").string() + ": No such file or directory");
}

TEST(DecodedSource, OpenFailureIsTheDisplayText) {
  const ks_test::TempDir dir;
  auto src = DecodedSource::open(dir / "none.wav");
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error(), "не читается " + (dir / "none.wav").string() + ": No such file or directory");
}

}  // namespace
