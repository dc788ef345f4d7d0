// The preview player on the virtual host: audio moves only when a test pumps it and the device
// follow and idle pause run on a clock the test sets, so every case is exact and quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_playback/player.hpp"
#include "ks_playback/virtual_host.hpp"
#include "playback_fixture.hpp"
#include "wave_file.hpp"

namespace {

using ks_core::channels::ChannelPick;
using ks_core::log::Level;
using ks_playback::PlaybackError;
using ks_playback::engine::FeedMode;
using ks_playback::engine::LoopPlan;
using ks_playback::engine::LoopSpan;
using ks_playback::engine::Player;
using ks_playback::output::SampleFormat;
using ks_playback::output::VirtualDevice;
using ks_playback::output::VirtualHost;
using ks_playback_test::eventually;
using ks_playback_test::ramp_sample;
using ks_playback_test::write_wave16;
using namespace std::chrono_literals;

// The log target as it stands in captured lines, between the level and the message; the log checks
// match on it.
constexpr std::string_view kTarget = "ks_playback::player";

// Both virtual devices have two channels, so every block a test pumps is interleaved stereo and
// holds two samples per frame.
VirtualDevice device(ks_playback::output::DeviceId id, std::string uid, std::string name, std::uint32_t rate,
                     SampleFormat format = SampleFormat::f32) {
  return {id, std::move(uid), std::move(name), {rate, 2, format}};
}

// A player on a virtual host with two devices ("Колонки" at 48 kHz, "Наушники" at 44.1 kHz) and
// a test clock, plus files to play.
struct Rig {
  // `format` applies to the first device, which the tests start on; the second stays f32. The
  // clock lambda captures `this`, so a Rig must stay where it was built: a copy or move would
  // leave the player reading the old object's now_ms.
  explicit Rig(SampleFormat format = SampleFormat::f32)
      : host(std::make_shared<VirtualHost>(std::vector{device(7, "uid-speakers", "Колонки", 48000, format),
                                                       device(9, "uid-phones", "Наушники", 44100)})) {
    auto p = Player::create(host, [this] { return now_ms; });
    EXPECT_TRUE(p) << p.error().display();
    if (p) player.emplace(std::move(*p));
  }

  // A stereo file of `frames` 48 kHz frames: the ramp, or `value` on both channels.
  ks_audio::decode::Source file(std::uint32_t frames, std::optional<float> value = std::nullopt) {
    // The counter gives every sound its own path. The follow tests rely on that: they tell a
    // resumed sound from a newly played one by comparing paths.
    const auto path = dir / ("f" + std::to_string(files++) + ".wav");
    write_wave16(path, frames, 2, 48000,
                 [&](std::uint32_t i, std::uint16_t c) { return value ? *value : ramp_sample(i, c); });
    auto source = ks_audio::decode::Source::open(path);
    EXPECT_TRUE(source) << source.error().display();
    return std::move(*source);
  }

  // Plays and waits until the feeder has primed the ring, so the first pump has audio.
  void play(std::uint32_t frames, std::uint64_t start, std::optional<float> value = std::nullopt) {
    // A failed ASSERT here returns from this helper alone, not from the test that called it, so
    // the test's next lines still run.
    auto r = player->play(file(frames, value), start);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(eventually([&] { return player->voice()->control->ready(); }));
  }
  // Looks the voice up anew on each call, so after a restart it gives the new voice's control. A
  // test that compares voices across a restart must keep its own copy of the shared pointer. There
  // must be a voice: the pointer is dereferenced unchecked.
  const ks_playback::engine::VoiceControl& control() { return *player->voice()->control; }

  // Members are destroyed in reverse order: the player goes first, while its host, the clock value
  // its lambda reads and the directory with its files still exist. Keep `player` last and `dir`
  // ahead of it.
  ks_core::testing::TempDir dir;
  int files = 0;
  std::uint64_t now_ms = 1'000'000;
  std::shared_ptr<VirtualHost> host;
  std::optional<Player> player;
};

// The left sample of a frame in interleaved stereo: frame 300 is sample 600. at() throws when the
// block is shorter than the test assumed, instead of reading past it.
float left(const std::vector<float>& block, std::size_t frame) { return block.at(frame * 2); }

// Between the limits the gain is 10^(dB / 20): -6 dB gives 10^-0.3 = 0.501187. At exactly -60 dB
// the formula would still give 0.001, but the law already says silence, while -59.9 dB is audible.
// Plus infinity is silent too, so non-finite input is sorted out before the ceiling of 12 dB
// applies.
TEST(GainLaw, SilenceBelowSixtyDecibelsAndACeilingAtTwelve) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float db;
    float gain;
  } cases[] = {{-60.0f, 0.0f}, {-80.0f, 0.0f},     {nan, 0.0f},           {inf, 0.0f},        {-inf, 0.0f},
               {0.0f, 1.0f},   {-6.0f, 0.501187f}, {-59.9f, 0.00101158f}, {12.0f, 3.981072f}, {20.0f, 3.981072f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_NEAR(ks_playback::engine::gain_from_db(c.db), c.gain, 1e-5f);
  }
}

// Finite speeds are held within 0.25 to 4, while NaN and infinities fall back to normal speed:
// minus infinity becomes 1, not the lower limit 0.25. Both settings are written to the control the
// sounding voice already reads, which is why the pointer kept in `before` must still be the
// current one at the end.
TEST(PlayerSettings, SpeedIsClampedAndGainAndSpeedReachThePlayingVoice) {
  Rig rig;
  rig.play(48000, 0);
  const auto before = rig.player->voice()->control;
  struct Case {
    float speed;
    float kept;
  } cases[] = {{10.0f, 4.0f}, {std::nanf(""), 1.0f}, {-INFINITY, 1.0f}, {0.1f, 0.25f}, {2.0f, 2.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    rig.player->set_speed(c.speed);
    EXPECT_EQ(rig.player->speed(), c.kept);
    EXPECT_EQ(rig.control().speed(), c.kept);
  }
  rig.player->set_gain_db(20.0f);
  EXPECT_NEAR(rig.control().gain(), 3.981072f, 1e-5f);
  EXPECT_EQ(rig.player->voice()->control, before);  // neither restarts the voice
}

// In reverse, a start of 0 would leave nothing to play, so it stands for the end of the file. The
// position is a boundary between frames: at 3000 the next frame backwards is 2999, and the first
// four outputs are frames 2999, 2998, 2997 and 2996.
TEST(PlayerPlay, ReverseFromZeroStartsAtTheLastFrameAndPlaysBackwards) {
  Rig rig;
  ASSERT_TRUE(rig.player->set_reverse(true));
  rig.play(3000, 0);
  EXPECT_EQ(rig.control().position(), 3000u);
  EXPECT_EQ(rig.player->voice()->start, 3000.0);
  EXPECT_EQ(rig.player->voice()->state, ks_playback::engine::kStatePlaying);  // was taken for ended
  const auto out = rig.host->pump(256);
  ASSERT_EQ(out.size(), 512u);
  for (std::size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    EXPECT_FLOAT_EQ(left(out, f), ramp_sample(static_cast<std::uint32_t>(2999 - f), 0));
  }
  // The interpolator takes two frames beyond the ones it has rendered.
  EXPECT_EQ(rig.control().position(), 3000u - 256u - 2u);
}

// A plan holds the mode, the loop as start, end and seam length, the frame feeding begins at and
// the position shown. The last two differ when the start falls inside the seam: forward, 8600 lies
// past 9000 - 480 = 8520, so feeding begins at 8520 and the loop start 1000 is shown. Backwards
// the seam lies at the other end: 1200 is below 1000 + 480, so feeding begins at 1480 and 9000 is
// shown.
TEST(LoopPlan, DecidesWhetherAndWhereToLoop) {
  using Region = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // A plan without a loop has an empty span and a feed start of 0; the requested start is carried
  // in the last field alone.
  const auto once = [](std::uint64_t shown) { return LoopPlan{FeedMode::once, {}, 0, shown}; };
  struct Case {
    const char* what;
    Region region;
    std::uint64_t start;
    bool reverse;
    LoopPlan plan;
  } cases[] = {
      // 48 kHz: a 480-frame seam unless the loop is short.
      {"no region", std::nullopt, 100, false, once(100)},
      {"forward inside", Region{{1000, 9000}}, 2000, false, {FeedMode::loop_forward, {1000, 9000, 480}, 2000, 2000}},
      {"forward before the loop", Region{{1000, 9000}}, 10, false, {FeedMode::loop_forward, {1000, 9000, 480}, 10, 10}},
      {"given as (end, start)",
       Region{{9000, 1000}},
       2000,
       false,
       {FeedMode::loop_forward, {1000, 9000, 480}, 2000, 2000}},
      {"forward start in the seam",
       Region{{1000, 9000}},
       8600,
       false,
       {FeedMode::loop_forward, {1000, 9000, 480}, 8520, 1000}},
      {"forward start past the end", Region{{1000, 9000}}, 9000, false, once(9000)},
      {"region beyond the file is cut",
       Region{{1000, 50000}},
       2000,
       false,
       {FeedMode::loop_forward, {1000, 20000, 480}, 2000, 2000}},
      {"seven frames play once", Region{{1000, 1007}}, 1002, false, once(1002)},
      {"eight frames loop, seam a quarter",
       Region{{1000, 1008}},
       1000,
       false,
       {FeedMode::loop_forward, {1000, 1008, 2}, 1000, 1000}},
      {"reverse inside", Region{{1000, 9000}}, 5000, true, {FeedMode::loop_backward, {1000, 9000, 480}, 5000, 5000}},
      {"reverse from the end of the file",
       Region{{1000, 9000}},
       20000,
       true,
       {FeedMode::loop_backward, {1000, 9000, 480}, 20000, 20000}},
      {"reverse start in the seam",
       Region{{1000, 9000}},
       1200,
       true,
       {FeedMode::loop_backward, {1000, 9000, 480}, 1480, 9000}},
      {"reverse start before the loop", Region{{1000, 9000}}, 1000, true, once(1000)},
      {"region wholly past the file", Region{{30000, 40000}}, 100, false, once(100)},
  };
  // All cases share a file of 20000 frames at 48 kHz, which is why a region ending at 50000 is cut
  // to 20000. The seam is the smaller of 480 frames and a quarter of the loop: 8 frames give 2,
  // and 7 frames are too few to loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ks_playback::engine::plan_loop(c.region, 20000, c.start, c.reverse, 48000), c.plan);
  }
}

// Takes the planner's seam case through the whole player: the region is given end first, its seam
// begins at 8520, and 8600 lies inside. Both the live position and the voice's recorded start must
// show 1000, not the frame feeding begins at.
TEST(PlayerPlay, AStartInTheSeamShowsTheLoopStart) {
  Rig rig;
  ASSERT_TRUE(rig.player->set_loop_region(Player::Region{9000, 1000}));
  rig.play(20000, 8600);
  EXPECT_EQ(rig.control().position(), 1000u);
  EXPECT_EQ(rig.player->voice()->start, 1000.0);
}

TEST(PlayerPlay, ChannelPickRestartsOnlyWhenItChanges) {
  Rig rig;
  rig.play(48000, 0);
  rig.host->pump(1024);
  const auto first = rig.player->voice()->control;
  const auto at = first->position();
  // Makes sure the voice has moved well away from 0; otherwise the position check below would also
  // pass for a restart from the beginning.
  ASSERT_GT(at, 1000u);

  const ChannelPick right_only{{1}, false};
  ASSERT_TRUE(rig.player->set_channels(right_only));
  const auto second = rig.player->voice()->control;
  EXPECT_NE(second, first);
  // The old control outlives its voice's replacement through the test's shared pointer, so its
  // stop flag can still be read.
  EXPECT_TRUE(first->stop());
  EXPECT_EQ(second->position(), at);

  ASSERT_TRUE(rig.player->set_channels(ChannelPick{{1}, false}));
  EXPECT_EQ(rig.player->voice()->control, second);
  EXPECT_FALSE(second->stop());
}

// A pick given with play() belongs to the new sound. It has to be stored as the player's current
// pick as well, or the following set_channels with the same value would count as a change and
// restart the sound that has just begun.
TEST(PlayerPlay, APickHandedToThePlayIsStoredWithoutRestartingTheOldVoice) {
  Rig rig;
  rig.play(48000, 0);
  const auto first = rig.player->voice()->control;
  auto next = rig.file(48000);
  ASSERT_TRUE(rig.player->play(std::move(next), 0, ChannelPick{{1}, false}));
  EXPECT_EQ(rig.player->pick(), (std::optional<ChannelPick>{ChannelPick{{1}, false}}));
  EXPECT_TRUE(first->stop());
  // The new voice already plays the pick: the same pick again changes nothing.
  const auto second = rig.player->voice()->control;
  ASSERT_TRUE(rig.player->set_channels(ChannelPick{{1}, false}));
  EXPECT_EQ(rig.player->voice()->control, second);
}

// Swap and reverse are set in one call so that changing both costs a single restart. Repeating the
// same pair must leave the second voice alone: the control stays the same and its stop flag stays
// down.
TEST(PlayerPlay, ProcessingRestartsAPlayingVoiceOnceAndOnlyWhenItChanges) {
  Rig rig;
  rig.play(48000, 0);
  rig.host->pump(1024);
  const auto first = rig.player->voice()->control;
  ASSERT_TRUE(rig.player->set_processing(true, true));
  const auto second = rig.player->voice()->control;
  EXPECT_NE(second, first);
  EXPECT_TRUE(rig.player->swap());
  EXPECT_TRUE(rig.player->reverse());
  ASSERT_TRUE(rig.player->set_processing(true, true));
  EXPECT_EQ(rig.player->voice()->control, second);
  EXPECT_FALSE(second->stop());
}

// An unsupported format is found from the device's configuration, before a stream is built, so the
// host's build count stays 0. ensure_output() and play() both report it, and the refused play
// leaves no voice behind.
TEST(PlayerOutput, DeviceFormatsTheMixerCannotWriteAreRefusedByName) {
  struct Case {
    SampleFormat format;
    const char* refused;  // nullptr: plays
  } cases[] = {{SampleFormat::i24, "I24"},   {SampleFormat::f64, "F64"},   {SampleFormat::i32, "I32"},
               {SampleFormat::f32, nullptr}, {SampleFormat::i16, nullptr}, {SampleFormat::u16, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ks_playback::output::format_name(c.format));
    Rig rig(c.format);
    if (c.refused) {
      auto out = rig.player->ensure_output();
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, PlaybackError::Kind::format);
      EXPECT_EQ(out.error().detail, c.refused);
      EXPECT_EQ(ui(out.error()).code, "playback.device");
      auto played = rig.player->play(rig.file(1000), 0);
      ASSERT_FALSE(played);
      EXPECT_EQ(played.error().display(), std::string("формат семплов устройства не поддерживается: ") + c.refused);
      EXPECT_FALSE(rig.player->voice());
      EXPECT_EQ(rig.host->builds(), 0u);
    } else {
      // The start at frame 1000 would otherwise fade in, and sample 100 (frame 50) could still be
      // below the constant being checked.
      rig.player->set_click_guard_ms(0);
      rig.play(4000, 1000, 0.25f);
      const auto out = rig.host->pump(64);
      ASSERT_EQ(out.size(), 128u);
      // The tolerance is two steps of 16-bit audio, room for rounding in the file and in the
      // integer device formats.
      EXPECT_NEAR(out[100], 0.25f, 1.0f / 16384);
    }
  }
}

// On the virtual host the callback runs when a test pumps, and this test does not pump. Each play
// therefore leaves its hand-over in the ring, the replaced voices' ones included.
TEST(PlayerPlay, AVoiceRingTheCallbackNeverEmptiesFailsThePlay) {
  Rig rig;
  // Eight hand-overs fill the ring while the callback takes none; the ninth has no room.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.player->play(rig.file(500), 0));
  const auto last = rig.player->voice()->control;
  auto r = rig.player->play(rig.file(500), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PlaybackError::Kind::stream);
  EXPECT_EQ(r.error().display(), "поток вывода не запускается: поток вывода не забирает звук");
  // The failed play leaves nothing playing: the voice before it is stopped as well, instead of
  // sounding on in place of the requested one.
  EXPECT_FALSE(rig.player->voice());
  EXPECT_TRUE(last->stop());
}

// A start at 0 plays at full level at once, as the file's own beginning does; a start mid-file
// would click. The fade weight is a squared sine: 5 ms at 48 kHz is 240 frames, so frame 4 has
// sin²(pi / 2 * 4 / 240) = 0.000685, and times 0.25 that is 0.000171. With 1 ms, or 48 frames, the
// same frame is already at 0.00426.
TEST(PlayerPlay, ClickGuardFadesInOnlyAStartMidFile) {
  struct Case {
    std::uint32_t guard_ms;
    std::uint64_t start;
    float first;      // the first output sample
    float at_frame4;  // frame 4: inside a 5 ms fade, past none
  } cases[] = {{0, 1000, 0.25f, 0.25f}, {5, 1000, 0.0f, 0.000171f}, {5, 0, 0.25f, 0.25f}, {1, 1000, 0.0f, 0.00426f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.guard_ms << " ms from " << c.start);
    Rig rig;
    rig.player->set_click_guard_ms(c.guard_ms);
    rig.play(8000, c.start, 0.25f);
    const auto out = rig.host->pump(512);
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_NEAR(left(out, 0), c.first, 1e-6f);
    EXPECT_NEAR(left(out, 4), c.at_frame4, 1e-5f);
    EXPECT_NEAR(left(out, 500), 0.25f, 1e-6f);  // the fade, if any, is over by then
  }
}

// The audition controller reads these counts: a gap the device played is the sound's underrun.
TEST(PlayerPlay, ADeviceThatRanDryCountsAnUnderrunOfThePlayingSound) {
  using ks_playback::output::Supply;
  // The supply given to pump() describes the time before that block: ran_dry on the third block
  // puts the gap after two blocks of this sound, so it counts.
  Rig rig;
  rig.play(48000, 0, 0.25f);
  (void)rig.host->pump(512, Supply::fed);
  (void)rig.host->pump(512, Supply::fed);
  EXPECT_EQ(rig.control().underruns(), 0u);
  (void)rig.host->pump(512, Supply::ran_dry);
  EXPECT_EQ(rig.control().underruns(), 1u);
  // A sound that starts with the block after the silence did not sound before it.
  rig.play(48000, 0, 0.25f);
  (void)rig.host->pump(512, Supply::ran_dry);
  // control() now refers to the second voice, whose count starts at zero; the first voice's
  // underrun stays on its own control.
  EXPECT_EQ(rig.control().underruns(), 0u);
}

// The error is logged as soon as it is raised, but the stream is rebuilt from tick(), so the build
// count is still 1 in between. The clock does not move in this test: a first stream error is
// handled on the next tick without waiting for the regular look at the default device.
TEST(PlayerFollow, AStreamErrorRebuildsOnTheNextTickAndResumesThere) {
  Rig rig;
  ks_core::log::ScopedCapture log;
  rig.play(96000, 0);
  rig.host->pump(2048);
  const auto before = rig.player->voice()->control;
  const auto at = before->position();
  ASSERT_GT(at, 2000u);
  rig.host->raise_stream_error("устройство пропало");
  EXPECT_TRUE(log->contains(Level::warn, kTarget, "поток вывода споткнулся"));
  EXPECT_EQ(rig.host->builds(), 1u);

  rig.player->tick();
  EXPECT_EQ(rig.host->builds(), 2u);
  EXPECT_EQ(rig.host->open_streams(), 1u);
  ASSERT_TRUE(rig.player->voice());
  EXPECT_NE(rig.player->voice()->control, before);
  EXPECT_TRUE(before->stop());
  EXPECT_EQ(rig.control().position(), at);
  ASSERT_TRUE(eventually([&] { return rig.control().ready(); }));
  const auto out = rig.host->pump(512);
  // Resuming mid-file may fade in, so the check looks at frame 300, past even a 5 ms fade of 240
  // frames. The ramp encodes the frame number in the sample, which proves the sound goes on from
  // exactly `at`.
  EXPECT_NEAR(left(out, 300), ramp_sample(static_cast<std::uint32_t>(at) + 300, 0), 1e-6f);
  EXPECT_TRUE(log->contains(Level::info, kTarget, "выход сменился"));
}

// The default device is looked at every 500 ms, counted from the last look. The first tick sets
// that time; 499 ms later the change must go unnoticed, and one millisecond more brings the
// switch.
TEST(PlayerFollow, ANewDefaultDeviceTakesOverWhereThePlayWas) {
  Rig rig;
  rig.player->tick();  // the first look: the same device, nothing happens
  EXPECT_EQ(rig.host->builds(), 0u);
  rig.play(96000, 0);
  rig.host->pump(2400);
  const auto at = rig.control().position();
  ks_core::log::ScopedCapture log;
  // The argument is an index into the host's device list, not a device id: index 1 is the device
  // with id 9.
  rig.host->set_default(1);
  rig.now_ms += 499;
  rig.player->tick();
  EXPECT_EQ(rig.player->device_uid(), "uid-speakers");  // not looked at yet
  rig.now_ms += 1;
  rig.player->tick();
  EXPECT_EQ(rig.player->device_uid(), "uid-phones");
  EXPECT_EQ(rig.player->device(), 9u);
  EXPECT_EQ(rig.player->output_rate(), 44100u);
  EXPECT_EQ(rig.player->device_name(), "Наушники");
  // Positions count frames of the source file, so the move from 48000 to 44100 Hz leaves the
  // number unchanged.
  EXPECT_EQ(rig.control().position(), at);
  EXPECT_EQ(rig.host->builds(), 2u);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO ks_playback::player: выход сменился device=Наушники rate=44100");
}

// A failed attempt counts as a look: the next one waits the full 500 ms instead of retrying on
// every tick. Until then the player goes on reporting the old device, and the new name appears
// once its stream has really opened.
TEST(PlayerFollow, AFailedFollowIsTriedAgainHalfASecondLater) {
  Rig rig;
  rig.player->tick();
  rig.play(96000, 0);
  ks_core::log::ScopedCapture log;
  rig.host->set_default(1);
  rig.host->fail_builds(1);
  rig.now_ms += 500;
  rig.player->tick();
  EXPECT_TRUE(log->contains(Level::warn, kTarget, "новый выход пока не открылся"));
  EXPECT_EQ(rig.player->device_uid(), "uid-speakers");
  // The count of configuration reads shows whether a tick looked at the device at all, which the
  // unchanged device name alone could not tell.
  const auto reads = rig.host->config_reads();
  rig.now_ms += 499;
  rig.player->tick();
  EXPECT_EQ(rig.host->config_reads(), reads);  // no look before the half second is up
  EXPECT_FALSE(log->contains(Level::info, kTarget, "выход сменился"));
  rig.now_ms += 1;
  rig.player->tick();
  EXPECT_EQ(rig.host->config_reads(), reads + 1);
  EXPECT_TRUE(log->contains(Level::info, kTarget, "выход сменился"));
  EXPECT_EQ(rig.player->device_uid(), "uid-phones");
}

// When the rebuild fails, both the output and the voice are gone, so the player has to remember
// the sound by itself: its path and its position. The later successful try must bring back that
// same file at that same frame, whether the trouble was an error on the old device or a switch to
// a new one.
TEST(PlayerFollow, AFailedRebuildResumesTheSoundWhenALaterTrySucceeds) {
  struct Case {
    const char* what;
    bool stream_error;  // else the default device changes
    std::uint32_t rate;
  } cases[] = {{"a stream error on the same device", true, 48000}, {"a new default device", false, 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.player->tick();
    rig.play(96000, 0);
    rig.host->pump(2048);
    const auto path = rig.player->voice()->path;
    const auto at = rig.control().position();
    ASSERT_GT(at, 2000u);
    ks_core::log::ScopedCapture log;
    rig.host->fail_builds(1);
    if (c.stream_error) {
      rig.host->raise_stream_error("устройство пропало");
    } else {
      rig.host->set_default(1);
    }
    // The changed default is noticed when the next look is due, hence the 500 ms; a stream error
    // would not need them, but the wait lets both cases share the steps.
    rig.now_ms += 500;
    rig.player->tick();
    EXPECT_TRUE(log->contains(Level::warn, kTarget, "новый выход пока не открылся"));
    EXPECT_FALSE(rig.player->voice());
    EXPECT_FALSE(rig.player->output());
    const auto builds = rig.host->builds();
    rig.now_ms += 499;
    rig.player->tick();
    EXPECT_EQ(rig.host->builds(), builds);

    rig.now_ms += 1;
    rig.player->tick();
    EXPECT_EQ(rig.host->builds(), builds + 1);
    EXPECT_TRUE(log->contains(Level::info, kTarget, "выход сменился"));
    EXPECT_EQ(rig.player->output_rate(), c.rate);
    ASSERT_TRUE(rig.player->voice());
    EXPECT_EQ(rig.player->voice()->path, path);
    EXPECT_EQ(rig.control().position(), at);
    ASSERT_TRUE(eventually([&] { return rig.control().ready(); }));
    const auto out = rig.host->pump(512);
    ASSERT_EQ(out.size(), 1024u);
    // The 48 kHz ramp goes on from where it was, resampled to the device's rate.
    const double source_frame = static_cast<double>(at) + 300.0 * 48000.0 / c.rate;
    EXPECT_NEAR(left(out, 300), source_frame / 32768.0, 1e-5);

    rig.now_ms += 500;  // done: the next look finds nothing to change
    rig.player->tick();
    EXPECT_EQ(rig.host->builds(), builds + 1);
  }
}

// The sound remembered by a failed follow must not come back once the user has decided otherwise.
// Stopping drops it, and playing something else replaces it, even when the new sound has ended
// before the next look.
TEST(PlayerFollow, PlayOrStopDuringAFailedFollowSupersedesTheRememberedSound) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "play");
    Rig rig;
    rig.play(96000, 0);
    rig.host->pump(2048);
    const auto first = rig.player->voice()->path;
    rig.host->fail_builds(1);
    rig.host->raise_stream_error("устройство пропало");
    rig.player->tick();
    ASSERT_FALSE(rig.player->voice());
    if (stop) {
      rig.player->stop();
    } else {
      // A short sound that has played out by the next look, so nothing plays to be carried over.
      rig.play(100, 0);
      // The condition pumps on every poll because the voice reaches its end only as audio is taken
      // from it, and the feeder on its own thread may need a moment to finish.
      ASSERT_TRUE(eventually([&] {
        rig.host->pump(256);
        return rig.control().state() == ks_playback::engine::kStateEnded;
      }));
    }
    rig.now_ms += 500;
    rig.player->tick();
    ASSERT_TRUE(rig.player->output());  // the output the follow began with is back
    // An ended voice may still be held here, so the path decides rather than the mere presence of
    // a voice.
    EXPECT_FALSE(rig.player->voice() && rig.player->voice()->path == first);
  }
}

// Idle time runs from the first tick that finds nothing playing, not from stop() itself, so the
// tick right after the stop is needed. One millisecond short of the limit nothing is paused. The
// next play wakes the same stream: the play count rises to 2 while the build count stays 1.
TEST(PlayerIdle, TwoMinutesWithoutPlayingPauseTheStreamAndThePlayResumesIt) {
  Rig rig;
  rig.play(48000, 0);
  rig.player->stop();
  rig.player->tick();  // idle from now
  rig.now_ms += Player::kIdlePauseMs - 1;
  rig.player->tick();
  EXPECT_EQ(rig.host->pauses(), 0u);
  rig.now_ms += 1;
  rig.player->tick();
  EXPECT_EQ(rig.host->pauses(), 1u);
  EXPECT_FALSE(rig.host->stream_playing());
  EXPECT_TRUE(rig.player->output()->paused);

  rig.play(48000, 0);
  EXPECT_EQ(rig.host->builds(), 1u);
  EXPECT_EQ(rig.host->plays(), 2u);
  EXPECT_TRUE(rig.host->stream_playing());
  EXPECT_FALSE(rig.player->output()->paused);
}

TEST(PlayerIdle, APlayingVoiceKeepsTheStreamAwakeAndAFailedPauseIsRetried) {
  Rig rig;
  // Ten seconds of sound that the test never pumps: the voice stays in the playing state however
  // far the clock is moved.
  rig.play(48000 * 10, 0);
  rig.player->tick();
  rig.now_ms += Player::kIdlePauseMs * 2;
  rig.player->tick();
  EXPECT_EQ(rig.host->pauses(), 0u);
  rig.player->stop();
  rig.host->fail_pause(true);
  rig.player->tick();
  rig.now_ms += Player::kIdlePauseMs;
  rig.player->tick();
  EXPECT_FALSE(rig.player->output()->paused);
  rig.host->fail_pause(false);
  // The clock has not moved since the failed pause: the retry comes on the very next tick, without
  // another full idle period.
  rig.player->tick();
  EXPECT_TRUE(rig.player->output()->paused);
}

// The stall watchdog's error, as the real streams raise it: once per stream.
constexpr const char* kStall = "обратные вызовы потока вывода прекратились";

// Counts the lines that contain `part`; a line with several matches counts once.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// An idle output on a loaded server stumbled every 250 ms for as long as the program ran: each
// time a WARN, a rebuilt stream and an INFO "выход сменился", though nothing played.
TEST(PlayerStumbles, AMinuteOfStallsWhileNothingPlaysLogsNoWarningAndRebuildsNothing) {
  Rig rig;
  ks_core::log::ScopedCapture log;
  ASSERT_TRUE(rig.player->ensure_output());  // as the program does at start, so a first play is quick
  // The build number of the stream that last raised the stall. Comparing it with builds() makes
  // each stream raise the error once, and the open_streams() check below keeps a closed stream
  // from raising it.
  std::uint32_t raised_on = 0;
  for (std::uint64_t t = 0; t < 60'000; t += 50) {
    rig.now_ms += 50;
    if (rig.host->builds() != raised_on && rig.host->open_streams() > 0) {
      raised_on = rig.host->builds();
      rig.host->raise_stream_error(kStall);
    }
    rig.player->tick();
  }
  const auto lines = log->lines();
  EXPECT_EQ(count_lines(lines, "WARN"), 0u) << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(count_lines(lines, "выход сменился"), 0u);
  // One build and no open stream: with nothing playing, the stalled stream is closed and left
  // closed until something needs it, so there is no new stream to stall in turn.
  EXPECT_EQ(rig.host->builds(), 1u);
  EXPECT_EQ(rig.host->open_streams(), 0u) << "the stalled stream was closed";
  // The next play opens a stream again.
  rig.play(4800, 0);
  EXPECT_EQ(rig.host->builds(), 2u);
  EXPECT_TRUE(rig.host->stream_playing());
}

// Streams stall for 20 s and then behave for another 20 s. The quiet half matters: the closing
// line with the count is written after the stalls have stopped, so a shorter run could miss it.
TEST(PlayerStumbles, StallsWhilePlayingRebuildWithADoublingWaitAndAreToldOnceWithACount) {
  Rig rig;
  rig.player->tick();
  rig.play(96000, 0);
  ks_core::log::ScopedCapture log;
  std::uint32_t raised_on = 0, raised = 0;
  std::vector<std::uint64_t> rebuilt_at;  // clock times of the rebuilds
  std::uint32_t builds = rig.host->builds();
  for (std::uint64_t t = 0; t < 40'000; t += 50) {
    rig.now_ms += 50;
    // Every new stream stalls soon after it starts, for the first 20 seconds.
    if (t < 20'000 && rig.host->builds() != raised_on) {
      raised_on = rig.host->builds();
      rig.host->raise_stream_error(kStall);
      ++raised;
    }
    rig.player->tick();
    if (rig.host->builds() != builds) {
      builds = rig.host->builds();
      rebuilt_at.push_back(rig.now_ms);
    }
    if (t < 20'000) {
      // Unlike after a failed rebuild, the voice is kept while the player waits for its next try,
      // so it must be there after every tick.
      ASSERT_TRUE(rig.player->voice()) << "the sound goes on at t=" << t;
    }
  }
  ASSERT_GE(rebuilt_at.size(), 6u);
  std::vector<std::uint64_t> gaps;
  // Six rebuilds or more give at least five gaps, enough for the waits to grow from the first
  // length to the longest. Each gap may equal the one before it, since the wait stays level once
  // it reaches the limit.
  for (std::size_t i = 1; i < rebuilt_at.size(); ++i) gaps.push_back(rebuilt_at[i] - rebuilt_at[i - 1]);
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(gaps[i], gaps[i - 1]);
  }
  EXPECT_GE(gaps.front(), Player::kReopenFirstMs);
  EXPECT_GE(gaps.back(), Player::kReopenMostMs);
  EXPECT_LE(gaps.back(), Player::kReopenMostMs + 100);  // the wait, a stall's 50 ms and a tick's

  const auto lines = log->lines();
  EXPECT_EQ(count_lines(lines, "WARN ks_playback::player: поток вывода споткнулся"), 1u);
  EXPECT_EQ(count_lines(lines, "выход сменился"), 1u) << "the first rebuild only";
  // The count covers every stall of the run, including the first one that had its own warning. Its
  // verb differs from that first warning's, so neither search matches the other's line.
  const std::string told = "WARN ks_playback::player: поток вывода спотыкался count=" + std::to_string(raised);
  EXPECT_EQ(count_lines(lines, told), 1u) << told;
  // Together that makes three lines for the whole run: the first stumble, the first rebuild and
  // the closing count.
  EXPECT_EQ(lines.size(), 3u);
}

// The detail is appended to a fixed text for each kind, while the interface gets a bare code
// without parameters. Three kinds share the code playback.device; a missing device has its own.
TEST(PlayerErrors, CodesAndTexts) {
  struct Case {
    PlaybackError error;
    const char* display;
    const char* code;
  } cases[] = {
      {PlaybackError::no_device(), "нет устройства вывода звука", "playback.noDevice"},
      {PlaybackError::device("занято"), "устройство вывода не настраивается: занято", "playback.device"},
      {PlaybackError::stream("сбой"), "поток вывода не запускается: сбой", "playback.device"},
      {PlaybackError::format("I24"), "формат семплов устройства не поддерживается: I24", "playback.device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(ui(c.error).code, c.code);
    EXPECT_TRUE(ui(c.error).params.empty());
  }
  // An audio error passes through the wrapper unchanged: both its text and its interface form
  // equal those of the original, with no playback prefix added.
  const auto audio = PlaybackError::from_audio(ks_audio::AudioError::decode("/x.wav", "битый"));
  EXPECT_EQ(audio.display(), ks_audio::AudioError::decode("/x.wav", "битый").display());
  EXPECT_EQ(ui(audio), ks_audio::error::ui(ks_audio::AudioError::decode("/x.wav", "битый")));
}

TEST(PlayerCreate, NoDefaultDeviceOrUnreadableConfigurationFails) {
  auto host = std::make_shared<VirtualHost>(std::vector{device(1, "u", "n", 48000)});
  host->set_default(std::nullopt);
  auto none = Player::create(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, PlaybackError::Kind::no_device);
  // A default device is set again, so the second failure can come only from reading the
  // configuration.
  host->set_default(0);
  host->fail_config(true);
  auto bad = Player::create(host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "устройство вывода не настраивается: конфигурация не читается");
}

}  // namespace
