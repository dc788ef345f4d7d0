/*
 * Keeps a measurement run on copied data and local sounds, and times how quickly the main thread
 * answers. guard_startup gathers the environment into a Sandbox, and a message from check_sandbox
 * ends the process before any timing. The watchdog runs on a detached thread: each round posts a
 * Reply to the main thread and waits on the Answer that both sides share, whose mutex guards the
 * two flags. Slow answers are appended to NATIVE_STALLS.
 */
#include "measure/perf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "ks_runtime/main_thread.hpp"
#include "logs/logging.hpp"

namespace kestrun::perf {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrun::perf";
constexpr std::string_view kDataVariable = "KS_DATA_DIR";
constexpr std::string_view kSoundsVariable = "KS_PERF_FOLDER";

// canonical fails for a path that does not exist; the path as written then stands in, so a missing
// folder can still be compared.
fs::path real_or_written(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p : real;
}

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.lexically_normal())
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

std::optional<std::string> read_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !ks_core::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool within(const fs::path& inner, const fs::path& outer) {
  const auto a = components(inner);
  const auto b = components(outer);
  // The size test must come first, since std::equal reads b.size() elements of a. Comparing whole
  // components keeps "/media2/x" out of "/media", which a plain text prefix would let in.
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::expected<fs::path, std::string> check_sandbox(const Sandbox& s) {
  const auto data = s.data_dir ? ks_core::text::trim(*s.data_dir) : std::string_view();
  if (data.empty()) return std::unexpected("KS_PERF=1 без KS_DATA_DIR: замер идёт только на копии папки данных");
  // Both sides are resolved first, so a link that leads to the live folder is refused like the
  // folder's own path.
  if (components(real_or_written(fs::path(data))) == components(real_or_written(s.live_data_dir)))
    return std::unexpected("KS_DATA_DIR = живая папка данных (" + s.live_data_dir.string() +
                           "): замер идёт только на копии");

  const auto sounds = s.sounds_folder ? ks_core::text::trim(*s.sounds_folder) : std::string_view();
  if (sounds.empty()) return std::unexpected("KS_PERF=1 без " + std::string(kSoundsVariable) + ": нужна локальная папка звуков");
  std::error_code ec;
  // Unlike the data folder, the sounds folder must exist: a path that cannot be resolved ends the
  // check with the system's message.
  const auto real = fs::canonical(fs::path(sounds), ec);
  if (ec) return std::unexpected(std::string(kSoundsVariable) + " = " + std::string(sounds) + ": " + ec.message());
  if (!fs::is_directory(real, ec)) return std::unexpected(std::string(kSoundsVariable) + " = " + real.string() + ": не папка");
  // The mount folder is resolved too, because `real` already has its links followed. With "/media"
  // in the list, "/media/usb/loops" is refused while "/media" itself passes.
  for (const auto& volumes : s.other_volumes)
    if (const auto mount = real_or_written(volumes); components(real) != components(mount) && within(real, mount))
      return std::unexpected(std::string(kSoundsVariable) + " = " + real.string() +
                             ": внешний том, замер идёт только на локальных звуках");
  return real;
}

void guard_startup(const fs::path& application_folder) { guard_startup(enabled(), application_folder); }

void guard_startup(bool mode, const fs::path& application_folder) {
  if (!mode) return;
  Sandbox sandbox;
  sandbox.data_dir = read_variable(kDataVariable);
  sandbox.live_data_dir = application_folder;
  sandbox.sounds_folder = read_variable(kSoundsVariable);
  const auto checked = check_sandbox(sandbox);
  if (checked) return;
  ks_core::log::error(kTarget, "замер не начат", {{"error", checked.error()}});
  const std::string line = "Kestrun: замер не начат — " + checked.error() + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
  // As at the window's close: the line reaches the file, and no static destructor runs under the
  // logger's thread.
  (void)logging::flush_logging(std::chrono::seconds(2));
  std::quick_exit(2);
}

namespace {

class SteadyWatchClock final : public WatchClock {
 public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  double wall_ms() override {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool wait(Answer& answer, std::chrono::nanoseconds limit) override {
    std::unique_lock lock(answer.mutex);
    // The predicate is tested before sleeping, so an answer that came before this call is not
    // missed, and a spurious wake-up goes back to waiting. A closed task and a timeout both give
    // false.
    answer.changed.wait_for(lock, limit, [&] { return answer.answered || answer.closed; });
    return answer.answered;
  }
  void pause(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Marks the answer closed when the posted task is dropped without running.
struct Reply {
  // Shared ownership: a task that runs after the watchdog has given up still finds its Answer
  // alive.
  std::shared_ptr<WatchClock::Answer> answer;
  bool sent = false;
  explicit Reply(std::shared_ptr<WatchClock::Answer> a) : answer(std::move(a)) {}
  // The move empties the source, so destroying a moved-from Reply does nothing. Otherwise moving
  // the task into a queue would already mark the answer closed.
  Reply(Reply&& other) noexcept : answer(std::move(other.answer)), sent(other.sent) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  Reply& operator=(Reply&&) = delete;
  ~Reply() { finish(false); }
  void finish(bool answered) {
    // The first call decides: after finish(true) the destructor's finish(false) changes nothing.
    if (!answer || sent) return;
    sent = true;
    {
      const std::lock_guard lock(answer->mutex);
      (answered ? answer->answered : answer->closed) = true;
    }
    answer->changed.notify_all();
  }
};

}  // namespace

WatchClock& steady_watch_clock() {
  // Never deleted, so the detached watchdog can go on using it while static objects are destroyed
  // at exit.
  static auto* clock = new SteadyWatchClock();
  return *clock;
}

void watch_main_thread(ks_runtime::MainThread& main, WatchClock& clock) {
  for (;;) {
    auto answer = std::make_shared<WatchClock::Answer>();
    const auto asked = clock.now();
    if (!main.post([reply = Reply(answer)]() mutable { reply.finish(true); })) return;
    if (!clock.wait(*answer, kAnswerLimit)) return;  // the loop is gone or stuck: nothing to measure against
    // Covers the time the task spent queued as well as the wake-up of this thread. An answer after
    // 120 ms is stored as 120.0 with the wall time of its arrival, not of the question; one after
    // 49 ms is not stored.
    const auto took = clock.now() - asked;
    if (took >= kStallFrom)
      NATIVE_STALLS().append({clock.wall_ms(), std::chrono::duration<double, std::milli>(took).count()});
    clock.pause(kBetweenRounds);
  }
}

void start_watching_main_thread(ks_runtime::MainThread& main) { start_watching_main_thread(enabled(), main); }

void start_watching_main_thread(bool mode, ks_runtime::MainThread& main) {
  if (!mode) return;
  // std::thread throws when the system gives no thread; the program then runs on without stall
  // records.
  try {
    std::thread([&main] {
      ks_core::thread::set_name("ks-perf-watch");
      watch_main_thread(main, steady_watch_clock());
    }).detach();
  } catch (const std::exception& e) {
    ks_core::log::warn(kTarget, "сторож главного потока не поднялся", {{"error", e.what()}});
  }
}

}  // namespace kestrun::perf
