// Area scan/: the scan queue and worker and the background derived-data stage. It includes the libraries, contract/ and
// state/; commands/ and start/ include it, never the reverse.
// scan/scan.hpp: scanning libraries. Every scan goes through one queue held by the application state
// and one worker on the blocking pool: `enqueue` starts the worker when none runs, else leaves
// the target waiting; the worker scans its targets one by one with a catalogue connection of its
// own, sending "index://queue", "index://progress" and "index://done" to the pages. The library
// root check (`check_roots`, `spawn_root_check`) finds libraries whose drive is gone or mounted
// elsewhere, and queues a rescan of the ones that moved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "contract/dto_results.hpp"
#include "ks_core/model.hpp"
#include "ks_index/scan/progress.hpp"
#include "state/scan_handles.hpp"
#include "state/timed_queue.hpp"

namespace ks_index::db {
class Index;
}
namespace ks_index::volume {
class Volumes;
}
namespace ks_index::scan {
struct ScanReport;
}
namespace ks_runtime {
class BlockingPool;
}
namespace kestrun::ipc {
class Emitter;
}
namespace kestrun::state {
class AppState;
}

namespace kestrun::scan {

using ks_core::model::LibraryId;

// The volume source of the root checks: the App's, else none in mock mode, else the system's.
[[nodiscard]] const ks_index::volume::Volumes& volumes_for(const App& app, const state::AppState& state);

// Queues the target, sends "index://queue" with the waiting labels, and starts the worker when
// none runs. True when the target waits (or was dropped as a duplicate of a waiting one), false
// when a worker was started for it. A library target must have been claimed by the caller
// (AppState::claim_scan); the worker releases the claim when the target is done.
bool enqueue(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
             Target target, std::string label);

// The worker: scans `first`, then every target the queue hands it, until the queue is empty;
// then asks for the background derived-data stage (spawn_derived, scan_derived.hpp).
// Never throws: a target that fails unexpectedly ends as a failed "index://done" with
// "app.internal" and the worker goes on.
void run(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
         Target first);

// The catalogue's progress sink for one scan. Walk and header reports are sent at most once per
// 100 ms, counted from the reporter's creation; covers and done always. Any thread may report.
class Reporter final : public ks_index::scan::ProgressSink {
 public:
  // `events` may be null: the reports are then dropped.
  Reporter(std::optional<LibraryId> library, std::string root, ipc::Emitter* events,
           const timed_queue::WaitClock& clock);
  void report(ks_index::scan::Progress progress) override;

 private:
  const std::optional<LibraryId> library_;  // set once
  const std::string root_;
  ipc::Emitter* const events_;
  const timed_queue::WaitClock& clock_;
  std::mutex mutex_;
  timed_queue::WaitClock::time_point last_emit_;  // under mutex_
};

inline constexpr std::chrono::milliseconds kProgressEvery{100};

// The "index://done" of a finished scan: the library's name read again (empty when it cannot be).
[[nodiscard]] dto::ScanDone success(ks_index::db::Index& index, std::string root,
                                    const ks_index::scan::ScanReport& summary);
// The "index://done" of a failed one; logs WARN "скан не прошёл" {error, root}.
[[nodiscard]] dto::ScanDone failure(std::optional<LibraryId> library, std::string root, std::string message);

// Checks the roots of every library, or of `only`, against `volumes`: a library found under
// another mount path is moved there ("relocated", with an INFO line), one whose root is gone
// goes offline ("offline", reported only when it was online before). Then the cache keys follow:
// the identity roots are registered again, and the sketches of libraries that gained a volume
// are re-keyed in the state's sketch store. The error is a coded wire text.
[[nodiscard]] std::expected<std::vector<dto::RootChange>, std::string> check_roots(
    ks_index::db::Index& index, const state::AppState& state, std::optional<LibraryId> only,
    const ks_index::volume::Volumes& volumes);

// The start-up check on the blocking pool; nothing in mock mode. First moves the sketch store to
// volume-and-path keys if that was never done (AppState::adopt_cache_keys). Sends "library://roots" when
// something changed and queues a rescan of every relocated library it can claim, labelled with
// its new root.
void spawn_root_check(const App& app, const std::shared_ptr<state::AppState>& state,
                      const std::filesystem::path& data_dir);
// The body of that task, on the calling thread.
void root_check(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir);

}  // namespace kestrun::scan
