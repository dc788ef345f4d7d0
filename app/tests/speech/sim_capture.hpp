// speech/sim_capture.hpp: a capture without microphone or recognizer, for tests. A start opens
// a listening at once (slot, "listening", ticker) or fails with the problem a test set; it keeps
// the locales it was started in and every end of audio and stop it was asked for, and a stop of
// its live listening emits "stopped". The test feeds recognizer results through with_ear. Main
// thread only, like every capture: the test's loop.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "speech/session.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::testing {

class SimCapture final : public speech::native::Capture {
 public:
  void begin(run::App& app, std::string_view locale) override {
    locales.emplace_back(locale);
    live_.reset();  // a new attempt closes the old listening without an event
    if (fail_with) {
      speech::native::start_failure(app, *fail_with, "сим");
      return;
    }
    const std::uint64_t g = speech::native::open_slot();
    live_ = g;
    audio_on_ = true;
    speech::emit(app, dto::SpeechEvent{dto::SpeechKind::listening, {}, {}, {}});
    speech::native::start_ticker(app, g);
  }
  void end_audio(std::uint64_t generation) override {
    if (live_ != generation || !audio_on_) return;
    audio_on_ = false;
    ended_audio.push_back(generation);
  }
  void stop(run::App& app, std::uint64_t generation) override {
    if (live_ != generation) return;
    live_.reset();
    stopped.push_back(generation);
    speech::emit(app, dto::SpeechEvent{dto::SpeechKind::stopped, {}, {}, {}});
  }

  // The generation of the live listening, if one is live.
  [[nodiscard]] std::optional<std::uint64_t> live() const { return live_; }

  std::optional<dto::SpeechProblem> fail_with;  // set: every start fails so
  std::vector<std::string> locales;
  std::vector<std::uint64_t> ended_audio;  // the generations whose audio was ended
  std::vector<std::uint64_t> stopped;      // the generations closed

 private:
  std::optional<std::uint64_t> live_;
  bool audio_on_ = false;
};

// The speech events among `sent`, each as "kind" followed by ":text", ":problem" and ":detail"
// where those are set ("partial:дверь", "error:denied").
inline std::vector<std::string> speech_lines(const std::vector<ipc::RecordingEmitter::Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) {
    if (s.name != events::speech_event) continue;
    const auto e = nlohmann::json::parse(s.payload);
    std::string line = e["kind"].get<std::string>();
    for (const char* key : {"text", "problem", "detail"})
      if (e[key].is_string()) line += ":" + e[key].get<std::string>();
    out.push_back(std::move(line));
  }
  return out;
}

// Voice input on a hand-driven clock and the sim capture (or another) for one test, from a fresh slot. When it
// goes, it lets every ticker and mock script run out (their listenings gone, the clock moved on)
// before the clock and the application they use go too: declare it after the application.
class SpeechRig {
 public:
  // With `other` the capture hooked up instead of the sim one.
  explicit SpeechRig(speech::Spawn spawn = {}, speech::native::Capture* other = nullptr) {
    speech::native::reset_for_tests();
    speech::hook_up({&clock, other != nullptr ? other : &capture, std::move(spawn)});
  }
  ~SpeechRig() {
    speech::native::reset_for_tests();
    for (int i = 0; i < 100 && speech::native::threads_alive() > 0; ++i) advance(speech::kMockStep);
    EXPECT_EQ(speech::native::threads_alive(), 0u) << "a speech thread did not end";
    speech::hook_up({});
    speech::native::reset_for_tests();
  }
  SpeechRig(const SpeechRig&) = delete;
  SpeechRig& operator=(const SpeechRig&) = delete;

  // Moves the clock on and returns once the speech threads have done all that fell due.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    speech::native::wait_idle();
  }

  timed_queue::ManualWaitClock clock;
  SimCapture capture;
};

}  // namespace kestrun::testing
