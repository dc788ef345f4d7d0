/*
 * Tests how a send to Pro Tools is bounded in time and how its answer is judged. send_timed runs
 * against a transport with scripted replies, on a clock that moves only when the test advances it,
 * so long limits are checked to the millisecond without waiting. The test thread starts a send on
 * a one-worker runtime, waits until the expected timers are registered, advances the clock, then
 * reads the outcome through a future. The remaining tests are tables over limit texts, status
 * parsing and PtslResponse::checked.
 */
#include "ks_daw/protools/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_runtime/bridge.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
namespace commands = ks_daw::protools::commands;
namespace transport = ks_daw::protools::transport;
using ks_daw::DawError;
using ks_runtime::ManualClock;
using ks_runtime::Task;
using transport::PtslResponse;
using transport::SendResult;

constexpr auto kBound = std::chrono::seconds(20);  // only reached when something is broken

// A transport that answers as the test scripts it: at once, after a time on the manual clock,
// or never (until the test hands it a late answer). It records what it was sent and whether a
// send it was still working on got cancelled.
class ScriptedTransport {
 public:
  // One planned reply, matched to a send by position: the first send takes the first script.
  // `after` counts only for How::after, and `result` is not read for How::never.
  struct Script {
    enum class How { now, after, never } how = How::now;
    std::chrono::milliseconds after{0};
    SendResult result = PtslResponse{};
  };

  ScriptedTransport(const ManualClock& clock, std::vector<Script> scripts)
      : clock_(clock), scripts_(std::move(scripts)) {}

// g++ 12 under ThreadSanitizer takes Asio's sized frame delete for a mismatch with its frame new
// (a known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  Task<SendResult> send(std::uint32_t command, std::string body) {
    Script script;
    {
      // Recording the call and choosing its script share one lock, so two sends cannot take the
      // same script. The block ends before the first co_await, as a lock held across a suspension
      // would block sent() and answer_late().
      std::lock_guard lock(mutex_);
      sent_.emplace_back(command, std::move(body));
      // The size after the append picks the script: one entry gives index 0. A send beyond the
      // scripted ones makes at() throw std::out_of_range.
      script = scripts_.at(sent_.size() - 1);
    }
    switch (script.how) {
      case Script::How::now: co_return script.result;
      case Script::How::after: {
        // Counts a send abandoned during the sleep. Destroying the suspended coroutine runs this
        // destructor with `self` still set; once the sleep has finished, `self` is cleared and
        // nothing is counted.
        Unwound guard{this};
        co_await clock_.sleep_for(script.after);
        guard.self = nullptr;
        co_return script.result;
      }
      case Script::How::never: break;
    }
    // The completer stays in late_ so the test can answer at a moment of its choosing. The
    // returned callback is the cancel hook; it takes no lock, since the counter is atomic.
    auto start = [this](ks_runtime::Completer<SendResult> done) {
      std::lock_guard lock(mutex_);
      late_.emplace(std::move(done));
      return [this] { ++cancelled_; };
    };
    auto answered = co_await ks_runtime::bridge<SendResult>(std::move(start));
    // Reached only if the coroutine is resumed after the wait, so a count of 0 shows that a
    // timed-out send was dropped rather than continued.
    ++looked_at_late_;
    co_return answered ? std::move(*answered) : std::unexpected(DawError::not_running("closed"));
  }
#pragma GCC diagnostic pop

  // Answers the send that never answered, as a late Pro Tools would: false when nobody listens.
  bool answer_late(SendResult r) {
    std::lock_guard lock(mutex_);
    return late_ && late_->send(std::move(r));
  }
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::atomic<int> cancelled_{0};       // sends abandoned while they waited
  std::atomic<int> looked_at_late_{0};  // statements run after a never-answered wait

 private:
  struct Unwound {
    ScriptedTransport* self;
    ~Unwound() {
      if (self) ++self->cancelled_;
    }
  };
  const ManualClock& clock_;
  const std::vector<Script> scripts_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> sent_;  // guarded by mutex_
  std::optional<ks_runtime::Completer<SendResult>> late_;    // guarded by mutex_
};

static_assert(transport::PtslTransport<ScriptedTransport>);
static_assert(!transport::PtslTransport<int>);
struct Untimed {  // answers a plain value, not a task
  SendResult send(std::uint32_t, std::string);
};
static_assert(!transport::PtslTransport<Untimed>);

ks_runtime::RuntimeOptions one_worker() {
  ks_runtime::RuntimeOptions o;
  o.workers = 1;  // the order of tasks is then the order they were woken in
  return o;
}

// A send_timed started on the runtime, awaited from the test thread.
class Sending {
 public:
  // The promise is shared with the coroutine, whose frame keeps its own reference after this
  // constructor returns. The future is taken before spawning, so the worker may finish at once
  // without a race on the promise.
  Sending(ks_runtime::Runtime& rt, ScriptedTransport& t, const ManualClock& clock, std::chrono::nanoseconds limit,
          std::uint32_t command, std::string body = "{}") {
    auto promise = std::make_shared<std::promise<SendResult>>();
    result_ = promise->get_future();
    rt.spawn_detached("test", deliver(transport::send_timed(t, clock, limit, command, std::move(body)), promise));
  }
  // Polls without blocking. Call it before get(), which uses up the one-shot future.
  bool ready() { return result_.wait_for(0s) == std::future_status::ready; }
  // Two layers: nullopt means no result came within kBound of real time, while a value holds what
  // send_timed returned, itself an answer or an error. Call it once, as std::future::get empties
  // the future.
  std::optional<SendResult> get() {
    if (result_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  static Task<void> deliver(Task<SendResult> task, std::shared_ptr<std::promise<SendResult>> promise) {
    promise->set_value(co_await std::move(task));
  }
  std::future<SendResult> result_;
};

// Polls in real time because the awaited progress happens on the worker thread. The predicate is
// tested before the time check, so a condition that already holds returns true at once.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Returns once the one worker has run everything woken before the call.
void settle(ks_runtime::Runtime& rt) {
  std::promise<void> done;
  auto empty = [](std::promise<void>& p) -> Task<void> {
    p.set_value();
    co_return;
  };
  // With one worker, this empty task runs after the tasks woken before it, so its completion shows
  // they have had their turn. With more workers it would prove nothing.
  rt.spawn_detached("settle", empty(done));
  ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
}

PtslResponse response(std::uint32_t command, std::string body) {
  PtslResponse r;
  r.body = std::move(body);
  r.errors = R"({"errors":[]})";
  r.status = {transport::PtslStatus::Kind::completed, {}};
  r.host = ks_daw::HostVersion{2025, 6, 0};
  r.command = command;
  return r;
}

// Each case stops 1 ms short of the applied limit, then crosses it. For fades with a given limit
// of 5 s the clock goes to 14.999 s with no result, and the last millisecond brings the timeout.
TEST(SendTimed, SilentTransportTimesOutAtTheLimitAndIsCancelled) {
  struct Case {
    std::uint32_t command;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds waits;  // the limit applied
    std::string detail;
  };
  const Case cases[] = {
      {commands::get_track_list, 5s, 5s, "GetTrackList без ответа дольше 5 с"},
      {commands::get_session_path, 2500ms, 2500ms, "GetSessionPath без ответа дольше 2.5 с"},
      // fades get at least 15 s, a longer limit stays as given
      {commands::create_fades_based_on_preset, 5s, 15s, "CreateFadesBasedOnPreset без ответа дольше 15 с"},
      {commands::create_fades_based_on_preset, 20s, 20s, "CreateFadesBasedOnPreset без ответа дольше 20 с"},
      {commands::create_fades_based_on_preset, 15500ms, 15500ms, "CreateFadesBasedOnPreset без ответа дольше 15.5 с"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    ManualClock clock;
    ScriptedTransport t(clock, {{ScriptedTransport::Script::How::never}});
    ks_runtime::Runtime rt(one_worker());
    Sending send(rt, t, clock, c.limit, c.command, R"({"a":1})");
    // The one sleeper is the deadline timer, as a send that gets no answer does not sleep on the
    // clock. Advancing before it is registered would start the wait from the moved time.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(c.waits - 1ms);
    // Without this, ready() could be false merely because the worker had not yet run a timeout
    // that came too early.
    settle(rt);
    EXPECT_FALSE(send.ready()) << "gave up before the limit";
    clock.advance(1ms);
    const auto got = send.get();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), DawError::not_running(c.detail));
    // Read with no settle in between, so the losing send must be cancelled before the timeout is
    // delivered.
    EXPECT_EQ(t.cancelled_.load(), 1);
    // A late answer finds nobody listening and is never looked at.
    EXPECT_FALSE(t.answer_late(response(c.command, "{}")));
    settle(rt);
    EXPECT_EQ(t.looked_at_late_.load(), 0);
    // One entry with the original body: a timeout leads to no second attempt.
    EXPECT_EQ(t.sent(), (std::vector<std::pair<std::uint32_t, std::string>>{{c.command, R"({"a":1})"}}));
  }
}

// The limit is 5 s in each case. The body that is not JSON shows that send_timed does not
// interpret an answer, and the error cases that a transport's own error comes through as it is.
TEST(SendTimed, AnswerOrErrorWithinTheLimitPassesThroughUnchanged) {
  using How = ScriptedTransport::Script::How;
  struct Case {
    std::string_view why;
    ScriptedTransport::Script script;
  };
  const Case cases[] = {
      {"response at once", {How::now, 0ms, response(3, R"({"track_list":[]})")}},
      {"response just before the limit", {How::after, 4999ms, response(3, "not even JSON")}},
      {"refused connection",
       {How::now, 0ms, std::unexpected(DawError::not_running("http://127.0.0.1:31416: refused"))}},
      {"transport error later", {How::after, 3s, std::unexpected(DawError::bad_response("x", "GetTrackList", 3))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ManualClock clock;
    ScriptedTransport t(clock, {c.script});
    ks_runtime::Runtime rt(one_worker());
    Sending send(rt, t, clock, 5s, commands::get_track_list);
    if (c.script.how == How::after) {
      // Two sleepers: the deadline and the transport's own sleep. Immediate scripts skip this
      // wait, since they can finish with no timer left to see. At 4999 ms the answer wins with 1
      // ms to spare.
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
      clock.advance(c.script.after);
    }
    const auto got = send.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.script.result);
    EXPECT_EQ(t.cancelled_.load(), 0);
    EXPECT_EQ(clock.sleepers(), 0u);  // the deadline timer is gone too
  }
}

// On the shared clock the silent send expires at 5 s, while the other answers at 7 s, inside its
// 10 s limit. Advancing by 5 s and then 2 s meets these two moments separately.
TEST(SendTimed, TimeOutAbandonsOnlyItsOwnSend) {
  using How = ScriptedTransport::Script::How;
  ManualClock clock;
  ScriptedTransport t(clock, {{How::never}, {How::after, 7s, response(82, R"({"in_time":"0","out_time":"5"})")}});
  ks_runtime::Runtime rt(one_worker());
  Sending silent(rt, t, clock, 5s, commands::get_track_list);
  // The first send must be under way before the second starts, because scripts are handed out in
  // sending order.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  Sending slow(rt, t, clock, 10s, commands::get_timeline_selection);
  // Three timers: both deadlines and the sleep of the slow send.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));
  clock.advance(5s);
  const auto timed_out = silent.get();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, std::unexpected(DawError::not_running("GetTrackList без ответа дольше 5 с")));
  settle(rt);
  EXPECT_FALSE(slow.ready());
  clock.advance(2s);
  const auto answered = slow.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, response(82, R"({"in_time":"0","out_time":"5"})"));
  EXPECT_EQ(t.cancelled_.load(), 1);
}

// Fades are raised to a 15 s floor, so 14999 ms becomes 15 s while 15500 ms is kept. Texts drop
// trailing zeros and avoid exponents: 250 ms gives 0.25. The 16777217 s row is 2^24 + 1, which a
// float rounds to 16777216; only the text loses the second, the limit itself stays exact.
TEST(SendTimed, LimitTexts) {
  struct Case {
    std::uint32_t command;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds effective;
    std::string_view seconds;
  };
  const Case cases[] = {
      {commands::get_track_list, 5s, 5s, "5"},
      {commands::get_track_list, 0s, 0s, "0"},
      {commands::get_track_list, 250ms, 250ms, "0.25"},
      {commands::get_track_list, 100ms, 100ms, "0.1"},
      {commands::get_track_list, 1ns, 1ns, "0.000000001"},
      {commands::get_track_list, 3600s, 3600s, "3600"},
      {commands::get_track_list, 16777217s, 16777217s, "16777216"},  // single precision
      {commands::create_fades_based_on_preset, 0s, 15s, "15"},
      {commands::create_fades_based_on_preset, 14999ms, 15s, "15"},
      {commands::create_fades_based_on_preset, 15s, 15s, "15"},
      {commands::create_fades_based_on_preset, 15500ms, 15500ms, "15.5"},
      {commands::create_fades_based_on_preset, 2min, 2min, "120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    const auto effective = transport::effective_limit(c.command, c.limit);
    EXPECT_EQ(effective, c.effective);
    EXPECT_EQ(transport::seconds_text(effective), c.seconds);
  }
}

}  // namespace

namespace {

using transport::PtslStatus;
using Kind = PtslStatus::Kind;

// Matching ignores case, as x_COMPLETED shows, and a text without an underscore is taken whole.
// Unknown words become `other` holding the full text, not just the last word, so Done_ stays
// Done_.
TEST(PtslStatus, ParseByTheWordAfterTheLastUnderscore) {
  struct Case {
    std::string_view text;
    PtslStatus want;
  };
  const Case cases[] = {
      {"Completed", {Kind::completed, {}}},
      {"TStatus_Done", {Kind::completed, {}}},
      {"x_COMPLETED", {Kind::completed, {}}},
      {"Failed", {Kind::failed, {}}},
      {"Task_Error", {Kind::failed, {}}},
      {"Pending", {Kind::in_progress, {}}},
      {"Task_Started", {Kind::in_progress, {}}},
      {"InProgress", {Kind::in_progress, {}}},
      {"Queued", {Kind::other, "Queued"}},
      {"WaitingForUserInput", {Kind::other, "WaitingForUserInput"}},
      {"CompletedWithBadResponse", {Kind::other, "CompletedWithBadResponse"}},
      {"FailedWithBadErrorResponse", {Kind::other, "FailedWithBadErrorResponse"}},
      {"Done_", {Kind::other, "Done_"}},  // the word after the last "_" is empty
      {"", {Kind::other, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PtslStatus::parse(c.text), c.want);
  }
}

// Numbers 1 and 2 both become in_progress, so the number cannot be recovered from the status.
// Known numbers without a kind of their own keep a name, and the rows outside 0 to 7 keep their
// decimal text.
TEST(PtslStatus, FromHeaderNumber) {
  struct Case {
    std::int32_t number;
    PtslStatus want;
    std::string_view debug;
  };
  const Case cases[] = {
      {0, {Kind::other, "Queued"}, R"(Other("Queued"))"},
      {1, {Kind::in_progress, {}}, "InProgress"},
      {2, {Kind::in_progress, {}}, "InProgress"},
      {3, {Kind::completed, {}}, "Completed"},
      {4, {Kind::failed, {}}, "Failed"},
      {5, {Kind::other, "WaitingForUserInput"}, R"(Other("WaitingForUserInput"))"},
      {6, {Kind::other, "CompletedWithBadResponse"}, R"(Other("CompletedWithBadResponse"))"},
      {7, {Kind::other, "FailedWithBadErrorResponse"}, R"(Other("FailedWithBadErrorResponse"))"},
      {8, {Kind::other, "8"}, R"(Other("8"))"},
      {9, {Kind::other, "9"}, R"(Other("9"))"},
      {-1, {Kind::other, "-1"}, R"(Other("-1"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto got = PtslStatus::from_number(c.number);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(transport::debug_text(got), c.debug);
  }
}

// Status and error list are judged together. A completed answer still fails if its list holds a
// refusal, but not for a warning. A failed one takes its text from the list, using the error type
// when there is no message, and a fixed text when the list is null. Unreadable error JSON is an
// error even with a completed status.
TEST(PtslResponse, CheckedPassesOnlyCompletedAnswersWithoutRefusals) {
  struct Case {
    std::string_view name;
    PtslStatus status;
    std::string errors;
    std::optional<DawError> error;  // nullopt: the body comes back
  };
  const auto name = "GetTrackList";
  const Case cases[] = {
      {"completed", {Kind::completed, {}}, "", std::nullopt},
      {"completed with a warning", {Kind::completed, {}}, R"({"errors":[{"is_warning":true}]})", std::nullopt},
      {"completed but refused",
       {Kind::completed, {}},
       R"({"errors":[{"command_error_message":"нет"}]})",
       DawError::command("нет", name, 3)},
      {"failed without text",
       {Kind::failed, {}},
       "null",
       DawError::command("команда не выполнена, текста ошибки хост не дал", name, 3)},
      {"failed with text",
       {Kind::failed, {}},
       R"([[{"command_error_type":"PT_X"}]])",
       DawError::command("PT_X", name, 3)},
      {"in progress",
       {Kind::in_progress, {}},
       "",
       DawError::bad_response("неожиданный статус ответа: InProgress", name, 3)},
      {"no header",
       {Kind::other, "Queued"},
       "",
       DawError::bad_response(R"(неожиданный статус ответа: Other("Queued"))", name, 3)},
      {"unreadable errors",
       {Kind::completed, {}},
       "{",
       DawError::bad_response("не разбирается response_error_json: " + ks_core::json::parse("{").error().display(),
                              name, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture log;
    PtslResponse r;
    r.body = R"({"track_list":[]})";
    r.errors = c.errors;
    r.status = c.status;
    r.command = commands::get_track_list;
    const auto got = r.checked();
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, r.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

}  // namespace
