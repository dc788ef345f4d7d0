// ks_runtime/blocking.hpp: work that blocks its thread (a scan, a 5 s play wait, catalogue work),
// moved off the runtime's workers onto an elastic pool.
//
//   auto load = [&] { return catalogue.load(ids); };
//   auto rows = co_await ks_runtime::blocking(std::move(load));
//   if (!rows) return app_internal(rows.error());  // the job threw: a lost worker
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ks_runtime/error.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {

struct BlockingOptions {
  std::size_t max_threads = 64;
  std::chrono::milliseconds idle_limit{10'000};  // an idle thread older than this retires
  std::string name = "ks-blocking";              // thread names: name, "-" and a number
};

// A job starts at once on an idle thread, else on a new thread while fewer than max_threads
// exist, else it waits in a queue, first in first out. Threads are named; each retires after
// idle_limit without work. The destructor drops the jobs still queued and waits for the running
// ones to end. submit() and the counts may be called from any thread.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (job dropped) once the pool is stopping. A job that throws is logged as a lost worker.
  bool submit(std::move_only_function<void()> job);
  // Drops the queued jobs, refuses new ones and waits for the running ones. Repeating is harmless.
  void stop();

  [[nodiscard]] std::size_t threads() const;  // alive, busy or idle
  [[nodiscard]] std::size_t idle() const;
  [[nodiscard]] std::size_t queued() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive a stop() by a little
};

namespace detail {
// Runs job on the blocking pool of the awaiting task's io_context (the Runtime's, or a default
// pool made for that context) and waits for it: lost_worker when it threw, stopped when the pool
// stopped before it ran.
[[nodiscard]] Task<std::expected<void, RuntimeError>> run_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs fn() on the blocking pool and gives its result, or lost_worker when it threw (logged), or
// stopped when the runtime shut the pool before the job ran.
// The job is not interrupted: a task cancelled while it waits here unwinds at its next wait
// after the job has ended, so nothing the job does happens after a race that cancelled it.
template <class F>
[[nodiscard]] auto blocking(F fn) -> Task<std::expected<std::invoke_result_t<F&>, RuntimeError>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_return co_await detail::run_blocking(std::move(fn));
  } else {
    // Shared with the job, so that the result has a home even if this task is destroyed first.
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [out, fn = std::move(fn)]() mutable { out->emplace(fn()); };
    auto ran = co_await detail::run_blocking(std::move(job));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return std::move(**out);
  }
}

}  // namespace ks_runtime
