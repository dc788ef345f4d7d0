// dispatch_fake_app.hpp: an application handle for tests of command bodies. The test's own
// thread is the "main thread": posted work runs only inside run_until, in posting order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"

namespace kestrun::testing {

class TestLoop final : public ks_runtime::MainThread {
 public:
  bool post(std::move_only_function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    changed_.notify_all();
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Posted and not run yet.
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Runs posted work on this thread until `done()` holds; false when `limit` passes first (a
  // guard for a hanging test: a passing test never waits that long).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (queue_.empty() && changed_.wait_until(lock, give_up) == std::cv_status::timeout && queue_.empty())
        return false;
    }
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> queue_;  // guarded by mutex_
};

class FakeApp final : public run::App {
 public:
  [[nodiscard]] ipc::Emitter& emitter() override { return emitter_; }
  [[nodiscard]] ks_runtime::MainThread& main_thread() override { return loop_; }
  void exit(int status) override { exit_status_.store(status); }

  [[nodiscard]] TestLoop& loop() { return loop_; }
  [[nodiscard]] ipc::RecordingEmitter& recorded() { return emitter_; }
  [[nodiscard]] int exit_status() const { return exit_status_.load(); }  // -1: exit not asked

 private:
  ipc::RecordingEmitter emitter_;
  TestLoop loop_;
  std::atomic<int> exit_status_{-1};
};

}  // namespace kestrun::testing
