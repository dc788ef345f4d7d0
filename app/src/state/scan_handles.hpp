// state/scan_handles.hpp: what the application state and the hookup hold of the scans: the targets
// waiting behind the running scan, and what a scan worker runs with. The worker itself is in
// scan/, which fills these.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ks_core/model.hpp"

namespace ks_index::volume {
class Volumes;
}
namespace ks_runtime {
class BlockingPool;
}
namespace kestrun::ipc {
class Emitter;
}
namespace kestrun::timed_queue {
class WaitClock;
}

namespace kestrun::scan {

using ks_core::model::LibraryId;

// A folder to scan (the catalogue finds or creates its library) or a catalogued library to
// rescan. Folders are equal when their paths are equal component by component.
struct Target {
  std::variant<std::filesystem::path, LibraryId> value;
  [[nodiscard]] static Target folder(std::filesystem::path path) { return Target{std::move(path)}; }
  [[nodiscard]] static Target library(LibraryId id) { return Target{id}; }
  [[nodiscard]] const LibraryId* library_id() const noexcept { return std::get_if<LibraryId>(&value); }
  friend bool operator==(const Target&, const Target&) = default;
};

// The targets waiting behind the running scan. Not locked by itself: the application state
// holds it under its own mutex (AppState::scan_queue).
class ScanQueue {
 public:
  // Idle: becomes running and hands the target back for a new worker. Running: drops a target
  // equal to a waiting one (labels not compared), else appends it; returns none.
  [[nodiscard]] std::optional<Target> push(Target target, std::string label);
  // The labels of the waiting targets, in order; the running one is not among them.
  [[nodiscard]] std::vector<std::string> waiting_labels() const;
  // Removes and returns the first waiting target; running stays true only when one was taken.
  [[nodiscard]] std::optional<Target> take_next();
  // A worker that ended abnormally: nothing runs any more, so the next push starts a worker.
  void abandon() noexcept { running_ = false; }
  [[nodiscard]] bool running() const noexcept { return running_; }

 private:
  std::deque<std::pair<Target, std::string>> waiting_;
  bool running_ = false;
};

// What the scans need of the application: where events go, the pool the worker runs on, the
// volume source (none: the system's, or no volumes at all in mock mode) and the clock of the
// progress throttle and of the derived stage's pacing (none: the steady clock). All must outlive
// every worker and stage task.
struct App {
  ipc::Emitter* events = nullptr;
  ks_runtime::BlockingPool* pool = nullptr;
  const ks_index::volume::Volumes* volumes = nullptr;
  timed_queue::WaitClock* clock = nullptr;
};

}  // namespace kestrun::scan
