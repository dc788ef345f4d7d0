#include "state/timed_queue.hpp"

#include <algorithm>

namespace kestrun::timed_queue {

SteadyWaitClock::time_point SteadyWaitClock::now() const noexcept {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> SteadyWaitClock::real_deadline(time_point at) const noexcept {
  return std::chrono::steady_clock::time_point(at.time_since_epoch());
}

WaitClock& steady_wait_clock() {
  // Never destroyed: detached threads may still wait on it while the process exits.
  static auto* const clock = new SteadyWaitClock;
  return *clock;
}

ManualWaitClock::time_point ManualWaitClock::now() const noexcept {
  return time_point(duration(now_ms_.load(std::memory_order_acquire)));
}

std::uint64_t ManualWaitClock::watch(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  const auto token = next_token_++;
  watchers_.emplace_back(token, std::move(wake));
  return token;
}

void ManualWaitClock::unwatch(std::uint64_t token) {
  const std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [token](const auto& w) { return w.first == token; });
}

void ManualWaitClock::advance(duration d) {
  // The new time is visible before any watcher takes its queue's lock, so a consumer that
  // checked the clock before the store is already asleep when its wake-up comes.
  now_ms_.fetch_add(std::max<std::int64_t>(d.count(), 0), std::memory_order_acq_rel);
  const std::lock_guard lock(mutex_);
  for (const auto& [token, wake] : watchers_) wake();
}

}  // namespace kestrun::timed_queue
