// platform/speech.hpp: what voice input needs of the system: the two permissions (speech
// recognition and the microphone), a recognizer per locale that works on this machine only, and
// an audio engine that captures the default input in float buffers. linux/ has libpulse and
// pocketsphinx behind these; sim/ scripts them for tests (development builds only).
//
// Threads: the permissions run on the main thread, where a permission prompt would belong (this
// build's answer at once). Everything else may wait on the sound server or the disk, so it runs
// off the main thread, on one thread at a time (voice input's own worker): recognizer(), the
// audio engine's members, a recognition's start, end_audio and cancel. Answers, taps, failures
// and results come on threads of the service's own and never wait for the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::platform::speech {

// Speech recognition authorization, by the numbers the permission services use.
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 2;
inline constexpr int kAuthorized = 3;

// A four-character code as one number ('grnt').
[[nodiscard]] constexpr std::uint32_t four_cc(std::string_view code) noexcept {
  std::uint32_t v = 0;
  for (const char c : code.substr(0, 4)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}
// Microphone record permission.
inline constexpr std::uint32_t kGranted = four_cc("grnt");
inline constexpr std::uint32_t kUndetermined = four_cc("undt");
inline constexpr std::uint32_t kDeniedMic = four_cc("deny");

// The record permission's name as the permission service spells it ("granted", "denied",
// "undetermined"); an unknown value as its four characters when they are printable, else "unknown".
[[nodiscard]] std::string record_permission_name(std::uint32_t permission);

class Permissions {
 public:
  virtual ~Permissions() = default;
  [[nodiscard]] virtual int speech_status() = 0;
  // Asks the user; `answer` runs once on any thread with the new status, late or never.
  virtual void request_speech(std::move_only_function<void(int status)> answer) = 0;
  [[nodiscard]] virtual std::uint32_t record_permission() = 0;
  // Asks the user; `answer` runs once on any thread, late or never.
  virtual void request_record(std::move_only_function<void(bool granted)> answer) = 0;
};

struct AudioFormat {
  double rate = 0;  // Hz
  std::uint32_t channels = 0;
  bool interleaved = false;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Float samples, 1.0 = full scale. Deinterleaved: one vector of `frames` samples per channel;
// interleaved: one vector of frames × channels. No vectors at all: no float data.
struct PcmBuffer {
  AudioFormat format;
  std::size_t frames = 0;
  std::vector<std::vector<float>> data;
};

// Called for each captured buffer of 1024 frames on the engine's capture thread.
using Tap = std::function<void(const PcmBuffer& buffer)>;
// Called once, on the engine's capture thread, when the capture broke off (the sound server went
// away or stopped sending); the system's text.
using Failure = std::function<void(const std::string& error)>;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The default input's rate and channel count; the system's text when it cannot be read.
  [[nodiscard]] virtual std::expected<AudioFormat, std::string> input_format() = 0;
  // Starts capturing at the input format, each buffer to `tap`, a break-off to `failed`; the
  // system's text on failure.
  [[nodiscard]] virtual std::expected<void, std::string> start(Tap tap, Failure failed) = 0;
  // Stops after the current buffer; once it returns neither the tap nor `failed` is called again.
  // A second stop does nothing. Returns soon even when the sound server no longer answers.
  virtual void stop() = 0;
};

// A recognizer's answer: a (partial or final) text, or an error's description.
struct Heard {
  std::string text;
  bool is_final = false;
};
using ResultHandler = std::function<void(const std::expected<Heard, std::string>& result)>;

// One recognition: takes the buffers, hands its results to the handler on a thread of its own.
class Recognition {
 public:
  virtual ~Recognition() = default;
  // The tap's thread. A buffer that is not mono is heard by its first channel.
  virtual void append(const PcmBuffer& buffer) = 0;
  // No more audio: the final result follows.
  virtual void end_audio() = 0;
  // Ends the recognition; once it returns the handler is not called again. Does not wait for the
  // recognizer to finish the audio it has.
  virtual void cancel() = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // A running recognition of audio at `rate` Hz; its handler gets partial results too. The reason
  // when none can be started.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Recognition>, std::string> recognize(double rate,
                                                                                          ResultHandler handler) = 0;
};

// Why a locale has no usable recognizer.
enum class Unfit {
  no_recognizer,       // nothing recognises this locale
  no_on_device_model,  // its model is not on this machine
  not_available,       // it is there but cannot run now
};
struct RecognizerRefusal {
  Unfit why = Unfit::no_recognizer;
  std::string detail;  // what is missing or failed; may be empty
};

class SpeechServices {
 public:
  virtual ~SpeechServices() = default;
  [[nodiscard]] virtual Permissions& permissions() = 0;
  // Any thread; returns at once. Starts loading in the background what the first listening would
  // otherwise wait for (a recognizer's model); nothing when there is none or it is loaded.
  virtual void prepare() {}
  // The on-device recognizer for "en-US" or "ru-RU".
  [[nodiscard]] virtual std::expected<std::unique_ptr<Recognizer>, RecognizerRefusal> recognizer(
      std::string_view locale) = 0;
  [[nodiscard]] virtual std::unique_ptr<AudioEngine> audio_engine() = 0;
};

}  // namespace kestrun::platform::speech
