#include "ks_runtime/clock.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ks_core/clock.hpp"
#include "ks_runtime/signal.hpp"

namespace ks_runtime {

Clock::time_point SteadyClock::now() const {
  return time_point(duration(static_cast<duration::rep>(ks_core::clock::monotonic_ms())));
}

Task<void> SteadyClock::sleep_until(time_point at) const {
  // The wait is measured from now(), which never runs ahead of the real clock: the timer cannot
  // end before now() reaches `at`.
  const auto left = at - now();
  if (left <= duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, left);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock(time_point start) : now_(start) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Task<void> ManualClock::sleep_until(time_point at) const {
  auto wake = detail::Signal::make();
  if (!enlist(at, wake)) co_return;
  // A cancelled sleep leaves the list, so a later advance() neither counts nor wakes it.
  const Leave leave{this, wake.get()};
  co_await wake->wait();
}

bool ManualClock::enlist(time_point at, std::shared_ptr<detail::Signal> wake) const {
  std::lock_guard lock(mutex_);
  if (now_ >= at) return false;
  sleepers_.push_back(Sleeper{at, next_order_++, std::move(wake)});
  return true;
}

void ManualClock::advance(duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += std::max(d, duration::zero());
    const auto split =
        std::partition(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.at > now_; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(sleepers_.end()));
    sleepers_.erase(split, sleepers_.end());
  }
  std::sort(due.begin(), due.end(),
            [](const Sleeper& a, const Sleeper& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
  // Claim every due wake-up before resuming any: a woken deadline must not cancel a sleep that
  // came due in the same advance.
  std::vector<detail::Signal::Claimed> wakes;
  wakes.reserve(due.size());
  for (auto& s : due) wakes.push_back(s.wake->claim());
  for (auto& w : wakes) w.run();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

void ManualClock::forget(const detail::Signal* wake) const {
  std::lock_guard lock(mutex_);
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wake.get() == wake; });
}

}  // namespace ks_runtime
