// The playback controller on the virtual audio host and a hand-driven clock: the thread ticks only
// when a test moves the clock, audio moves only when a test pumps it, and an emitter that can hold
// the thread inside an event lets commands pile up in a known order.
#include "audition/playback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock_pusher.hpp"
#include "held_emitter.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_media/testing/media_fixture.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/main_thread.hpp"
#include "measure/perf.hpp"

namespace kestrun::dto {
void PrintTo(const PlaybackPosition& p, std::ostream* os) { *os << p.to_json(); }
}  // namespace kestrun::dto

namespace {

using kestrun::dto::PlaybackPosition;
using kestrun::playback::Answer;
using kestrun::playback::Command;
using kestrun::playback::Playback;
using ks_core::channels::ChannelPick;
using ks_core::log::Level;
using ks_playback::output::SampleFormat;
using ks_playback::output::VirtualDevice;
using ks_playback::output::VirtualHost;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrun::playback";
const ChannelPick kBoth{{0, 1}, false};

PlaybackPosition position(std::optional<std::int64_t> id, std::uint64_t frame, bool playing, bool ended) {
  return PlaybackPosition{id, frame, playing, ended};
}

PlaybackPosition read(std::string_view text) {
  PlaybackPosition p;
  const auto v = ks_core::json::parse(text);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << text;
    return p;
  }
  if (!v->at("fileId").is_null()) p.file_id = v->at("fileId").get<std::int64_t>();
  p.position = v->at("position").get<std::uint64_t>();
  p.playing = v->at("playing").get<bool>();
  p.ended = v->at("ended").get<bool>();
  return p;
}

// A controller over one virtual device ("Колонки", 48 kHz stereo), with files to play. The handle
// is the last member, so its thread is joined before the emitter, host and clock go.
struct Rig {
  explicit Rig(bool device = true, std::optional<bool> measure = std::nullopt)
      : host(std::make_shared<VirtualHost>(
            std::vector{VirtualDevice{7, "uid-speakers", "Колонки", {48000, 2, SampleFormat::f32}}})) {
    if (!device) host->set_default(std::nullopt);
    playback.emplace(Playback::start(events, host, clock, measure));
    playback->wait_idle();
  }

  // A 48 kHz stereo file whose samples come from `sample(frame, channel)`.
  std::filesystem::path file(std::uint32_t frames, const std::function<float(std::uint32_t, std::uint16_t)>& sample) {
    ks_test::Bytes data;
    for (std::uint32_t i = 0; i < frames; ++i)
      for (std::uint16_t c = 0; c < 2; ++c) {
        const auto v = static_cast<std::int16_t>(std::lround(sample(i, c) * 32768.0f));
        const auto le = ks_test::le16(static_cast<std::uint16_t>(v));
        data.insert(data.end(), le.begin(), le.end());
      }
    using ks_test::operator+;
    const auto path = dir.path() / ("f" + std::to_string(files++) + ".wav");
    ks_test::write_file(path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(2, 48000, 4, 16)) +
                                            ks_test::chunk("data", data)));
    return path;
  }
  std::filesystem::path steady(float value, std::uint32_t frames = 48000) {
    return file(frames, [value](std::uint32_t, std::uint16_t) { return value; });
  }

  // One turn of the loop that ends in a tick: the thread waits on a deadline set before the move.
  void tick() {
    playback->wait_idle();
    clock.advance(kestrun::playback::kTickEvery);
    playback->wait_idle();
  }
  [[nodiscard]] std::vector<PlaybackPosition> positions() const {
    std::vector<PlaybackPosition> all;
    for (const auto& text : position_texts()) all.push_back(read(text));
    return all;
  }
  [[nodiscard]] PlaybackPosition last_position() const {
    const auto all = positions();
    return all.empty() ? PlaybackPosition{} : all.back();
  }
  // Pumps `frames` and ticks, until the reported position reaches `at_least` (bounded: a feeder
  // that falls behind gives silence, not progress). Returns the last block.
  std::vector<float> pump_past(std::uint64_t at_least, std::size_t frames = 256) {
    std::vector<float> block;
    const bool reached = ks_test::wait_until([&] {
      block = host->pump(frames);
      tick();
      return last_position().position >= at_least;
    });
    if (reached) return block;
    ADD_FAILURE() << "the position never reached " << at_least;
    return block;
  }

  // The next block of `frames` that sounds to its end, so every frame of it was rendered from the
  // file (a feeder that falls behind ends a block in silence).
  std::vector<float> sounding(std::size_t frames) {
    std::vector<float> block;
    const bool sounded = ks_test::wait_until([&] {
      block = host->pump(frames);
      return block[block.size() - 1] != 0.0f || block[block.size() - 2] != 0.0f;
    });
    if (sounded) return block;
    ADD_FAILURE() << "no block sounded to its end";
    return block;
  }

  ks_core::testing::TempDir dir;
  int files = 0;
  kestrun::timed_queue::ManualWaitClock clock;
  // The payloads of the position events so far.
  [[nodiscard]] std::vector<std::string> position_texts() const {
    std::vector<std::string> out;
    for (const auto& e : recorded.sent())
      if (e.name == kestrun::events::playback_position) out.push_back(e.payload);
    return out;
  }

  kestrun::ipc::RecordingEmitter recorded;
  kestrun::testing::HeldEmitter events{recorded};
  std::shared_ptr<VirtualHost> host;
  std::optional<Playback> playback;
};

std::string wire(std::string_view code) { return ks_core::UiMessage(std::string(code)).wire(); }

TEST(PlaybackBurst, FivePlaysQueuedWhileTheLoopIsHeldAllAnswerAndOnlyTheFifthSounds) {
  Rig rig;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i <= 5; ++i) paths.push_back(rig.steady(0.125f * static_cast<float>(i)));

  rig.events.hold();
  rig.clock.advance(kestrun::playback::kTickEvery);
  rig.events.wait_inside();
  std::vector<std::shared_ptr<kestrun::playback::AnswerQueue>> answers;
  for (int i = 1; i <= 5; ++i) {
    auto [reply, queue] = kestrun::playback::reply_channel(rig.clock);
    answers.push_back(queue);
    auto source = ks_audio::decode::Source::open(paths[static_cast<std::size_t>(i - 1)]);
    ASSERT_TRUE(source) << source.error().display();
    ASSERT_TRUE(rig.playback->send(Command{Command::Play{std::move(reply), std::move(*source), kBoth, i, 0}}));
  }
  rig.events.release();
  for (auto& queue : answers) {
    auto got = queue->pop_until(rig.clock.now() + kestrun::playback::kAnswerWait);
    auto* answer = std::get_if<Answer>(&got);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(*answer) << answer->error();
  }

  rig.pump_past(256);
  const auto block = rig.sounding(256);
  EXPECT_FLOAT_EQ(block.back(), 0.625f);
  for (const auto& p : rig.positions()) EXPECT_TRUE(!p.file_id || *p.file_id == 5) << p.to_json();
}

TEST(PlaybackBeforeAnyPlay, SeekSucceedsAndChannelsAreDroppedWithoutAWord) {
  ks_core::log::ScopedCapture log;
  Rig rig;
  EXPECT_TRUE(rig.playback->seek(1000));
  ASSERT_TRUE(rig.playback->send(Command{Command::Channels{ChannelPick{{1}, false}}}));
  rig.tick();
  EXPECT_EQ(rig.positions(), std::vector{position(std::nullopt, 0, false, false)});
  EXPECT_FALSE(log->contains(Level::warn, kTarget, ""));

  // The first play sounds with its own pick, both channels.
  const auto path = rig.file(48000, [](std::uint32_t, std::uint16_t c) { return c == 0 ? 0.25f : 0.5f; });
  ASSERT_TRUE(rig.playback->play(3, path, 0, kBoth));
  rig.pump_past(256);
  const auto block = rig.sounding(256);
  EXPECT_FLOAT_EQ(block[block.size() - 2], 0.25f);
  EXPECT_FLOAT_EQ(block.back(), 0.5f);
}

TEST(PlaybackSettings, GainAndRateReachThePlayAsTheyAreLimited) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<float> db;
    std::optional<float> rate;
    float level;  // of a steady 0.25
    float step;   // source frames per output frame
  } cases[] = {
      {"-60 dB is silence", -60.0f, std::nullopt, 0.0f, 1.0f},
      {"+20 dB plays at +12 dB", 20.0f, std::nullopt, 0.25f * 3.981072f, 1.0f},
      {"rate 10 plays at 4", std::nullopt, 10.0f, 0.25f, 4.0f},
      {"rate 0.1 plays at 0.25", std::nullopt, 0.1f, 0.25f, 0.25f},
      {"a NaN rate plays at 1", std::nullopt, nan, 0.25f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.db) {
      ASSERT_TRUE(rig.playback->send(Command{Command::Gain{*c.db}}));
    }
    if (c.rate) {
      ASSERT_TRUE(rig.playback->send(Command{Command::Rate{*c.rate}}));
    }
    // Left: a steady level; right: a ramp of one step per frame, to read the rate back.
    const auto path = rig.file(96000, [](std::uint32_t i, std::uint16_t ch) {
      return ch == 0 ? 0.25f : static_cast<float>(i % 16384) / 32768.0f;
    });
    ASSERT_TRUE(rig.playback->play(1, path, 0, kBoth));
    rig.pump_past(512);
    const auto block = c.level == 0.0f ? rig.host->pump(64) : rig.sounding(64);
    EXPECT_NEAR(block[0], c.level, 1e-5f);
    if (c.level != 0.0f) {
      const float gain = c.level / 0.25f;  // the ramp is turned up or down with the level
      const float step = (block[2 * 40 + 1] - block[2 * 20 + 1]) * 32768.0f / 20.0f / gain;
      EXPECT_NEAR(step, c.step, 1e-3f);
    }
  }
}

// A restart opens the file again, so a deleted file makes every restart fail with a WARN.
TEST(PlaybackSettings, UnchangedOrEndedSettingsAreStoredWithoutRestartingTheVoice) {
  struct Case {
    const char* what;
    std::optional<Command::Region> first;
    bool end_first;
    std::optional<Command::Region> second;
    bool restarts;
  } cases[] = {
      {"the same loop twice", Command::Region{1000, 20000}, false, Command::Region{1000, 20000}, false},
      {"another loop while playing", Command::Region{1000, 20000}, false, Command::Region{2000, 20000}, true},
      {"a loop while ended", std::nullopt, true, Command::Region{1000, 2000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ks_core::log::ScopedCapture log;
    Rig rig;
    const std::uint32_t frames = c.end_first ? 3000 : 96000;
    const auto path = rig.steady(0.25f, frames);
    if (c.first) {
      ASSERT_TRUE(rig.playback->send(Command{Command::Loop{c.first}}));
    }
    ASSERT_TRUE(rig.playback->play(1, path, 0, kBoth));
    rig.pump_past(c.end_first ? frames : 256, 1024);
    std::filesystem::remove(path);
    ASSERT_TRUE(rig.playback->send(Command{Command::Loop{c.second}}));
    rig.tick();
    EXPECT_EQ(log->contains(Level::warn, kTarget, "петля не сменилась"), c.restarts);
  }
}

TEST(PlaybackSettings, ProcessingAndLoopSetWhileEndedApplyToTheNextPlay) {
  ks_core::log::ScopedCapture log;
  Rig rig;
  const auto first = rig.steady(0.25f, 3000);
  ASSERT_TRUE(rig.playback->play(1, first, 0, kBoth));
  rig.pump_past(3000, 1024);
  EXPECT_EQ(rig.last_position(), position(1, 3000, false, true));
  std::filesystem::remove(first);
  ASSERT_TRUE(rig.playback->send(Command{Command::Processing{false, true}}));
  ASSERT_TRUE(rig.playback->send(Command{Command::Loop{Command::Region{1000, 2000}}}));
  rig.tick();
  EXPECT_FALSE(log->contains(Level::warn, kTarget, ""));
  EXPECT_EQ(rig.last_position(), position(1, 3000, false, true));

  // Reversed from its end, then round the loop for good instead of ending at 0.
  ASSERT_TRUE(rig.playback->play(2, rig.steady(0.25f, 3000), 0, kBoth));
  rig.tick();
  EXPECT_EQ(rig.last_position(), position(2, 3000, true, false));
  EXPECT_TRUE(ks_test::wait_until([&] {
    rig.host->pump(1024);
    rig.tick();
    return rig.last_position().position <= 2000;
  }));
  for (int i = 0; i < 4; ++i) (void)rig.sounding(1024);  // four times round the loop
  rig.tick();
  const auto p = rig.last_position();
  EXPECT_TRUE(p.playing);
  EXPECT_GE(p.position, 1000u);
  EXPECT_LE(p.position, 2000u);
}

TEST(PlaybackPositionEvents, FirstTickThenOnlyChangesAboutThirtyASecondAndEndedOnce) {
  Rig rig;
  rig.tick();
  for (int i = 0; i < 5; ++i) rig.tick();
  EXPECT_EQ(rig.positions(), std::vector{position(std::nullopt, 0, false, false)});

  ASSERT_TRUE(rig.playback->play(4, rig.steady(0.25f, 96000), 0, kBoth));
  rig.pump_past(1);  // the feeder has started
  const auto before = rig.position_texts().size();
  // One second of ticks with the position moving before each: a block with sound in it moved it
  // (a feeder slowed by a loaded machine gives silent blocks, which move nothing).
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(ks_test::wait_until([&] {
      const auto block = rig.host->pump(480);
      return std::any_of(block.begin(), block.end(), [](float v) { return v != 0.0f; });
    }));
    rig.tick();
  }
  EXPECT_EQ(rig.position_texts().size() - before, 30u);

  EXPECT_TRUE(ks_test::wait_until([&] {
    rig.host->pump(4800);
    rig.tick();
    return rig.last_position().ended;
  }));
  for (int i = 0; i < 5; ++i) rig.tick();
  const auto all = rig.positions();
  EXPECT_EQ(std::count(all.begin(), all.end(), position(4, 96000, false, true)), 1);
  EXPECT_EQ(all.back(), position(4, 96000, false, true));
}

TEST(PlaybackUnderruns, TheTickAddsWhatTheVoiceLostToTheProcessCountOnce) {
  Rig rig;
  ASSERT_TRUE(rig.playback->play(1, rig.steady(0.25f, 480000), 0, kBoth));
  rig.pump_past(256);
  rig.tick();
  const auto before = kestrun::perf::UNDERRUNS().load();
  // A latency far below zero says each block had played out long before the next callback came:
  // the output counts every later block as a gap.
  rig.host->set_latency_us(-100'000);
  for (int i = 0; i < 6; ++i) (void)rig.host->pump(512);
  rig.host->set_latency_us(0);
  rig.tick();
  const auto counted = kestrun::perf::UNDERRUNS().load() - before;
  EXPECT_GE(counted, 3u);
  // Counted once: ticks without audio add nothing.
  for (int i = 0; i < 3; ++i) rig.tick();
  EXPECT_EQ(kestrun::perf::UNDERRUNS().load() - before, counted);

  // A new play brings a voice with a count of its own, counted from nothing.
  ASSERT_TRUE(rig.playback->play(2, rig.steady(0.25f, 480000), 0, kBoth));
  rig.pump_past(256);
  rig.tick();
  rig.host->set_latency_us(-100'000);
  for (int i = 0; i < 6; ++i) (void)rig.host->pump(512);
  rig.host->set_latency_us(0);
  rig.tick();
  EXPECT_GE(kestrun::perf::UNDERRUNS().load() - before, counted + 3u);
}

TEST(PlaybackMeasurement, InTheModeEachPlayRecordsOneStartWithItsTimesInOrder) {
  for (const bool mode : {false, true}) {
    SCOPED_TRACE(mode ? "in the mode" : "outside it");
    Rig rig(true, mode);
    const auto before = kestrun::perf::AUDIO_STARTS().copy().size();
    const auto path = rig.steady(0.25f, 480000);
    ASSERT_FALSE(rig.playback->play(5, rig.dir.path() / "missing.wav", 0, kBoth));  // starts nothing
    for (const std::int64_t id : {11, 12}) {
      ASSERT_TRUE(rig.playback->play(id, path, 0, kBoth));
      rig.pump_past(256);
      rig.tick();
    }
    for (int i = 0; i < 3; ++i) rig.tick();
    auto all = kestrun::perf::AUDIO_STARTS().copy();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    if (!mode) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 2u);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& s = all[i];
      EXPECT_EQ(s.file_id, i == 0 ? 11 : 12);
      EXPECT_LE(s.received_ms, s.started_ms);
      // The voice keeps whole microseconds.
      EXPECT_LE(s.started_ms, s.first_output_ms + 0.001);
      EXPECT_GE(s.output_latency_ms, 0.0);
    }
  }
}

// The watchdog's rounds on a real loop beside measured plays: nothing they share races.
TEST(PlaybackMeasurement, PlaysAndTheMainThreadWatchRunTogether) {
  Rig rig(true, true);
  const auto path = rig.steady(0.25f, 480000);
  std::promise<ks_runtime::MainQueue*> made;
  std::promise<void> watch_ended;
  std::thread main_thread([&] {
    ks_runtime::MainQueue main;
    made.set_value(&main);
    main.run();
    watch_ended.get_future().wait();  // the watch may still post until it has seen the stop
  });
  auto* main = made.get_future().get();
  std::thread watch([main, &watch_ended] {
    kestrun::perf::watch_main_thread(*main, kestrun::perf::steady_watch_clock());
    watch_ended.set_value();
  });
  const auto before = kestrun::perf::AUDIO_STARTS().copy().size();
  for (std::int64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(rig.playback->play(id, path, 0, kBoth));
    rig.pump_past(256);
    rig.tick();
    (void)kestrun::perf::NATIVE_STALLS().copy();
  }
  main->stop();
  watch.join();
  main_thread.join();
  EXPECT_EQ(kestrun::perf::AUDIO_STARTS().copy().size(), before + 4);
}

// Gain and rate come from the page's commands on any pool thread while plays go on.
TEST(PlaybackConcurrency, GainAndRateFromFourThreadsDuringPlaysEndInTheLastOnesSent) {
  Rig rig;
  const auto path = rig.steady(0.25f, 96000);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&rig, &refused, t] {
      for (int i = 0; i < 200; ++i) {
        const bool ok = t % 2 == 0 ? rig.playback->send(Command{Command::Gain{-static_cast<float>(i % 20)}}).has_value()
                                   : rig.playback->send(Command{Command::Rate{0.5f + 0.01f * static_cast<float>(i % 50)}}).has_value();
        if (!ok) refused.fetch_add(1);
      }
    });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rig.playback->play(i + 1, path, 0, kBoth));
    (void)rig.host->pump(512);
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), 0);

  ASSERT_TRUE(rig.playback->send(Command{Command::Gain{-6.0f}}));
  ASSERT_TRUE(rig.playback->send(Command{Command::Rate{1.0f}}));
  ASSERT_TRUE(rig.playback->play(20, path, 0, kBoth));
  rig.pump_past(4096);
  // The gain glides to its target: well past the start the level is steady.
  const auto block = rig.sounding(256);
  EXPECT_NEAR(block.back(), 0.25f * 0.501187f, 1e-3f);
}

TEST(PlaybackAnswers, NoAnswerWithinFiveSecondsAndTheLateOneIsDropped) {
  Rig rig;
  const auto path = rig.steady(0.25f);
  rig.events.hold();
  rig.clock.advance(kestrun::playback::kTickEvery);
  rig.events.wait_inside();
  {
    kestrun::testing::ClockPusher pusher(rig.clock);
    EXPECT_EQ(rig.playback->play(1, path, 0, kBoth), std::unexpected(wire("app.playbackNoAnswer")));
  }
  rig.events.release();
  rig.playback->wait_idle();
  // The late answer went nowhere: the next call gets its own.
  EXPECT_EQ(rig.playback->play(2, rig.steady(0.5f), 0, kBoth), Answer{});
  rig.tick();
  EXPECT_EQ(rig.last_position(), position(2, 0, true, false));
}

TEST(PlaybackAnswers, WithoutAThreadOrOnceItHasEnded) {
  Playback none;
  EXPECT_EQ(none.send(Command{Command::Stop{}}), std::unexpected(wire("app.playbackUnavailable")));
  EXPECT_EQ(none.seek(0), std::unexpected(wire("app.playbackUnavailable")));
  EXPECT_EQ(none.play(1, "/x.wav", 0, kBoth), std::unexpected(wire("app.playbackUnavailable")));

  ks_core::log::ScopedCapture log;
  Rig rig;
  ASSERT_TRUE(rig.playback->send(Command{Command::Quit{}}));
  rig.playback->wait_idle();
  EXPECT_EQ(rig.playback->send(Command{Command::Stop{}}), std::unexpected(wire("app.internal")));
  EXPECT_EQ(rig.playback->seek(0), std::unexpected(wire("app.internal")));
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::messages", "внутренняя ошибка команды"));
}

// The fault this guards: the new id and pick were stored before the file opened, so a file that
// did not open left the old sound on, restarted with the new pick, under the new id.
TEST(PlaybackFailures, AnUnreadableFileAnswersItsErrorAndTheOldSoundGoesOnUnderItsId) {
  Rig rig;
  const auto path = rig.file(96000, [](std::uint32_t, std::uint16_t c) { return c == 0 ? 0.25f : 0.5f; });
  ASSERT_TRUE(rig.playback->play(1, path, 0, kBoth));
  rig.pump_past(256);
  const auto missing = rig.dir.path() / "missing.wav";
  EXPECT_EQ(rig.playback->play(2, missing, 0, ChannelPick{{1}, false}),
            std::unexpected(ks_core::UiMessage("audio.unreadable").with("path", missing).wire()));
  rig.pump_past(512);
  const auto block = rig.sounding(256);
  EXPECT_FLOAT_EQ(block[block.size() - 2], 0.25f);
  EXPECT_FLOAT_EQ(block.back(), 0.5f);
  for (const auto& p : rig.positions()) EXPECT_NE(p.file_id, std::optional<std::int64_t>(2)) << p.to_json();
  EXPECT_EQ(rig.last_position().file_id, 1);
  EXPECT_TRUE(rig.last_position().playing);
}

TEST(PlaybackFailures, WithoutADeviceEachPlayTriesAgain) {
  ks_core::log::ScopedCapture log;
  Rig rig(false);
  EXPECT_TRUE(log->contains(Level::info, kTarget, "устройство вывода пока не открылось"));
  const auto path = rig.steady(0.25f);
  EXPECT_EQ(rig.playback->play(1, path, 0, kBoth), std::unexpected(wire("playback.noDevice")));
  rig.host->set_default(0);
  EXPECT_EQ(rig.playback->play(1, path, 0, kBoth), Answer{});
  EXPECT_TRUE(log->contains(Level::info, kTarget, "устройство вывода"));
  rig.pump_past(256);
  const auto block = rig.sounding(256);
  EXPECT_FLOAT_EQ(block.back(), 0.25f);
}

}  // namespace
