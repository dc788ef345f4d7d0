/*
 * Checks a mutex whose waiters suspend as coroutines instead of blocking a worker thread. The
 * tests cover the order of waiters, exclusion across workers, guards released far from where they
 * were taken, and waiters cancelled by a deadline. Most take the lock first, queue tasks behind
 * it, let the runtime settle, and then release the guard to see who gets it next. Single-worker
 * runtimes make the order predictable, while four workers are used where real overlap is wanted.
 */
#include "ks_runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "ks_runtime/blocking.hpp"
#include "ks_runtime/channel.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using ks_runtime::AsyncMutex;
using ks_runtime::ManualClock;
using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
using ks_runtime::testing::run;
using ks_runtime::testing::settle;
using ks_runtime::testing::workers;

// The guard lives until the coroutine ends, so the next contender can push only after this one has
// finished. That makes the plain vector a record of the order in which the lock was handed over.
Task<void> take_and_note(AsyncMutex& m, int i, std::vector<int>& order) {
  auto guard = co_await m.lock();
  order.push_back(i);  // under the lock
}

TEST(AsyncMutex, HundredContendersGetTheLockInTheOrderTheyAsked) {
  ks_runtime::Runtime rt(workers(1));  // one worker: the tasks ask in the order they are spawned
  AsyncMutex m;
  // The test takes the lock itself, so that all 100 tasks have to queue before one of them can get
  // it.
  auto held = run(rt, m.lock());
  ASSERT_TRUE(held && held->owns());
  std::vector<int> order;
  std::vector<ks_runtime::Spawned<void>> tasks;
  for (int i = 0; i < 100; ++i) tasks.push_back(rt.spawn("contender", take_and_note(m, i, order)));
  // Lets every contender reach lock() before the release; order being still empty then shows that
  // none slipped past the held lock.
  ASSERT_TRUE(settle(rt));
  EXPECT_TRUE(order.empty());
  held->release();
  for (auto& t : tasks) ASSERT_TRUE(run(rt, t.join()));
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
}

Task<void> count_exclusively(AsyncMutex& m, const ks_runtime::SteadyClock& clock, int& shared, std::atomic<int>& inside,
                             std::atomic<int>& overlaps) {
  for (int i = 0; i < 20; ++i) {
    auto guard = co_await m.lock();
    if (++inside > 1) ++overlaps;
    // The old value is read before two suspensions and written back after them, so two holders at
    // once would lose a count: both read 5 and both write 6. The final total of 16 * 20 = 320
    // therefore depends on exclusion.
    const int seen = shared;
    // A sleep that is already due gives one more point where the holder may give up its worker
    // while it keeps the lock.
    co_await clock.sleep_for(0ms);
    co_await ks_runtime::blocking([] {});  // resume on whichever worker, while holding the lock
    shared = seen + 1;
    --inside;
  }
}

TEST(AsyncMutex, ExcludesAcrossWorkersWhileTheHolderWaits) {
  ks_runtime::Runtime rt(workers(4));
  const ks_runtime::SteadyClock clock;
  AsyncMutex m;
  int shared = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<ks_runtime::Spawned<void>> tasks;
  for (int i = 0; i < 16; ++i)
    tasks.push_back(rt.spawn("counter", count_exclusively(m, clock, shared, inside, overlaps)));
  for (auto& t : tasks) ASSERT_TRUE(run(rt, t.join()));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(shared, 16 * 20);
}

// A spot hands its guard to a follow-up, which releases it later; the next waiter gets the lock
// only then. The follow-up is another task, or a plain thread.
TEST(AsyncMutex, GuardMovedElsewhereIsReleasedThere) {
  struct Case {
    const char* name;
    std::function<void(AsyncMutex::Guard, ks_runtime::OneshotReceiver<int>, ks_runtime::Runtime&)> follow_up;
  };
  const Case cases[] = {
      {"another task",
       [](AsyncMutex::Guard g, ks_runtime::OneshotReceiver<int> go, ks_runtime::Runtime& rt) {
         rt.spawn_detached("follow-up", [](AsyncMutex::Guard guard, ks_runtime::OneshotReceiver<int> rx) -> Task<void> {
           (void)co_await rx.receive();
           // The release happens only after go arrives, so the test decides when the next waiter
           // can proceed.
           guard.release();
         }(std::move(g), std::move(go)));
       }},
      {"plain thread",
       [](AsyncMutex::Guard g, ks_runtime::OneshotReceiver<int> go, ks_runtime::Runtime& rt) {
         std::thread([g = std::move(g), go = std::move(go), &rt]() mutable {
           (void)run(rt, go.receive());
           g.release();
         }).detach();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_runtime::Runtime rt(workers(2));
    AsyncMutex m;
    auto [go_tx, go_rx] = ks_runtime::oneshot<int>();
    auto spot = [](AsyncMutex& mutex) -> Task<AsyncMutex::Guard> { co_return co_await mutex.lock(); };
    // The guard is the task's result, so the lock stays held after the coroutine that took it is
    // gone.
    auto guard = run(rt, spot(m));  // the spot's task has ended; its guard lives on
    ASSERT_TRUE(guard && guard->owns());
    c.follow_up(std::move(*guard), std::move(go_rx), rt);
    // The moved-from guard must not own the lock, or its destruction here could free it while the
    // follow-up still holds it.
    EXPECT_FALSE(guard->owns());

    Pending<AsyncMutex::Guard> next(rt, m.lock());
    // Without this wait, ready() could be false merely because the waiter had not run yet.
    ASSERT_TRUE(settle(rt));
    EXPECT_FALSE(next.ready());
    go_tx.send(1);
    auto got = next.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->owns());
  }
}

Task<int> lock_and_note(AsyncMutex& m, std::atomic<int>& took) {
  auto guard = co_await m.lock();
  // Reached only with the lock held, so took counts the attempts that got it.
  ++took;
  co_return 1;
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  AsyncMutex m;
  auto held = run(rt, m.lock());
  ASSERT_TRUE(held);
  std::atomic<int> took{0};
  // This waiter is started before the one behind it, so on one worker it stands first in the
  // queue. When its 5 s deadline passes, it has to leave without blocking the waiter after it.
  Pending<std::expected<int, RuntimeError>> cancelled(rt,
                                                      ks_runtime::race(lock_and_note(m, took), clock.sleep_for(5s)));
  Pending<AsyncMutex::Guard> behind(rt, m.lock());
  // The deadline's sleep must be registered first; one begun after advance(5s) would end at 10 s
  // and the race would never finish.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(5s);
  auto raced = cancelled.get();
  ASSERT_TRUE(raced && !*raced);
  EXPECT_EQ(raced->error().kind, RuntimeError::Kind::deadline);
  EXPECT_EQ(took.load(), 0);
  ASSERT_TRUE(settle(rt));
  EXPECT_FALSE(behind.ready());  // the holder still has it

  held->release();  // goes to the waiter behind the cancelled one
  auto next = behind.get();
  ASSERT_TRUE(next && next->owns());
  EXPECT_EQ(took.load(), 0);
}

// Waiters are cancelled by short real deadlines while holders come and go on four workers, so
// cancellations land before, during and after the lock is handed over. The lock must never be
// held twice and never be lost.
TEST(AsyncMutex, CancellationsRacingHandOversNeverLoseTheLock) {
  ks_runtime::Runtime rt(workers(4));
  const ks_runtime::SteadyClock clock;
  AsyncMutex m;
  std::atomic<int> inside{0}, overlaps{0};
  auto contender = [](AsyncMutex& mutex, const ks_runtime::SteadyClock& c, std::atomic<int>& in, std::atomic<int>& over,
                      int round) -> Task<void> {
    auto attempt = [](AsyncMutex& mx, std::atomic<int>& i, std::atomic<int>& o) -> Task<int> {
      // The guard is declared before holder, so it is destroyed after it: the count drops while
      // the lock is still held. In the other order the next holder could enter first and be
      // counted as an overlap.
      auto guard = co_await mx.lock();
      struct Inside {  // counts holders, also when the attempt unwinds
        std::atomic<int>& in;
        Inside(std::atomic<int>& n, std::atomic<int>& over) : in(n) {
          if (++in > 1) ++over;
        }
        ~Inside() { --in; }
      } holder(i, o);
      co_await ks_runtime::blocking([] { std::this_thread::yield(); });
      co_return 1;
    };
    // The deadline alternates between 0 ms and 1 ms, shifted by round: contender 0 uses 0, 1, 0
    // and contender 1 uses 1, 0, 1. Neighbours thus differ in the same step, which varies where
    // the cancellations land.
    for (int k = 0; k < 30; ++k)
      (void)co_await ks_runtime::race(attempt(mutex, in, over),
                                      c.sleep_for(std::chrono::milliseconds((k + round) % 2)));
  };
  std::vector<ks_runtime::Spawned<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn("contender", contender(m, clock, inside, overlaps, i)));
  for (auto& t : tasks) ASSERT_TRUE(run(rt, t.join()));
  EXPECT_EQ(overlaps.load(), 0);
  // Not lost: free again at once.
  auto last = run(rt, ks_runtime::race(m.lock(), clock.sleep_for(2s)));
  ASSERT_TRUE(last);
  // Racing against 2 s turns a lost lock into a deadline error here instead of a test that hangs.
  EXPECT_TRUE(*last);
}

// One worker: a waiter must not hold the thread, or the holder's work could never run.
TEST(AsyncMutex, HolderAwaitingOtherWorkDoesNotDeadlock) {
  struct Case {
    const char* name;
    std::function<Task<int>(ManualClock&, ks_runtime::Receiver<int>&)> work;
  };
  const Case cases[] = {
      {"blocking job",
       [](ManualClock&, ks_runtime::Receiver<int>&) -> Task<int> {
         auto r = co_await ks_runtime::blocking([] { return 3; });
         co_return r.value_or(0);
       }},
      {"timer",
       [](ManualClock& clock, ks_runtime::Receiver<int>&) -> Task<int> {
         co_await clock.sleep_for(5s);
         co_return 3;
       }},
      {"task spawned later",
       [](ManualClock&, ks_runtime::Receiver<int>& rx) -> Task<int> {
         auto r = co_await rx.receive();
         co_return r.value_or(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ks_runtime::Runtime rt(workers(1));
    AsyncMutex m;
    auto [tx, rx] = ks_runtime::channel<int>();
    // The work is awaited inside the guard's scope, so the lock is held for as long as the work
    // takes.
    auto holder = [](AsyncMutex& mutex, Task<int> work) -> Task<int> {
      auto guard = co_await mutex.lock();
      co_return co_await std::move(work);
    };
    Pending<int> held(rt, holder(m, c.work(clock, rx)));
    Pending<AsyncMutex::Guard> waiter(rt, m.lock());
    ASSERT_TRUE(settle(rt));
    // Spawned in every case, though only the channel case needs the value. It starts when holder
    // and waiter are already suspended, so it can run only if neither of them occupies the single
    // worker.
    rt.spawn_detached("feeder", [](ks_runtime::Sender<int> out) -> Task<void> {
      out.send(3);
      co_return;
    }(tx));
    // The holder must be asleep before time moves. A 5 s sleep begun after the advance would end
    // at 10 s, and held.get() would have nothing to wake it.
    if (std::string_view(c.name) == "timer") {
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    }
    clock.advance(5s);
    auto got = held.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3);
    auto next = waiter.get();
    ASSERT_TRUE(next && next->owns());
  }
}

}  // namespace
