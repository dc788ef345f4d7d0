// What the FLAC backend relies on in libFLAC itself (checked against libFLAC 1.4.2), pinned so
// that a libFLAC update that changes it fails here rather than misplacing audio after damage.
#include <FLAC/stream_decoder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "audio_fixture.hpp"

namespace {

namespace fs = std::filesystem;

struct Written {
  std::uint64_t first = 0;
  unsigned block = 0;
  bool sample_numbered = false;
  bool zero_constant = false;  // every subframe CONSTANT 0: libFLAC's silence for lost frames
  bool after_error = false;    // an error was told since the frame before
  std::vector<FLAC__int32> left;
};

struct Decoded {
  std::vector<Written> frames;
  bool error = false;
};

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  auto& run = *static_cast<Decoded*>(client);
  Written w;
  w.block = frame->header.blocksize;
  w.sample_numbered = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER;
  w.first = w.sample_numbered ? frame->header.number.sample_number : frame->header.number.frame_number;
  w.zero_constant = true;
  for (unsigned c = 0; c < frame->header.channels; ++c)
    w.zero_constant = w.zero_constant && frame->subframes[c].type == FLAC__SUBFRAME_TYPE_CONSTANT &&
                      frame->subframes[c].data.constant.value == 0;
  w.after_error = run.error;
  run.error = false;
  w.left.assign(buffer[0], buffer[0] + frame->header.blocksize);
  run.frames.push_back(std::move(w));
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  static_cast<Decoded*>(client)->error = true;
}

Decoded decode(const fs::path& path) {
  Decoded run;
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  EXPECT_EQ(FLAC__stream_decoder_init_file(d, path.c_str(), on_write, on_metadata, on_error, &run),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(d));
  FLAC__stream_decoder_finish(d);
  FLAC__stream_decoder_delete(d);
  return run;
}

TEST(LibFlac, LostFramesComeAsNumberedSilenceAndWipeTheFrameAfterIt) {
  ks_test::TempDir dir;
  const auto wave = dir / "clean.wav";
  const auto clean = dir / "clean.flac";
  ASSERT_TRUE(ks_test::make_wave(wave, 48000, 2, 8.0));
  ASSERT_TRUE(ks_test::run({"flac", "-s", "-b", "4096", "-o", clean.string(), wave.string()}));
  auto bytes = ks_test::read_file(clean);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2),
            bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 4096), std::uint8_t{0});
  const auto damaged = dir / "damaged.flac";
  ks_test::write_file(damaged, bytes);

  const Decoded whole = decode(clean);
  std::map<std::uint64_t, const Written*> by_first;
  for (const auto& w : whole.frames) by_first[w.first] = &w;
  const Decoded run = decode(damaged);

  // A fixed-size stream's frame numbers come out as sample numbers: the backend reads no other.
  for (const auto* r : {&whole, &run})
    for (const auto& w : r->frames) ASSERT_TRUE(w.sample_numbered) << w.first;

  // After the damage: silence frames numbered on from the frame before, covering the loss, then
  // a real frame handed out (partly) zeroed, which the backend decodes again.
  const auto padding = std::find_if(run.frames.begin(), run.frames.end(), [](const Written& w) {
    return w.after_error && w.zero_constant;
  });
  ASSERT_NE(padding, run.frames.end()) << "libFLAC no longer fills lost frames with silence";
  ASSERT_NE(padding, run.frames.begin());
  const auto before = padding - 1;
  EXPECT_EQ(padding->first, before->first + before->block);
  auto real = padding;
  while (real != run.frames.end() && real->zero_constant) ++real;
  ASSERT_NE(real, run.frames.end());
  ASSERT_EQ(by_first.count(real->first), 1u);
  EXPECT_EQ(real->first, (real - 1)->first + (real - 1)->block);  // the silence covers the loss
  const auto& want = by_first[real->first]->left;
  EXPECT_NE(real->left, want) << "the frame after libFLAC's silence is no longer wiped";
  // Every later frame is decoded as in the clean file.
  for (auto it = real + 1; it != run.frames.end(); ++it) {
    ASSERT_EQ(by_first.count(it->first), 1u) << it->first;
    EXPECT_EQ(it->left, by_first[it->first]->left) << it->first;
  }
}

}  // namespace
