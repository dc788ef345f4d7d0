/*
 * Gives catalogued sounds their sketches and peak levels in the background. A request raises one
 * flag and tries to take another; whoever takes it submits a pool task, which runs passes until no
 * request is left. A pass opens its own catalogue connection, walks the candidates in batches by
 * id, stores the peaks it can read from existing sketches and hands the other files to the preview
 * service. It lets that service's queue drain before a second sweep collects the peaks of the new
 * sketches. Both flags live in the application state and keep two passes from overlapping.
 */
#include "scan/scan_derived.hpp"
#include "scan/voice_vocabulary.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "contract/ipc.hpp"
#include "ks_audio/cache.hpp"
#include "ks_audio/identity.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_runtime/blocking.hpp"
#include "contract/messages.hpp"
#include "state/state.hpp"

namespace kestrun::scan {

namespace {

constexpr std::string_view kTarget = "kestrun::scan";
constexpr std::string_view kQos = "utility";

using ks_index::db::Index;
using ks_index::library::DerivedCandidate;

// The negated comparison also catches NaN, which a plain "linear <= 0" would let through to the
// logarithm. 1.0 gives 0 dB and 0.5 about -6.02 dB; zero, negative and infinite input give the
// floor.
double level_db(double linear) {
  if (!(linear > 0.0) || !std::isfinite(linear)) return kPeakFloorDb;
  return std::max(kPeakFloorDb, 20.0 * std::log10(linear));
}

// The hash is taken over the identity, not the path, so the identity has to be filled in first.
ks_audio::cache::Key key_of(const DerivedCandidate& candidate) {
  ks_audio::cache::Key key;
  key.path = ks_core::text::path_text(candidate.path);
  key.identity = ks_audio::identity::identity(key.path);
  key.size = candidate.size;
  key.mtime = candidate.mtime;
  key.hash = ks_audio::cache::fnv1a64(key.identity);
  return key;
}

// Plain unsigned subtraction would wrap to a huge number when b is the larger: 3 and 5 give 0
// here.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

timed_queue::WaitClock& clock_of(const App& app) { return app.clock ? *app.clock : timed_queue::steady_wait_clock(); }

// One pass of the stage task; false when the catalogue never opened (nothing to do, ever).
bool one_pass(const App& app, state::AppState& state, const std::filesystem::path& data_dir, const DerivedPass& pass) {
  // Without opened services the task ends: stage_task then drops a waiting request instead of
  // making another pass.
  const auto services = state.opened();
  if (!services) return false;
  // This copy of the shared pointer keeps the service alive for the whole pass, since
  // ServicePreview holds only a reference.
  const std::shared_ptr<ks_audio::service::PreviewService> preview = (*services)->preview;
  bool progress_sent = false;
  const DerivedProgress progress = [&](std::uint64_t count, std::uint64_t total) {
    progress_sent = true;
    if (app.events)
      (void)ipc::send(*app.events, events::index_sketches, dto::SketchesProgress{count, total, true}.to_json());
  };
  auto index = Index::open(data_dir);
  if (!index) {
    ks_core::log::warn(kTarget, "этап 3 не прошёл", {{"error", messages::coded(index.error())}});
  } else {
    // Has to come before the pass, whose store lookups go by these keys: a sketch still filed
    // under an old key would count as missing and be made again.
    state.adopt_cache_keys(*index);
    // Stays 0, a success, when there is neither a replacement pass nor a preview service.
    std::expected<std::uint64_t, std::string> done = std::uint64_t{0};
    if (pass) {
      done = pass(*index, progress);
    } else if (preview) {
      ServicePreview service(*preview);
      done = run_derived(*index, service, progress, clock_of(app));
    }
    if (!done) ks_core::log::warn(kTarget, "этап 3 не прошёл", {{"error", done.error()}});
  }
  // The closing event, with active false, is also sent after a pass that returned an error, but
  // not when no progress went out.
  if (progress_sent && app.events)
    (void)ipc::send(*app.events, events::index_sketches, dto::SketchesProgress{0, 0, false}.to_json());
  // Still true after a logged error, so a request that arrived meanwhile gets its pass.
  return true;
}

// The stage task: passes while requests keep coming. A request sets `again` and then tries to
// take `running`; the task clears `again` before each pass and, after it, gives `running` back
// before it looks at `again`, so a request is either seen by this task or starts a new one.
// Sequentially consistent: the two flags are written and read crosswise.
void stage_task(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
                const DerivedPass& pass) {
  auto& running = state->derived_running();
  auto& again = state->derived_again();
  for (;;) {
    again.store(false);
    // Stays true when the pass throws, so the flags are then handed back on the normal path.
    bool open = true;
    try {
      open = one_pass(app, *state, data_dir, pass);
    } catch (const std::exception& e) {
      ks_core::log::warn(kTarget, "этап 3 не прошёл", {{"error", e.what()}});
    }
    if (!open) {
      running.store(false);
      again.store(false);
      return;
    }
    running.store(false);
    if (!again.load()) return;
    if (running.exchange(true)) return;  // a newer request started its own task
  }
}

}  // namespace

void sleep_for(timed_queue::WaitClock& clock, timed_queue::WaitClock::duration d) {
  // Fixed once, so early wake-ups do not lengthen the sleep.
  const auto at = clock.now() + d;
  std::mutex mutex;
  std::condition_variable woken;
  bool moved = false;
  const auto token = clock.watch([&] {
    {
      // Setting the flag under the mutex means a move that falls between the check of the time and
      // the wait is not lost: the wait then finds `moved` set and returns at once.
      const std::lock_guard lock(mutex);
      moved = true;
    }
    woken.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    while (clock.now() < at) {
      // A clock that can name a real deadline gets a timed wait; otherwise only a move of the
      // clock can end the wait, and the loop checks the time again after each one.
      if (const auto real = clock.real_deadline(at)) {
        woken.wait_until(lock, *real);
      } else {
        woken.wait(lock, [&] { return moved; });
        moved = false;
      }
    }
  }
  clock.unwatch(token);  // not under `mutex`: the clock calls the watcher under its own lock
}

PeaksAndMissing peaks_and_missing(const ks_audio::store::SketchStore& store, std::span<const DerivedCandidate> batch) {
  PeaksAndMissing out;
  for (const auto& candidate : batch) {
    const auto key = key_of(candidate);
    // The peak is known, so it is enough that the sketch exists; it need not be loaded.
    if (candidate.has_peak) {
      if (!store.has(key)) out.missing.push_back(candidate.path);
      continue;
    }
    const auto sketch = store.get(key);
    if (!sketch) {
      out.missing.push_back(candidate.path);
      continue;
    }
    double peak = kPeakFloorDb;
    if (sketch->peak) {
      peak = level_db(static_cast<double>(*sketch->peak));
    } else {
      // Widened to int before the absolute value, because 128 does not fit in int8_t. A largest
      // column of 64 gives 64 / 127 = 0.504, about -5.95 dB.
      int largest = 0;
      for (const auto* column : {&sketch->mins, &sketch->maxs})
        for (const std::int8_t v : *column) largest = std::max(largest, std::abs(static_cast<int>(v)));
      const float m = static_cast<float>(largest) / 127.0f;
      // In steps of 1/127 only 127 and above pass this limit: 126 / 127 = 0.992 is still taken as
      // a real peak.
      if (m >= kClipLevel) {
        // Measured from columns that touch full scale: the true peak is unknown, so measure again.
        (void)store.remove_paths(std::span(&candidate.path, 1));
        out.missing.push_back(candidate.path);
        continue;
      }
      peak = m == 0.0f ? kPeakFloorDb : level_db(static_cast<double>(m));
    }
    out.peaks.emplace_back(candidate.id, peak);
  }
  return out;
}

// The service's counters keep running from before this pass, so their values now are kept and
// subtracted later. last_log_ begins at the start time, which puts the first periodic line a full
// interval later.
DerivedLog::DerivedLog(const timed_queue::WaitClock& clock, ks_audio::service::PreviewStats base)
    : clock_(&clock),
      base_finished_(base.low_finished),
      base_audio_seconds_(base.low_audio_seconds),
      started_(clock.now()),
      last_log_(started_) {}

DerivedLog DerivedLog::start(const DerivedPreview& preview, std::uint64_t total, const timed_queue::WaitClock& clock) {
  DerivedLog log(clock, preview.stats());
  ks_core::log::info(kTarget, "этап 3: начат", {{"total", total}, {"workers", preview.idle_workers()}, {"qos", kQos}});
  return log;
}

void DerivedLog::maybe(const DerivedPreview& preview, std::uint64_t total, bool end) {
  const auto now = clock_->now();
  if (!end && now - last_log_ < kDerivedLogEvery) return;
  last_log_ = now;
  const auto stats = preview.stats();
  // Nothing finished since the start means no closing line.
  if (end && stats.low_finished <= base_finished_) return;
  const std::uint64_t files = minus_or_zero(stats.low_finished, base_finished_);
  // The lower bound avoids a division by zero right after the start. 120 files with 5400 s of
  // audio in 90 s make 1.5 minutes: 80.0 files and 1.00 audio hours per minute.
  const double minutes = std::max(std::chrono::duration<double, std::ratio<60>>(now - started_).count(), 0.000001);
  const double hours = static_cast<double>(minus_or_zero(stats.low_audio_seconds, base_audio_seconds_)) / 3600.0;
  ks_core::log::info(kTarget, "этап 3: волны",
                     {{"files", files},
                      {"total", total},
                      {"files_per_min", fmt::format("{:.1f}", static_cast<double>(files) / minutes)},
                      {"audio_hours_per_min", fmt::format("{:.2f}", hours / minutes)},
                      {"workers", preview.idle_workers()},
                      {"qos", kQos},
                      {"end", end}});
}

std::expected<std::uint64_t, std::string> run_derived(Index& index, DerivedPreview& preview,
                                                      const DerivedProgress& progress, timed_queue::WaitClock& clock) {
  const auto* store = preview.store();
  if (!store) return 0;
  const auto counted = index.derived_count();
  if (!counted) return std::unexpected(messages::coded(counted.error()));
  // Counted once at the start, so it is the fixed total for progress and log lines.
  const std::uint64_t total = *counted;
  DerivedLog log = DerivedLog::start(preview, total, clock);
  auto last_progress = clock.now();

  std::uint64_t queued = 0;
  std::uint64_t missing_total = 0;
  bool any_missing = false;
  auto batch = index.derived_candidates(0, kDerivedBatch);
  if (!batch) return std::unexpected(messages::coded(batch.error()));
  while (!batch->empty()) {
    const auto cursor = batch->back().id;
    auto split = peaks_and_missing(*store, *batch);
    // The peaks found are stored batch by batch, so an error later in the pass does not lose the
    // earlier ones.
    if (auto stored = index.set_peaks(split.peaks); !stored) return std::unexpected(messages::coded(stored.error()));
    queued += batch->size();
    // Has to be read before the vector is moved into background() below.
    missing_total += split.missing.size();
    any_missing = any_missing || !split.missing.empty();
    preview.background(std::move(split.missing));
    // The next batch waits until at most 64 jobs are pending, so the queue peaks at about 64 + 500
    // = 564 of the stage's jobs.
    while (preview.background_pending() > kDerivedPacing) {
      sleep_for(clock, kDerivedSleep);
      if (clock.now() - last_progress >= kDerivedProgressEvery) {
        // Queued counts whole batches, including candidates that needed no worker: 1000 queued
        // with 120 pending reports 880.
        progress(minus_or_zero(queued, preview.background_pending()), total);
        last_progress = clock.now();
        log.maybe(preview, total, false);
      }
    }
    batch = index.derived_candidates(cursor, kDerivedBatch);
    if (!batch) return std::unexpected(messages::coded(batch.error()));
  }
  // The second sweep reads what the workers stored, so it must not begin while jobs are pending.
  // The last round reports after the queue is empty, which brings the count up to everything
  // queued.
  while (preview.background_pending() != 0) {
    sleep_for(clock, kDerivedSleep);
    progress(minus_or_zero(queued, preview.background_pending()), total);
    log.maybe(preview, total, false);
  }
  log.maybe(preview, total, true);

  if (any_missing) {
    // The workers have stored their sketches: their peaks go into the catalogue now.
    ks_core::model::FileId cursor = 0;
    for (;;) {
      auto again = index.derived_candidates(cursor, kDerivedBatch);
      if (!again) return std::unexpected(messages::coded(again.error()));
      if (again->empty()) break;
      cursor = again->back().id;
      // Only the peaks are used. Files still missing are not queued again, so one the workers
      // cannot sketch does not keep the pass going.
      const auto split = peaks_and_missing(*store, *again);
      if (auto stored = index.set_peaks(split.peaks); !stored) return std::unexpected(messages::coded(stored.error()));
    }
  }
  return missing_total;
}

void spawn_derived(const App& app, const std::shared_ptr<state::AppState>& state,
                   const std::filesystem::path& data_dir) {
  // At start and after the scans: the words voice input prefers follow the catalogue.
  voice_vocabulary::request(data_dir);
  // An empty pass makes one_pass use run_derived with the preview service.
  spawn_derived(app, state, data_dir, DerivedPass{});
}

void spawn_derived(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
                   DerivedPass pass) {
  if (state->mock()) return;
  // Must come before the attempt to take `running`: the other way round, a task just finishing
  // could miss the request while this call still saw it running.
  state->derived_again().store(true);
  if (state->derived_running().exchange(true)) return;  // the running task makes one more pass
  // The task owns copies of its arguments, the shared state among them, because the caller returns
  // before it runs. A missing pool counts as a refused submit.
  const bool submitted = app.pool && app.pool->submit([app, state, data_dir, pass = std::move(pass)] {
    stage_task(app, state, data_dir, pass);
  });
  if (!submitted) {
    // No task will ever clear the flags: give them back so a later request can start one.
    state->derived_running().store(false);
    ks_core::log::warn(kTarget, "этап 3 не прошёл", {{"error", "no blocking pool"}});
  }
}

}  // namespace kestrun::scan
