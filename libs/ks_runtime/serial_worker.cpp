/*
 * Runs posted jobs on one lazily started thread, with the queue, counters and state flags shared
 * under one mutex. post() queues a job and wakes the loop, which runs it unlocked and then counts
 * it done; the wait_idle() forms watch that count. stop() sets a flag, and the loop drains the
 * queue before it ends.
 */
#include "ks_runtime/serial_worker.hpp"

#include <system_error>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"
#include "ks_runtime/error.hpp"

namespace ks_runtime {

namespace {
void run_caught(std::move_only_function<void()>& job, std::string_view name) {
  try {
    job();
  } catch (...) {
    (void)detail::lost_worker(name);
  }
}
}  // namespace

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {}

bool SerialWorker::post(std::move_only_function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_ && !thread_.joinable() && !exited_) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error& e) {
        // The job runs unlocked, so it may itself call post(). started_ stays false, so the next
        // post tries again to start a thread.
        lock.unlock();
        ks_core::log::warn("ks_runtime", "поток не запустился, задача идёт на вызвавшем",
                           {{"thread", name_}, {"error", e.what()}});
        run_caught(job, name_);
        return false;
      }
      started_ = true;
    }
    // Until the loop has ended a post is queued, during stop() too: the drain takes it.
    if (started_ && !exited_) {
      jobs_.push_back(std::move(job));
      ++posted_;
      lock.unlock();
      changed_.notify_all();
      return true;
    }
  }
  run_caught(job, name_);
  return false;
}

void SerialWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  // The target is fixed here: with 5 posted and 3 done it waits for done_ to reach 5, even if a
  // sixth job arrives meanwhile.
  const std::uint64_t wanted = posted_;
  changed_.wait(lock, [&] { return done_ >= wanted; });
}

bool SerialWorker::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t wanted = posted_;
  return changed_.wait_until(lock, deadline, [&] { return done_ >= wanted; });
}

void SerialWorker::stop() {
  std::thread thread;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  // Joined without the mutex, which the loop needs to finish its drain.
  if (thread.joinable()) thread.join();
}

void SerialWorker::loop() {
  ks_core::thread::install_signal_stack();
  ks_core::thread::set_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {  // stopping, and every job run
      // Set under the same lock that found the queue empty, so a concurrent post is either drained
      // or runs on its caller, never stranded.
      exited_ = true;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_caught(job, name_);
    job = nullptr;  // what it held goes before it counts as done
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace ks_runtime
