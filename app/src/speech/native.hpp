// speech/native.hpp: the capture over the machine's own speech services (platform/speech.hpp). On
// the main thread a start checks the two permissions and asks for them when they are not yet
// decided (a guard reports a question left unanswered for 20 s); then the capture's worker picks
// the on-device recognizer of the locale and starts the audio engine with a tap that hands the
// loudest channel of each buffer to the recognition, and the main thread keeps the live listening
// in `SESSION`. The recognition's results and errors and the engine's break-off go to the
// listening's Ear through with_ear; the Ear's end of audio and close come back here as end_audio
// and stop.
//
// Threads: begin, end_audio, stop and every use of `SESSION` on the main thread, which never
// waits on the sound server or the recognizer: every call into them but the permissions runs on
// the capture's one worker ("ks-speech-worker"), in the order the main thread handed them over,
// and the outcome of a start is posted back; the tap and mono_of on the engine's capture thread
// (they touch only BUFFERS and the peaks under their lock); the result and failure handlers on the
// recognition's and the engine's threads; the permission answers on any thread (they only clear
// ASKING, log and post); the guard on a speech thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/speech.hpp"
#include "speech/session.hpp"

namespace kestrun::speech::native {

// The labels of the two permission questions, as the no-answer guard names them.
inline constexpr std::string_view kSpeechQuestion = "распознавание речи";
inline constexpr std::string_view kMicQuestion = "микрофон";
inline constexpr std::chrono::seconds kAnswerWait{20};
inline constexpr std::string_view kNoMonoFormat = "моно-формат не создан";

// Buffers the tap has taken in the current listening.
extern std::atomic<std::uint64_t> BUFFERS;

// The capture to hook up (speech::hook_up). `services` must outlive it; destroying it (main
// thread) closes a live listening without an event and waits for its worker to finish.
class NativeCapture final : public Capture {
 public:
  explicit NativeCapture(platform::speech::SpeechServices& services);
  ~NativeCapture() override;
  NativeCapture(const NativeCapture&) = delete;
  NativeCapture& operator=(const NativeCapture&) = delete;

  // Closes the live listening silently, then checks the permissions (asking when undecided) and
  // hands the rest to the worker: the recognizer and the audio. Then, back on the main thread,
  // listens or reports one problem, unless a stop, a cancel or a newer start came meanwhile.
  void begin(run::App& app, std::string_view locale) override;
  // Stops the audio of that listening once; its recognition goes on to the final text.
  void end_audio(std::uint64_t generation) override;
  // Closes that listening, logs its buffers and peaks and emits "stopped".
  void stop(run::App& app, std::uint64_t generation) override;

  // For tests: blocks until the worker has done all it was given so far.
  void wait_idle();

 private:
  class Worker;
  struct SetUp;
  // Takes the live session out of SESSION and has the worker close it, silently.
  void close_live();
  void set_up(run::App& app, std::string_view locale, std::uint64_t attempt);
  // The set-up's outcome, on the main thread.
  void opened(run::App& app, std::uint64_t attempt, SetUp out);
  // What an answer to a permission question posts: a new attempt, while GENERATION still holds
  // the value it had at the question.
  void restart(run::App& app, std::string_view locale, std::uint64_t asked_at);

  platform::speech::SpeechServices& services_;
  std::unique_ptr<Worker> worker_;
};

// Arms the no-answer guard of a question labelled `what` for the current GENERATION, which it
// returns: after 20 s on the hooked-up clock, unless an answer, a stop, a cancel or a newer
// question cleared or replaced ASKING, it clears ASKING, logs WARN and emits the error.
std::uint64_t await_answer(run::App& app, std::string_view what);

// The tap's body, on the capture thread: counts the buffer and appends its mono version to the
// request, or the buffer itself when it has none.
void tap(const platform::speech::PcmBuffer& buffer, const platform::speech::AudioFormat& mono,
         platform::speech::Recognition& request);
// One channel at `rate`; none for a rate that is not a positive finite number.
[[nodiscard]] std::optional<platform::speech::AudioFormat> mono_format(double rate);
// The loudest channel of a deinterleaved buffer as a buffer of format `mono` (the greatest energy;
// the lower channel on a tie), its peaks raised in the listening's peaks; none for a buffer with
// no channels, no float data, interleaved samples or fewer samples than it claims.
[[nodiscard]] std::optional<platform::speech::PcmBuffer> mono_of(const platform::speech::PcmBuffer& buffer,
                                                                 const platform::speech::AudioFormat& mono);
// The peaks of the current listening, three decimals each, joined by single spaces.
[[nodiscard]] std::string peaks_text();

}  // namespace kestrun::speech::native
