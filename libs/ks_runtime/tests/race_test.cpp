/*
 * Checks racing an operation against a deadline, and joining several operations into one tuple.
 * Most tests start the race on a single worker, poll sleepers() until every timer is registered,
 * and only then advance a manual clock, so the winner is fixed by the test and not by real time. A
 * race yields the operation's value or a deadline error, and the loser must be cancelled where it
 * waits. A join waits for all its operations, also when one fails or throws.
 */
#include "ks_runtime/race.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ks_core/log.hpp"
#include "ks_runtime/bridge.hpp"
#include "ks_runtime/channel.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using ks_runtime::Completer;
using ks_runtime::ManualClock;
using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
using ks_runtime::testing::run;
using ks_runtime::testing::settle;
using ks_runtime::testing::workers;
using Raced = std::expected<int, RuntimeError>;

// Where a losing operation is blocked, and how the test tries to wake it after the race.
struct Loser {
  explicit Loser(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  std::atomic<int> after_wait{0};  // statements run after the operation's wait
  // Holds the sender past the race, so that the test can still try to send to the cancelled
  // operation.
  std::optional<ks_runtime::Sender<int>> feed;
  std::mutex mutex;
  std::optional<Completer<int>> completer;  // guarded by mutex
  std::atomic<bool> hook_ran{false};
};

Task<int> blocked_in_timer(Loser& l) {
  co_await l.clock.sleep_for(1h);
  ++l.after_wait;
  co_return 1;
}

Task<int> blocked_in_channel(Loser& l, ks_runtime::Receiver<int> rx) {
  auto v = co_await rx.receive();
  ++l.after_wait;
  co_return v.value_or(0);
}

// The function given to bridge() stores the completer for an answer from outside and returns a
// hook. Nobody answers during the race, so the operation stays suspended until it is cancelled,
// and the test then expects the hook to have run.
Task<int> blocked_in_bridge(Loser& l) {
  auto v = co_await ks_runtime::bridge<int>([&l](Completer<int> done) {
    // The completer is stored on a worker and used later from a plain thread, hence the lock on
    // both sides.
    std::lock_guard lock(l.mutex);
    l.completer.emplace(std::move(done));
    return [&l] { l.hook_ran = true; };
  });
  ++l.after_wait;
  co_return v.value_or(0);
}

// Posts the rest of the coroutine to its own executor, so it resumes behind the work already
// queued there.
Task<void> hop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(Race, LoserIsCancelledAndNeverRunsOnWhereverItWaits) {
  struct Case {
    const char* name;
    std::function<Task<int>(Loser&)> op;
    std::size_t sleepers;                 // while racing: the deadline, and the op's own timer
    std::function<void(Loser&)> wake_op;  // after the race: what would have woken the op
    bool hook;
  };
  // The timer case counts 2 sleepers, its own 1 h sleep and the 5 s deadline. The other two
  // operations wait on something other than the clock, so only the deadline is counted.
  const Case cases[] = {
      {"timer", blocked_in_timer, 2, [](Loser& l) { l.clock.advance(2h); }, false},
      {"channel",
       [](Loser& l) {
         auto [tx, rx] = ks_runtime::channel<int>();
         l.feed.emplace(std::move(tx));
         return blocked_in_channel(l, std::move(rx));
       },
       1, [](Loser& l) { EXPECT_FALSE(l.feed->send(5)); }, false},
      {"bridged callback", blocked_in_bridge, 1,
       [](Loser& l) {
         std::thread([&l] {
           std::lock_guard lock(l.mutex);
           ASSERT_TRUE(l.completer);
           EXPECT_FALSE(l.completer->send(5));  // the late answer is dropped
         }).join();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ks_runtime::Runtime rt(workers(1));
    Loser loser(clock);
    Pending<Raced> raced(rt, ks_runtime::race(c.op(loser), clock.sleep_for(5s)));
    // Advancing earlier could miss a sleep that has not begun: the deadline would then end at 10 s
    // and the race would stay open.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == c.sleepers; }));
    clock.advance(5s);
    auto got = raced.get();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, RuntimeError::Kind::deadline);
    EXPECT_EQ(clock.sleepers(), 0u);  // the op's timer is gone too
    EXPECT_EQ(loser.hook_ran.load(), c.hook);
    c.wake_op(loser);
    // Gives an operation that was wrongly left alive the time to run on, so that the zero checked
    // next means something.
    ASSERT_TRUE(settle(rt));
    EXPECT_EQ(loser.after_wait.load(), 0);
  }
}

// Takes an end point and not a duration, so both sleeps of a tie end at exactly the same time
// whichever begins first.
Task<int> sleep_then(const ManualClock& clock, ManualClock::time_point at, bool hop_first, int value) {
  if (hop_first) co_await hop();  // lets the deadline's sleep begin first
  co_await clock.sleep_until(at);
  co_return value;
}

Task<void> deadline_after_hop(const ManualClock& clock, ManualClock::time_point at, bool hop_first) {
  if (hop_first) co_await hop();
  co_await clock.sleep_until(at);
}

TEST(Race, OperationWinsATie) {
  struct Case {
    const char* name;
    bool op_hops;        // the op's sleep begins after the deadline's
    bool deadline_hops;  // the deadline's sleep begins after the op's
  };
  // Sleeps with equal ends wake in the order they began, so both orders are tried: the operation
  // has to win even when the deadline is woken first.
  for (const Case c : {Case{"op sleeps first", false, true}, Case{"deadline sleeps first", true, false}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ks_runtime::Runtime rt(workers(1));
    const auto end = clock.now() + 20s;
    Pending<Raced> raced(
        rt, ks_runtime::race(sleep_then(clock, end, c.op_hops, 42), deadline_after_hop(clock, end, c.deadline_hops)));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
    clock.advance(20s);  // both wake in the same turn, whether or not the worker is busy meanwhile
    auto got = raced.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 42);
  }
}

TEST(Race, OperationReadyAtOnceBeatsAPassedDeadline) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  // A 0 ms sleep is due as soon as it begins, so both sides can finish without an advance and the
  // operation's value must still be chosen.
  auto got = run(rt, ks_runtime::race([]() -> Task<int> { co_return 9; }(), clock.sleep_for(0ms)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 9);
}

TEST(Race, OperationFirstCancelsTheDeadline) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  Pending<Raced> raced(rt, ks_runtime::race(sleep_then(clock, clock.now() + 1s, false, 5), clock.sleep_for(20s)));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(1s);
  auto got = raced.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
  // The deadline had 19 s left, so it can be gone only because the race cancelled it.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Race, DeadlineOnTheManualClockTakesNoRealTime) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  Loser loser(clock);
  auto [tx, rx] = ks_runtime::channel<int>();
  const auto started = std::chrono::steady_clock::now();
  Pending<Raced> raced(rt, ks_runtime::race(blocked_in_channel(loser, std::move(rx)), clock.sleep_for(20s)));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Stops at 19.999 s, where the race must still be open; the last millisecond then ends it.
  clock.advance(20s - 1ms);
  ASSERT_TRUE(settle(rt));
  EXPECT_FALSE(raced.ready());
  clock.advance(1ms);
  auto got = raced.get();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind, RuntimeError::Kind::deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 20 s raced against
}

// The outer deadline cancels the inner race, which cancels both of its branches.
TEST(Race, CancellingTheRacingTaskStopsBothBranches) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  Loser loser(clock);
  // Gives three sleepers in all: the inner operation and the inner deadline at 1 h each, and the
  // outer deadline at 5 s. Only the outer one comes due in the first advance.
  auto inner = ks_runtime::race(blocked_in_timer(loser), clock.sleep_for(1h));
  auto outer = [](Task<Raced> in) -> Task<int> {
    auto r = co_await std::move(in);
    co_return r.value_or(-1);
  };
  Pending<Raced> raced(rt, ks_runtime::race(outer(std::move(inner)), clock.sleep_for(5s)));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));
  clock.advance(5s);
  auto got = raced.get();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind, RuntimeError::Kind::deadline);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Moves past both 1 h ends, so an inner operation that had survived would wake and raise
  // after_wait.
  clock.advance(2h);
  ASSERT_TRUE(settle(rt));
  EXPECT_EQ(loser.after_wait.load(), 0);
}

Task<std::expected<int, std::string>> read_failing(const ManualClock& clock) {
  co_await clock.sleep_for(1s);
  // The failure is an ordinary return value and not an exception, so join() has to store it like
  // any other result.
  co_return std::unexpected(std::string("refused"));
}
Task<std::string> read_text(const ManualClock& clock) {
  co_await clock.sleep_for(2s);
  co_return "sel";
}
Task<void> read_nothing(const ManualClock& clock) { co_await clock.sleep_for(500ms); }

TEST(Join, WaitsForEveryOperationAndKeepsArgumentOrder) {
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  using Joined = std::tuple<int, std::expected<int, std::string>, std::string, std::monostate>;
  // The operations end at 3 s, 1 s, 2 s and 0.5 s, so the order of finishing differs from the
  // order of arguments that the tuple must keep. The Task<void> fills its place with
  // std::monostate.
  Pending<Joined> joined(rt, ks_runtime::join(sleep_then(clock, clock.now() + 3s, false, 7), read_failing(clock),
                                              read_text(clock), read_nothing(clock)));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 4; }));
  clock.advance(2s);  // all but the first have ended, the failing one too
  ASSERT_TRUE(settle(rt));
  EXPECT_FALSE(joined.ready());
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  auto got = joined.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), 7);
  EXPECT_EQ(std::get<1>(*got), std::unexpected(std::string("refused")));
  EXPECT_EQ(std::get<2>(*got), "sel");
}

// The co_return after the throw is never reached, but it makes the function a coroutine. Without
// it the exception would leave the call itself, before join() was even entered.
Task<int> throws_at_once() {
  throw std::runtime_error("boom");
  co_return 0;
}
Task<int> counts_after(const ManualClock& clock, std::atomic<int>& counter) {
  co_await clock.sleep_for(1s);
  ++counter;
  co_return 1;
}

TEST(Join, ExceptionPassesThroughAfterTheOthersEnded) {
  ks_core::log::ScopedCapture capture;
  ManualClock clock;
  ks_runtime::Runtime rt(workers(1));
  std::atomic<int> counter{0};
  auto task = [](Task<std::tuple<int, int>> j) -> Task<int> {
    // The exception comes out of this co_await, so the sum is never computed and the spawned task
    // itself ends by throwing.
    auto [a, b] = co_await std::move(j);
    co_return a + b;
  };
  auto spawned = rt.spawn("join", task(ks_runtime::join(throws_at_once(), counts_after(clock, counter))));
  // One sleeper remains although the first operation throws at once, which shows that the second
  // was not cancelled.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(1s);
  auto got = run(rt, spawned.join());
  // The outer value says that awaiting join() went well; the inner one carries the error of the
  // task that threw.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind, RuntimeError::Kind::lost_worker);
  // Already 1 when the error arrives, so the join held the exception back until the sleeping
  // operation had ended.
  EXPECT_EQ(counter.load(), 1);
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_runtime", "исключением"));
}

}  // namespace
