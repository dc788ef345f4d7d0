/*
 * Drives a voice-input session through its public calls with a hand-moved clock, a simulated
 * capture and a fake application, then compares the exact list of speech events sent. Starts,
 * stops and closes reach the capture through the application's loop, so a test runs the loop
 * before it looks at what the capture recorded. Recognizer text enters under the generation number
 * its start was given, and that number decides whether it still counts. Ticker threads wake on
 * simulated time, so limits are checked to the millisecond; one test lets real threads race, and
 * the last has thread creation fail.
 */
#include "speech/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fake_app.hpp"
#include "ks_core/log.hpp"
#include "speech/sim_capture.hpp"

namespace kestrun::speech {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::SpeechRig;

// Returns the whole history since the application was made. Nothing is cleared between listenings,
// so a test with several of them either expects them all or remembers where its own part began.
std::vector<std::string> heard(FakeApp& app) { return testing::speech_lines(app.recorded().sent()); }

// Each test gets its own application and rig. Simulated time stands still except in advance(), so
// everything between two advances happens at the same millisecond.
class SpeechSession : public ::testing::Test {
 protected:
  // Runs what was posted to the main thread so far.
  void turn() {
    // The condition holds at once, so the loop is not asked to wait for anything further. A failed
    // ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(app.loop().run_until([] { return true; }));
  }
  // The order matters: the rig first waits until the speech threads have done what fell due, then
  // the loop runs what they posted. The other way round, a close posted by a tick would still be
  // queued when the test looks.
  void advance(std::chrono::milliseconds d) {
    rig.advance(d);
    turn();
  }
  // A listening started as the command would start it, once the capture has begun it.
  std::uint64_t listen(std::string_view language = "ru") {
    start(app, language, false);
    turn();
    EXPECT_TRUE(rig.capture.live().has_value());
    return rig.capture.live().value_or(0);
  }
  // True means the slot still belongs to this generation, not that the text was used: a closed Ear
  // still gives true, a replaced listening gives false.
  bool result(std::uint64_t generation, std::string text, bool is_final) {
    return native::with_ear(app, generation,
                            [&](Ear& ear, std::uint64_t now) { return ear.text(now, text, is_final); });
  }

  FakeApp app;
  SpeechRig rig;  // after the application: its threads end before the application goes
};

TEST_F(SpeechSession, ListensInTheLocaleOfTheLanguage) {
  struct Case {
    const char* language;
    const char* locale;
  };
  // The whole code is compared, ignoring case: "eN" gives en-US, while "en-GB" and "e" fall back
  // to ru-RU like the empty string.
  const Case cases[] = {{"EN", "en-US"}, {"en", "en-US"}, {"eN", "en-US"}, {"en-GB", "ru-RU"},
                        {"", "ru-RU"},   {"ru", "ru-RU"}, {"e", "ru-RU"}};
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    (void)listen(c.language);
    want.push_back(c.locale);
  }
  EXPECT_EQ(rig.capture.locales, want);
}

TEST_F(SpeechSession, AResultOfAnOlderListeningChangesNothing) {
  const auto old = listen();
  const auto now = listen();
  ASSERT_GT(now, old);
  EXPECT_FALSE(result(old, "старое", false));
  EXPECT_FALSE(result(old, "старое", true));
  // 20 s is far past the silence limit, so this tick would end the old listening if it reached an
  // Ear.
  EXPECT_FALSE(native::with_ear(app, old, [](Ear& ear, std::uint64_t ms) { return ear.tick(ms + 20'000); }));
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "listening"}));
  // The old listening's ticker finds its slot replaced at its next tick; the new one goes on.
  advance(50ms);
  EXPECT_EQ(native::threads_alive(), 1u);
  EXPECT_TRUE(result(now, "дверь", false));
  EXPECT_EQ(heard(app).back(), "partial:дверь");
  EXPECT_TRUE(rig.capture.stopped.empty());
}

TEST_F(SpeechSession, StopAndCancelWithNothingListeningEachEmitOneStopped) {
  native::ASKING.store(7);
  stop(app, false);
  EXPECT_EQ(native::ASKING.load(), 0u);  // a pending permission question no longer times out
  cancel(app, false);
  turn();
  EXPECT_EQ(heard(app), (std::vector<std::string>{"stopped", "stopped"}));
  // One step for the stop and one for the cancel, counted from the rig's fresh slot.
  EXPECT_EQ(native::GENERATION.load(), 2u);
}

TEST_F(SpeechSession, AfterAFailedStartNothingListens) {
  (void)listen();
  rig.capture.fail_with = dto::SpeechProblem::unsupported;
  start(app, "ru", false);
  turn();
  // The earlier listening's slot stays, under a generation no longer current.
  stop(app, false);
  turn();
  // The first listening has no "stopped" of its own, because the sim capture drops it at the next
  // begin() before failing; the one here answers the stop.
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "error:unsupported:сим", "stopped"}));
  EXPECT_TRUE(rig.capture.ended_audio.empty());
}

// Unlike a session where nothing was ever started, the slot here is still the current one with its
// Ear closed, so no further "stopped" is due.
TEST_F(SpeechSession, AStopOrCancelAfterTheListeningClosedDoesNothing) {
  const auto g = listen();
  EXPECT_TRUE(result(g, "дверь", true));
  turn();
  stop(app, false);
  cancel(app, false);
  turn();
  // The page had its "stopped" with the close; the closed Ear takes neither request.
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "final:дверь", "stopped"}));
}

TEST_F(SpeechSession, TheTickerEndsWithin50msOfTheClose) {
  const auto g = listen();
  // Ticks have fallen at 50 and 100 ms. The cancel comes at 120, and the sleeping ticker can
  // notice it at 150 at the earliest.
  advance(120ms);
  EXPECT_EQ(native::threads_alive(), 1u);
  cancel(app, false);
  turn();
  EXPECT_EQ(rig.capture.stopped, std::vector<std::uint64_t>{g});
  EXPECT_EQ(native::threads_alive(), 1u);  // asleep until the tick at 150 ms
  advance(30ms);
  EXPECT_EQ(native::threads_alive(), 0u);
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "stopped"}));
}

TEST_F(SpeechSession, SilenceEndsTheAudioThenTheGraceCloses) {
  const auto g = listen();
  // Both limits lie on the 50 ms tick grid: 8000 ms of silence is tick 160, and 8800, after 800 ms
  // of grace, is tick 176. One millisecond earlier nothing may have happened.
  advance(7999ms);
  EXPECT_TRUE(rig.capture.ended_audio.empty());
  advance(1ms);
  EXPECT_EQ(rig.capture.ended_audio, std::vector<std::uint64_t>{g});
  advance(799ms);
  EXPECT_TRUE(rig.capture.stopped.empty());
  advance(1ms);
  EXPECT_EQ(rig.capture.stopped, std::vector<std::uint64_t>{g});
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "stopped"}));
  advance(50ms);
  EXPECT_EQ(native::threads_alive(), 0u);
}

TEST_F(SpeechSession, AfterAStopPartialsArriveUntilTheGraceCloses) {
  ks_core::log::ScopedCapture log;
  const auto g = listen();
  EXPECT_TRUE(result(g, "дверь", false));
  // The stop comes at 1000 ms, so the grace runs out at 1800. No final arrives by then, and the
  // last partial is sent as the final text.
  advance(1000ms);
  stop(app, false);
  turn();
  EXPECT_EQ(rig.capture.ended_audio, std::vector<std::uint64_t>{g});
  EXPECT_TRUE(result(g, "дверь машины", false));
  stop(app, false);  // a second stop does not restart the grace
  advance(799ms);
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "partial:дверь", "partial:дверь машины"}));
  advance(1ms);
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "partial:дверь", "partial:дверь машины",
                                                  "final:дверь машины", "stopped"}));
  EXPECT_EQ(rig.capture.ended_audio, std::vector<std::uint64_t>{g});
  EXPECT_TRUE(log->contains(ks_core::log::Level::info, "kestrun::speech::native", "окончательный текст"));
  // "дверь машины" is 5 + 1 + 6 = 12 characters but 23 bytes in UTF-8, so a byte count would fail
  // here.
  bool counted = false;
  for (const auto& line : log->lines()) counted = counted || line.find("chars=12") != std::string::npos;
  EXPECT_TRUE(counted) << "the final's length in characters";
}

TEST_F(SpeechSession, AFinalAfterAStopClosesAndIsEmittedBeforeItsStopped) {
  const auto g = listen("en");
  EXPECT_TRUE(result(g, "whoosh", false));
  advance(300ms);
  stop(app, false);
  turn();
  // A final closes the listening at once: the clock stays at 300 ms, with the grace still running.
  EXPECT_TRUE(result(g, "whoosh fast", true));
  EXPECT_TRUE(result(g, "late", false));  // the slot is still this listening's, its Ear closed
  turn();
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "partial:whoosh", "final:whoosh fast", "stopped"}));
}

TEST_F(SpeechSession, TheProgramsCaptureAnswersEveryStartAsUnavailable) {
  ks_core::log::ScopedCapture log;
  // Replaces the rig's sim capture with none and keeps its clock.
  hook_up({&rig.clock, nullptr, {}});
  start(app, "ru", false);
  turn();
  EXPECT_EQ(heard(app), std::vector<std::string>{"error:unavailable"});
  EXPECT_EQ(native::GENERATION.load(), 2u);  // the attempt, then its failure
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "kestrun::speech::native", "голосовой ввод не запустился"));
  bool named = false;
  for (const auto& line : log->lines()) named = named || line.find("problem=Unavailable") != std::string::npos;
  EXPECT_TRUE(named);
  stop(app, false);
  EXPECT_EQ(heard(app).back(), "stopped");
}

TEST_F(SpeechSession, ResultsTicksAndStopsFromManyThreadsCloseOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto before = heard(app).size();
    const auto g = listen();
    std::thread recognizer([&] {
      for (int i = 0; i < 50; ++i) (void)result(g, "дверь " + std::to_string(i), false);
      (void)result(g, "дверь машины", true);
    });
    std::thread user([&] {
      stop(app, false);
      if (round % 2 == 1) cancel(app, false);
      stop(app, false);
    });
    // The capture's list grows over all rounds, so round n is closed once it holds n + 1 entries.
    // 200 steps of 50 ms give 10 s, more than the 8.8 s that silence and grace need.
    for (int i = 0; i < 200 && rig.capture.stopped.size() <= static_cast<std::size_t>(round); ++i) advance(50ms);
    recognizer.join();
    user.join();
    // Longer than the grace and a tick together, so a late second close would show up before the
    // events are counted.
    advance(1000ms);
    const auto all = heard(app);
    const std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "listening");
    EXPECT_EQ(std::count(got.begin(), got.end(), "stopped"), 1);
    // No final is also right: the user thread may close the listening before any text arrives.
    const auto finals = std::count_if(got.begin(), got.end(), [](const auto& e) { return e.starts_with("final:"); });
    EXPECT_LE(finals, 1);
    if (finals == 1) {
      const auto final_at = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.starts_with("final:"); });
      EXPECT_LT(final_at, std::find(got.begin(), got.end(), "stopped"));
    }
    EXPECT_EQ(rig.capture.stopped.size(), static_cast<std::size_t>(round) + 1);
  }
}

TEST_F(SpeechSession, AnEventThatCannotBeSentIsLoggedAndTheListeningGoesOn) {
  ks_core::log::ScopedCapture log;
  const auto g = listen();
  app.recorded().set_failing("окно закрыто");
  // Still true, since a failed send does not reach the Ear. The lost partial is not sent again
  // later, so the list below lacks it.
  EXPECT_TRUE(result(g, "дверь", false));
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "kestrun::speech", "событие голосового ввода не ушло"));
  app.recorded().set_failing("");
  EXPECT_TRUE(result(g, "дверь машины", true));
  turn();
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "final:дверь машины", "stopped"}));
}

// Builds its own rig instead of using the fixture, because the failing spawn has to be passed to
// the rig's constructor.
TEST(SpeechThreads, AThreadThatCannotStartEndsTheListeningOrTheScript) {
  FakeApp app;
  SpeechRig rig([](std::move_only_function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  });
  ks_core::log::ScopedCapture log;
  start(app, "ru", false);
  // Runs the start: the slot opens and "listening" goes out before the ticker's thread is refused,
  // which posts a close for the next turn.
  ASSERT_TRUE(app.loop().run_until([] { return true; }));
  ASSERT_TRUE(app.loop().run_until([] { return true; }));  // the posted close
  EXPECT_EQ(rig.capture.stopped.size(), 1u);
  start(app, "ru", true);
  // The first "stopped" closes the real listening; the second is all the script sends, as its
  // thread never ran.
  EXPECT_EQ(heard(app), (std::vector<std::string>{"listening", "stopped", "stopped"}));
  std::size_t warned = 0;
  for (const auto& line : log->lines()) warned += line.find("голосовой ввод не запустился") != std::string::npos;
  EXPECT_EQ(warned, 2u);
  EXPECT_EQ(native::threads_alive(), 0u);
}

}  // namespace
}  // namespace kestrun::speech
