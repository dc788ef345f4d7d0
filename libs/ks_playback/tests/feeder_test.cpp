// The decoder feeder: chunk order in each mode, loop passes and seams, stopping, read failures,
// and the room threshold on slow outputs.
#include <gtest/gtest.h>

#include <pthread.h>
#include <cmath>
#include <fstream>
#include <new>
#include <numbers>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_playback/engine.hpp"
#include "ks_playback/looping.hpp"
#include "playback_fixture.hpp"

namespace {

using namespace ks_playback_test;
using ks_playback::engine::FeederJob;
using ks_playback::engine::FeedMode;
using ks_playback::engine::LoopSpan;
using ks_playback::engine::StereoGain;
using ks_playback::engine::VoiceControl;

struct Play {
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::shared_ptr<VoiceControl> control = std::make_shared<VoiceControl>();
  ks_playback::ring::Consumer<float> rx;
  ExitLatch latch;
};

// Starts a mono feeder over a MemorySource of `frames` frames into a ring of `capacity`.
Play start(std::uint64_t frames, std::size_t capacity, FeedMode mode, std::uint64_t from, bool reverse,
           LoopSpan loop = {}, std::optional<std::size_t> fail_at = std::nullopt, bool known = true) {
  Play play;
  auto [tx, rx] = ks_playback::ring::make_ring<float>(capacity);
  play.rx = std::move(rx);
  FeederJob job;
  job.source = std::make_unique<MemorySource>(frames, 1, play.log, fail_at, known);
  job.gains = {StereoGain{1.0f, 1.0f}};
  job.mode = mode;
  job.start = from;
  job.loop = loop;
  job.loop_position = from;
  job.control = play.control;
  job.ring = std::move(tx);
  job.output_channels = 1;
  job.reverse = reverse;
  EXPECT_TRUE(ks_playback::engine::spawn_feeder(std::move(job), play.latch.hook()));
  return play;
}

std::vector<float> frames_of(std::uint64_t from, std::uint64_t to, bool reverse) {
  std::vector<float> v;
  for (std::uint64_t f = from; f < to; ++f) v.push_back(sample_of(f, 0));
  if (reverse) std::ranges::reverse(v);
  return v;
}

TEST(Feeder, OncePlaysChunksInOrderThenFinishes) {
  struct Case {
    const char* name;
    std::uint64_t frames, from;
    bool reverse, known;
    std::vector<Range> reads;
    std::vector<Range> sounded;  // in playing order; reversed ranges play backwards
  };
  const Case cases[] = {
      {"forward from 0", 10000, 0, false, true, {{0, 4096}, {4096, 8192}, {8192, 10000}}, {{0, 10000}}},
      {"backward from 5000", 10000, 5000, true, true, {{904, 5000}, {0, 904}}, {{904, 5000}, {0, 904}}},
      {"forward mid-file", 10000, 7000, false, true, {{7000, 10000}}, {{7000, 10000}}},
      // Without a known length the short read is the end of the stream.
      {"unknown length", 10000, 0, false, false, {{0, 4096}, {4096, 8192}, {8192, 12288}}, {{0, 10000}}},
      {"start at the end", 10000, 10000, false, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto play = start(c.frames, 20000, FeedMode::once, c.from, c.reverse, {}, std::nullopt, c.known);
    ASSERT_TRUE(play.latch.wait_for(2000ms));
    EXPECT_EQ(play.log->snapshot(), c.reads);
    std::vector<float> want;
    for (const auto& [a, b] : c.sounded) {
      const auto part = frames_of(a, b, c.reverse);
      want.insert(want.end(), part.begin(), part.end());
    }
    std::vector<float> got;
    drain(play.rx, got);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(play.control->ready());
    EXPECT_TRUE(play.control->finished());
  }
}

TEST(Feeder, RunsOnAThreadNamedForItsRole) {
  auto play = start(100, 10000, FeedMode::once, 0, false);
  ASSERT_TRUE(play.latch.wait_for(2000ms));
  EXPECT_EQ(play.log->thread_name, "ks-playback-feeder");
  EXPECT_EQ(ks_core::thread::kernel_name("ks-playback-feeder"), "ks-playback-fee");
}

// P = 1000, Q = 9000 with a seam of 441 frames (a source at 44.1 kHz).
constexpr LoopSpan kLoop{1000, 9000, 441};

TEST(Feeder, SeamIsTenMillisecondsButAtMostAQuarterOfTheLoop) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t p, q, want;
  };
  const Case cases[] = {
      {44100, 1000, 9000, 441}, {48000, 0, 1000, 250}, {50, 0, 100, 1}, {48000, 10, 17, 1}, {48000, 10, 12, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q - c.p);
    EXPECT_EQ(ks_playback::engine::seam_length(c.rate, c.p, c.q), c.want);
  }
  EXPECT_EQ(ks_playback::engine::seam_length(44100, kLoop.start, kLoop.end), kLoop.seam);
}

std::vector<float> seam_of(bool reverse) {
  const auto tail = reverse ? frames_of(1000, 1441, true) : frames_of(8559, 9000, false);
  const auto head = reverse ? frames_of(8559, 9000, true) : frames_of(1000, 1441, false);
  std::vector<float> out;
  ks_playback::looping::mix_crossfade(tail, head, 1, out);
  return out;
}

TEST(Feeder, LoopPassIsFollowedBySeamAndRepeats) {
  struct Case {
    const char* name;
    FeedMode mode;
    std::uint64_t from;
    std::vector<Range> first_reads;
    std::vector<float> pass;  // what one pass sounds before its seam
  };
  const Case cases[] = {
      {"forward",
       FeedMode::loop_forward,
       1441,
       {{1441, 5537}, {5537, 8559}, {8559, 9000}, {1000, 1441}, {1441, 5537}},
       frames_of(1441, 8559, false)},
      {"backward",
       FeedMode::loop_backward,
       8559,
       {{4463, 8559}, {1441, 4463}, {1000, 1441}, {8559, 9000}, {4463, 8559}},
       frames_of(1441, 8559, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reverse = c.mode == FeedMode::loop_backward;
    auto play = start(20000, 16384, c.mode, c.from, reverse, kLoop);
    std::vector<float> want = c.pass;
    const auto seam = seam_of(reverse);
    want.insert(want.end(), seam.begin(), seam.end());
    want.insert(want.end(), c.pass.begin(), c.pass.begin() + 100);  // the next pass begins alike
    std::vector<float> got;
    ASSERT_TRUE(eventually([&] {
      drain(play.rx, got);
      return got.size() >= want.size();
    }));
    got.resize(want.size());
    EXPECT_EQ(got, want);
    play.control->request_stop();
    ASSERT_TRUE(play.latch.wait_for(2000ms));
    const auto reads = play.log->snapshot();
    ASSERT_GE(reads.size(), c.first_reads.size());
    EXPECT_EQ(std::vector<Range>(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(c.first_reads.size())),
              c.first_reads);
    EXPECT_TRUE(play.control->ready());
    EXPECT_FALSE(play.control->finished()) << "a loop never finishes by itself";
  }
}

// `ready` tells the player the ring holds the play's first block: a play that starts at the seam
// must not say so before the seam is in, or the voice starts on an empty ring.
TEST(Feeder, ReadyWaitsUntilAStartingSeamIsInTheRing) {
  struct Case {
    const char* name;
    FeedMode mode;
    std::uint64_t from;
  };
  const Case cases[] = {{"forward", FeedMode::loop_forward, 8559}, {"backward", FeedMode::loop_backward, 1441}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reverse = c.mode == FeedMode::loop_backward;
    // 200 samples of room: the 441-frame seam waits inside its push until the ring is drained.
    auto play = start(20000, 200, c.mode, c.from, reverse, kLoop);
    ASSERT_TRUE(eventually([&] { return play.rx.reload() == 200; }));
    EXPECT_FALSE(play.control->ready()) << "the seam is not all in the ring yet";
    std::vector<float> got;
    ASSERT_TRUE(eventually([&] {
      drain(play.rx, got);
      return play.control->ready();
    }));
    drain(play.rx, got);
    const auto seam = seam_of(reverse);
    ASSERT_GE(got.size(), seam.size());
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seam.size())), seam);
    play.control->request_stop();
    ASSERT_TRUE(play.latch.wait_for(2000ms));
  }
}

TEST(Feeder, StopEndsTheThreadWithinMilliseconds) {
  struct Case {
    const char* name;
    FeedMode mode;
    std::size_t capacity;
    std::size_t blocked_at;  // samples in the ring once the feeder waits
    bool ready, finished;
  };
  const Case cases[] = {
      // 4096 frames in, 904 free: below the 2048-frame threshold, so it waits for room.
      {"once, waiting for room", FeedMode::once, 5000, 4096, true, true},
      // The first chunk does not fit: it waits inside the push, and ends without flags.
      {"once, waiting inside a push", FeedMode::once, 3000, 3000, false, false},
      {"loop, waiting for room", FeedMode::loop_forward, 5000, 4096, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto play = start(100000, c.capacity, c.mode, 1441, false, LoopSpan{0, 90000, 441});
    ASSERT_TRUE(eventually([&] { return play.rx.reload() == c.blocked_at; }));
    const auto asked = std::chrono::steady_clock::now();
    play.control->request_stop();
    ASSERT_TRUE(play.latch.wait_for(1000ms));
    // About one 2 ms nap; the bound leaves room for a loaded machine and the sanitizers.
    EXPECT_LT(play.latch.ended_at() - asked, 50ms);
    EXPECT_EQ(play.control->ready(), c.ready);
    EXPECT_EQ(play.control->finished(), c.finished);
  }
}

TEST(Feeder, StopBeforeTheStartOfALoopOnlySetsReady) {
  Play play;
  auto [tx, rx] = ks_playback::ring::make_ring<float>(5000);
  play.control->request_stop();
  FeederJob job;
  job.source = std::make_unique<MemorySource>(20000, 1, play.log);
  job.gains = {StereoGain{1.0f, 1.0f}};
  job.mode = FeedMode::loop_forward;
  job.loop = kLoop;
  job.control = play.control;
  job.ring = std::move(tx);
  job.output_channels = 1;
  ASSERT_TRUE(ks_playback::engine::spawn_feeder(std::move(job), play.latch.hook()));
  ASSERT_TRUE(play.latch.wait_for(1000ms));
  EXPECT_TRUE(play.log->snapshot().empty());
  EXPECT_TRUE(play.control->ready());
  EXPECT_FALSE(play.control->finished());
}

TEST(Feeder, ReadFailureLogsAWarningAndEnds) {
  struct Case {
    const char* name;
    FeedMode mode;
    std::uint64_t from;
    std::size_t fail_at;
    const char* message;
    std::size_t sounded;  // samples in the ring before the failure
    bool finished;
  };
  const Case cases[] = {
      {"once", FeedMode::once, 0, 1, "декод превью прерван", 4096, true},
      {"loop chunk", FeedMode::loop_forward, 1441, 1, "декод петли прерван", 4096, false},
      {"loop seam", FeedMode::loop_forward, 8000, 1, "декод стыка петли прерван", 559, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture capture;
    auto play = start(20000, 20000, c.mode, c.from, false, kLoop, c.fail_at);
    ASSERT_TRUE(play.latch.wait_for(2000ms));
    EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_playback::engine", c.message));
    EXPECT_EQ(play.rx.reload(), c.sounded);
    EXPECT_TRUE(play.control->ready());
    EXPECT_EQ(play.control->finished(), c.finished);
  }
}

// A source that runs out of memory at its read number `throw_at`, as a decoder can mid-play.
class OutOfMemorySource final : public ks_playback::engine::FeedSource {
 public:
  OutOfMemorySource(std::uint64_t frames, std::shared_ptr<ReadLog> log, std::size_t throw_at)
      : inner_(frames, 1, std::move(log)), throw_at_(throw_at) {}
  std::uint64_t frames() const noexcept override { return inner_.frames(); }
  std::uint16_t channels() const noexcept override { return inner_.channels(); }
  std::expected<void, ks_audio::AudioError> read_frames_into(std::uint64_t from, std::uint64_t to,
                                                             std::vector<float>& out) override {
    if (reads_++ == throw_at_) throw std::bad_alloc();
    return inner_.read_frames_into(from, to, out);
  }

 private:
  MemorySource inner_;
  std::size_t throw_at_;
  std::size_t reads_ = 0;
};

// The voice ends only once `finished` is set: a feeder that ended by an exception without it left
// the play sounding for ever (and the output never idle), and the player waiting for `ready`.
TEST(Feeder, AnExceptionEndsTheFeederAsAReadFailureDoes) {
  struct Case {
    const char* name;
    FeedMode mode;
    std::uint64_t from;
    std::size_t throw_at;
    std::size_t sounded;
    bool finished;
  };
  const Case cases[] = {
      {"once, first read", FeedMode::once, 0, 0, 0, true},
      {"once, later read", FeedMode::once, 0, 1, 4096, true},
      {"loop, first read", FeedMode::loop_forward, 1441, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture capture;
    Play play;
    auto [tx, rx] = ks_playback::ring::make_ring<float>(20000);
    play.rx = std::move(rx);
    FeederJob job;
    job.source = std::make_unique<OutOfMemorySource>(20000, play.log, c.throw_at);
    job.gains = {StereoGain{1.0f, 1.0f}};
    job.mode = c.mode;
    job.start = c.from;
    job.loop = kLoop;
    job.loop_position = c.from;
    job.control = play.control;
    job.ring = std::move(tx);
    job.output_channels = 1;
    ASSERT_TRUE(ks_playback::engine::spawn_feeder(std::move(job), play.latch.hook()));
    ASSERT_TRUE(play.latch.wait_for(2000ms));
    EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_playback::engine", "декод превью прерван"));
    EXPECT_EQ(play.rx.reload(), c.sounded);
    EXPECT_TRUE(play.control->ready());
    EXPECT_EQ(play.control->finished(), c.finished);
  }
}

TEST(Feeder, RoomThresholdNeverExceedsTheRing) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t want;
  };
  const Case cases[] = {{2, 48000, 4096}, {1, 44100, 2048}, {1, 4000, 1000}, {2, 4000, 2000}, {1, 100, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto capacity = ks_playback::ring::sample_ring_capacity(c.rate, c.channels);
    EXPECT_EQ(ks_playback::engine::room_threshold(c.channels, capacity), c.want);
  }
}

// Guards a stall: the room wanted before a chunk was 2048 frames even when the ring of a 4 kHz
// output holds only 1000, so the feeder waited for ever and the sound never began.
TEST(Feeder, SlowOutputStillPlaysToTheEnd) {
  auto play = start(10000, ks_playback::ring::sample_ring_capacity(4000, 1), FeedMode::once, 0, false);
  std::vector<float> got;
  const bool ended = eventually([&] {
    drain(play.rx, got);  // the test thread stands in for the audio callback
    return play.control->finished() && play.rx.reload() == 0;
  });
  if (!ended) play.control->request_stop();
  ASSERT_TRUE(play.latch.wait_for(1000ms));
  ASSERT_TRUE(ended);
  drain(play.rx, got);
  EXPECT_EQ(got, frames_of(0, 10000, false));
}

// A 16-bit stereo WAVE file whose left channel counts up and right channel counts down.
void write_wave(const std::filesystem::path& path, std::uint32_t frames) {
  auto le = [](std::ofstream& f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::ofstream f(path, std::ios::binary);
  f << "RIFF";
  le(f, 36 + frames * 4, 4);
  f << "WAVEfmt ";
  le(f, 16, 4), le(f, 1, 2), le(f, 2, 2), le(f, 44100, 4), le(f, 44100 * 4, 4), le(f, 4, 2), le(f, 16, 2);
  f << "data";
  le(f, frames * 4, 4);
  for (std::uint32_t i = 0; i < frames; ++i) le(f, i, 2), le(f, static_cast<std::uint16_t>(-static_cast<int>(i)), 2);
}

TEST(Feeder, PlaysADecodedFileFoldedToTheOutput) {
  ks_core::testing::TempDir dir;
  const auto path = dir / "count.wav";
  write_wave(path, 6000);
  auto source = ks_audio::decode::Source::open(path);
  ASSERT_TRUE(source) << source.error().display();

  auto control = std::make_shared<VoiceControl>();
  auto [tx, rx] = ks_playback::ring::make_ring<float>(20000);
  ExitLatch latch;
  FeederJob job;
  job.source = ks_playback::engine::feed_from(std::move(*source));
  job.gains = {{0.0f, 1.0f}, {1.0f, 0.0f}};  // a swapped listening mix: left to right, right to left
  job.control = control;
  job.ring = std::move(tx);
  job.output_channels = 2;
  ASSERT_TRUE(ks_playback::engine::spawn_feeder(std::move(job), latch.hook()));
  ASSERT_TRUE(latch.wait_for(2000ms));
  EXPECT_TRUE(control->finished());

  std::vector<float> got;
  drain(rx, got);
  ASSERT_EQ(got.size(), 2u * 6000);
  for (std::uint32_t i = 0; i < 6000; i += 997) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[2 * i], -static_cast<float>(i) / 32768.0f) << "the swapped mix puts the right channel left";
    EXPECT_EQ(got[2 * i + 1], static_cast<float>(i) / 32768.0f);
  }
}

TEST(PushBlock, FoldsSourceFramesToTheOutputLayout) {
  // Two source frames of two channels: (1, 2) then (3, 4); gains (left, right) per channel.
  const std::vector<float> block{1, 2, 3, 4};
  const std::vector<StereoGain> gains{{1.0f, 0.5f}, {0.25f, 2.0f}};
  struct Case {
    const char* name;
    std::uint16_t out_channels;
    bool reverse;
    std::vector<StereoGain> gains;
    std::vector<float> want;
  };
  // Frame (1, 2): L = 1 + 0.5 = 1.5, R = 0.5 + 4 = 4.5; frame (3, 4): L = 4, R = 9.5.
  const Case cases[] = {
      {"stereo", 2, false, gains, {1.5f, 4.5f, 4.0f, 9.5f}},
      {"mono is the mean of both sides", 1, false, gains, {3.0f, 6.75f}},
      {"more channels get silence", 4, false, gains, {1.5f, 4.5f, 0, 0, 4.0f, 9.5f, 0, 0}},
      {"reversed keeps channel order", 2, true, gains, {4.0f, 9.5f, 1.5f, 4.5f}},
      {"channels without gains are left out", 2, false, {{1.0f, 1.0f}}, {1, 1, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = ks_playback::ring::make_ring<float>(64);
    VoiceControl control;
    EXPECT_TRUE(ks_playback::engine::push_block(block, 2, c.gains, c.out_channels, c.reverse, tx, control));
    std::vector<float> got;
    drain(rx, got);
    EXPECT_EQ(got, c.want);
  }
  auto [tx, rx] = ks_playback::ring::make_ring<float>(64);
  VoiceControl control;
  EXPECT_TRUE(ks_playback::engine::push_block(std::vector<float>{1}, 2, gains, 2, false, tx, control))
      << "less than a frame pushes nothing";
  EXPECT_EQ(rx.reload(), 0u);
}

TEST(PushBlock, WrapsAroundTheRingAndStopsWhenAskedWhileFull) {
  auto [tx, rx] = ks_playback::ring::make_ring<float>(5);
  VoiceControl control;
  const std::vector<StereoGain> unit{{1.0f, 1.0f}};
  std::vector<float> sink;
  ASSERT_TRUE(ks_playback::engine::push_block(std::vector<float>{1, 2, 3}, 1, unit, 1, false, tx, control));
  drain(rx, sink);
  // Starts at slot 3 of 5, so it wraps; the ring then holds 5 and the sixth sample waits.
  control.request_stop();
  EXPECT_FALSE(ks_playback::engine::push_block(std::vector<float>{4, 5, 6, 7, 8, 9}, 1, unit, 1, false, tx, control));
  drain(rx, sink);
  EXPECT_EQ(sink, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
