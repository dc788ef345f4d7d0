/*
 * Checks when coroutine sleeps end, on a clock the test moves by hand and on the real steady
 * clock. In the main test, tasks on a single worker sleep, then send their label and the time they
 * saw through a channel, and the test thread reads these in arrival order. A sleep has to be
 * registered before time moves, so that test polls sleepers() before its first advance().
 */
#include "ks_runtime/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks_runtime/channel.hpp"
#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using ks_runtime::Clock;
using ks_runtime::ManualClock;
using ks_runtime::Runtime;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::run;

struct Woken {
  std::string label;
  Clock::time_point at;
};

Task<void> sleep_then_report(const ManualClock& clock, Clock::duration d, std::string label,
                             ks_runtime::Sender<Woken> out) {
  co_await clock.sleep_for(d);
  out.send(Woken{std::move(label), clock.now()});
}

TEST(ManualClock, AdvanceWakesDueSleepsEarliestFirstThenInStartOrder) {
  ManualClock clock;
  const auto start = clock.now();
  Runtime rt(ks_runtime::testing::workers(1));
  auto [tx, rx] = ks_runtime::channel<Woken>();
  struct Sleep {
    const char* label;
    Clock::duration d;
  };
  // The labels are out of time order on purpose. After 2 s, b and d (1 s each) and c (2 s) are due
  // while a (3 s) is not; b comes before d only because it started first.
  for (const Sleep s : {Sleep{"a", 3s}, Sleep{"b", 1s}, Sleep{"c", 2s}, Sleep{"d", 1s}})
    rt.spawn_detached("sleeper", sleep_then_report(clock, s.d, s.label, tx));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 4; }));
  ASSERT_TRUE(ks_runtime::testing::settle(rt));  // the worker is idle again

  clock.advance(2s);
  for (const char* want : {"b", "d", "c"}) {
    SCOPED_TRACE(want);
    auto got = run(rt, rx.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->label, want);
    EXPECT_EQ((*got)->at, start + 2s);  // every woken task sees the new time
  }
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(999ms);
  EXPECT_EQ(clock.sleepers(), 1u);  // one millisecond short of "a"
  clock.advance(1ms);
  auto last = run(rt, rx.receive());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->label, "a");
  EXPECT_EQ(clock.now(), start + 3s);
}

TEST(ManualClock, SleepThatIsAlreadyDueEndsWithoutAdvance) {
  ManualClock clock;
  Runtime rt(ks_runtime::testing::workers(1));
  struct Case {
    const char* name;
    Clock::duration d;
  };
  for (const Case c : {Case{"zero", 0ms}, Case{"negative", -5s}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run(rt, clock.sleep_for(c.d)));
    // With -5s the end point lies before now(), so this covers an end in the past as well as one
    // equal to now().
    EXPECT_TRUE(run(rt, clock.sleep_until(clock.now() + c.d)));
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, NegativeAdvanceDoesNotMoveTimeBack) {
  ManualClock clock;
  const auto start = clock.now();
  clock.advance(-1s);
  EXPECT_EQ(clock.now(), start);
}

TEST(SteadyClock, SleepEndsNoEarlierThanItsEnd) {
  const ks_runtime::SteadyClock clock;
  Runtime rt(ks_runtime::testing::workers(1));
  const auto before = clock.now();
  ASSERT_TRUE(run(rt, clock.sleep_for(3ms)));
  // Only a lower bound is checked, since a busy machine may wake the task late by any amount.
  EXPECT_GE(clock.now() - before, 3ms);
  EXPECT_GE(clock.now(), before);
}

}  // namespace
