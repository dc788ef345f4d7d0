/*
 * Checks that a callback-style call wrapped by bridge() ends with the sent value or with a closed
 * error, depending on what the library does with its completer. Each table row runs as a task on
 * one shared runtime, and its result is compared with the row's expectation.
 */
#include "ks_runtime/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ks_runtime/runtime.hpp"
#include "support.hpp"

namespace {

using ks_runtime::Completer;
using ks_runtime::RuntimeError;
using ks_runtime::Task;
using ks_runtime::testing::run;
using ks_runtime::testing::workers;

// How the callback library answers: at once inside the call, later from its own thread, or
// never (it drops the completer).
TEST(Bridge, CompletesFromWhereverTheLibraryAnswers) {
  struct Case {
    const char* name;
    std::function<void(Completer<int>)> library;
    std::optional<int> want;  // nothing: closed
  };
  // In the last row the detached thread only owns the completer, so the completer is destroyed
  // unsent along with the thread's lambda.
  const Case cases[] = {
      {"inside the call", [](Completer<int> done) { done.send(4); }, 4},
      {"from its thread",
       [](Completer<int> done) { std::thread([d = std::move(done)]() mutable { d.send(5); }).detach(); }, 5},
      {"dropped unanswered", [](Completer<int> done) { std::thread([d = std::move(done)] {}).detach(); }, std::nullopt},
  };
  ks_runtime::Runtime rt(workers(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> hook_ran{false};
    auto call = [](const Case& cs, std::atomic<bool>& hook) -> Task<std::expected<int, RuntimeError>> {
      auto start = [&](Completer<int> done) {
        cs.library(std::move(done));
        // The returned callable is the cancel hook; it only sets a flag, so the test can tell
        // whether it ran.
        return [&hook] { hook = true; };
      };
      co_return co_await ks_runtime::bridge<int>(std::move(start));
    };
    auto got = run(rt, call(c, hook_ran));
    // Two levels: the outer one says the task delivered a result, the inner one whether the
    // library answered.
    ASSERT_TRUE(got);
    if (c.want) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, RuntimeError::Kind::closed);
    }
    EXPECT_FALSE(hook_ran.load());  // only a cancellation runs it
  }
}

}  // namespace
