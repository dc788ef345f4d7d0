/*
 * Reads the steady and system clocks; only the monotonic reading keeps state, one atomic maximum
 * shared by all threads.
 */
#include "ks_core/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace ks_core::clock {

std::uint64_t monotonic_ms() noexcept {
  static std::atomic<std::uint64_t> last{0};
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // steady_clock does not go back, but keep the promise even across odd clock sources.
  auto prev = last.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once another thread has stored an equal or
  // later value.
  while (now > prev && !last.compare_exchange_weak(prev, now, std::memory_order_relaxed)) {}
  // If now is 103 and prev was reloaded as 105, the result is 105.
  return std::max(now, prev);
}

std::int64_t unix_millis() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_seconds() noexcept {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A negative count becomes 0 here, while unix_millis passes it on.
  return std::max<std::int64_t>(s, 0);
}

}  // namespace ks_core::clock
