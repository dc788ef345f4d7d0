/*
 * Simulates speech input: it hands out engines, recognizers and recognitions that write to shared
 * logs, and lets a test play the microphone, the service and the user. A request for permission
 * waits until answer_speech or answer_record settles it. Audio goes in through feed() to the
 * newest engine's tap, and results go through hear() to the newest recognition's handler. The
 * objects handed out use this object's mutex and must not outlive it, and callbacks are called
 * with that mutex released.
 */
#include "platform/sim/speech.hpp"

#include <utility>

namespace kestrun::platform::sim {

namespace {

using speech::PcmBuffer;

// Its failures, format and hook are copies made at creation, so changing them on the SimSpeech
// affects engines made later, not this one. The log is shared and can be read after the engine is
// gone.
class SimEngine final : public speech::AudioEngine {
 public:
  SimEngine(SimSpeech& sim, std::mutex& mutex, std::shared_ptr<SimSpeech::EngineLog> log,
            std::optional<std::string> format_failure, speech::AudioFormat input,
            std::optional<std::string> start_failure, std::function<void()> before_format)
      : sim_(sim),
        mutex_(mutex),
        log_(std::move(log)),
        format_failure_(std::move(format_failure)),
        input_(input),
        start_failure_(std::move(start_failure)),
        before_format_(std::move(before_format)) {}

  std::expected<speech::AudioFormat, std::string> input_format() override {
    // note_thread() locks the same mutex, so it has to come before any lock taken here; the other
    // way round would deadlock.
    sim_.note_thread();
    // Runs unlocked and before the failure check, so the hook may call back into the SimSpeech and
    // runs even when the format is then refused.
    if (before_format_) before_format_();
    if (format_failure_) return std::unexpected(*format_failure_);
    return input_;
  }
  std::expected<void, std::string> start(speech::Tap tap, speech::Failure failed) override {
    sim_.note_thread();
    // A refused start leaves the log untouched, so feed() and break_off() find no running engine.
    if (start_failure_) return std::unexpected(*start_failure_);
    const std::lock_guard lock(mutex_);
    log_->started = true;
    log_->tap = std::move(tap);
    log_->failed = std::move(failed);
    return {};
  }
  void stop() override {
    sim_.note_thread();
    const std::lock_guard lock(mutex_);
    // Stopping an engine that is not running changes nothing, so the count holds only stops that
    // ended a run.
    if (!log_->started) return;
    log_->started = false;
    // Dropping the callbacks also releases whatever they captured.
    log_->tap = nullptr;
    log_->failed = nullptr;
    ++log_->stops;
  }

 private:
  SimSpeech& sim_;
  std::mutex& mutex_;
  std::shared_ptr<SimSpeech::EngineLog> log_;
  std::optional<std::string> format_failure_;
  speech::AudioFormat input_;
  std::optional<std::string> start_failure_;
  std::function<void()> before_format_;
};

class SimRecognition final : public speech::Recognition {
 public:
  SimRecognition(SimSpeech& sim, std::mutex& mutex, std::shared_ptr<SimSpeech::RecognitionLog> log)
      : sim_(sim), mutex_(mutex), log_(std::move(log)) {}
  // Does not note its thread, so the thread that delivers audio is not added to service_threads()
  // from here.
  void append(const PcmBuffer& buffer) override {
    const std::lock_guard lock(mutex_);
    log_->appended.push_back(buffer);
  }
  void end_audio() override {
    sim_.note_thread();
    const std::lock_guard lock(mutex_);
    // Only counts the call: results from hear() are still delivered after the audio ends, until
    // cancel().
    ++log_->ends;
  }
  void cancel() override {
    sim_.note_thread();
    const std::lock_guard lock(mutex_);
    log_->cancelled = true;
  }

 private:
  SimSpeech& sim_;
  std::mutex& mutex_;
  std::shared_ptr<SimSpeech::RecognitionLog> log_;
};

// Holds a reference to the SimSpeech's own list of logs, so each recognition it starts becomes the
// newest one there.
class SimRecognizer final : public speech::Recognizer {
 public:
  SimRecognizer(SimSpeech& sim, std::mutex& mutex, std::vector<std::shared_ptr<SimSpeech::RecognitionLog>>& logs,
                std::optional<std::string> failure)
      : sim_(sim), mutex_(mutex), logs_(logs), failure_(std::move(failure)) {}
  std::expected<std::unique_ptr<speech::Recognition>, std::string> recognize(double rate,
                                                                            speech::ResultHandler handler) override {
    sim_.note_thread();
    // A refused attempt adds no log, so hear() goes on addressing the recognition before it.
    if (failure_) return std::unexpected(*failure_);
    auto log = std::make_shared<SimSpeech::RecognitionLog>();
    log->rate = rate;
    log->handler = std::move(handler);
    {
      // The log joins the list only once its rate and handler are set, so no reader of the list
      // finds it half filled.
      const std::lock_guard lock(mutex_);
      logs_.push_back(log);
    }
    return std::make_unique<SimRecognition>(sim_, mutex_, std::move(log));
  }

 private:
  SimSpeech& sim_;
  std::mutex& mutex_;
  std::vector<std::shared_ptr<SimSpeech::RecognitionLog>>& logs_;
  std::optional<std::string> failure_;
};

}  // namespace

// Only stores the answer. The waiting lists are used without the mutex, so requests and answers
// must not run at the same time.
void SimSpeech::request_speech(std::move_only_function<void(int status)> answer) {
  speech_answers_.push_back(std::move(answer));
}

void SimSpeech::request_record(std::move_only_function<void(bool granted)> answer) {
  record_answers_.push_back(std::move(answer));
}

std::expected<std::unique_ptr<speech::Recognizer>, speech::RecognizerRefusal> SimSpeech::recognizer(
    std::string_view locale) {
  note_thread();
  {
    // Noted before the refusal is looked up, so refused locales are listed as well.
    const std::lock_guard lock(mutex_);
    locales_.emplace_back(locale);
  }
  if (const auto it = refusals.find(std::string(locale)); it != refusals.end()) return std::unexpected(it->second);
  return std::make_unique<SimRecognizer>(*this, mutex_, recognitions_, recognize_failure);
}

std::unique_ptr<speech::AudioEngine> SimSpeech::audio_engine() {
  note_thread();
  auto log = std::make_shared<EngineLog>();
  {
    const std::lock_guard lock(mutex_);
    // The newest engine is last, and that is the one feed() and break_off() act on.
    engines_.push_back(log);
  }
  return std::make_unique<SimEngine>(*this, mutex_, std::move(log), format_failure, input, start_failure,
                                     before_format);
}

// Takes the mutex, so the caller must not hold it. Each call adds an entry, repeats included.
void SimSpeech::note_thread() {
  const std::lock_guard lock(mutex_);
  threads_.push_back(std::this_thread::get_id());
}

std::vector<std::thread::id> SimSpeech::service_threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

bool SimSpeech::break_off(const std::string& error) {
  speech::Failure failed;
  {
    const std::lock_guard lock(mutex_);
    if (engines_.empty() || !engines_.back()->started) return false;
    // Copied out because the callback may well call stop(), which locks the mutex and clears the
    // stored one. The engine counts as started until stop() is called.
    failed = engines_.back()->failed;
  }
  if (failed) failed(error);
  return true;
}

// The status is set before the callback, which therefore already sees the new value. The oldest
// request is answered first; with none waiting, only the status changes.
void SimSpeech::answer_speech(int status) {
  speech = status;
  if (speech_answers_.empty()) return;
  auto answer = std::move(speech_answers_.front());
  // Removed before the call, so an answer that makes a new request adds to a list that is already
  // in order.
  speech_answers_.erase(speech_answers_.begin());
  answer(status);
}

void SimSpeech::answer_record(bool granted) {
  record = granted ? speech::kGranted : speech::kDeniedMic;
  if (record_answers_.empty()) return;
  auto answer = std::move(record_answers_.front());
  record_answers_.erase(record_answers_.begin());
  answer(granted);
}

// False when there is no engine or the newest is not running; an older engine that still runs is
// not tried.
bool SimSpeech::feed(const PcmBuffer& buffer) {
  speech::Tap tap;
  {
    const std::lock_guard lock(mutex_);
    if (engines_.empty() || !engines_.back()->started) return false;
    tap = engines_.back()->tap;
  }
  // Called without a check for an empty tap, so start() must have been given a real one.
  tap(buffer);
  return true;
}

bool SimSpeech::hear(const std::expected<speech::Heard, std::string>& result) {
  speech::ResultHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // Cancelling leaves the handler in the log, so this flag is what keeps late results from
    // reaching it.
    if (recognitions_.empty() || recognitions_.back()->cancelled) return false;
    handler = recognitions_.back()->handler;
  }
  handler(result);
  return true;
}

// The list is a copy, but its entries are the live logs, which go on changing as the engines are
// used.
std::vector<std::shared_ptr<SimSpeech::EngineLog>> SimSpeech::engines() const {
  const std::lock_guard lock(mutex_);
  return engines_;
}

std::vector<std::shared_ptr<SimSpeech::RecognitionLog>> SimSpeech::recognitions() const {
  const std::lock_guard lock(mutex_);
  return recognitions_;
}

std::vector<std::string> SimSpeech::locales() const {
  const std::lock_guard lock(mutex_);
  return locales_;
}

}  // namespace kestrun::platform::sim
