// scan/scan_derived.hpp: the background stage that gives every catalogued sound a sketch in the
// sketch store and a peak level in the catalogue. After the scans it reads the peaks of sketches
// already stored, hands the files without one to the preview service's idle workers, paces itself
// by their queue (never more than 64 + one batch of 500 of its jobs pending), reports progress
// ("index://sketches") and log lines, and finally stores the peaks of the sketches the workers
// made. One pass runs at a time: a request while a pass runs gives exactly one more pass.
//
// The stage runs on the scans' blocking pool with a catalogue connection of its own; its sleeps
// and times go through the App's clock, so tests drive it without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ks_audio/service.hpp"
#include "ks_core/model.hpp"
#include "scan/scan.hpp"
#include "state/timed_queue.hpp"

namespace ks_audio::store {
class SketchStore;
}
namespace ks_index::library {
struct DerivedCandidate;
}

namespace kestrun::scan {

inline constexpr std::uint32_t kDerivedBatch = 500;
inline constexpr std::uint64_t kDerivedPacing = 64;  // the stage waits while more jobs are pending
inline constexpr std::chrono::milliseconds kDerivedSleep{250};
inline constexpr std::chrono::milliseconds kDerivedProgressEvery{250};
inline constexpr std::chrono::seconds kDerivedLogEvery{60};
inline constexpr float kClipLevel = 0.99606299f;  // 126.5 / 127: a column this high may be clipped
inline constexpr double kPeakFloorDb = -200.0;

// What the stage uses of the preview service: the real one through `ServicePreview`, a fake in
// tests. Called from the stage's thread only.
class DerivedPreview {
 public:
  virtual ~DerivedPreview() = default;
  [[nodiscard]] virtual const ks_audio::store::SketchStore* store() const = 0;  // null: no store
  [[nodiscard]] virtual ks_audio::service::PreviewStats stats() const = 0;
  [[nodiscard]] virtual unsigned idle_workers() const = 0;
  virtual void background(std::vector<std::filesystem::path> paths) = 0;
  [[nodiscard]] virtual std::uint64_t background_pending() const = 0;
};

class ServicePreview final : public DerivedPreview {
 public:
  explicit ServicePreview(ks_audio::service::PreviewService& service) : service_(service) {}
  [[nodiscard]] const ks_audio::store::SketchStore* store() const override { return service_.store(); }
  [[nodiscard]] ks_audio::service::PreviewStats stats() const override { return service_.stats(); }
  [[nodiscard]] unsigned idle_workers() const override { return service_.idle_workers(); }
  void background(std::vector<std::filesystem::path> paths) override { service_.background(std::move(paths)); }
  [[nodiscard]] std::uint64_t background_pending() const override { return service_.background_pending(); }

 private:
  ks_audio::service::PreviewService& service_;
};

struct PeaksAndMissing {
  std::vector<std::pair<ks_core::model::FileId, double>> peaks;  // dB, at least kPeakFloorDb
  std::vector<std::filesystem::path> missing;                    // files the workers must sketch
};

// Splits a batch of candidates, in order: a candidate with a stored peak is missing only when
// the store lacks its current sketch; one without takes its peak from the stored sketch (its
// stored peak, else its largest column ÷ 127). A peak-less sketch whose columns reach
// kClipLevel is deleted from the store and the file counted missing, so it is measured again.
[[nodiscard]] PeaksAndMissing peaks_and_missing(const ks_audio::store::SketchStore& store,
                                                std::span<const ks_index::library::DerivedCandidate> batch);

// The stage's log lines, target kestrun::scan.
class DerivedLog {
 public:
  // Logs INFO "этап 3: начат" {total, workers, qos} and notes the workers' counters and the time.
  [[nodiscard]] static DerivedLog start(const DerivedPreview& preview, std::uint64_t total,
                                        const timed_queue::WaitClock& clock);
  // INFO "этап 3: волны" {files, total, files_per_min, audio_hours_per_min, workers, qos, end}:
  // with `end` false at most once a minute; with `end` true only when the workers finished
  // something since the start.
  void maybe(const DerivedPreview& preview, std::uint64_t total, bool end);

 private:
  DerivedLog(const timed_queue::WaitClock& clock, ks_audio::service::PreviewStats base);
  const timed_queue::WaitClock* clock_;
  std::uint64_t base_finished_;
  std::uint64_t base_audio_seconds_;
  timed_queue::WaitClock::time_point started_;
  timed_queue::WaitClock::time_point last_log_;
};

using DerivedProgress = std::function<void(std::uint64_t count, std::uint64_t total)>;

// One pass: one sweep that queues the missing sketches and waits for the workers, and, when
// anything was missing, a second sweep that stores the peaks of the sketches made meanwhile.
// Returns the files handed to the workers (0 at once without a sketch store), or the coded wire
// text of a catalogue error. `progress` is called at least kDerivedProgressEvery apart.
[[nodiscard]] std::expected<std::uint64_t, std::string> run_derived(ks_index::db::Index& index, DerivedPreview& preview,
                                                                    const DerivedProgress& progress,
                                                                    timed_queue::WaitClock& clock);

// The body of a pass after the connection and key adoption: run_derived over the state's preview
// service unless a test replaces it.
using DerivedPass =
    std::function<std::expected<std::uint64_t, std::string>(ks_index::db::Index&, const DerivedProgress&)>;

// Asks for a pass and returns at once; nothing in mock mode. When no pass runs, the stage task is
// started on the App's pool; otherwise the running task makes one more pass when it ends.
void spawn_derived(const App& app, const std::shared_ptr<state::AppState>& state,
                   const std::filesystem::path& data_dir);
void spawn_derived(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
                   DerivedPass pass);

// Sleeps on the clock: a real wait on the steady clock, until a test moves a hand-driven one.
void sleep_for(timed_queue::WaitClock& clock, timed_queue::WaitClock::duration d);

}  // namespace kestrun::scan
