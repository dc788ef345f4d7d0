// platform/sim/speech.hpp: speech services without microphone or recognizer, for tests. The test
// sets the permission statuses and holds each question until it answers it (late, never, or with a
// refusal), sets the input format and the failures of the engine and the recognizer, feeds
// buffers through the tap of the engine last started and hands texts and errors to the latest
// recognition's handler, or breaks off the capture of that engine. It notes the thread of every
// call that voice input must make off the main thread, and can hold the reading of the input format
// until the test lets it go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech.hpp"

namespace kestrun::platform::sim {

class SimSpeech final : public speech::SpeechServices, public speech::Permissions {
 public:
  // What became of one engine and one recognition; shared with the objects handed out.
  struct EngineLog {
    bool started = false;
    std::size_t stops = 0;  // stop() calls while it ran
    speech::Tap tap;        // while started
    speech::Failure failed;  // likewise
  };
  struct RecognitionLog {
    double rate = 0;
    std::vector<speech::PcmBuffer> appended;
    std::size_t ends = 0;  // end_audio() calls
    bool cancelled = false;
    speech::ResultHandler handler;
  };

  // ---- the script ----
  int speech = speech::kAuthorized;
  std::uint32_t record = speech::kGranted;
  std::map<std::string, speech::RecognizerRefusal> refusals;  // by locale; others get a recognizer
  std::optional<std::string> recognize_failure;               // every recognize() fails so
  std::optional<std::string> format_failure;                  // every input_format() fails so
  speech::AudioFormat input{48'000, 2, false};
  std::optional<std::string> start_failure;  // every engine start fails so
  // Set: each input_format() calls it first (on the thread that reads the format).
  std::function<void()> before_format;

  // ---- Permissions ----
  [[nodiscard]] int speech_status() override { return speech; }
  void request_speech(std::move_only_function<void(int status)> answer) override;
  [[nodiscard]] std::uint32_t record_permission() override { return record; }
  void request_record(std::move_only_function<void(bool granted)> answer) override;

  // ---- SpeechServices ----
  [[nodiscard]] speech::Permissions& permissions() override { return *this; }
  [[nodiscard]] std::expected<std::unique_ptr<speech::Recognizer>, speech::RecognizerRefusal> recognizer(
      std::string_view locale) override;
  [[nodiscard]] std::unique_ptr<speech::AudioEngine> audio_engine() override;

  // ---- the test's side ----
  // Questions asked and not yet answered.
  [[nodiscard]] std::size_t speech_questions() const { return speech_answers_.size(); }
  [[nodiscard]] std::size_t record_questions() const { return record_answers_.size(); }
  // Sets the status, then answers the oldest open speech question with it.
  void answer_speech(int status);
  // Sets the permission to granted or denied, then answers the oldest open microphone question.
  void answer_record(bool granted);
  // The tap of the engine last started, with `buffer`; false when no engine runs.
  bool feed(const speech::PcmBuffer& buffer);
  // A result or an error to the latest recognition; false when there is none or it was cancelled.
  bool hear(const std::expected<speech::Heard, std::string>& result);
  // The break-off of the engine last started, with `error`; false when no engine runs.
  bool break_off(const std::string& error);
  // The threads that called recognizer(), the engines' and the recognitions' members other than
  // append, in order.
  [[nodiscard]] std::vector<std::thread::id> service_threads() const;
  void note_thread();  // for the sim's own objects

  [[nodiscard]] std::vector<std::shared_ptr<EngineLog>> engines() const;
  [[nodiscard]] std::vector<std::shared_ptr<RecognitionLog>> recognitions() const;
  [[nodiscard]] std::vector<std::string> locales() const;  // asked of recognizer(), in order

 private:
  mutable std::mutex mutex_;  // over the logs: the tap may run on another thread
  std::vector<std::move_only_function<void(int)>> speech_answers_;
  std::vector<std::move_only_function<void(bool)>> record_answers_;
  std::vector<std::shared_ptr<EngineLog>> engines_;
  std::vector<std::shared_ptr<RecognitionLog>> recognitions_;
  std::vector<std::string> locales_;
  std::vector<std::thread::id> threads_;
};

}  // namespace kestrun::platform::sim
