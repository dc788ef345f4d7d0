// speech/native.hpp: the capture over the machine's own speech services (platform/speech.hpp). On
// the main thread a start checks the two permissions and asks for them when they are not yet
// decided (speech/answer_guard.hpp reports a question left unanswered for 20 s); then the
// capture's worker sets up the listening's parts (speech/listening.hpp: the recognizer of the
// locale, the stream and its tap), and the main thread keeps the live listening. The Ear's end of
// audio and close come back here as end_audio and stop.
//
// Threads: begin, end_audio, stop and the live listening on the main thread, which never waits
// on the sound server or the recognizer: every call into them but the permissions runs on the
// capture's one worker ("ks-speech-worker"), in the order the main thread handed them over, and
// the outcome of a start is posted back; the permission answers on any thread (they only clear
// ASKING, log and post).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ks_runtime/serial_worker.hpp"
#include "platform/speech.hpp"
#include "speech/session.hpp"

namespace kestrun::speech::native {

struct Parts;
struct SetUp;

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
  void wait_idle() { worker_.wait_idle(); }

 private:
  // The live listening, as the main thread sees it.
  struct Session {
    std::shared_ptr<Parts> parts;
    std::uint64_t generation = 0;
    bool audio_end_posted = false;  // end_audio has handed the worker the end of its audio
  };

  // Takes the live listening out and has the worker close it, silently.
  void close_live();
  void set_up(run::App& app, std::string_view locale, std::uint64_t attempt);
  // The set-up's outcome, on the main thread.
  void opened(run::App& app, std::uint64_t attempt, SetUp out);
  // What an answer to a permission question posts: a new attempt, while GENERATION still holds
  // the value it had at the question.
  void restart(run::App& app, std::string_view locale, std::uint64_t asked_at);

  platform::speech::SpeechServices& services_;
  std::optional<Session> live_;      // main thread only
  ks_runtime::SerialWorker worker_;  // last: its thread ends before the rest goes
};

}  // namespace kestrun::speech::native
