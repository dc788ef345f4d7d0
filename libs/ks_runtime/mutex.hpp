// ks_runtime/mutex.hpp: an asynchronous lock, held across waits (the DAW lock of a spot or a
// joystick step). A task that waits for it suspends; it never blocks a thread.
//
//   auto guard = co_await busy->lock();
//   co_await send_commands();
//   follow_up(std::move(guard));  // the follow-up releases it when done, on any thread
#pragma once

#include <memory>

#include "ks_runtime/task.hpp"

namespace ks_runtime {

// Waiters get the lock in the order they asked for it; a newcomer never overtakes a queued
// waiter. A waiter cancelled while queued leaves the queue without taking the lock, and a waiter
// cancelled just as the lock was handed to it passes it on, so a cancellation never loses it.
// All members may be called from any thread; the lock outlives the AsyncMutex while a guard or a
// waiter holds it.
class AsyncMutex {
 public:
  struct State;

  // Owns the lock until release() or destruction, on any thread, in any task. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();  // harmless when not owning
    [[nodiscard]] bool owns() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (cancellable) and returns its guard.
  [[nodiscard]] Task<Guard> lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ks_runtime
