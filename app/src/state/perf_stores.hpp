// state/perf_stores.hpp: the measurement mode's switch and the process-wide timing stores, which
// the playback controller and the joystick steps fill and the measurement area (measure/perf.hpp)
// reads out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contract/dto_results.hpp"
#include "contract/release.hpp"

namespace kestrun::perf {

// Whether the mode is on for this kind of build and this environment (KS_PERF exactly "1").
[[nodiscard]] bool mode_for(release::BuildKind build);
// The process's mode, computed once on first use for the running build.
[[nodiscard]] bool enabled();

// One started sound: the times the playback controller measured, in milliseconds.
struct AudioStart {
  std::int64_t file_id = 0;
  double received_ms = 0;      // wall clock when the play was taken
  double started_ms = 0;       // wall clock when the play returned
  double first_output_ms = 0;  // the voice's first output
  double output_latency_ms = 0;
  [[nodiscard]] std::string to_json() const;  // {"fileId", "receivedMs", "startedMs", "firstOutputMs", "outputLatencyMs"}
  bool operator==(const AudioStart&) const = default;
};

// One joystick step and how long it took.
struct JoystickStep {
  dto::JoyDirection direction = dto::JoyDirection::up;
  std::uint64_t took_ms = 0;
  [[nodiscard]] std::string to_json() const;  // {"direction", "tookMs"}
  bool operator==(const JoystickStep&) const = default;
};

// A time the main thread did not answer: noticed at wall-clock `at_ms` since 1970, for `duration_ms`.
struct NativeStall {
  double at_ms = 0;
  double duration_ms = 0;
  [[nodiscard]] std::string to_json() const;  // {"atMs", "durationMs"}
  bool operator==(const NativeStall&) const = default;
};

// A list that only grows, for the life of the process: appends and copies under its own lock.
template <class T>
class Store {
 public:
  void append(T record) {
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  [[nodiscard]] std::vector<T> copy() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> records_;
};

// The stores, created on first use and never freed, so a thread still recording at exit finds
// them. The underrun count grows in every build; the lists only in the mode.
[[nodiscard]] Store<AudioStart>& AUDIO_STARTS();
[[nodiscard]] Store<JoystickStep>& JOYSTICK();
[[nodiscard]] Store<NativeStall>& NATIVE_STALLS();
[[nodiscard]] std::atomic<std::uint64_t>& UNDERRUNS();

// Appends what it is given: the caller has checked the mode.
void record_audio_start(AudioStart record);
// Appends only in the mode.
void record_joystick(dto::JoyDirection direction, std::uint64_t took_ms);

}  // namespace kestrun::perf
