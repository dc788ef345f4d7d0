// loop_thread.hpp: the test host's main thread over a GLib context. Every post, from any thread,
// joins one FIFO that an idle source of the context drains, so a function posted on the loop's
// own thread runs after what is already queued, never inside the call that posts it.
//
//   LoopThread main(g_main_loop_get_context(loop));  // the constructing thread is the loop's
//   main.post([&] { send(answer); });
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ks_runtime/main_thread.hpp"

using GMainContext = struct _GMainContext;
using GSource = struct _GSource;

namespace kestrun::testhost {

class LoopThread final : public ks_runtime::MainThread {
 public:
  explicit LoopThread(GMainContext* context);
  ~LoopThread() override;  // stops; a drain still due is cancelled and its functions destroyed unrun
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  bool post(std::move_only_function<void()> fn) override;
  [[nodiscard]] bool on_main_thread() const override;
  void stop();  // any thread: later posts are refused

 private:
  // Loop thread. Runs what was queued when it started; what those functions post waits for the
  // next drain, so the context's other sources get their turn in between.
  void drain();

  GMainContext* context_;
  const std::thread::id owner_;
  std::mutex mutex_;
  bool stopped_ = false;                               // guarded by mutex_
  GSource* due_ = nullptr;                             // guarded by mutex_: the attached drain
  std::deque<std::move_only_function<void()>> queue_;  // guarded by mutex_
};

}  // namespace kestrun::testhost
