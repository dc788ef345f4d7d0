#include "ks_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"
#include "ks_runtime/channel.hpp"
#include "support.hpp"

namespace {

using ks_core::log::Level;
using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::run;
using ks_runtime::testing::workers;

Task<int> add(int a, int b) { co_return a + b; }

TEST(Runtime, SpawnedTaskValueReachesWhoeverJoinsIt) {
  ks_runtime::Runtime rt(workers(2));
  auto spawned = rt.spawn("add", add(2, 3));
  auto joiner = [](ks_runtime::Spawned<int> s) -> Task<int> {
    auto v = co_await s.join();
    co_return v.value_or(-1) * 10;
  };
  auto got = run(rt, joiner(std::move(spawned)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 50);
}

Task<int> throw_std() {
  throw std::runtime_error("boom");
  co_return 0;
}
Task<int> throw_other() {
  throw 7;
  co_return 0;
}

// A task that ends with an exception is a lost worker: logged, an error value for its joiner,
// and the runtime goes on.
TEST(Runtime, ThrowingTaskBecomesALostWorker) {
  struct Case {
    const char* name;
    Task<int> (*body)();
    const char* reason;
  };
  for (const Case c : {Case{"std exception", throw_std, "boom"}, Case{"other value", throw_other, "(без текста)"}}) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture capture;
    ks_runtime::Runtime rt(workers(2));
    auto spawned = rt.spawn("ks_daw::spot", c.body());
    auto got = run(rt, spawned.join());
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, RuntimeError::Kind::lost_worker);
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              std::string("WARN ks_runtime: задача оборвалась исключением task=ks_daw::spot error=") + c.reason);
    auto after = run(rt, add(1, 1));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 2);
  }
}

TEST(Runtime, WorkersAreNamed) {
  ks_runtime::RuntimeOptions o = workers(3);
  o.name = "ks-test-rt";
  ks_runtime::Runtime rt(o);
  std::set<std::string> names;
  auto name = []() -> Task<std::string> { co_return std::string(ks_core::thread::current_name()); };
  ASSERT_TRUE(eventually([&] {
    if (auto n = run(rt, name())) names.insert(*n);
    return names.size() == 3;
  }));
  EXPECT_EQ(names, (std::set<std::string>{"ks-test-rt-1", "ks-test-rt-2", "ks-test-rt-3"}));
}

// Shutting the runtime down destroys a task that still waits (its destructors run), and a later
// send to what it waited on is ignored.
TEST(Runtime, DestructionDestroysSuspendedTasks) {
  auto [tx, rx] = ks_runtime::channel<int>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto waiter = [](ks_runtime::Receiver<int> in, std::shared_ptr<int> keep) -> Task<void> {
    (void)co_await in.receive();
    ++*keep;
  };
  {
    ks_runtime::Runtime rt(workers(2));
    rt.spawn_detached("waiter", waiter(std::move(rx), std::move(alive)));
    ASSERT_TRUE(ks_runtime::testing::settle(rt));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(1));
}

// The child runs beside the task that started it (on a strand of its own: the parent may even
// block its thread meanwhile) and outlives it: the parent answers first, the child goes on waiting
// and ends when the test lets it; a child that throws is logged and nothing else stops.
TEST(Runtime, ATaskLeavesAChildRunningBehindIt) {
  ks_core::log::ScopedCapture capture;
  ks_runtime::Runtime rt(workers(2));
  std::atomic<bool> started{false};
  auto flag = [](std::atomic<bool>& f) -> Task<void> {
    f.store(true);
    co_return;
  };
  auto [go_tx, go_rx] = ks_runtime::oneshot<int>();
  auto [done_tx, done_rx] = ks_runtime::oneshot<int>();
  auto child = [](ks_runtime::OneshotReceiver<int> go, ks_runtime::OneshotSender<int> done) -> Task<void> {
    auto v = co_await go.receive();
    done.send(v.value_or(-1) + 1);
  };
  auto thrower = []() -> Task<void> {
    throw std::runtime_error("child fell");
    co_return;
  };
  auto parent = [&]() -> Task<int> {
    co_await ks_runtime::spawn_detached_here("flag", flag(started));
    if (!eventually([&] { return started.load(); })) co_return -1;  // holds this worker meanwhile
    co_await ks_runtime::spawn_detached_here("child", child(std::move(go_rx), std::move(done_tx)));
    co_await ks_runtime::spawn_detached_here("thrower", thrower());
    co_return 7;
  };
  EXPECT_EQ(run(rt, parent()), 7);
  go_tx.send(41);
  auto waiter = [](ks_runtime::OneshotReceiver<int> in) -> Task<std::expected<int, RuntimeError>> {
    co_return co_await in.receive();
  };
  const auto got = run(rt, waiter(std::move(done_rx)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 42);
  EXPECT_TRUE(eventually([&] {
    const auto lines = capture->lines();
    return std::ranges::find(lines, std::string("WARN ks_runtime: задача оборвалась исключением task=thrower "
                                                "error=child fell")) != lines.end();
  }));
}

// A plain thread wakes a task, the task ends, and the runtime is destroyed at once, while that
// thread may still be inside its post to the runtime. Guards a fault where the destruction did not
// wait for such posts and freed the scheduler under them.
TEST(Runtime, DestructionWaitsForAWakeUpStillBeingPosted) {
  for (int i = 0; i < 200; ++i) {
    std::thread waker;
    {
      ks_runtime::Runtime rt(workers(1));
      auto [tx, rx] = ks_runtime::oneshot<int>();
      ks_runtime::testing::Pending<std::expected<int, RuntimeError>> got(
          rt, [](ks_runtime::OneshotReceiver<int> in) -> Task<std::expected<int, RuntimeError>> {
            co_return co_await in.receive();
          }(std::move(rx)));
      ASSERT_TRUE(ks_runtime::testing::settle(rt));
      waker = std::thread([t = std::move(tx), i]() mutable { t.send(i); });
      ASSERT_TRUE(got.get());
    }
    waker.join();
  }
}

}  // namespace
