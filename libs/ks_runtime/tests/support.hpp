// Helpers shared by the kit's tests: run a task from the test thread and wait for it, with a
// bound, and wait for a condition another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "ks_runtime/runtime.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime::testing {

inline constexpr auto kBound = std::chrono::seconds(20);  // only reached when the kit is broken

// A runtime of n workers (one makes the order of tasks deterministic).
inline RuntimeOptions workers(std::size_t n) {
  RuntimeOptions options;
  options.workers = n;
  return options;
}

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// g++ 12 may inline Asio's coroutine frame allocation but not its sized delete and report the
// pair as a mismatch (-Wmismatched-new-delete, a false positive) at this coroutine's closing
// brace, in whichever test instantiates it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<Value<T>>> promise) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    promise->set_value({});
  } else {
    promise->set_value(co_await std::move(task));
  }
}
#pragma GCC diagnostic pop

// A task's result, waited for from a plain thread; nothing when it did not end within kBound.
template <class T>
class Pending {
 public:
  Pending(Runtime& rt, Task<T> task) {
    auto promise = std::make_shared<std::promise<Value<T>>>();
    future_ = promise->get_future();
    rt.spawn_detached("test", deliver(std::move(task), std::move(promise)));
  }
  [[nodiscard]] bool ready() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  [[nodiscard]] std::optional<Value<T>> get() {
    if (future_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::future<Value<T>> future_;
};

template <class T>
[[nodiscard]] std::optional<Value<T>> run(Runtime& rt, Task<T> task) {
  return Pending<T>(rt, std::move(task)).get();
}

// Polls until pred() holds; false when it did not within kBound.
[[nodiscard]] inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// On a one-worker runtime: returns once everything posted before it has run up to its next wait.
inline bool settle(Runtime& rt) {
  return run(rt, []() -> Task<void> { co_return; }()).has_value();
}

}  // namespace ks_runtime::testing
