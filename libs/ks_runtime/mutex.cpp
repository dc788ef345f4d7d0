#include "ks_runtime/mutex.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "ks_runtime/signal.hpp"

namespace ks_runtime {

namespace {
struct Waiter {
  std::shared_ptr<detail::Signal> wake = detail::Signal::make();
  bool granted = false;  // guarded by State::mutex: the lock has been handed to this waiter
};
}  // namespace

struct AsyncMutex::State {
  std::mutex mutex;
  // Guarded by mutex:
  bool locked = false;  // stays true while the lock passes from a holder to the next waiter
  std::deque<std::shared_ptr<Waiter>> queue;

  // Call with mutex held. Hands the lock to the first waiter (returned, to be woken once the
  // mutex is released) or unlocks.
  std::shared_ptr<Waiter> pass_locked() {
    if (queue.empty()) {
      locked = false;
      return nullptr;
    }
    auto next = std::move(queue.front());
    queue.pop_front();
    next->granted = true;
    return next;
  }
  void pass() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      next = pass_locked();
    }
    if (next) next->wake->notify();
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (auto state = std::move(state_)) state->pass();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      waiter = nullptr;
    } else {
      state->queue.push_back(waiter);
    }
  }
  if (!waiter) co_return Guard(std::move(state));

  // Runs when the wait below unwinds (cancelled, or destroyed with the runtime).
  struct Leave {
    State* state;
    Waiter* waiter;
    bool armed = true;
    ~Leave() {
      if (!armed) return;
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(state->mutex);
        if (waiter->granted) {
          next = state->pass_locked();  // handed over as the wait ended: pass it on
        } else {
          std::erase_if(state->queue, [&](const std::shared_ptr<Waiter>& w) { return w.get() == waiter; });
        }
      }
      if (next) next->wake->notify();
    }
  } leave{state.get(), waiter.get()};
  co_await waiter->wake->wait();
  leave.armed = false;
  co_return Guard(std::move(state));
}

}  // namespace ks_runtime
