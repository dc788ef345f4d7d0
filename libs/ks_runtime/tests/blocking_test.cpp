#include "ks_runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/thread.hpp"
#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using ks_runtime::BlockingOptions;
using ks_runtime::BlockingPool;
using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
using ks_runtime::testing::run;

// Holds jobs until opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    open_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
  int waiting_ = 0;
};

BlockingOptions capped(std::size_t cap, std::chrono::milliseconds idle = 10s) {
  BlockingOptions o;
  o.max_threads = cap;
  o.idle_limit = idle;
  return o;
}

TEST(BlockingPool, GrowsPastBlockedJobsUpToItsCapThenQueues) {
  for (const std::size_t cap : {std::size_t{1}, std::size_t{3}, BlockingOptions{}.max_threads}) {  // 64 by default
    SCOPED_TRACE(cap);
    Gate gate;
    std::atomic<std::size_t> done{0};
    BlockingPool pool(capped(cap));
    for (std::size_t i = 0; i < cap + 2; ++i)
      ASSERT_TRUE(pool.submit([&] {
        gate.pass();
        ++done;
      }));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<int>(cap); }));
    EXPECT_EQ(pool.threads(), cap);
    EXPECT_EQ(pool.queued(), 2u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == cap + 2; }));
    EXPECT_EQ(pool.threads(), cap);  // the queued jobs ran on the same threads
  }
}

TEST(BlockingPool, IdleThreadIsReusedThenRetires) {
  std::atomic<int> done{0};
  {
    // Idle far longer than the test can be held up, so the thread is surely still there for the
    // second job (a 20 ms idle time let a descheduled test miss it).
    BlockingPool pool(capped(8, std::chrono::hours(1)));
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == 1 && pool.idle() == 1; }));
    ASSERT_TRUE(pool.submit([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    EXPECT_EQ(pool.threads(), 1u);  // the idle thread took it; no second thread
  }
  BlockingPool pool(capped(8, 20ms));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 3 && pool.threads() == 0; }));
  EXPECT_EQ(pool.idle(), 0u);
  ASSERT_TRUE(pool.submit([&] { ++done; }));  // a retired pool grows again
  ASSERT_TRUE(eventually([&] { return done == 4; }));
}

TEST(BlockingPool, ThreadsAreNamed) {
  BlockingOptions o;
  o.name = "ks-test-pool";
  BlockingPool pool(o);
  std::mutex m;
  std::string name;
  ASSERT_TRUE(pool.submit([&] {
    std::lock_guard lock(m);
    name = std::string(ks_core::thread::current_name());
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !name.empty();
  }));
  EXPECT_EQ(name, "ks-test-pool-1");
}

TEST(BlockingPool, StopDropsQueuedJobsAndWaitsForRunningOnes) {
  Gate gate;
  std::atomic<int> ran{0};
  BlockingPool pool(capped(1));
  ASSERT_TRUE(pool.submit([&] {
    gate.pass();
    ++ran;
  }));
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(5ms);
    gate.open();
  });
  pool.stop();
  EXPECT_EQ(ran.load(), 1);  // the running job ended before stop() returned; the queued one never ran
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  opener.join();
}

ks_runtime::RuntimeOptions with_cap(std::size_t cap) {
  auto o = ks_runtime::testing::workers(1);
  o.blocking = capped(cap);
  return o;
}

Task<std::expected<int, RuntimeError>> wait_at_gate(Gate& gate, int value) {
  auto job = [&gate, value] {
    gate.pass();
    return value;
  };
  co_return co_await ks_runtime::blocking(std::move(job));
}

// Tasks on one worker wait for blocked jobs without holding that worker.
TEST(Blocking, TasksAwaitBlockedJobsOnTheRuntimesPool) {
  ks_runtime::Runtime rt(with_cap(4));
  Gate gate;
  std::vector<Pending<std::expected<int, RuntimeError>>> waits;
  for (int i = 0; i < 6; ++i) waits.emplace_back(rt, wait_at_gate(gate, i));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 4 && rt.blocking_pool().queued() == 2; }));
  EXPECT_EQ(rt.blocking_pool().threads(), 4u);
  EXPECT_TRUE(run(rt, []() -> Task<int> { co_return 1; }()));  // the worker is free
  gate.open();
  for (int i = 0; i < 6; ++i) {
    auto got = waits[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, i);
  }
}

TEST(Blocking, ThrowingJobIsAnErrorValueForItsAwaiter) {
  ks_core::log::ScopedCapture capture;
  ks_runtime::Runtime rt(with_cap(2));
  auto throwing = []() -> int { throw std::runtime_error("disk gone"); };
  auto task = [](decltype(throwing) job) -> Task<std::expected<int, RuntimeError>> {
    co_return co_await ks_runtime::blocking(std::move(job));
  };
  auto got = run(rt, task(throwing));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, RuntimeError::Kind::lost_worker);
  EXPECT_EQ(got->error().detail, "blocking: disk gone");
  EXPECT_EQ(ks_runtime::ui(got->error()).code, "app.internal");
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_runtime", "задача оборвалась исключением"));
  auto fine = []() -> Task<std::expected<int, RuntimeError>> {
    co_return co_await ks_runtime::blocking([] { return 5; });
  };
  auto after = run(rt, fine());  // the pool goes on
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, 5);
}

}  // namespace

namespace {

// A job that borrows the awaiting task's locals ([&], as most callers write it) must end before
// those locals go: the runtime's destruction waits for running jobs before it destroys the
// suspended tasks. The job watches for whichever comes first, its task's locals going or the
// pool refusing work (it stops), so no order is forced on the runtime.
TEST(Blocking, RuntimeDestructionEndsRunningJobsBeforeTheirTasksLocals) {
  Gate gate;
  std::atomic<bool> locals_alive{false};
  std::atomic<int> seen{-1};  // what the job found: 1 the locals alive, 0 gone
  struct Sentinel {
    std::atomic<bool>* alive;
    ~Sentinel() { alive->store(false); }
  };
  auto rt = std::make_unique<ks_runtime::Runtime>(with_cap(1));
  auto task = [](BlockingPool& pool, Gate& g, std::atomic<bool>& alive, std::atomic<int>& out) -> Task<void> {
    const Sentinel sentinel{&alive};
    alive = true;
    auto job = [&] {
      g.pass();
      // The pool outlives its running jobs; the noops queue behind this one and are dropped.
      (void)eventually([&] { return !alive.load() || !pool.submit([] {}); });
      out = alive.load() ? 1 : 0;
    };
    (void)co_await ks_runtime::blocking(std::move(job));
  };
  rt->spawn_detached("borrowing", task(rt->blocking_pool(), gate, locals_alive, seen));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  gate.open();
  rt.reset();
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
