// state/history.hpp: the history writer. Commands hand it what the user did (a listen, the first page
// of a search, a spot, an export) and return at once; the thread "ks-history" writes the events
// one by one through a catalogue connection of its own and deletes entries older than the
// retention setting ("historyDays"): at start, after every idle hour, and at once when the
// setting changes.
//
// `History::start` starts the thread; it is detached and ends when its handle is dropped (the
// queue closes), after writing what was queued. Nothing is reported back to the senders: an event
// that cannot be written costs a WARN line and is lost. At the program's end `close_and_wait`
// closes the queue and waits, for a bounded time, until the thread has written the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "state/timed_queue.hpp"

namespace ks_index::history {
struct HistoryEvent;
}

namespace kestrun::history {

// A message to the writer thread.
struct Mail {
  struct Record {
    std::unique_ptr<ks_index::history::HistoryEvent> event;  // never null when sent
  };
  struct Retention {};  // the retention changed: purge now
  std::variant<Record, Retention> value;

  [[nodiscard]] static Mail record(ks_index::history::HistoryEvent event);
  [[nodiscard]] static Mail retention() { return Mail{Retention{}}; }
};

// How long the writer waits between purges when nothing else makes it purge.
inline constexpr std::chrono::milliseconds kPurgeEvery = std::chrono::hours(1);
inline constexpr std::int64_t kDayMs = 86'400'000;

// The writer's time sources: the monotonic clock of its waits and the wall clock (milliseconds
// since the Unix epoch) of its purge boundary.
struct Clocks {
  timed_queue::WaitClock* monotonic = nullptr;  // null: the steady clock
  std::function<std::int64_t()> wall_ms;        // empty: the system clock
};

// What close_and_wait saw when it returned.
struct Drained {
  bool ended = true;            // the thread has ended (or there never was one)
  std::uint64_t unwritten = 0;  // events sent but not written yet: lost when the process ends now
};

class History {
 public:
  // A writer without a thread: sends are dropped. Its retention cell holds `days`.
  explicit History(std::uint32_t days = 30);
  // Opens a connection on the catalogue of `data_folder` and starts "ks-history". When that
  // connection does not open: WARN "история не пишется: база не открылась" {error} and a handle
  // without a thread.
  [[nodiscard]] static History start(const std::filesystem::path& data_folder, std::uint32_t days, Clocks clocks = {});

  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept;
  ~History();

  // Hands the message to the thread and returns at once; without a thread it is dropped.
  void send(Mail mail) const;
  // Puts `days` into the retention cell; returns the value it replaces.
  std::uint32_t swap_days(std::uint32_t days) noexcept;
  [[nodiscard]] std::uint32_t days() const noexcept;
  [[nodiscard]] bool running() const noexcept { return queue_ != nullptr; }

  // Blocks until the thread has written everything sent so far and waits for more (returns at
  // once without a thread). For tests.
  void wait_idle() const;

  // Closes the queue (later sends are dropped) and waits until the thread has written what was
  // queued and ended, or until `clock` reaches `at`. Without a thread: {true, 0} at once. Any
  // thread; repeating it is harmless.
  Drained close_and_wait(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at) const;

  struct Progress;  // the unwritten count and the end of the thread, shared with it

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> days_;      // shared with the thread
  std::shared_ptr<timed_queue::TimedQueue<Mail>> queue_;  // null: no thread
  std::shared_ptr<Progress> progress_;                    // likewise
};

// The wall clock in milliseconds since the Unix epoch, 0 before it.
[[nodiscard]] std::int64_t now_unix_ms() noexcept;

}  // namespace kestrun::history
