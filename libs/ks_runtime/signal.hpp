// ks_runtime/signal.hpp: the one waiting primitive the kit's channels, lock, clock and bridge are
// built on. Not for use outside the kit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ks_runtime/task.hpp"

namespace ks_runtime::detail {

class WaitRegistry;

// A wake-up for one waiting task at a time, given from any thread. A notify() while nobody waits
// leaves one permit, which the next wait() takes at once, so a wake-up given before the wait is
// never lost (several such notify() calls still leave one permit).
//
// The waiter is resumed on its own executor, never inside notify(). A wait that is cancelled
// unwinds the waiting task (see task.hpp) after running the cancel hook, once, on the cancelling
// task's executor. When the waiter's io_context is destroyed, a task still waiting here is
// destroyed with it.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  [[nodiscard]] static std::shared_ptr<Signal> make();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  // A wake-up claimed but not yet delivered: the waiter can no longer be cancelled, and run()
  // resumes it. Move-only; run() once, outside any lock.
  class Claimed {
   public:
    Claimed() = default;
    Claimed(Claimed&&) noexcept = default;
    Claimed& operator=(Claimed&&) noexcept = default;
    ~Claimed() { run(); }
    void run(bool aborted = false);

   private:
    friend class Signal;
    std::move_only_function<void(bool)> resume_;
    WaitRegistry* registry_ = nullptr;
  };

  void notify() { claim().run(); }  // any thread
  // notify() in two steps, so that several signals woken "at once" (timers due in one advance of
  // a manual clock) are all claimed before any waiter runs and could cancel another.
  [[nodiscard]] Claimed claim();
  // One task at a time. Ends when notified, taking the permit.
  [[nodiscard]] Task<void> wait();
  // Like wait(), but a cancellation does not end it: the task learns of the cancellation at its
  // next wait after this one.
  [[nodiscard]] Task<void> wait_through_cancel();
  // Replaces the hook run when a wait is cancelled. Any thread.
  void on_cancel(std::move_only_function<void()> hook);

 private:
  friend class WaitRegistry;
  Signal() = default;
  Task<void> suspend(bool cancellable);
  void cancel(std::uint64_t ticket);
  void abandon();  // the waiter's io_context is going away
  Claimed take_locked();

  std::mutex mutex_;
  // Guarded by mutex_:
  bool permit_ = false;
  std::uint64_t ticket_ = 0;                    // counts waits, so a stale cancellation is ignored
  std::move_only_function<void(bool)> parked_;  // resumes the waiter: true when cancelled
  WaitRegistry* registry_ = nullptr;            // where parked_ is listed, while it is set
  std::move_only_function<void()> hook_;

  friend struct SignalAccess;
};

}  // namespace ks_runtime::detail
