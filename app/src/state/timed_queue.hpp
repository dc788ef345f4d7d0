// state/timed_queue.hpp: an unbounded many-producer, one-consumer queue whose consumer waits with a
// deadline, for the program threads that do something on a schedule between messages (the
// history writer's hourly purge, the playback controller's command loop). The deadline is read
// from a `WaitClock`, so tests drive those schedules with `ManualWaitClock` instead of sleeping.
//
//   TimedQueue<Mail> queue(clock);
//   auto got = queue.pop_until(clock.now() + std::chrono::hours(1));
//   if (auto* mail = std::get_if<Mail>(&got)) handle(std::move(*mail));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun::timed_queue {

// A monotonic clock in milliseconds that plain threads can wait on.
class WaitClock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~WaitClock() = default;
  // Never smaller than an earlier result, from any thread; takes no lock.
  [[nodiscard]] virtual time_point now() const noexcept = 0;
  // The real steady-clock moment at which `at` falls due, or none when time moves only by hand
  // (a waiter then sleeps until a watcher call wakes it).
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> real_deadline(
      time_point at) const noexcept = 0;
  // Runs `wake` after every move of time by hand; returns a token for unwatch. Unused by a real
  // clock. `wake` runs on the thread that moves the time, under the clock's own lock.
  virtual std::uint64_t watch(std::function<void()> wake) = 0;
  // Once it returns, `wake` of that token never runs again.
  virtual void unwatch(std::uint64_t token) = 0;
};

// The system's steady clock.
class SteadyWaitClock final : public WaitClock {
 public:
  [[nodiscard]] time_point now() const noexcept override;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> real_deadline(
      time_point at) const noexcept override;
  std::uint64_t watch(std::function<void()>) override { return 0; }
  void unwatch(std::uint64_t) override {}
};

// The process's one steady clock, for the program's own threads.
[[nodiscard]] WaitClock& steady_wait_clock();

// Time that moves only through advance(), for tests. Starts at one hour.
class ManualWaitClock final : public WaitClock {
 public:
  [[nodiscard]] time_point now() const noexcept override;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> real_deadline(time_point) const noexcept override {
    return std::nullopt;
  }
  std::uint64_t watch(std::function<void()> wake) override;
  void unwatch(std::uint64_t token) override;
  // Moves now() on by d (a negative d counts as 0), then wakes every watcher.
  void advance(duration d);

 private:
  std::atomic<std::int64_t> now_ms_{3'600'000};
  std::mutex mutex_;
  std::uint64_t next_token_ = 1;                                           // under mutex_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;  // under mutex_
};

// Waits under `mutex` until `done()` holds or `clock` reaches `at`; returns whether done() held.
// Whoever makes done() true does so under `mutex` and then notifies `changed`. A hand-driven clock
// wakes the wait whenever it moves. The caller must not hold `mutex`.
template <class Done>
bool wait_until(WaitClock& clock, std::mutex& mutex, std::condition_variable& changed, WaitClock::time_point at,
                Done done) {
  // Registered before the first look at the clock, so no move of it between look and sleep is missed.
  const std::uint64_t token = clock.watch([&mutex, &changed] {
    const std::lock_guard lock(mutex);
    changed.notify_all();
  });
  bool held = false;
  {
    std::unique_lock lock(mutex);
    for (;;) {
      if (done()) {
        held = true;
        break;
      }
      if (clock.now() >= at) break;
      if (const auto real = clock.real_deadline(at)) changed.wait_until(lock, *real);
      else changed.wait(lock);
    }
  }
  clock.unwatch(token);  // without `mutex`: a watcher runs under the clock's lock and takes it
  return held;
}

struct TimedOut {};
struct Closed {};

// Any thread may push and close; one thread pops. The clock must outlive the queue.
template <class T>
class TimedQueue {
 public:
  explicit TimedQueue(WaitClock& clock) : clock_(clock) {
    token_ = clock_.watch([this] {
      const std::lock_guard lock(mutex_);
      waiting_ = false;  // the consumer must look at the clock again before it counts as idle
      ready_.notify_all();
    });
  }
  ~TimedQueue() { clock_.unwatch(token_); }
  TimedQueue(const TimedQueue&) = delete;
  TimedQueue& operator=(const TimedQueue&) = delete;

  // Appends the item and returns at once; false (the item dropped) once the queue is closed.
  // Wakes the consumer only when it sleeps, so a busy consumer costs the producer one lock.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    const bool wake = sleeping_;
    sleeping_ = false;  // one wake-up is enough until the consumer sleeps again
    lock.unlock();
    if (wake) ready_.notify_one();
    return true;
  }

  // Later pushes are refused; the consumer gets what is queued, then Closed.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    idle_.notify_all();  // a closed queue counts as idle
  }

  // The oldest item; TimedOut once the clock reaches `at` with nothing queued; Closed when the
  // queue is closed and empty. Consumer thread only. The consumer takes everything queued in one
  // go and hands it out without the lock, so a busy consumer hardly ever meets a producer on it.
  std::variant<T, TimedOut, Closed> pop_until(WaitClock::time_point at) {
    if (taken_.empty()) {
      std::unique_lock lock(mutex_);
      while (items_.empty() && !closed_) {
        if (clock_.now() >= at) {
          waiting_ = false;
          return TimedOut{};
        }
        waiting_ = true;
        sleeping_ = true;
        idle_.notify_all();
        if (const auto real = clock_.real_deadline(at)) ready_.wait_until(lock, *real);
        else ready_.wait(lock);
        sleeping_ = false;
      }
      waiting_ = false;
      if (items_.empty()) return Closed{};
      taken_.swap(items_);
    }
    T item = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }

  // Items pushed and not yet taken by the consumer. For tests.
  [[nodiscard]] std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Blocks until nothing is queued and the consumer waits for more (so it has handled everything
  // it took), having seen the latest move of a hand-driven clock. For tests that check what the
  // consumer did.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return closed_ || (items_.empty() && waiting_); });
  }

 private:
  WaitClock& clock_;
  std::uint64_t token_ = 0;  // set once
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // the consumer sleeps on it
  std::condition_variable idle_;   // wait_idle sleeps on it
  std::deque<T> taken_;            // consumer only: taken from items_, not handed out yet
  // Guarded by mutex_:
  std::deque<T> items_;
  bool closed_ = false;
  bool sleeping_ = false;  // the consumer is inside a wait
  bool waiting_ = false;   // ... and has not been woken by a clock move since
};

}  // namespace kestrun::timed_queue
