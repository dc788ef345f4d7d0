/*
 * Checks how a function handed to a main-thread queue is run, and what the caller gets back when
 * it can't be run. The queue belongs to the thread that created it: run_and_wait() runs in place
 * there, and from another thread it waits until the loop in run() gets to the function. A
 * hand-written loop that only stores functions lets the last test choose between running and
 * dropping them.
 */
#include "ks_runtime/main_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "ks_core/log.hpp"

namespace {

using ks_runtime::MainQueue;
using ks_runtime::RuntimeError;

TEST(MainThread, RunAndWaitOnTheMainThreadRunsAtOnce) {
  MainQueue main;  // no loop runs: posting and waiting here would never end
  auto got = main.run_and_wait([&] { return main.on_main_thread() ? 1 : 0; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
}

TEST(MainThread, RunAndWaitFromAnotherThreadRunsOnTheMainLoop) {
  MainQueue main;
  const auto main_id = std::this_thread::get_id();
  std::expected<std::thread::id, RuntimeError> got;
  std::thread other([&] {
    EXPECT_FALSE(main.on_main_thread());
    // got is written on this thread and read by the test only after join(), which orders the two
    // accesses. stop() comes after the answer, and without it main.run() below would not return.
    got = main.run_and_wait([] { return std::this_thread::get_id(); });
    main.stop();
  });
  main.run();
  other.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, main_id);
}

TEST(MainQueue, RunsPostsInOrderAndRefusesThemOnceStopped) {
  MainQueue main;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(main.post([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(main.post([&] { main.stop(); }));
  ASSERT_TRUE(main.post([&] { order.push_back(99); }));  // queued after stop(): dropped
  main.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(main.post([] {}));
  // The call has to come from another thread: on the main thread run_and_wait() runs its function
  // in place and the stopped queue would not be consulted.
  auto late = std::thread([&] {
    auto got = main.run_and_wait([] { return 1; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, RuntimeError::Kind::stopped);
  });
  late.join();
}

// A loop that keeps what is posted, so the test decides whether it runs or is dropped.
class HeldLoop final : public ks_runtime::MainThread {
 public:
  bool post(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex);
    held.push_back(std::move(fn));
    return true;
  }
  // Answering false on every thread makes run_and_wait() go through post() instead of running in
  // place.
  [[nodiscard]] bool on_main_thread() const override { return false; }
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> held;
};

TEST(MainThread, WaiterLearnsWhenItsFunctionThrowsOrIsDropped) {
  struct Case {
    const char* name;
    bool run;  // false: the loop drops the function unrun
    RuntimeError::Kind kind;
  };
  for (const Case c :
       {Case{"throws", true, RuntimeError::Kind::lost_worker}, Case{"dropped", false, RuntimeError::Kind::stopped}}) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture capture;
    HeldLoop loop;
    std::expected<int, RuntimeError> got;
    std::thread caller([&] { got = loop.run_and_wait([]() -> int { throw std::runtime_error("no window"); }); });
    // Spins until the caller has posted. The lock is taken anew in each round, so post() can get
    // in between two checks.
    while (true) {
      std::lock_guard lock(loop.mutex);
      if (!loop.held.empty()) break;
    }
    {
      std::lock_guard lock(loop.mutex);
      // fn is destroyed at the end of this block, before caller.join(). In the dropped case that
      // destruction is what tells the waiter, so keeping fn alive past the join would hang the
      // test.
      auto fn = std::move(loop.held.front());
      loop.held.clear();
      if (c.run) fn();
    }
    caller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    // A warning is expected only when the function threw; a dropped one leaves no such line.
    EXPECT_EQ(capture->contains(ks_core::log::Level::warn, "ks_runtime", "исключением"), c.run);
  }
}

}  // namespace
