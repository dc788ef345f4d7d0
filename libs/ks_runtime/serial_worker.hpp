// ks_runtime/serial_worker.hpp: one thread that runs posted jobs one at a time, in the order they
// were posted: for calls that may block (a sound server, a disk) and must keep their order, handed
// over by a thread that must not wait for them.
//
//   ks_runtime::SerialWorker worker("ks-speech-worker");
//   worker.post([parts] { parts->engine->stop(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ks_runtime {

// The owner constructs it; the thread starts at the first post, named `name`, and every job runs
// on it. stop() (the destructor runs it too) waits: the thread runs every job queued, those the
// jobs post meanwhile included, then ends and is joined; repeating it is harmless. Neither stop()
// nor the destructor may run in a job. When no thread can be started, or once stop() has ended
// the thread, post runs the job at once on the caller's thread instead (a job late is better
// than a job lost). A job that throws is logged as a lost worker and the next job runs.
class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  ~SerialWorker() { stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Any thread, a job too. True: queued behind the jobs posted before it. False: it has already
  // run on the caller's thread (the thread ended, or the system refused one: logged WARN).
  bool post(std::move_only_function<void()> job);
  // Any thread but the worker's. Returns once every job posted before the call has run and been
  // destroyed (what it captured is released too); the second form gives up at `deadline`, false.
  void wait_idle();
  [[nodiscard]] bool wait_idle(std::chrono::steady_clock::time_point deadline);
  void stop();  // owner thread

 private:
  void loop();

  const std::string name_;  // set once, then read-only
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_:
  std::deque<std::move_only_function<void()>> jobs_;
  std::uint64_t posted_ = 0;  // jobs queued so far
  std::uint64_t done_ = 0;    // of those, run and destroyed
  bool stopping_ = false;
  bool started_ = false;  // the thread was started
  bool exited_ = false;   // its loop has ended: posts run on the caller
  std::thread thread_;  // started under mutex_ by the first post; joined by stop()
};

}  // namespace ks_runtime
