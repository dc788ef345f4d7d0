// speech/listening.hpp: what one native listening listens with, and the capture worker's calls
// into it: the set-up (the recognizer, the sound server's input format, the recognition, the
// stream with its tap), the end of its audio and its close. The results and the stream's
// break-off go to the listening's Ear through with_ear, under the generation the main thread
// gives the listening once it has opened its slot.
//
// Threads: set_up_parts, end_parts_audio and close_parts on the capture's one worker, which alone
// calls into a listening's parts; the tap on the engine's capture thread; the result and failure
// handlers on the recognition's and the engine's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/dto_results.hpp"
#include "platform/speech.hpp"
#include "speech/tap.hpp"

namespace kestrun::run {
class App;
}

namespace kestrun::speech::native {

inline constexpr std::string_view kNoMonoFormat = "моно-формат не создан";

// The recognizer outlives its recognition, and the engine (whose tap holds the recognition and
// the tally) goes first.
struct Parts {
  // Worker only:
  std::unique_ptr<platform::speech::Recognizer> recognizer;
  std::unique_ptr<platform::speech::Recognition> recognition;  // the request and its task; null once cancelled
  std::unique_ptr<platform::speech::AudioEngine> engine;
  bool audio_running = false;  // the engine runs and the request still takes audio
  // Any thread:
  Tally tally;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    engine.reset();
    recognition.reset();
  }
};

// The generation a listening's results go to: 0 (no slot has it, so they are dropped) until the
// main thread opens the listening's slot and stores its generation here.
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the set-up of one attempt came to.
struct SetUp {
  std::shared_ptr<Parts> parts;  // null on failure; otherwise listening, audio running
  Generation generation;
  dto::SpeechProblem problem = dto::SpeechProblem::failed;
  std::optional<std::string> detail;
  platform::speech::AudioFormat input;
};

// Makes the recognizer of `locale` (it may wait for its model), asks the sound server for the
// input format, starts a recognition at the mono rate and the stream with the tap. On a failure,
// what was started is closed again and the problem and detail say why.
[[nodiscard]] SetUp set_up_parts(run::App& app, platform::speech::SpeechServices& services, std::string_view locale);
// Stops the stream and ends the request's audio, once; the recognition goes on to its final text.
void end_parts_audio(Parts& parts);
// The audio off, then the recognition cancelled (which ends its audio too, and no final text
// follows it).
void close_parts(Parts& parts);

}  // namespace kestrun::speech::native
