/*
 * Runs voice input from start to close over a simulated speech service and a hand-driven clock,
 * and checks what the application hears, what is logged and what became of the engines and
 * recognitions. A World holds one such application. A test sets permissions or failures in the
 * sim, starts, answers questions or feeds sound, and calls turn() so that work passed between the
 * main thread and the capture's worker has run before the checks. GENERATION lives outside World,
 * so tests compare it with a value read earlier, not with a fixed number.
 */
#include "speech/native.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch_fake_app.hpp"
#include "ks_core/log.hpp"
#include "platform/sim/speech.hpp"
#include "speech/answer_guard.hpp"
#include "speech/sim_capture.hpp"

namespace kestrun::speech::native {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimSpeech;
using platform::speech::AudioFormat;
using platform::speech::Heard;
using platform::speech::PcmBuffer;
using Strings = std::vector<std::string>;
namespace ps = platform::speech;

constexpr std::string_view kTarget = "kestrun::speech::native";

// One application with voice input over the sim services, on a hand-driven clock.
struct World {
  // Runs what was posted to the main thread so far and what the capture's worker posts for it,
  // until neither has anything left.
  void turn() {
    // Either side can give the other work: the worker posts to the main thread, and what runs
    // there can hand the worker a new job. The second wait lets such a job post its result before
    // the queue is looked at; without it the loop could end with a result still on its way.
    do {
      capture.wait_idle();
      ASSERT_TRUE(app.loop().run_until([] { return true; }));
      capture.wait_idle();
    } while (app.loop().queued() > 0);
  }
  void advance(std::chrono::milliseconds d) {
    rig.advance(d);
    turn();
  }
  void start(std::string_view language = "en") {
    speech::start(app, language, false);
    turn();
  }
  // A start with these permission statuses.
  void start_with(int speech, std::uint32_t record) {
    sim.speech = speech;
    sim.record = record;
    start();
  }
  Strings heard() { return testing::speech_lines(app.recorded().sent()); }
  bool has_log(ks_core::log::Level level, std::string_view text) { return log->contains(level, kTarget, text); }
  // Searches all captured lines whatever their level or target, so a line from an earlier
  // listening in the same World matches too.
  bool has_line(std::string_view part) {
    const auto lines = log->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  ks_core::log::ScopedCapture log;
  testing::FakeApp app;
  SimSpeech sim;
  // Built on sim and so declared after it: members are destroyed in reverse order, and sim has to
  // outlast the capture.
  NativeCapture capture{sim};
  testing::SpeechRig rig{{}, &capture};  // last: its threads end before the rest goes
};

PcmBuffer stereo(std::vector<float> left, std::vector<float> right, double rate = 48'000) {
  // Read before left is moved into the buffer. It is the frame count for both channels, so right
  // must be as long as left.
  const std::size_t n = left.size();
  return PcmBuffer{AudioFormat{rate, 2, false}, n, {std::move(left), std::move(right)}};
}

std::string joined(const Strings& lines) {
  std::string out;
  for (const auto& l : lines) out += l + " | ";
  return out;
}

// The questions come one after the other: the microphone is asked about once the speech answer has
// been handled on the main thread, and listening begins after the second grant.
TEST(NativeCapture, FirstUseAsksForSpeechThenTheMicrophoneThenListens) {
  World w;
  w.sim.speech = ps::kNotDetermined;
  w.sim.record = ps::kUndetermined;
  w.start();
  EXPECT_EQ(w.sim.speech_questions(), 1u);
  EXPECT_EQ(w.sim.record_questions(), 0u);
  EXPECT_TRUE(w.has_line("голосовой ввод: разрешение на распознавание locale=en-US status=0"));

  w.sim.answer_speech(ps::kAuthorized);
  // Checked before turn(): ASKING must be 0 as soon as the answer arrives, not just once the main
  // thread has handled it.
  EXPECT_EQ(ASKING.load(), 0u);
  w.turn();
  EXPECT_TRUE(w.has_line("голосовой ввод: ответ о распознавании status=3"));
  EXPECT_EQ(w.sim.record_questions(), 1u);
  // The permission was logged as its four-character code read as a number (status=1970168948).
  EXPECT_TRUE(w.has_line("голосовой ввод: разрешение на микрофон status=undetermined"));
  EXPECT_TRUE(w.heard().empty());

  w.sim.answer_record(true);
  w.turn();
  EXPECT_TRUE(w.has_line("голосовой ввод: ответ о микрофоне granted=true"));
  EXPECT_EQ(w.heard(), Strings{"listening"});
  EXPECT_EQ(w.sim.engines().size(), 1u);
  EXPECT_TRUE(w.has_line("голосовой ввод: вход микрофона channels=2 rate=48000"));
  EXPECT_TRUE(w.has_line("голосовой ввод: слушаю generation=" + std::to_string(GENERATION.load())));
}

// A status outside the known ones counts as denied, as the row with 7 shows. In all rows the
// attempt ends before an engine is made.
TEST(NativeCapture, RefusedOrRestrictedPermissionsEndInOneProblem) {
  struct Case {
    const char* name;
    int speech;
    std::uint32_t record;
    int speech_answer;  // -1: no question
    int record_answer;  // -1: no question, 0 refused, 1 granted
    const char* want;
  };
  const Case cases[] = {
      {"speech refused in the prompt", ps::kNotDetermined, ps::kGranted, 1, -1, "error:denied"},
      {"speech still undetermined after the answer", ps::kNotDetermined, ps::kGranted, ps::kNotDetermined, -1,
       "error:denied"},
      {"speech denied before", 1, ps::kGranted, -1, -1, "error:denied"},
      {"an unknown speech status", 7, ps::kGranted, -1, -1, "error:denied"},
      {"speech restricted", ps::kRestricted, ps::kGranted, -1, -1, "error:restricted"},
      {"microphone refused in the prompt", ps::kAuthorized, ps::kUndetermined, -1, 0, "error:micDenied"},
      {"microphone denied before", ps::kAuthorized, ps::kDeniedMic, -1, -1, "error:micDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.start_with(c.speech, c.record);
    // The first test sees kNotDetermined logged as status=0, so the row that answers with it
    // passes this check too; -1 is what stands for no question.
    if (c.speech_answer >= 0) {
      w.sim.answer_speech(c.speech_answer);
      w.turn();
    }
    if (c.record_answer >= 0) {
      w.sim.answer_record(c.record_answer == 1);
      w.turn();
    }
    EXPECT_EQ(w.heard(), Strings{c.want});
    EXPECT_TRUE(w.sim.engines().empty());
    EXPECT_FALSE(w.has_log(ks_core::log::Level::warn, "голосовой ввод не запустился"));
  }
}

// The wait lasts 20 s: nothing is reported at 19,999 ms, the error comes at 20,000. The question
// can still be answered afterwards, and a grant then goes on to listening although the error has
// been sent.
TEST(NativeCapture, AQuestionLeftOpenReportsOnceAndALateGrantStillListens) {
  struct Case {
    const char* name;
    int speech;
    std::uint32_t record;
    const char* want;
  };
  const Case cases[] = {
      {"speech", ps::kNotDetermined, ps::kGranted, "error:denied:нет ответа на вопрос о разрешении: распознавание речи"},
      {"microphone", ps::kAuthorized, ps::kUndetermined, "error:micDenied:нет ответа на вопрос о разрешении: микрофон"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.start_with(c.speech, c.record);
    w.advance(19'999ms);
    EXPECT_TRUE(w.heard().empty());
    w.advance(1ms);
    EXPECT_EQ(w.heard(), Strings{c.want});
    EXPECT_TRUE(w.has_log(ks_core::log::Level::warn, "голосовой ввод: служба разрешений не ответила"));
    EXPECT_EQ(ASKING.load(), 0u);
    w.advance(30s);
    EXPECT_EQ(w.heard().size(), 1u);  // once

    // The other permission is already granted in both rows, so this one answer is enough to start
    // listening.
    if (c.speech == ps::kNotDetermined) w.sim.answer_speech(ps::kAuthorized);
    else w.sim.answer_record(true);
    w.turn();
    EXPECT_EQ(w.heard(), (Strings{c.want, "listening"}));
  }
}

// Guards a fixed bug: the answers to the questions and the worker's set-up kept the caller's view
// of the locale, read after the caller's text had gone.
TEST(NativeCapture, TheLocaleOutlivesTheCallersText) {
  World w;
  w.sim.speech = ps::kNotDetermined;
  w.sim.record = ps::kUndetermined;
  {
    auto text = std::make_unique<char[]>(6);
    std::memcpy(text.get(), "en-US", 6);
    w.capture.begin(w.app, std::string_view(text.get(), 5));
    // The text is overwritten and then freed before the first turn(), so work that runs later can
    // find en-US only in a copy of its own.
    std::memset(text.get(), 'x', 5);
  }
  w.turn();
  w.sim.answer_speech(ps::kAuthorized);
  w.turn();
  w.sim.answer_record(true);
  w.turn();
  EXPECT_EQ(w.sim.locales(), Strings{"en-US"});
  EXPECT_EQ(w.sim.engines().size(), 1u);
}

// The microphone must not switch on after the user gave up on voice input.
TEST(NativeCapture, AnAnswerAfterAStopCancelOrNewerStartDoesNotListenForTheOldAttempt) {
  enum class Then { stop, cancel, newer_start };
  struct Case {
    const char* name;
    Then then;
    Strings want;
  };
  // The newer start expects no line: the answer belongs to the older question, and the newer
  // attempt is still waiting for its own.
  const Case cases[] = {
      {"stop", Then::stop, {"stopped"}},
      {"cancel", Then::cancel, {"stopped"}},
      {"newer start", Then::newer_start, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sim.speech = ps::kNotDetermined;
    w.start();
    ASSERT_EQ(w.sim.speech_questions(), 1u);
    switch (c.then) {
      case Then::stop: speech::stop(w.app, false); break;
      case Then::cancel: speech::cancel(w.app, false); break;
      case Then::newer_start: w.start(); break;
    }
    w.sim.answer_speech(ps::kAuthorized);  // the first question's answer
    w.turn();
    EXPECT_EQ(w.heard(), c.want);
    EXPECT_TRUE(w.sim.engines().empty());
    w.advance(kAnswerWait);  // no guard reports the first question either
    // The newer attempt's own question is still open after the wait and may be reported by now, so
    // its lines are not compared here.
    if (c.then != Then::newer_start) {
      EXPECT_EQ(w.heard(), c.want);
    }
  }
}

// A first start succeeds, then the sim is made to fail and a second start follows. The failing
// attempt must still close the first listening, without a stopped line, and send one error, so
// afterwards no listening is left, not even the old one.
TEST(NativeCapture, EachStartFailureClosesTheOldListeningWarnsAndRaisesTheGeneration) {
  struct Case {
    const char* name;
    std::function<void(SimSpeech&)> arrange;
    const char* want;
    const char* variant;
    // If GENERATION is 4 once the first listening runs, it must be 6 after the failed start, at
    // whichever step the set-up broke.
    std::uint64_t raised;  // GENERATION over the attempt
  };
  const Case cases[] = {
      {"no recognizer",
       [](SimSpeech& s) { s.refusals["en-US"] = {ps::Unfit::no_recognizer, ""}; },
       "error:unsupported", "problem=Unsupported", 2},
      {"no model", [](SimSpeech& s) { s.refusals["en-US"] = {ps::Unfit::no_on_device_model, "нет модели: /x/en-us"}; },
       "error:noOnDeviceModel:нет модели: /x/en-us", "problem=NoOnDeviceModel", 2},
      {"not available", [](SimSpeech& s) { s.refusals["en-US"] = {ps::Unfit::not_available, "ps_init"}; },
       "error:unavailable:ps_init", "problem=Unavailable", 2},
      // The listening's slot opens only once the set-up has worked.
      {"no sound server", [](SimSpeech& s) { s.format_failure = "Connection refused"; },
       "error:failed:Connection refused", "problem=Failed", 2},
      {"no mono format", [](SimSpeech& s) { s.input.rate = 0; }, "error:failed:моно-формат не создан",
       "problem=Failed", 2},
      {"no recognition", [](SimSpeech& s) { s.recognize_failure = "no thread"; }, "error:failed:no thread",
       "problem=Failed", 2},
      {"the stream refused", [](SimSpeech& s) { s.start_failure = "Access denied"; }, "error:failed:Access denied",
       "problem=Failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.start();
    ASSERT_EQ(w.heard(), Strings{"listening"});
    c.arrange(w.sim);
    const std::uint64_t before = GENERATION.load();
    w.start();
    EXPECT_EQ(w.heard(), (Strings{"listening", c.want})) << joined(w.heard());
    EXPECT_EQ(GENERATION.load(), before + c.raised);
    EXPECT_TRUE(w.has_log(ks_core::log::Level::warn, "голосовой ввод не запустился"));
    EXPECT_TRUE(w.has_line(c.variant));
    // The old listening went first, silently; nothing of the failed attempt keeps running.
    const auto engines = w.sim.engines();
    // The front engine and recognition belong to the listening that worked. A set-up that fails
    // early may add none of its own, so the loops below go over whatever was made.
    EXPECT_EQ(engines.front()->stops, 1u);
    EXPECT_TRUE(w.sim.recognitions().front()->cancelled);
    for (const auto& e : engines) EXPECT_FALSE(e->started);
    for (const auto& r : w.sim.recognitions()) EXPECT_TRUE(r->cancelled);
    // Voice input still answers a stop.
    speech::stop(w.app, false);
    w.turn();
    EXPECT_EQ(w.heard().back(), "stopped");
  }
}

// A stereo buffer goes on as its louder channel: in the first, right peaks at 0.388 against 0.2;
// in the second, left peaks at 0.412 against 0.1. The logged peaks are kept per channel over the
// whole listening: left max(0.2, 0.412) = 0.412, right max(0.388, 0.1) = 0.388. The interleaved
// buffer counts towards buffers=3, but its 0.9 does not enter the peaks.
TEST(NativeCapture, TheTapHandsMonoBuffersOnAndTheCloseLogsBuffersAndPeaks) {
  World w;
  w.start();
  const std::uint64_t g = GENERATION.load();
  ASSERT_TRUE(w.sim.feed(stereo({0.1F, -0.2F}, {0.388F, -0.3F})));     // right louder
  ASSERT_TRUE(w.sim.feed(stereo({0.412F, 0.4F}, {0.0F, 0.1F})));       // left louder
  ASSERT_TRUE(w.sim.feed(PcmBuffer{AudioFormat{48'000, 2, true}, 1, {{0.9F, 0.9F}}}));  // interleaved: unchanged
  const auto r = w.sim.recognitions().at(0);
  EXPECT_EQ(r->rate, 48'000);
  ASSERT_EQ(r->appended.size(), 3u);
  EXPECT_EQ(r->appended[0].data, (std::vector<std::vector<float>>{{0.388F, -0.3F}}));
  EXPECT_EQ(r->appended[1].data, (std::vector<std::vector<float>>{{0.412F, 0.4F}}));
  EXPECT_EQ(r->appended[1].format, (AudioFormat{48'000, 1, false}));
  EXPECT_TRUE(r->appended[2].format.interleaved);

  w.capture.stop(w.app, g);
  w.turn();
  EXPECT_TRUE(w.has_line("голосовой ввод: слушание закрыто buffers=3 peaks=0.412 0.388"));
  EXPECT_EQ(w.heard(), (Strings{"listening", "stopped"}));
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(w.sim.feed(stereo({0.1F}, {0.1F})));  // the engine stopped
  // A second listening begins with fresh counts.
  w.start();
  w.capture.stop(w.app, GENERATION.load());
  w.turn();
  // The first listening logged buffers=3, so this line can come from the second close alone.
  EXPECT_TRUE(w.has_line("голосовой ввод: слушание закрыто buffers=0 peaks="));
}

// The generation says which listening a call is meant for. Calls with g + 1 and g - 1 must neither
// touch the engine nor send a line.
TEST(NativeCapture, EndAudioStopsTheEngineOnceAndOnlyForItsListening) {
  World w;
  w.start();
  const std::uint64_t g = GENERATION.load();
  w.capture.end_audio(g + 1);  // not live
  w.capture.stop(w.app, g - 1);
  w.turn();
  EXPECT_EQ(w.sim.engines().at(0)->stops, 0u);
  EXPECT_EQ(w.heard(), Strings{"listening"});

  // The second call finds the audio already ended, so the engine is stopped once and the
  // recognition is told of the end once.
  w.capture.end_audio(g);
  w.capture.end_audio(g);
  w.turn();
  EXPECT_EQ(w.sim.engines().at(0)->stops, 1u);
  EXPECT_EQ(w.sim.recognitions().at(0)->ends, 1u);
  EXPECT_FALSE(w.sim.recognitions().at(0)->cancelled);  // the final text is still to come
  // The close leaves the engine alone, as it has already stopped, and cancels the recognition.
  w.capture.stop(w.app, g);
  w.turn();
  EXPECT_EQ(w.sim.engines().at(0)->stops, 1u);
  EXPECT_TRUE(w.sim.recognitions().at(0)->cancelled);
}

TEST(NativeCapture, AStartWhileListeningClosesTheOldOneSilently) {
  World w;
  w.start();
  const std::uint64_t old = GENERATION.load();
  w.start();
  EXPECT_GT(GENERATION.load(), old);
  EXPECT_EQ(w.heard(), (Strings{"listening", "listening"}));
  ASSERT_EQ(w.sim.engines().size(), 2u);
  EXPECT_EQ(w.sim.engines()[0]->stops, 1u);
  EXPECT_TRUE(w.sim.recognitions()[0]->cancelled);
  EXPECT_TRUE(w.sim.engines()[1]->started);
  // It carries the older generation, so the engine of the new listening must stay on.
  w.capture.stop(w.app, old);  // a late close of the old one
  w.turn();
  EXPECT_TRUE(w.sim.engines()[1]->started);
}

// A final text closes the listening without a stop from the user, and so does an error when
// nothing was heard before it.
TEST(NativeCapture, ResultsAndErrorsReachTheEar) {
  {
    World w;
    w.start();
    ASSERT_TRUE(w.sim.hear(Heard{"open", false}));
    ASSERT_TRUE(w.sim.hear(Heard{"open the door", true}));
    w.turn();
    EXPECT_EQ(w.heard(), (Strings{"listening", "partial:open", "final:open the door", "stopped"}));
  }
  {
    World w;
    w.start();
    ASSERT_TRUE(w.sim.hear(std::unexpected(std::string("the decoder failed"))));
    w.turn();
    EXPECT_TRUE(w.has_line("голосовой ввод: ошибка распознавания error=the decoder failed"));
    EXPECT_EQ(w.heard(), (Strings{"listening", "error:failed:the decoder failed", "stopped"}));
  }
  {
    // The user's stop ends the audio; the recognizer's final text closes.
    World w;
    w.start();
    speech::stop(w.app, false);
    w.turn();
    // The audio has ended but the listening is still open; the stopped line comes with the final
    // text below.
    EXPECT_EQ(w.sim.engines().at(0)->stops, 1u);
    ASSERT_TRUE(w.sim.hear(Heard{"door", true}));
    w.turn();
    EXPECT_EQ(w.heard(), (Strings{"listening", "final:door", "stopped"}));
  }
}

// For ThreadSanitizer: the tap and the recognizer on threads of their own while the ticker runs
// and the main thread stops and closes.
TEST(NativeCapture, TapRecognizerTickerAndMainThreadTogether) {
  World w;
  w.start();
  std::thread tap([&] {
    for (int i = 0; i < 200; ++i) (void)w.sim.feed(stereo(std::vector<float>(64, 0.1F), std::vector<float>(64, 0.2F)));
  });
  std::thread recognizer([&] {
    for (int i = 0; i < 50; ++i) (void)w.sim.hear(Heard{"door " + std::to_string(i), false});
  });
  for (int i = 0; i < 10; ++i) w.advance(50ms);
  // Both threads are joined before the stop: a stopped engine refuses buffers, and the close has
  // to log all 200.
  tap.join();
  recognizer.join();
  speech::stop(w.app, false);
  w.turn();
  (void)w.sim.hear(Heard{"door", true});
  w.turn();
  EXPECT_EQ(w.heard().back(), "stopped");
  EXPECT_TRUE(w.has_line("buffers=200 peaks=0.100 0.200"));
}

// The window's thread asks for the permissions only: the recognizer, the sound server and the
// stream may each keep their caller waiting, and they were called on it.
TEST(NativeCapture, OnlyThePermissionsAreAskedOnTheMainThread) {
  World w;
  w.start();
  ASSERT_TRUE(w.sim.feed(stereo({0.1F}, {0.2F})));
  speech::stop(w.app, false);  // the end of audio
  w.turn();
  ASSERT_TRUE(w.sim.hear(Heard{"door", true}));
  w.turn();
  w.start();
  speech::cancel(w.app, false);  // the close
  w.turn();
  EXPECT_EQ(w.heard(), (Strings{"listening", "final:door", "stopped", "listening", "stopped"}));
  const auto threads = w.sim.service_threads();
  // Two set-ups of five calls already make ten. Without this floor the loop below would also pass
  // on an empty list.
  EXPECT_GE(threads.size(), 10u);  // recognizer, engine, format, recognize, start; stop, end; twice over
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

// Guards a stalled sound server: the window went on only once the server answered. Now the
// set-up waits on the worker, and what the user did meanwhile decides what becomes of it.
TEST(NativeCapture, WhatTheUserDidDuringTheSetUpDecidesWhatBecomesOfIt) {
  enum class Then { stop, cancel, newer_start };
  struct Case {
    const char* name;
    Then then;
    Strings want;
  };
  const Case cases[] = {
      {"stop", Then::stop, {"stopped"}},
      {"cancel", Then::cancel, {"stopped"}},
      {"newer start", Then::newer_start, {"listening"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::mutex m;
    std::condition_variable changed;
    bool held = false, released = false;
    int formats = 0;
    // This hook runs on the capture's worker while the test goes on in the main thread, so the
    // flags they share are read and written under m.
    w.sim.before_format = [&] {
      std::unique_lock lock(m);
      if (++formats > 1) return;  // only the first attempt's server stalls
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    // Not w.start(): its turn() waits for the worker to be idle, and the worker is about to stall
    // until released is set. The newer start below avoids it for the same reason.
    speech::start(w.app, "en", false);
    ASSERT_TRUE(w.app.loop().run_until([] { return true; }));
    {
      std::unique_lock lock(m);
      // Makes sure the worker stands in the hook; otherwise the stop or cancel could come before
      // the set-up had got that far.
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
    }
    // The main thread goes on meanwhile.
    switch (c.then) {
      case Then::stop: speech::stop(w.app, false); break;
      case Then::cancel: speech::cancel(w.app, false); break;
      case Then::newer_start:
        speech::start(w.app, "en", false);
        ASSERT_TRUE(w.app.loop().run_until([] { return true; }));
        break;
    }
    // A stop or cancel is answered during the stall. The newer start has nothing to show yet,
    // since its set-up still waits for the stalled worker.
    EXPECT_EQ(w.heard(), c.then == Then::newer_start ? Strings{} : c.want);
    {
      const std::lock_guard lock(m);
      released = true;
    }
    changed.notify_all();
    w.turn();
    EXPECT_EQ(w.heard(), c.want);
    const auto engines = w.sim.engines();
    ASSERT_EQ(engines.size(), c.then == Then::newer_start ? 2u : 1u);
    EXPECT_FALSE(engines[0]->started);
    EXPECT_TRUE(w.sim.recognitions().at(0)->cancelled);
    if (c.then == Then::newer_start) {
      EXPECT_TRUE(engines[1]->started);
    }
  }
}

// A break-off ends like an error with nothing heard: one failed error that carries the reason,
// then the close, with no stop from the user.
TEST(NativeCapture, ACaptureThatBreaksOffEndsTheListeningAsFailed) {
  World w;
  w.start();
  ASSERT_TRUE(w.sim.break_off("PulseAudio: нет звука 3 с"));
  w.turn();
  EXPECT_EQ(w.heard(), (Strings{"listening", "error:failed:PulseAudio: нет звука 3 с", "stopped"}));
  EXPECT_TRUE(w.has_log(ks_core::log::Level::warn, "голосовой ввод: микрофон замолчал"));
  EXPECT_FALSE(w.sim.engines().at(0)->started);
  EXPECT_TRUE(w.sim.recognitions().at(0)->cancelled);
}

}  // namespace
}  // namespace kestrun::speech::native
