#include "ks_runtime/serial_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"

namespace serial_worker_test {
namespace {

using ks_runtime::SerialWorker;

// Holds the worker's thread in a job until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(SerialWorker, RunsJobsInPostedOrderOnOneNamedThreadOfItsOwn) {
  SerialWorker worker("ks-serial-test");
  std::vector<int> order;  // written by the worker's thread only
  std::vector<std::string> names;
  std::vector<std::thread::id> ids;
  Gate gate;  // every job is queued before the first runs
  ASSERT_TRUE(worker.post([&] { gate.wait(); }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(worker.post([&, i] {
      order.push_back(i);
      names.emplace_back(ks_core::thread::current_name());
      ids.push_back(std::this_thread::get_id());
      // A job's own post goes behind everything already queued.
      if (i == 0) (void)worker.post([&] { order.push_back(100); });
    }));
  }
  gate.open();
  worker.stop();  // wait_idle would not wait for the job that job 0 posts after the call
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  want.push_back(100);
  EXPECT_EQ(order, want);
  for (const auto& n : names) EXPECT_EQ(n, "ks-serial-test");
  for (const auto& id : ids) {
    EXPECT_EQ(id, ids.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// The speech worker's callers count on a job's captures being gone once wait_idle returns: the
// listening's parts are released on the worker, not later on whichever thread drops the job.
TEST(SerialWorker, WaitIdleReturnsOnceEveryEarlierJobRanAndWasDestroyed) {
  SerialWorker worker("ks-serial-test");
  auto held = std::make_shared<int>(1);
  Gate gate;
  ASSERT_TRUE(worker.post([&gate, held] { gate.wait(); }));
  EXPECT_FALSE(worker.wait_idle(std::chrono::steady_clock::now()));  // still held: gives up at once
  gate.open();
  worker.wait_idle();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(SerialWorker, StopRunsWhatWasPostedThenJoinsAndLaterPostsRunOnTheCaller) {
  auto worker = std::make_unique<SerialWorker>("ks-serial-test");
  Gate gate;
  std::mutex mutex;
  int ran = 0;  // under mutex
  ASSERT_TRUE(worker->post([&] { gate.wait(); }));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(worker->post([&] {
      const std::lock_guard lock(mutex);
      ++ran;
    }));
  std::optional<int> ran_at_return;
  std::thread owner([&] {
    worker->stop();
    const std::lock_guard lock(mutex);
    ran_at_return = ran;
  });
  gate.open();
  owner.join();
  EXPECT_EQ(ran_at_return, 3);

  std::thread::id where;
  EXPECT_FALSE(worker->post([&] { where = std::this_thread::get_id(); }));
  EXPECT_EQ(where, std::this_thread::get_id());
  worker->stop();  // again: harmless
  worker.reset();
}

TEST(SerialWorker, AThrowingJobIsLoggedAndTheNextOneRuns) {
  ks_core::log::ScopedCapture log;
  SerialWorker worker("ks-serial-test");
  bool after = false;
  ASSERT_TRUE(worker.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(worker.post([&] { after = true; }));
  worker.wait_idle();
  EXPECT_TRUE(after);
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "ks_runtime", "задача оборвалась исключением"));
}

}  // namespace
}  // namespace serial_worker_test
