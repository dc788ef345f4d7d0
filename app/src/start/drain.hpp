// start/drain.hpp: the program's last steps before the process ends. The settings' writer and the
// history writer get to write what they were sent, and a running export is stopped so that its temporary folder goes,
// both within one bounded wait, because the process then ends without running destructors. Then
// the background threads end, within a wait of their own, so the process's end runs at full
// priority.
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
// An idle worker told to end mid-block still reads and analyses that block, at nice 10: beside
// one busy program on its core the scheduler gives it about a tenth of the core (weight 110
// against 1024), so a block of 50 ms takes half a second. 200 ms was often too short under load.
inline constexpr std::chrono::milliseconds kBackgroundEndTimeout{1000};

// What drain_at_exit did.
struct DrainReport {
  bool history_ended = true;          // the writer ended within the wait (or never ran)
  std::uint64_t dropped_rows = 0;     // history events still unwritten when the wait ended
  std::size_t exports_cancelled = 0;  // exports running when the drain began
  std::size_t exports_left = 0;       // exports still running when the wait ended
  bool settings_written = true;       // the settings' writer saved all it was given within the wait
  friend bool operator==(const DrainReport&, const DrainReport&) = default;
};

// Ends the preview service's idle workers (they stop on their own during the wait), cancels the
// running exports, closes the history queue and waits until the settings' writer has saved what it
// was given (a hand-driven clock bounds that wait by `timeout` of real time), the history writer
// has ended and no export runs, or until `clock` has moved on by `timeout` from the call; then
// returns. WARN "настройки не дописаны" when the settings' wait ran out. Logs
// INFO "выгрузка прервана при закрытии" {exports} when it cancelled any, WARN "история не
// дописана" {dropped} when the writer did not end or rows are lost, and WARN "выгрузка не закончилась при закрытии"
// {exports} when an export still runs. Later history events and exports are dropped or refused.
// Any thread but a history writer's or an export's own.
DrainReport drain_at_exit(state::AppState& state, timed_queue::WaitClock& clock,
                          std::chrono::milliseconds timeout = kDrainTimeout);

// Ends the preview service's idle workers (when the catalogue is open) and waits until no thread
// of the process runs at a lower priority than the caller (qos::lower_priority_threads), or until
// `clock` has moved on by `timeout` from the call; answers how many still do, after WARN
// "фоновые потоки не закончились при закрытии" {threads, names: the threads' names} when any. Why: the kernel frees a
// process's memory on its last thread to end, at that thread's priority, and under load that is
// a nice-10 worker; beside one busy program on its core, a sanitizer build's end then took
// several times as long, over a second. Any thread but the workers'.
std::size_t end_background_threads(state::AppState& state, timed_queue::WaitClock& clock,
                                   std::chrono::milliseconds timeout = kBackgroundEndTimeout);

}  // namespace kestrun::run
