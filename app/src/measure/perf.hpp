// Area measure/: the measurement mode that times the running program under a script. It includes the
// libraries, logs/ and state/perf_stores.hpp (the switch and the stores, which audition/ and daw/
// fill); start/ and the measurement commands include it.
//
// measure/perf.hpp: the switch and the timing stores (state/perf_stores.hpp), the sandbox check that keeps a
// measurement off the user's real data, the start-up guard and the main-thread watchdog. The mode
// is on only when the release switch lets KS_PERF=1 through, so a build a user gets never turns it
// on; outside it the guard and the watchdog do nothing and the joystick store stays empty.
//
//   perf::guard_startup(application_folder);      // exits with status 2 on a bad sandbox
//   perf::start_watching_main_thread(shell);      // the "ks-perf-watch" thread
//   if (perf::enabled()) perf::record_audio_start({id, received, started, first, latency});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/perf_stores.hpp"

namespace ks_runtime {
class MainThread;
}

namespace kestrun::perf {

// An environment variable's value; none when it is unset or not UTF-8.
[[nodiscard]] std::optional<std::string> read_variable(std::string_view name);
// Whether `inner` is `outer` or lies below it, component by component (a trailing separator
// counts for nothing).
[[nodiscard]] bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// What the sandbox check reads: the two variables as the environment holds them (none: unset or
// not UTF-8) and the data folder the program uses when KS_DATA_DIR is not set.
struct Sandbox {
  std::optional<std::string> data_dir;      // KS_DATA_DIR
  std::filesystem::path live_data_dir;
  std::optional<std::string> sounds_folder;  // KS_PERF_FOLDER
  // Where other volumes are mounted: the desktop's and the administrator's mount folders, and
  // /Volumes, where some machines mount shared disks.
  std::vector<std::filesystem::path> other_volumes{"/Volumes", "/media", "/run/media", "/mnt"};
};
// The real path of the sounds folder, or the first failing message. A folder below one of
// `other_volumes` is on another volume.
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_sandbox(const Sandbox& sandbox);

// Outside the mode nothing. In it, reads the two variables and checks them against the live data
// folder of `application_folder`; a failure logs ERROR "замер не начат" {error}, writes
// "Kestrun: замер не начат — <message>" to standard error and exits with status 2.
void guard_startup(const std::filesystem::path& application_folder);
// The same for a given mode, for tests.
void guard_startup(bool mode, const std::filesystem::path& application_folder);

// The watchdog's time: monotonic nanoseconds, the wall clock, the wait for one answer and the
// pause between rounds. Tests use one where waiting only moves the time on.
class WatchClock {
 public:
  // Filled by the task posted to the main thread; `closed` when the task went without running.
  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool closed = false;
  };
  virtual ~WatchClock() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds now() = 0;
  [[nodiscard]] virtual double wall_ms() = 0;
  // Waits until the answer came or its task closed, at most `limit`; true when it was answered.
  [[nodiscard]] virtual bool wait(Answer& answer, std::chrono::nanoseconds limit) = 0;
  virtual void pause(std::chrono::nanoseconds d) = 0;
};
[[nodiscard]] WatchClock& steady_watch_clock();

inline constexpr std::chrono::nanoseconds kStallFrom = std::chrono::milliseconds(50);
inline constexpr std::chrono::nanoseconds kAnswerLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kBetweenRounds = std::chrono::milliseconds(10);

// The watchdog's rounds on the calling thread, until a post fails, an answer does not come within
// 30 s or its task is dropped; each answer of 50 ms or more appends a NativeStall.
void watch_main_thread(ks_runtime::MainThread& main, WatchClock& clock);

// Outside the mode nothing. In it, starts the detached "ks-perf-watch" thread over the steady
// clock; a thread that cannot start logs WARN "сторож главного потока не поднялся" {error}.
// `main` must live as long as the process.
void start_watching_main_thread(ks_runtime::MainThread& main);
void start_watching_main_thread(bool mode, ks_runtime::MainThread& main);

}  // namespace kestrun::perf
