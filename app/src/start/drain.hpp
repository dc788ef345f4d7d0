// start/drain.hpp: the program's last step before the process ends. The history writer gets to
// write what it was sent, and a running export is stopped so that its temporary folder goes,
// both within one bounded wait, because the process then ends without running destructors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "state/timed_queue.hpp"

namespace kestrun::state {
class AppState;
}

namespace kestrun::run {

inline constexpr std::chrono::milliseconds kDrainTimeout = std::chrono::seconds(2);

// What drain_at_exit did.
struct DrainReport {
  bool history_ended = true;          // the writer ended within the wait (or never ran)
  std::uint64_t dropped_rows = 0;     // history events still unwritten when the wait ended
  std::size_t exports_cancelled = 0;  // exports running when the drain began
  std::size_t exports_left = 0;       // exports still running when the wait ended
  friend bool operator==(const DrainReport&, const DrainReport&) = default;
};

// Cancels the running exports, closes the history queue and waits until the writer has ended and
// no export runs, or until `clock` has moved on by `timeout` from the call; then returns. Logs
// INFO "выгрузка прервана при закрытии" {exports} when it cancelled any, WARN "история не
// дописана" {dropped} when the writer did not end or rows are lost, and WARN "выгрузка не закончилась при закрытии"
// {exports} when an export still runs. Later history events and exports are dropped or refused.
// Any thread but a history writer's or an export's own.
DrainReport drain_at_exit(state::AppState& state, timed_queue::WaitClock& clock,
                          std::chrono::milliseconds timeout = kDrainTimeout);

}  // namespace kestrun::run
