#include "ks_runtime/main_thread.hpp"

namespace ks_runtime {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { stop(); }

bool MainQueue::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
  }
  changed_.notify_all();
  return true;
}

bool MainQueue::on_main_thread() const { return std::this_thread::get_id() == main_; }

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      (void)detail::lost_worker("main thread");
    }
    fn = nullptr;
    lock.lock();
  }
}

void MainQueue::stop() {
  std::deque<std::move_only_function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    // Under the lock: once run() sees the stop, its thread may destroy this queue at once.
    changed_.notify_all();
  }
}

}  // namespace ks_runtime
