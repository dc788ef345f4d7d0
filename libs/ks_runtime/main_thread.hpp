// ks_runtime/main_thread.hpp: handing work to the main thread, which owns the windows and the
// desktop services. The GTK shell implements MainThread over its loop; MainQueue is a plain loop
// of our own for tests and tools.
//
//   main.post([=] { window.show(); });
//   auto focused = main.run_and_wait([&] { return focus.front_app(); });
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "ks_runtime/error.hpp"

namespace ks_runtime {

namespace detail {
// What run_and_wait waits for: the function's result, or its end without one.
template <class R>
struct Handoff {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  std::optional<std::expected<R, RuntimeError>> result;

  void finish(std::optional<std::expected<R, RuntimeError>> r) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      result = std::move(r);
    }
    ended.notify_all();
  }
};
// Calls fn, turning an exception into a logged lost worker.
template <class R, class F>
std::expected<R, RuntimeError> call_caught(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(lost_worker("main thread"));
  }
}
}  // namespace detail

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Any thread. Queues fn to run on the main thread, after what is already queued; false (fn
  // destroyed unrun) once the loop has stopped.
  virtual bool post(std::move_only_function<void()> fn) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;

  // Runs fn on the main thread and gives its result. On the main thread it runs at once (posting
  // and waiting there would wait for ever); from another thread it posts fn and blocks the caller
  // until fn has run. stopped when the loop stopped before fn ran; lost_worker when fn threw.
  template <class F>
  auto run_and_wait(F fn) -> std::expected<std::invoke_result_t<F&>, RuntimeError> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return detail::call_caught<R>(fn);
    auto handoff = std::make_shared<detail::Handoff<R>>();
    // Ends the wait also when the loop destroys fn unrun.
    struct Finish {
      std::shared_ptr<detail::Handoff<R>> handoff;
      Finish(std::shared_ptr<detail::Handoff<R>> h) : handoff(std::move(h)) {}
      Finish(Finish&&) noexcept = default;
      ~Finish() {
        if (handoff) handoff->finish(std::nullopt);
      }
    };
    const bool queued = post([fn = std::move(fn), finish = Finish(handoff)]() mutable {
      finish.handoff->finish(detail::call_caught<R>(fn));
    });
    if (!queued) return std::unexpected(RuntimeError{RuntimeError::Kind::stopped, "main thread"});
    std::unique_lock lock(handoff->mutex);
    handoff->ended.wait(lock, [&] { return handoff->done; });
    if (!handoff->result) return std::unexpected(RuntimeError{RuntimeError::Kind::stopped, "main thread"});
    return std::move(*handoff->result);
  }
};

// A loop for tests and tools: the thread that constructs it is the main thread, and run() there
// runs the posted functions in order until stop(). A function that throws is logged as a lost
// worker and the loop goes on.
class MainQueue final : public MainThread {
 public:
  MainQueue();
  ~MainQueue() override;  // stops; queued functions are destroyed unrun

  bool post(std::move_only_function<void()> fn) override;
  [[nodiscard]] bool on_main_thread() const override;

  void run();   // main thread; returns once stop() was called
  void stop();  // any thread: run() returns after the function running now, later posts are refused
                // and queued functions are destroyed unrun

 private:
  const std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<std::move_only_function<void()>> queue_;
  bool stopped_ = false;
};

}  // namespace ks_runtime
