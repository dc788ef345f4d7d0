// A playing voice: consumption at each step, fades, gain, position, first audio and ends.
#include <gtest/gtest.h>

#include <cmath>

#include "ks_playback/engine.hpp"
#include "playback_fixture.hpp"

namespace {

using namespace ks_playback_test;
using ks_playback::engine::LiveVoice;
using ks_playback::engine::LoopSpan;
using ks_playback::engine::voice_position;

// The file is 10000 frames long in each case. With the loop from 1000 to 9000 and a seam of 441,
// forward play first runs up to 9000 − 441 = 8559 and then repeats frames 1000 to 8558.
TEST(VoicePosition, FollowsTheFileOrTheLoop) {
  const std::optional<LoopSpan> loop = LoopSpan{1000, 9000, 441};
  struct Case {
    const char* name;
    std::uint64_t start, consumed;
    bool reverse;
    std::optional<LoopSpan> loop;
    std::uint64_t want;
  };
  // Backward play wraps at 1000 + 441 = 1441, which reads as 9000: 8559 − 7118 = 1441, and a pass
  // plus three frames more gives 8997. A forward start inside the seam region counts from the loop
  // start, so 8700 plus 5 frames gives 1005, not 1146. In the last case the seam of 9 is cut to 5,
  // half the loop, so a pass is 5 frames and 7 − 5 = 2.
  const Case cases[] = {
      {"once, forward", 100, 50, false, std::nullopt, 150},
      {"once, forward stops at the end", 100, 20000, false, std::nullopt, 10000},
      {"once, a start past the end stays", 12000, 5, false, std::nullopt, 12000},
      {"once, backward stops at 0", 100, 500, true, std::nullopt, 0},
      // One pass of the loop is Q − (P + R) = 7559 frames; the seam reads as P onwards.
      {"loop, first frames", 0, 0, false, loop, 0},
      {"loop, last frame before the seam", 0, 8558, false, loop, 8558},
      {"loop, the seam reads as the loop start", 0, 8559, false, loop, 1000},
      {"loop, one frame into the seam", 0, 8560, false, loop, 1001},
      {"loop, a pass later", 0, 8559 + 7559, false, loop, 1000},
      {"loop, many passes later", 0, 8559 + 3 * 7559 + 12, false, loop, 1012},
      {"loop, start inside the seam region", 8700, 5, false, loop, 1005},
      {"loop, backward from the end region", 8559, 100, true, loop, 8459},
      {"loop, backward reaches the seam", 8559, 7118, true, loop, 9000},
      {"loop, backward a pass later", 8559, 7118 + 7559 + 3, true, loop, 8997},
      // With R = 9 unchecked a pass would be one frame long and this would read 0.
      {"loop, seam longer than half is cut", 0, 7, false, LoopSpan{0, 10, 9}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voice_position(c.start, c.consumed, 10000, c.reverse, c.loop), c.want);
  }
}

// n counts samples over all channels: 100 stereo frames need n = 200.
std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(LiveVoice, ConsumesSourceFramesAtItsStep) {
  struct Case {
    const char* name;
    std::uint32_t source_rate, output_rate;
    float speed;
    std::uint64_t output_frames;
    double want;  // source frames consumed, about
  };
  // The expected count is output_frames × source_rate / output_rate × speed; in the last case 9600
  // × 0.91875 × 0.5 = 4410.
  const Case cases[] = {
      {"speed 2", 48000, 48000, 2.0f, 4800, 9600},
      {"base step 44100/48000", 44100, 48000, 1.0f, 48000, 44100},
      {"varispeed on a rate change", 44100, 48000, 0.5f, 9600, 4410},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveVoice::Config config;
    config.channels = 2;
    config.source_rate = c.source_rate;
    config.output_rate = c.output_rate;
    // More than any case consumes, so no voice reaches its end during the count.
    config.frames = 1'000'000;
    auto [voice, rig] = make_voice(config, 8192, {});
    rig.control->set_speed(c.speed);
    std::vector<float> out(2 * 480);
    const auto feed = constant(8192, 0.25f);
    // Each output_frames is a multiple of 480, so whole blocks add up to it exactly. At speed 2 a
    // block takes about 960 stereo frames, or 1920 samples, well under the 8192 offered before it.
    for (std::uint64_t done = 0; done < c.output_frames; done += 480) {
      fill(rig.tx, feed);  // the test stands in for the feeder, topping the ring up
      voice.render(out, 480, 0);
    }
    // The interpolator's three-frame history start-up is the only excess.
    EXPECT_NEAR(static_cast<double>(voice.consumed()), c.want, 3.0);
    // A dry ring would lower the consumed count, so this shows that the count reflects the step
    // alone.
    EXPECT_EQ(rig.control->underruns(), 0u);
    EXPECT_EQ(rig.control->position(), voice.consumed());
  }
}

TEST(LiveVoice, RisingFadeStartsFromSilenceAndGainGlides) {
  LiveVoice::Config config;
  config.channels = 1;
  config.frames = 100000;
  config.start = 5000;
  config.fade_in = 240;
  // With a constant input of 1.0 each output sample equals the gain applied to it.
  auto [voice, rig] = make_voice(config, 4096, constant(4096, 1.0f));
  std::vector<float> out(300);
  voice.render(out, 300, 0);
  EXPECT_EQ(out[0], 0.0f) << "a mid-file start fades in from silence";
  EXPECT_NEAR(out[120], 0.5f, 1e-3) << "halfway up the raised cosine";
  EXPECT_EQ(out[299], 1.0f);
  EXPECT_EQ(rig.control->position(), 5000 + voice.consumed());

  // A new gain is approached with a 10 ms one-pole glide: after 10 ms about 63 % of the way.
  rig.control->set_gain(0.0f);
  std::vector<float> block(480);
  voice.render(block, 480, 0);
  // The gain left from 1 after one time constant is e^−1, about 0.368.
  EXPECT_NEAR(block[479], std::exp(-1.0f), 1e-3);
}

TEST(LiveVoice, StarvationCountsUnderrunsUntilTheFeederHasFinished) {
  LiveVoice::Config config;
  config.channels = 2;
  config.frames = 100;
  auto [voice, rig] = make_voice(config, 1024, constant(2 * 100, 0.5f));
  std::vector<float> out(2 * 256);
  // The ring holds all 100 frames of the file and the block asks for 256. The shortfall counts as
  // one underrun for the block, not one per missing frame, and the voice keeps playing: without
  // set_finished() an empty ring is not an end.
  voice.render(out, 256, 0);
  EXPECT_EQ(rig.control->underruns(), 1u) << "ran dry before the feeder finished";
  EXPECT_EQ(rig.control->state(), ks_playback::engine::kStatePlaying);
  rig.control->set_finished();
  voice.render(out, 256, 0);
  EXPECT_EQ(rig.control->state(), ks_playback::engine::kStateEnded);
  EXPECT_EQ(rig.control->underruns(), 1u);
  EXPECT_TRUE(std::ranges::all_of(out, [](float v) { return v == 0.0f; })) << "an ended voice is silent";
}

TEST(LiveVoice, FirstAudioIsRecordedOnceWithItsLatency) {
  LiveVoice::Config config;
  config.channels = 1;
  config.frames = 1000;
  auto [voice, rig] = make_voice(config, 1024, {});
  std::vector<float> out(64);
  // The ring is still empty, so this block's latency of 111 must not be recorded.
  voice.render(out, 64, 111);
  EXPECT_EQ(rig.control->first_audio_us(), 0u) << "no sound yet";
  fill(rig.tx, constant(512, 0.1f));
  voice.render(out, 64, 2500);
  const auto first = rig.control->first_audio_us();
  EXPECT_GT(first, 1'700'000'000'000'000u);  // microseconds since 1970, not milliseconds
  EXPECT_EQ(rig.control->first_audio_latency_us(), 2500u);
  // This block has sound too, but a different latency, so overwritten values would show.
  voice.render(out, 64, 9999);
  EXPECT_EQ(rig.control->first_audio_us(), first);
  EXPECT_EQ(rig.control->first_audio_latency_us(), 2500u);
}

TEST(LiveVoice, LoopingVoiceReportsTheLoopPosition) {
  LiveVoice::Config config;
  config.channels = 1;
  config.frames = 20000;
  config.loop = LoopSpan{1000, 9000, 441};
  // 16384 mono frames cover the nine blocks without a refill.
  auto [voice, rig] = make_voice(config, 16384, constant(16384, 0.2f));
  std::vector<float> out(1000);
  for (int i = 0; i < 9; ++i) voice.render(out, 1000, 0);
  // 9000 output frames took 9002 source frames: past the first pass, into the seam.
  ASSERT_EQ(voice.consumed(), 9002u);
  // consumed() keeps growing while the position folds back into the loop: 1000 + 443 = 1443.
  EXPECT_EQ(rig.control->position(), 1000u + (9002u - 8559u));
}

}  // namespace
