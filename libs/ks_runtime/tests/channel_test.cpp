#include "ks_runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::Pending;
using ks_runtime::testing::run;
using ks_runtime::testing::settle;
using ks_runtime::testing::workers;

template <class R>
Task<std::expected<int, RuntimeError>> receive_from(R rx) {
  co_return co_await rx.receive();
}

// "Early": the sender acts before the receiving task starts; otherwise while it is parked.
TEST(Oneshot, ValueOrClosedWhetherTheSenderActsBeforeOrDuringTheWait) {
  struct Case {
    const char* name;
    bool early;
    bool send;  // false: the sender is dropped without a value
  };
  const Case cases[] = {{"send before", true, true},
                        {"send during", false, true},
                        {"drop before", true, false},
                        {"drop during", false, false}};
  ks_runtime::Runtime rt(workers(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = ks_runtime::oneshot<int>();
    auto act = [&, tx = std::move(tx)]() mutable {
      if (c.send) {
        EXPECT_TRUE(tx.send(7));
      }
      auto dropped = std::move(tx);
    };
    std::optional<Pending<std::expected<int, RuntimeError>>> got;
    if (c.early) act();
    got.emplace(rt, receive_from(std::move(rx)));
    if (!c.early) {
      ASSERT_TRUE(settle(rt));  // the receiver is parked now
      EXPECT_FALSE(got->ready());
      act();
    }
    auto result = got->get();
    ASSERT_TRUE(result);
    if (c.send) {
      ASSERT_TRUE(*result);
      EXPECT_EQ(**result, 7);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().kind, RuntimeError::Kind::closed);
    }
  }
}

TEST(Oneshot, ValueIsTakenOnce) {
  ks_runtime::Runtime rt(workers(1));
  auto [tx, rx] = ks_runtime::oneshot<int>();
  tx.send(3);
  auto first = run(rt, rx.receive());
  auto second = run(rt, rx.receive());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 3);
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().kind, RuntimeError::Kind::closed);
}

// A send to a dropped receiver is refused and the value destroyed at once, for both kinds.
TEST(Channels, SendToDroppedReceiverIsIgnored) {
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  {
    auto [tx, rx] = ks_runtime::oneshot<std::shared_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(payload));
  }
  {
    auto [tx, rx] = ks_runtime::channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(payload));
    { auto gone = std::move(rx); }  // also drops what was queued
    EXPECT_FALSE(tx.send(payload));
  }
  payload.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Channel, ClosesAfterTheLastSenderAndItsQueuedValues) {
  ks_runtime::Runtime rt(workers(1));
  auto [tx, rx] = ks_runtime::channel<int>();
  std::optional<ks_runtime::Sender<int>> copy(tx);
  std::optional<ks_runtime::Sender<int>> first(std::move(tx));
  first->send(1);
  first.reset();
  copy->send(2);
  auto one = run(rt, rx.receive());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, 1);

  Pending<std::expected<int, RuntimeError>> waiting(rt, rx.receive());
  auto two = waiting.get();  // the copy keeps the channel open
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, 2);
  Pending<std::expected<int, RuntimeError>> last(rt, rx.receive());
  ASSERT_TRUE(settle(rt));
  EXPECT_FALSE(last.ready());
  copy.reset();  // the last sender wakes the parked receiver
  auto end = last.get();
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error().kind, RuntimeError::Kind::closed);
}

Task<std::vector<int>> drain(ks_runtime::Receiver<int>& rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await rx.receive();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

// Four threads send before the receiver waits and four while it waits; nothing is lost, each
// sender's values keep their order, and the channel closes once all threads are done.
TEST(Channel, SendsFromManyThreadsBeforeAndDuringTheWait) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  ks_runtime::Runtime rt(workers(4));
  auto [tx, rx] = ks_runtime::channel<int>();
  auto send_all = [](ks_runtime::Sender<int> out, int thread) {
    for (int i = 0; i < kEach; ++i) out.send(thread * kEach + i);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads / 2; ++t) threads.emplace_back(send_all, tx, t);
  for (auto& t : threads) t.join();
  Pending<std::vector<int>> got(rt, drain(rx));
  for (int t = kThreads / 2; t < kThreads; ++t) threads.emplace_back(send_all, tx, t);
  { auto last = std::move(tx); }
  for (auto& t : threads)
    if (t.joinable()) t.join();

  auto values = got.get();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads);
  for (int v : *values) {
    const int thread = v / kEach;
    EXPECT_EQ(v % kEach, next[static_cast<std::size_t>(thread)]++) << "thread " << thread;
  }
}

}  // namespace
