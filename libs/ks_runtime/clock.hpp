// ks_runtime/clock.hpp: the time source behind every timer of the asynchronous code. The program
// passes SteadyClock; tests pass a ManualClock and move time on by hand, so rules of 5, 20 or 60
// seconds are checked in a few milliseconds of real time.
//
//   co_await clock.sleep_for(std::chrono::seconds(5));
//   const bool recent = clock.now() - stamp < std::chrono::seconds(60);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ks_runtime/task.hpp"

namespace ks_runtime {

namespace detail {
class Signal;
}

// A monotonic clock with millisecond steps. The clock must outlive every sleep on it.
class Clock {
 public:
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~Clock() = default;

  // Never smaller than an earlier result, from any thread.
  [[nodiscard]] virtual time_point now() const = 0;
  // Ends once now() >= at; at once, without suspending, when that is already so. Cancellable.
  [[nodiscard]] virtual Task<void> sleep_until(time_point at) const = 0;
  // The same with the end counted from the call, not from the first await.
  [[nodiscard]] Task<void> sleep_for(duration d) const { return sleep_until(now() + d); }
};

// The system's monotonic clock, as ks_core::clock::monotonic_ms() reads it; sleeps are Asio
// timers on the sleeping task's executor.
class SteadyClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] Task<void> sleep_until(time_point at) const override;
};

// Time that moves only through advance(). Starts at `start`. All members may be called from any
// thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));
  ~ManualClock() override;

  [[nodiscard]] time_point now() const override;
  [[nodiscard]] Task<void> sleep_until(time_point at) const override;

  // Moves now() on by d (a negative d is taken as 0) and wakes every sleep that is then due,
  // earliest end first and, for equal ends, in the order the sleeps began; all of them count as
  // woken in the same turn (none can be cancelled by another's wake-up). The woken tasks run
  // afterwards on their executors, all seeing the new now(); on one idle worker they run in the
  // order they were woken.
  void advance(duration d);
  // Sleeps begun and not yet woken or cancelled: lets a test wait until a task sleeps.
  [[nodiscard]] std::size_t sleepers() const;

 private:
  struct Sleeper {
    time_point at;
    std::uint64_t order;
    std::shared_ptr<detail::Signal> wake;
  };
  struct Leave {
    const ManualClock* clock;
    const detail::Signal* wake;
    ~Leave() { clock->forget(wake); }
  };
  bool enlist(time_point at, std::shared_ptr<detail::Signal> wake) const;
  void forget(const detail::Signal* wake) const;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  time_point now_;
  mutable std::uint64_t next_order_ = 0;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace ks_runtime
