/*
 * Checks the background history writer and the timed queue on clocks the tests move by hand.
 * Listens are put into a temporary catalogue either directly through the test's own index or as
 * mail to the writer, and the tests count the rows that remain. Because the writer works on its
 * own thread, a test calls wait_idle or close_and_wait before it reads the database or the log.
 * The shutdown tests hold the writer inside its wall clock, so that mail stays queued until a
 * latch opens.
 */
#include "state/history.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clock_pusher.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::history {
namespace {

using ks_core::log::Level;
using namespace std::chrono_literals;
using kestrun::testing::ClockPusher;
using timed_queue::ManualWaitClock;

// Being 400 days after zero keeps the times of old listens positive: one from 31 days ago lands on
// day 369.
constexpr std::int64_t kNow = 400 * kDayMs;  // the writer's wall clock in these tests

// Outlives every writer thread of this file, which may still be ending after its test.
ManualWaitClock& test_clock() {
  // Allocated once and never deleted, so no destructor runs at exit under a thread that still
  // holds the pointer. The tests share it and its time carries over between them, which is why
  // they advance it by amounts and don't rely on absolute times.
  static auto* clock = new ManualWaitClock;
  return *clock;
}

// Each test gets its own folder and catalogue. The members are destroyed in reverse order, so the
// index closes before its folder goes away; keep dir declared ahead of index.
class HistoryWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ks_index::db::Index::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    index.emplace(std::move(*opened));
  }

  // The wall clock stays at kNow while the wait clock is moved by hand. Advancing the wait clock
  // can therefore trigger a purge without making any listen older.
  History start(std::uint32_t days) {
    return History::start(dir.path(), days, Clocks{&test_clock(), [] { return kNow; }});
  }

  // A listen of its own file `days_ago` days before kNow.
  void listen(double days_ago) {
    // The id is raised before use, so files are numbered from 1 and no two calls in a test share a
    // sound.
    ks_index::history::SoundRef sound{++next_file, "/lib", "a" + std::to_string(next_file) + ".wav", "a"};
    const auto at = kNow - static_cast<std::int64_t>(days_ago * static_cast<double>(kDayMs));
    const auto done = index->record({ks_index::history::HistoryEvent::Listen{sound, at}});
    ASSERT_TRUE(done) << done.error().display();
  }

  // Counts through the test's own connection, so it sees only what the writer has already
  // committed. A value that cannot be read gives -1, which matches no expected count.
  std::int64_t listens() {
    auto st = index->connection().prepare("SELECT count(*) FROM history_listens");
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->row().get<std::int64_t>(0).value_or(-1);
  }

  std::size_t purge_lines() {
    std::size_t n = 0;
    for (const auto& r : log->records())
      if (r.level == Level::info && r.message == "из истории ушло старое") ++n;
    return n;
  }

  ks_core::testing::TempDir dir;
  std::optional<ks_index::db::Index> index;
  std::int64_t next_file = 0;
  ks_core::log::ScopedCapture log;
};

// With 30 days both listens stay. With 7 days the one from 10 days ago goes and the one from
// yesterday stays. Going back to 30 removes nothing, so the number of log lines must stay at one.
TEST_F(HistoryWriter, RetentionChangePurgesAtOnceAndAnUnchangedPurgeStaysQuiet) {
  listen(10);
  listen(1);
  History history = start(30);
  history.wait_idle();
  EXPECT_EQ(listens(), 2);
  EXPECT_EQ(purge_lines(), 0u);

  // swap_days returns the earlier setting, here 30. The mail that follows is what the test relies
  // on to have the new value applied at once, without waiting for the hour.
  EXPECT_EQ(history.swap_days(7), 30u);
  history.send(Mail::retention());
  history.wait_idle();
  EXPECT_EQ(listens(), 1);
  EXPECT_EQ(purge_lines(), 1u);
  EXPECT_TRUE(log->contains(Level::info, "kestrun::history", "из истории ушло старое"));

  history.swap_days(30);
  history.send(Mail::retention());
  history.wait_idle();
  EXPECT_EQ(listens(), 1);
  EXPECT_EQ(purge_lines(), 1u);  // nothing removed, nothing logged
}

// Zero behaves as one day: the listen from two days ago goes and the one from twelve hours ago
// stays.
TEST_F(HistoryWriter, ZeroDaysKeepsOneDay) {
  listen(2);
  listen(0.5);
  History history = start(0);
  history.wait_idle();
  EXPECT_EQ(listens(), 1);
}

TEST_F(HistoryWriter, PurgesOncePerIdleHourOfTheMonotonicClock) {
  History history = start(30);
  history.wait_idle();
  for (int hour = 0; hour < 2; ++hour) {
    SCOPED_TRACE(hour);
    // Added after the writer has gone idle, so the purge at start cannot have taken it; only a
    // later one can. The second round shows that the hour is counted anew after a purge.
    listen(31);
    test_clock().advance(3599s);
    history.wait_idle();
    EXPECT_EQ(listens(), 1) << "purged before the hour was up";
    test_clock().advance(1s);
    history.wait_idle();
    EXPECT_EQ(listens(), 0);
  }
}

TEST_F(HistoryWriter, RecordsWhatIsSentAndPurgesOnTheHourBetweenMessages) {
  History history = start(30);
  history.wait_idle();
  listen(31);  // due to go at the next purge
  test_clock().advance(3600s - 1ms);
  history.wait_idle();
  ks_index::history::SoundRef sound{99, "/lib", "b.wav", "b"};
  // The message and the end of the hour arrive together. Whichever the writer notices first, the
  // purge has to happen and the message has to be written; a purge tied to an empty queue alone
  // could be put off by steady mail.
  test_clock().advance(1ms);
  history.send(Mail::record({ks_index::history::HistoryEvent::Listen{sound, kNow}}));
  history.wait_idle();
  EXPECT_EQ(listens(), 1);  // the old one purged, the new one written
  EXPECT_EQ(index->heard_since(kNow).value_or(std::vector<ks_core::model::FileId>{}),
            std::vector<ks_core::model::FileId>{99});
}

TEST_F(HistoryWriter, WithoutACatalogueSendsAreDropped) {
  ks_core::testing::TempDir broken;
  std::filesystem::create_directories(broken / "library.db");  // a folder where the file should be
  History history = History::start(broken.path(), 30, Clocks{&test_clock(), [] { return kNow; }});
  EXPECT_FALSE(history.running());
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::history", "история не пишется: база не открылась"));
  history.send(Mail::retention());
  history.send(Mail::record({ks_index::history::HistoryEvent::Export{kNow}}));
  history.wait_idle();  // returns at once
  EXPECT_EQ(History(30).days(), 30u);
}

// A writer whose first purge waits until the test opens the gate, so whatever is sent before
// stays queued until then.
struct Gate {
  // One count opens the gate for good: after count_down, later calls of the wall clock pass
  // without waiting.
  std::latch open{1};
};

// Listens of `n` files from id `first` on: ids used once each, so no listen repeats another.
void send_listens(const History& history, int n, std::int64_t first) {
  for (int i = 0; i < n; ++i) {
    ks_index::history::SoundRef sound{first + i, "/lib", "q" + std::to_string(first + i) + ".wav", "q"};
    history.send(Mail::record({ks_index::history::HistoryEvent::Listen{sound, kNow}}));
  }
}

TEST_F(HistoryWriter, CloseAndWaitWritesEverythingQueuedBeforeItReturns) {
  for (const int queued : {0, 1, 40}) {
    SCOPED_TRACE(queued);
    const auto gate = std::make_shared<Gate>();
    // The rounds share one catalogue, so each compares with the count from before its own writer
    // started.
    const std::int64_t before = listens();
    // The lambda holds its own share of the gate, so the latch stays alive for a writer thread
    // that outlasts the test body.
    History history = History::start(dir.path(), 30, Clocks{&test_clock(), [gate] {
                                                              gate->open.wait();
                                                              return kNow;
                                                            }});
    // The id ranges do not meet: one listen uses 2000, forty use 41000 to 41039.
    send_listens(history, queued, 1000 * (queued + 1));
    history.send(Mail::retention());  // not a row: never counted as lost
    // Opened from another thread because close_and_wait blocks this one.
    std::thread opener([gate] { gate->open.count_down(); });
    ManualWaitClock waits;  // never moved: only the writer's end ends the wait
    const Drained drained = history.close_and_wait(waits, waits.now() + 2s);
    opener.join();
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.unwritten, 0u);
    EXPECT_EQ(listens() - before, queued);
    send_listens(history, 1, 999'999);  // after the close: dropped
    // A deadline of now leaves no time to wait, yet the result is still zero: the dropped listen
    // must not be counted as unwritten.
    EXPECT_EQ(history.close_and_wait(waits, waits.now()).unwritten, 0u);
  }
}

TEST_F(HistoryWriter, CloseAndWaitGivesUpOnABlockedWriterAndCountsWhatIsUnwritten) {
  const auto gate = std::make_shared<Gate>();
  History history = History::start(dir.path(), 30, Clocks{&test_clock(), [gate] {
                                                            gate->open.wait();
                                                            return kNow;
                                                          }});
  send_listens(history, 3, 1);
  history.send(Mail::retention());
  ManualWaitClock waits;
  Drained drained;
  {
    // The writer is stuck at the gate, so this wait can end only by its deadline, and that needs
    // the clock to move. The scope ends the pusher before the second wait, which must end because
    // the writer finishes.
    const ClockPusher pusher(waits);
    drained = history.close_and_wait(waits, waits.now() + 2s);
  }
  EXPECT_FALSE(drained.ended);
  // Four mails were sent, but the retention mail carries no row, so three are reported.
  EXPECT_EQ(drained.unwritten, 3u);
  EXPECT_EQ(listens(), 0);

  // Let go, the writer still writes the backlog and ends; a second wait sees that.
  gate->open.count_down();
  drained = history.close_and_wait(waits, waits.now() + 2s);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(drained.unwritten, 0u);
  EXPECT_EQ(listens(), 3);
}

TEST_F(HistoryWriter, CloseAndWaitWithoutAThreadReturnsAtOnce) {
  ManualWaitClock waits;
  const History idle(30);
  const Drained drained = idle.close_and_wait(waits, waits.now() + 2s);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(drained.unwritten, 0u);
}

// One deadline serves every pop. It also shows the precedence: after the clock has reached it, a
// queued item is still handed out ahead of both the timeout and the close.
TEST(TimedQueue, GivesItemsInOrderThenTimesOutThenCloses) {
  ManualWaitClock clock;
  timed_queue::TimedQueue<int> queue(clock);
  EXPECT_TRUE(queue.push(1));
  EXPECT_TRUE(queue.push(2));
  const auto at = clock.now() + 10ms;
  EXPECT_EQ(std::get<int>(queue.pop_until(at)), 1);
  EXPECT_EQ(std::get<int>(queue.pop_until(at)), 2);
  clock.advance(10ms);
  EXPECT_TRUE(std::holds_alternative<timed_queue::TimedOut>(queue.pop_until(at)));
  EXPECT_TRUE(queue.push(3));
  queue.close();
  EXPECT_FALSE(queue.push(4));
  EXPECT_EQ(std::get<int>(queue.pop_until(at)), 3);  // queued before the close: still given
  EXPECT_TRUE(std::holds_alternative<timed_queue::Closed>(queue.pop_until(at)));
}

TEST(TimedQueue, ASleepingConsumerWakesForAPushAndForTheClock) {
  ManualWaitClock clock;
  timed_queue::TimedQueue<int> queue(clock);
  // Holds the item from the first pop, or -1 if that pop gave anything else; -2 means the second
  // pop timed out.
  std::atomic<int> outcome{0};
  std::thread consumer([&] {
    auto got = queue.pop_until(clock.now() + 1h);
    outcome = std::holds_alternative<int>(got) ? std::get<int>(got) : -1;
    got = queue.pop_until(clock.now() + 1h);
    if (std::holds_alternative<timed_queue::TimedOut>(got)) outcome = -2;
  });
  queue.wait_idle();
  queue.push(7);
  // This must not return until the consumer is back waiting in its second pop. Otherwise outcome
  // might not be set yet, and the second deadline could be taken from the clock after it had been
  // advanced, leaving the join below waiting forever.
  queue.wait_idle();
  EXPECT_EQ(outcome.load(), 7);
  clock.advance(1h);
  consumer.join();
  EXPECT_EQ(outcome.load(), -2);
}

}  // namespace
}  // namespace kestrun::history
