// ks_audio/service.hpp: the preview service. It turns clicks into analysis work without blocking
// the caller: the file on screen is analysed first on one pass thread, its windows, sketches and
// sync points follow on one window thread, and only when the user has been quiet for a moment do
// idle workers fill the sketch store in the background. Newer requests stop stale work at once
// through shared cancel flags.
//
//   auto service = PreviewService::start_with(cache, {.partial_interval = 100ms});
//   service->sketch_watched(path, watcher, [](std::expected<Sketch, AudioError> got) { ... });
//
// start_with starts the threads; destroying the service stops them: it raises every cancel flag,
// joins every thread it started (the window thread first runs the tasks already queued) and
// releases, without calling them, the one-shot callbacks still waiting for a pass. Quick sketch
// threads are detached and own what they touch, so they may outlive the service.
//
// Every request may be called from any thread and returns quickly. Each one-shot callback is
// called exactly once while the service runs: on the caller's thread for the immediate answers (a
// stored sketch; a sync point for a file that is not selected), else on the window thread, one
// after another in queue order, so a callback must not wait for another answer of the service.
// Watchers run on the pass thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ks_audio/details_cache.hpp"
#include "ks_audio/error.hpp"
#include "ks_audio/sketch.hpp"
#include "ks_audio/syncpoint.hpp"
#include "ks_audio/window.hpp"
#include "ks_core/model.hpp"

namespace ks_audio::store {
class SketchStore;
}

namespace ks_audio::service {

inline constexpr std::string_view kLogTarget = "ks_audio::service";

using Instant = std::chrono::steady_clock::time_point;

// Why an idle worker took a file; the workers use visible and background.
enum class Priority { selected, window, visible, background };
[[nodiscard]] std::string_view name(Priority priority) noexcept;  // "Selected" … "Background"

// Seams for tests; each runs on the thread named, outside the scheduler lock, and may block.
struct TestHooks {
  // Pass thread, before every block of the selected file's pass, with the pass's cancel flag.
  std::function<void(const std::filesystem::path&, const std::atomic<bool>& cancel)> pass_block;
  // Idle worker, before every block of a sketch pass, with the job's cancel flag.
  std::function<void(const std::filesystem::path&, const std::atomic<bool>& cancel)> low_block;
  // Quick sketch thread: first thing, and last thing whatever the outcome.
  std::function<void(const std::filesystem::path&)> quick_start;
  std::function<void(const std::filesystem::path&)> quick_end;
};

struct PreviewOptions {
  std::optional<unsigned> idle_workers;             // raised to at least 1; absent: from the core count
  std::optional<unsigned> quick_threads;            // as given (0: no quick sketches); absent: from the core count
  std::chrono::milliseconds partial_interval{100};  // least time between two partial sketches
  std::shared_ptr<const std::function<void()>> on_thread_start;  // first on every idle worker thread

  // For tests: the core count in place of cores(), the clock behind every timing rule, and the
  // quiet time before idle work starts.
  std::optional<unsigned> cores;
  std::function<Instant()> now;  // absent: the steady clock
  std::chrono::milliseconds idle_gate{150};
  TestHooks hooks;
};

// The counters; they only grow while the service lives (max_pass_queue is a running maximum).
struct PreviewStats {
  std::uint64_t passes_started = 0;          // "passesStarted"
  std::uint64_t passes_finished = 0;         // "passesFinished"
  std::uint64_t passes_cancelled = 0;        // "passesCancelled"
  std::uint64_t windows_built = 0;           // "windowsBuilt"
  std::uint64_t windows_cancelled = 0;       // "windowsCancelled"
  std::uint64_t max_pass_queue = 0;          // "maxPassQueue"
  std::uint64_t low_started = 0;             // "lowStarted"
  std::uint64_t low_finished = 0;            // "lowFinished"
  std::uint64_t low_started_while_busy = 0;  // "lowStartedWhileBusy"
  std::uint64_t low_audio_seconds = 0;       // "lowAudioSeconds"
  std::uint64_t quick_sketches = 0;          // "quickSketches"
  friend bool operator==(const PreviewStats&, const PreviewStats&) = default;
};

using SketchResult = std::expected<sketch::Sketch, AudioError>;
using WindowResult = std::expected<window::PreviewWindow, AudioError>;
using SyncResult = std::expected<syncpoint::SmartSync, AudioError>;
using SketchCallback = std::move_only_function<void(SketchResult)>;
using WindowCallback = std::move_only_function<void(WindowResult)>;
using SyncCallback = std::move_only_function<void(SyncResult)>;
// Receives partial sketches, any number of times; copy what is kept.
using SketchWatcher = std::shared_ptr<const std::function<void(const sketch::Sketch&)>>;

// The number of online processors; 1 when the system reports 0 or fails.
[[nodiscard]] unsigned cores() noexcept;

// Thread counts for a core count: idle workers 1 below 4 cores, half below 8, else 4; quick
// sketch threads min(4, half the cores above 5, else 2).
[[nodiscard]] unsigned idle_workers_for(unsigned cores) noexcept;
[[nodiscard]] unsigned quick_threads_for(unsigned cores) noexcept;

struct Shared;

class PreviewService {
 public:
  // Opens "sketches.db" in the cache folder (without it: a warning, and no stored sketches, no
  // sketch saving, no idle work) and starts the pass, window and idle worker threads. A thread
  // that cannot start is logged and left out. Never fails.
  [[nodiscard]] static std::shared_ptr<PreviewService> start_with(std::shared_ptr<cache::Cache> cache,
                                                                  PreviewOptions options);
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  // The file's sketch: from the store at once when current, else from the file's details once
  // the pass (or memory) has them. The file becomes the selected one. Partial sketches go to the
  // watcher while the file is analysed.
  void sketch_watched(const std::filesystem::path& path, SketchWatcher watcher, SketchCallback callback);
  // The preview window of a frame range; selects the file and cancels the previous window request.
  void window(const std::filesystem::path& path, const window::WindowRequest& request, WindowCallback callback);
  // The suggested sync point of from..to; Cancelled at once unless the file is the selected one.
  void sync_point(const std::filesystem::path& path, std::uint64_t from, std::uint64_t to,
                  std::vector<ks_core::model::FileMarker> markers, SyncCallback callback);

  // The rows now in view, replacing the previous list; their sketches come before background ones.
  void warm(std::vector<std::filesystem::path> paths);
  // More files for background sketches, appended as given.
  void background(std::vector<std::filesystem::path> paths);
  // Background files queued plus jobs in progress.
  [[nodiscard]] std::uint64_t background_pending() const;
  // Rows in view not yet taken by an idle worker.
  [[nodiscard]] std::uint64_t visible_pending() const;
  [[nodiscard]] PreviewStats stats() const;
  // The files are gone: their idle work is dropped or cancelled; the stored sketches deleted.
  std::uint64_t forget(std::span<const std::filesystem::path> paths);
  // Deletes the sketch store's rows and every cache file; the bytes freed.
  std::uint64_t clear_derived();
  // For the end of the process: the running idle sketches are cancelled, no idle work starts any
  // more, and each idle worker's thread ends soon after (at its next cancel check while it
  // sketches). Returns at once; the pass and window threads go on serving.
  void end_idle_work();

  // The sketch store, for the application's maintenance; null when it did not open.
  [[nodiscard]] const store::SketchStore* store() const noexcept;
  [[nodiscard]] unsigned idle_workers() const noexcept;
  [[nodiscard]] unsigned quick_threads() const noexcept;

 private:
  struct Threads;
  PreviewService(std::shared_ptr<Shared> shared, std::unique_ptr<Threads> threads);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Threads> threads_;
};

}  // namespace ks_audio::service
