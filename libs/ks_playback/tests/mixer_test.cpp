// The mixer: hand-over of voices with fades, eviction, the cut with fade 0, hand-back, and the
// device sample conversions of the render callback.
#include "ks_playback/mixer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "playback_fixture.hpp"

namespace {

using namespace ks_playback_test;
using ks_playback::engine::LiveVoice;
using ks_playback::engine::ramp_weight;
using ks_playback::mixer::Mixer;

constexpr std::uint32_t kRate = 48000;

// A mono voice holding `frames` frames of the constant `value`.
std::pair<LiveVoice, VoiceRig> voice_of(std::uint32_t fade_in = 0, std::size_t frames = 20000, float value = 1.0f,
                                        std::uint64_t start = 0) {
  LiveVoice::Config config;
  config.channels = 1;
  config.frames = 1'000'000;
  config.start = start;
  config.fade_in = fade_in;
  return make_voice(config, frames, std::vector<float>(frames, value));
}

std::vector<const ks_playback::engine::VoiceControl*> returned(ks_playback::mixer::ReturnConsumer& rx) {
  std::vector<const ks_playback::engine::VoiceControl*> out;
  while (auto v = rx.try_pop()) out.push_back(v->control().get());
  return out;
}

TEST(Mixer, ReplacingKeepsTheFadingVoiceAtItsLoudness) {
  Mixer mixer(1, kRate);
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  auto [a, a_rig] = voice_of(480, 20000, 1.0f, 5000);
  mixer.accept(std::move(a), 480, returns_tx);
  mixer.render(60, 0, returns_tx);  // fading in: 60 of 480
  ASSERT_EQ(mixer.current()->ramp().position, 60u);
  const float before = mixer.current()->loudness();

  auto [b, b_rig] = voice_of(240, 20000, 1.0f, 7000);
  mixer.accept(std::move(b), 240, returns_tx);
  const auto& old = mixer.fading(0);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ramp().position, 30u);
  EXPECT_EQ(old->ramp().length, 240u);
  EXPECT_FALSE(old->ramp().rising);
  EXPECT_FLOAT_EQ(old->loudness(), before);
  EXPECT_EQ(old->control(), a_rig.control);

  // The new voice starts mid-file, so it rises from silence while the old one falls from 30.
  const auto mix = mixer.render(1, 0, returns_tx);
  EXPECT_FLOAT_EQ(mix[0], ramp_weight(30, 240));
  EXPECT_TRUE(returned(returns_rx).empty());
}

TEST(Mixer, ReplacementsEvictTheQuietestThenACutKeepsOnlyTheLast) {
  Mixer mixer(1, kRate);
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  std::vector<VoiceRig> rigs;
  // Eight replacements fill the eight slots; the one given the short fade (the fifth voice,
  // which lands in slot 4) is the quietest when the ninth needs a slot.
  for (int i = 0; i < 10; ++i) {
    auto [v, rig] = voice_of();
    rigs.push_back(std::move(rig));
    mixer.accept(std::move(v), i == 5 ? 100 : 4000, returns_tx);
    mixer.render(16, 0, returns_tx);
  }
  EXPECT_EQ(returned(returns_rx), (std::vector<const ks_playback::engine::VoiceControl*>{rigs[4].control.get()}));
  EXPECT_EQ(mixer.fading(4)->control(), rigs[8].control) << "the freed slot takes the new fading voice";
  for (std::size_t s = 0; s < Mixer::kSlots; ++s) ASSERT_TRUE(mixer.fading(s)) << s;

  // A cut with fade 0: every fading voice goes back, the last one fades linearly on its own.
  mixer.accept(std::nullopt, 0, returns_tx);
  EXPECT_EQ(returned(returns_rx).size(), 8u);
  ASSERT_TRUE(mixer.fading(0));
  EXPECT_EQ(mixer.fading(0)->control(), rigs[9].control);
  EXPECT_FALSE(mixer.fading(0)->is_ramp());
  EXPECT_EQ(mixer.fading(0)->linear().remaining, mixer.default_fade());
  for (std::size_t s = 1; s < Mixer::kSlots; ++s) EXPECT_FALSE(mixer.fading(s)) << s;
  EXPECT_FALSE(mixer.current());

  const std::uint64_t d = mixer.default_fade();
  ASSERT_EQ(d, 240u);
  const auto mix = mixer.render(d, 0, returns_tx);
  for (std::uint64_t i = 0; i < d; i += 37)
    EXPECT_FLOAT_EQ(mix[i], static_cast<float>(d - i) / static_cast<float>(d)) << i;
  EXPECT_FALSE(mixer.fading(0)) << "the linear fade ended with the block";
  EXPECT_EQ(returned(returns_rx), (std::vector<const ks_playback::engine::VoiceControl*>{rigs[9].control.get()}));
  EXPECT_EQ(mixer.dropped(), 0u);
}

// A voice still at position 0 of its fade-in is silent: rescaled it stays at 0, so it is handed
// back instead of taking a slot.
TEST(Mixer, VoiceNotYetSoundingGoesStraightBack) {
  Mixer mixer(1, kRate);
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  auto [a, a_rig] = voice_of(480, 20000, 1.0f, 100);
  mixer.accept(std::move(a), 240, returns_tx);
  auto [b, b_rig] = voice_of();
  mixer.accept(std::move(b), 240, returns_tx);
  EXPECT_FALSE(mixer.fading(0));
  EXPECT_EQ(returned(returns_rx), (std::vector<const ks_playback::engine::VoiceControl*>{a_rig.control.get()}));
}

TEST(Mixer, FullReturnRingMakesTheMixerFreeTheVoiceAndCountIt) {
  Mixer mixer(1, kRate);
  auto [returns_tx, returns_rx] = ks_playback::ring::make_ring<LiveVoice>(1);  // room for one
  auto [a, a_rig] = voice_of();
  auto [b, b_rig] = voice_of();
  mixer.accept(std::move(a), 0, returns_tx);
  mixer.accept(std::move(b), 0, returns_tx);  // a fades linearly in slot 0
  mixer.accept(std::nullopt, 0, returns_tx);  // a goes back, b fades
  mixer.accept(std::nullopt, 0, returns_tx);  // b has nowhere to go
  EXPECT_EQ(mixer.dropped(), 1u);
  EXPECT_EQ(b_rig.control.use_count(), 1) << "the mixer let go of its voice";
  EXPECT_EQ(returned(returns_rx), (std::vector<const ks_playback::engine::VoiceControl*>{a_rig.control.get()}));
}

TEST(Mixer, LongBlocksAreCutToTheBufferAndSilentWithoutVoices) {
  Mixer mixer(2, kRate);
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  const auto mix = mixer.render(10000, 0, returns_tx);
  EXPECT_EQ(mix.size(), 2u * Mixer::kMaxFrames);
  EXPECT_TRUE(std::ranges::all_of(mix, [](float v) { return v == 0.0f; }));
}

TEST(OutputConversion, SignedAndUnsignedSixteenBit) {
  struct Case {
    float in;
    std::int16_t i16;
    std::uint16_t u16;
  };
  const Case cases[] = {
      {1.0f, 32767, 65535},     {-1.0f, -32768, 0},
      {0.0f, 0, 32768},         {0.5f, 16384, 49152},
      {-0.5f, -16384, 16384},   {4.0f, 32767, 65535},
      {-4.0f, -32768, 0},       {-0.00002f, 0, 32768},  // truncation toward zero, not rounding down
      {0.99999f, 32767, 65535}, {std::numeric_limits<float>::quiet_NaN(), 0, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ks_playback::mixer::to_i16(c.in), c.i16);
    EXPECT_EQ(ks_playback::mixer::to_u16(c.in), c.u16);
  }
}

TEST(RenderCallback, TakesVoicesAndFillsEachDeviceFormat) {
  auto [voices_tx, voices_rx] = ks_playback::mixer::make_voice_ring();
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  ks_playback::mixer::RenderCallback cb(Mixer(1, kRate), std::move(voices_rx), std::move(returns_tx));
  auto [v, rig] = voice_of(0, 20000, -1.0f);
  ASSERT_TRUE(voices_tx.try_push({std::move(v), 0}));

  std::vector<std::int16_t> i16(8);
  cb.render(std::span(i16), 5000, 2000);
  EXPECT_EQ(i16, std::vector<std::int16_t>(8, -32768));
  EXPECT_EQ(rig.control->first_audio_latency_us(), 3000u) << "playback instant minus callback instant";
  std::vector<std::uint16_t> u16(8);
  cb.render(std::span(u16), 0, 0);
  EXPECT_EQ(u16, std::vector<std::uint16_t>(8, 0));

  // A block beyond the mixer's 8192 frames gets silence after them.
  std::vector<float> f32(9000, 7.0f);
  cb.render(std::span(f32), 0, 0);
  EXPECT_EQ(f32[8191], -1.0f);
  EXPECT_EQ(f32[8192], 0.0f);
  EXPECT_EQ(f32[8999], 0.0f);

  ASSERT_TRUE(voices_tx.try_push({std::nullopt, 0}));
  std::vector<std::uint16_t> quiet(4);
  cb.render(std::span(quiet), 0, 0);
  EXPECT_EQ(cb.mixer().current().has_value(), false);
}

// Six blocks of 480 frames (10 ms) at 48 kHz with 5 ms of latency through one render callback;
// the underruns counted on the voice that plays last.
struct CallbackRun {
  int late_at = -1;  // the block whose callback comes `late_us` after the blocks before it sounded
  std::int64_t late_us = 0;
  int hand_over_at = -1;  // -1: the voice is handed over before the first block only
  // The blocks before which the host saw the device run dry, the others fed; none: the host
  // cannot tell, and lateness decides.
  std::optional<std::vector<int>> dry_at;
  std::uint64_t dry_after = 0;  // for each of those: the frames the host had written after the silence
  std::size_t frames = 20000;   // the first voice's length; a shorter one ends within the run
};

std::uint64_t underruns_of(const CallbackRun& run) {
  using ks_playback::output::Supply;
  auto [voices_tx, voices_rx] = ks_playback::mixer::make_voice_ring();
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  ks_playback::mixer::RenderCallback cb(Mixer(1, kRate), std::move(voices_rx), std::move(returns_tx));
  auto [first, first_rig] = voice_of(0, run.frames, 0.5f);
  if (run.frames < 20000) first_rig.control->set_finished();
  EXPECT_TRUE(voices_tx.try_push({std::move(first), 0}));
  std::optional<VoiceRig> second_rig;
  std::vector<float> block(480);
  std::int64_t now = 1'000'000;
  for (int i = 0; i < 6; ++i) {
    if (i == run.late_at) now += 5000 + run.late_us;  // the 5 ms still queued, then the delay
    if (i == run.hand_over_at) {
      auto [second, rig] = voice_of(0, 20000, 0.5f);
      EXPECT_TRUE(voices_tx.try_push({std::move(second), 0}));
      second_rig = std::move(rig);
    }
    Supply supply;
    if (run.dry_at)
      supply = std::ranges::find(*run.dry_at, i) != run.dry_at->end() ? Supply{Supply::ran_dry, run.dry_after}
                                                                      : Supply{Supply::fed};
    cb.render(std::span(block), now + 5000, now, supply);
    now += 10000;
  }
  return (second_rig ? second_rig->control : first_rig.control)->underruns();
}

TEST(RenderCallback, ACallbackAfterTheWrittenAudioHasSoundedIsAnUnderrun) {
  const struct {
    const char* name;
    CallbackRun run;
    std::uint64_t underruns;
  } cases[] = {
      {"on time", {}, 0},
      {"within the slack", {.late_at = 3, .late_us = 5000, .dry_at = std::nullopt}, 0},
      {"the device ran dry for 20 ms", {.late_at = 3, .late_us = 20000, .dry_at = std::nullopt}, 1},
      {"a new voice after the silence", {.late_at = 3, .late_us = 20000, .hand_over_at = 3, .dry_at = std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(underruns_of(c.run), c.underruns);
  }
}

// A host that can tell whether the device's queue ran empty has the last word: a gap it saw
// counts although every callback came on time (PulseAudio's gaps often look so), and a block it
// says was fed is no gap however late its callback.
TEST(RenderCallback, AHostThatSeesTheDeviceRunDryDecidesTheUnderrun) {
  const struct {
    const char* name;
    CallbackRun run;
    std::uint64_t underruns;
  } cases[] = {
      {"ran dry although every callback came on time", {.dry_at = std::vector{3}}, 1},
      {"fed although a callback came 20 ms late", {.late_at = 3, .late_us = 20000, .dry_at = std::vector<int>{}}, 0},
      {"ran dry twice", {.dry_at = std::vector{2, 4}}, 2},
      {"ran dry just as a new voice came", {.hand_over_at = 3, .dry_at = std::vector{3}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(underruns_of(c.run), c.underruns);
  }
}

// A server's notice of a gap can come after the host wrote the blocks that followed it (its write
// requests were already queued). The gap is judged where it fell: inside the voice that played
// then, though it has ended since; not after that voice's end, nor before a voice that came next.
TEST(RenderCallback, AGapToldLateCountsWhereItFell) {
  const struct {
    const char* name;
    CallbackRun run;
    std::uint64_t underruns;
  } cases[] = {
      {"told a block late, the voice plays on", {.dry_at = std::vector{4}, .dry_after = 480}, 1},
      {"told two blocks late, the voice ended since", {.dry_at = std::vector{3}, .dry_after = 960, .frames = 960}, 1},
      {"after the voice had ended", {.dry_at = std::vector{4}, .dry_after = 480, .frames = 960}, 0},
      {"before a new voice, told once it played", {.hand_over_at = 3, .dry_at = std::vector{4}, .dry_after = 480}, 0},
      {"further back than anything written", {.dry_at = std::vector{2}, .dry_after = 1'000'000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(underruns_of(c.run), c.underruns);
  }
}

}  // namespace
