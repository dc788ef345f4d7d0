/*
 * Drives the Pro Tools adapter through a scripted transport and a manual clock, and checks its
 * results, its warnings and the exact commands it sends. A test builds a Rig, queues replies in
 * state shared with the transport, starts an adapter task on the runtime and then reads back what
 * was sent. Replies have to be scripted before the task starts, because a command without one is
 * answered with an empty success. Tests with delayed replies wait until the sleeps are pending and
 * only then advance the clock. The sections follow the work itself: connecting, preparing, running
 * steps, spotting, fades, selection and tracks.
 */
#include "ks_daw/protools/protools.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_runtime/bridge.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
namespace commands = ks_daw::protools::commands;
namespace steps = ks_daw::protools::steps;
namespace transport = ks_daw::protools::transport;
using ks_core::UiMessage;
using ks_core::log::Level;
using ks_daw::DawError;
using ks_daw::FadeJob;
using ks_daw::FadeKind;
using ks_daw::FadeOp;
using ks_runtime::ManualClock;
using ks_runtime::Task;
using transport::PtslResponse;
using transport::PtslStatus;
using transport::SendResult;

constexpr auto kBound = std::chrono::seconds(20);  // only reached when something is broken
// The log checks look for records under this target, so it has to match the one the adapter logs
// with.
constexpr std::string_view kTarget = "ks_daw::protools";

// Builds a response that completed on the transport level. The `errors` text travels beside the
// body, so a command the host refused still arrives as a completed response, and the adapter has
// to read that text to notice it.
SendResult ok(std::string body = "{}", std::string errors = {}) {
  PtslResponse r;
  r.body = std::move(body);
  r.errors = std::move(errors);
  r.status = PtslStatus{PtslStatus::Kind::completed, {}};
  r.host = ks_daw::HostVersion{2025, 6, 0};
  return r;
}
// One error entry that is not a warning. The adapter turns it into a command error reading
// "message (PT_UnknownError)". The message is pasted into the JSON as it is, so it must hold no
// quotes or backslashes.
SendResult refused(std::string message) {
  return ok("{}", R"({"errors":[{"command_error_type":"PT_UnknownError","command_error_message":")" + message +
                      R"(","is_warning":false}]})");
}

// How the scripted transport answers one call.
struct Answer {
  SendResult result = ok();
  // With a value the answer arrives only once the test has advanced the clock that far. Without
  // one it comes at once.
  std::optional<std::chrono::milliseconds> after;  // on the manual clock
};

// A transport that answers as the test scripts it, per command: queued answers first, then the
// standing one, else ok(). It records every call in order. With hold_until(n), no call is
// answered before the n-th has arrived.
class Scripted {
 public:
  // Shared by the rig and the transport inside the adapter, so a test can script and inspect after
  // the adapter was built. The test thread and the runtime's worker both use it, hence the mutex
  // around each access.
  struct State {
    std::mutex mutex;
    std::map<std::uint32_t, std::deque<Answer>> once;
    std::map<std::uint32_t, Answer> standing;
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    // Zero holds nothing, since a call has already recorded itself when the count is compared.
    std::size_t hold_until = 0;
    std::vector<ks_runtime::Completer<int>> held;
  };

  Scripted(std::shared_ptr<State> state, const ManualClock& clock) : state_(std::move(state)), clock_(&clock) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  // Records the call and picks its answer under the lock, then waits outside it. A held call
  // suspends its coroutine and does not block the worker thread, so further calls can still arrive
  // and release it.
  Task<SendResult> send(std::uint32_t command, std::string body) {
    Answer answer;
    bool wait = false;
    std::optional<ks_runtime::Completer<int>> mine;
    auto [done, got] = ks_runtime::oneshot<int>();
    {
      // This scope ends before the first co_await, so the mutex is never kept while the coroutine
      // is suspended.
      std::lock_guard lock(state_->mutex);
      state_->sent.emplace_back(command, std::move(body));
      // A queued answer is used up by the call, while a standing one is copied and serves later
      // calls as well. An emptied queue falls through to the standing answer.
      if (auto q = state_->once.find(command); q != state_->once.end() && !q->second.empty()) {
        answer = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = state_->standing.find(command); s != state_->standing.end()) {
        answer = s->second;
      }
      // With hold_until at 3, the first and second calls find sizes 1 and 2 and are parked. The
      // third finds 3, releases both and goes on without waiting itself.
      if (state_->sent.size() < state_->hold_until) {
        state_->held.push_back(std::move(done));
        wait = true;
      } else {
        for (auto& h : state_->held) h.send(0);
        state_->held.clear();
      }
    }
    if (wait) (void)co_await got.receive();
    if (answer.after) co_await clock_->sleep_for(*answer.after);
    // Stamps the response with the command it answers, since the scripted replies are built
    // without one. A transport error has no response to stamp.
    if (answer.result) answer.result->command = command;
    co_return answer.result;
  }
#pragma GCC diagnostic pop

 private:
  std::shared_ptr<State> state_;
  const ManualClock* clock_;
};
// Fails the build here, with a short message, if the scripted transport stops meeting the concept
// that the adapter is written against.
static_assert(transport::PtslTransport<Scripted>);

using Adapter = ks_daw::protools::ProTools<Scripted>;

// One adapter over a scripted transport and a manual clock, and a runtime to drive it.
class Rig {
 public:
  // A session file must belong to `owner`.
  explicit Rig(uid_t owner = ::geteuid())
      : clock_(std::make_shared<ManualClock>()), state_(std::make_shared<Scripted::State>()), rt_(one_worker()) {
    // The transport gets the same state and clock that the rig keeps. It holds the clock by plain
    // pointer, so the clock has to outlive the adapter, which the order of the members below
    // ensures.
    adapter_ = std::make_unique<Adapter>(Scripted(state_, *clock_), clock_, owner);
  }

  // A session file `name` in the rig's own folder; its path.
  std::string session_file(std::string_view name = "Film.ptx") {
    // The file has to be really there: connect() refuses a path that leads to nothing or to
    // something other than a regular file.
    const auto path = dir_ / name;
    std::ofstream(path) << "session";
    return path.string();
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Replaces the standing answer for the command. Tests rely on this to script a whole good
  // session first and then spoil a single reply.
  void reply(std::uint32_t command, SendResult r) {
    std::lock_guard lock(state_->mutex);
    state_->standing[command] = Answer{std::move(r), std::nullopt};
  }
  // Queues one answer ahead of the standing one. Several calls for the same command are answered
  // in the order they were queued here.
  void reply_once(std::uint32_t command, SendResult r, std::optional<std::chrono::milliseconds> after = {}) {
    std::lock_guard lock(state_->mutex);
    state_->once[command].push_back(Answer{std::move(r), after});
  }
  // Counts the calls of all commands together since the rig was made, not those of one command.
  void hold_until(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    state_->hold_until = n;
  }
  [[nodiscard]] std::vector<std::uint32_t> commands_sent() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& [c, b] : state_->sent) out.push_back(c);
    return out;
  }
  // Returns a copy taken under the lock, so a test can look at it while the worker may still be
  // adding calls.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::string>> sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }

  const Adapter& daw() const { return *adapter_; }
  ManualClock& clock() { return *clock_; }

  // Starts a task on the runtime; get() waits for it within the bound.
  template <class R>
  class Running {
   public:
    // The promise is shared with the detached task and the future stays here, so the result
    // crosses from the worker to the test thread through the future alone.
    Running(ks_runtime::Runtime& rt, Task<R> task) {
      auto promise = std::make_shared<std::promise<R>>();
      result_ = promise->get_future();
      rt.spawn_detached("test", deliver(std::move(task), std::move(promise)));
    }
    // Polls without waiting, for tests that must show a task is still pending at a given clock
    // time.
    bool ready() { return result_.wait_for(0s) == std::future_status::ready; }
    R get() {
      EXPECT_EQ(result_.wait_for(kBound), std::future_status::ready) << "the task never ended";
      return result_.get();
    }

   private:
    // Static, with parameters by value, so the coroutine frame owns the task and the promise. It
    // never touches the Running object, which can therefore be moved while the task is going.
    static Task<void> deliver(Task<R> task, std::shared_ptr<std::promise<R>> promise) {
      promise->set_value(co_await std::move(task));
    }
    std::future<R> result_;
  };
  // For tests that have to act while the task is under way, such as advancing the clock. They call
  // get() afterwards.
  template <class R>
  Running<R> start(Task<R> task) {
    return Running<R>(rt_, std::move(task));
  }
  // For tasks whose replies carry no delay. Nothing advances the manual clock while this waits, so
  // a delayed reply would never arrive.
  template <class R>
  R run(Task<R> task) {
    return start(std::move(task)).get();
  }
  // Waits (bounded) until n commands have been sent.
  void wait_sent(std::size_t n) {
    // Measured on the real clock, because the manual one stands still until the test moves it.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sent().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(sent().size(), n);
  }
  // Waits (bounded) until n sleeps are pending on the manual clock.
  void wait_sleepers(std::size_t n) {
    // Called before advance(), so that the sleeps which the advance is meant to end have already
    // begun. Otherwise the worker might reach them only after the clock had moved.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (clock_->sleepers() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(clock_->sleepers(), n);
  }

 private:
  // A single worker is enough even for calls held back together, since a waiting call suspends and
  // frees the thread for the next one.
  static ks_runtime::RuntimeOptions one_worker() {
    ks_runtime::RuntimeOptions o;
    o.workers = 1;
    return o;
  }
  ks_core::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Scripted::State> state_;
  std::unique_ptr<Adapter> adapter_;
  ks_runtime::Runtime rt_;  // declared last: stopped before the adapter and clock go
};

// Goes through the JSON writer and not through pasted text, so a path with characters that need
// escaping still makes a valid body.
SendResult path_reply(std::string_view path) {
  ks_core::json::Writer w;
  w.begin_object().key("session_path").begin_object().key("path").string(path).end_object().end_object();
  return ok(std::move(w).take());
}

// Replaces the version that ok() fills in. An empty value stands for a reply whose header names no
// host version.
SendResult with_host(std::optional<ks_daw::HostVersion> host) {
  auto r = ok(R"({"session_id":"s-1"})");
  r->host = host;
  return r;
}

// An empty `selected` leaves the attributes as {}, which is a track with no selection state at
// all. `extra` is pasted in after the format, so it has to begin with a comma, as in ,"index":4.
std::string track(std::string_view name, std::string_view selected, std::string_view extra = {}) {
  std::string attrs = selected.empty() ? "{}" : R"({"is_selected":")" + std::string(selected) + R"("})";
  return R"({"id":"id-)" + std::string(name) + R"(","name":")" + std::string(name) +
         R"(","type":"TType_Audio","format":"TFormat_Stereo")" + std::string(extra) + R"(,"track_attributes":)" +
         attrs + "}";
}
// Joins the entries with commas. An empty list gives {"track_list":[]}, a valid reply without
// tracks.
std::string tracks(std::initializer_list<std::string> entries) {
  std::string out = R"({"track_list":[)";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ",";
    out += e;
    first = false;
  }
  return out + "]}";
}

// ---- connect

void script_session(Rig& rig) {
  // Standing answers for the five commands that connect() sends, in the order it sends them: 70,
  // 43, 35, 36 and 38. A test that wants a failure calls reply() again for one of them afterwards.
  rig.reply(commands::register_connection, with_host(ks_daw::HostVersion{2025, 6, 0}));
  rig.reply(commands::get_session_path, path_reply(rig.session_file()));
  rig.reply(commands::get_session_sample_rate, ok(R"({"sample_rate":"SRate_48000"})"));
  rig.reply(commands::get_session_bit_depth, ok(R"({"current_setting":"BDepth_24"})"));
  rig.reply(commands::get_session_time_code_rate, ok(R"({"current_setting":"STCRate_Fps25"})"));
}

TEST(ProToolsConnect, AcceptsHostsFrom2025_6AndRefusesOlderOrUnnamedOnes) {
  struct Case {
    std::optional<ks_daw::HostVersion> host;
    std::optional<DawError> error;  // none: connects
  };
  const ks_daw::HostVersion required{2025, 6, 0};
  // The parts are compared from the year down: 2026.0 passes although its 0 is below 6, and
  // 2024.12 is refused although its 12 is above it. A reply without a version is a bad response,
  // not an old host.
  const Case cases[] = {
      {ks_daw::HostVersion{2025, 6, 0}, std::nullopt},
      {ks_daw::HostVersion{2025, 6, 1}, std::nullopt},
      {ks_daw::HostVersion{2026, 0, 0}, std::nullopt},
      {ks_daw::HostVersion{2025, 5, 0}, DawError::old_version({2025, 5, 0}, required)},
      {ks_daw::HostVersion{2024, 12, 0}, DawError::old_version({2024, 12, 0}, required)},
      {std::nullopt, DawError::bad_response("в заголовке ответа нет версии хоста", "RegisterConnection", 70)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? ks_daw::display(*c.host) : "no version");
    Rig rig;
    script_session(rig);
    rig.reply(commands::register_connection, with_host(c.host));
    const auto got = rig.run(rig.daw().connect());
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->host, *c.host);
      EXPECT_EQ(rig.commands_sent(), (std::vector<std::uint32_t>{70, 43, 35, 36, 38}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.error);
    // The version is judged on the first reply, so an old host is asked nothing about its session.
    EXPECT_EQ(rig.commands_sent(), std::vector<std::uint32_t>{70}) << "nothing is sent after a refusal";
  }
}

TEST(ProToolsConnect, ReadsTheSessionFactsAndStopsAtTheFirstFailure) {
  struct Case {
    std::string_view what;
    std::uint32_t command;  // the reply replaced
    SendResult reply;
    std::optional<DawError> error;
    // Shows where connect() stopped. The path is the second command, the rate the third and the
    // depth the fourth, so a bad reply to one of them leaves 2, 3 or 4 commands sent.
    std::size_t sent;  // commands sent in all
  };
  // 4294967296 is one more than 32 bits can hold, while 4294967295 still fits and is refused all
  // the same. Rates are matched against a set of accepted values, not against a range, as 22050
  // and 384000 show. A refused command and a dead transport each come back as their own kind of
  // error.
  const Case cases[] = {
      {"blank path", 43, ok(R"({"session_path":{"path":" \n\t"}})"), DawError::no_session(), 2},
      {"zero rate", 35, ok(R"({"sample_rate":"SRate_0"})"),
       DawError::bad_response("непонятная частота сессии: «SRate_0»", "GetSessionSampleRate", 35), 3},
      {"oversized rate", 35, ok(R"({"sample_rate":"SRate_4294967296"})"),
       DawError::bad_response("непонятная частота сессии: «SRate_4294967296»", "GetSessionSampleRate", 35), 3},
      // Any number that fit 32 bits used to be taken as the rate the render writes.
      {"largest 32-bit rate", 35, ok(R"({"sample_rate":"SRate_4294967295"})"),
       DawError::bad_response("непонятная частота сессии: «SRate_4294967295»", "GetSessionSampleRate", 35), 3},
      {"22.05 kHz", 35, ok(R"({"sample_rate":"SRate_22050"})"),
       DawError::bad_response("непонятная частота сессии: «SRate_22050»", "GetSessionSampleRate", 35), 3},
      {"384 kHz", 35, ok(R"({"sample_rate":"SRate_384000"})"),
       DawError::bad_response("непонятная частота сессии: «SRate_384000»", "GetSessionSampleRate", 35), 3},
      {"refused rate", 35, refused("нет"), DawError::command("нет (PT_UnknownError)", "GetSessionSampleRate", 35), 3},
      {"odd depth", 36, ok(R"({"current_setting":"BDepth_20"})"),
       DawError::bad_response("непонятная разрядность сессии: «BDepth_20»", "GetSessionBitDepth", 36), 4},
      {"silent register", 70, std::unexpected(DawError::not_running("gone")), DawError::not_running("gone"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    script_session(rig);
    rig.reply(c.command, c.reply);
    const auto got = rig.run(rig.daw().connect());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.error);
    EXPECT_EQ(rig.commands_sent().size(), c.sent);
  }
}

// The counterpart of the refusals above: these six rates have to pass, and each has to come back
// as the same number.
TEST(ProToolsConnect, EverySessionRateTheRenderWritesIsTaken) {
  for (const std::uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
    SCOPED_TRACE(rate);
    Rig rig;
    script_session(rig);
    rig.reply(commands::get_session_sample_rate, ok(R"({"sample_rate":"SRate_)" + std::to_string(rate) + R"("})"));
    const auto got = rig.run(rig.daw().connect());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->sample_rate, rate);
  }
}

// Whatever answered on the port named the session, and the spot's files went beside it: a path
// that is not the user's own session file is refused before anything else is read.
TEST(ProToolsConnect, TakesOnlyTheUsersOwnSessionFile) {
  struct Case {
    std::string_view what;
    // A function, because the rig's folder exists only once the rig has been built inside the
    // loop.
    std::function<std::string(Rig&)> path;  // the path the reply names
    std::string message;                     // the refusal begins so
    bool foreign_owner = false;              // the adapter expects another owner
  };
  // The link case points at a session file that would be accepted under its own name, so the check
  // must look at the link itself and not follow it. The two relative cases are refused by their
  // form, before the disk matters.
  const Case cases[] = {
      {"relative", [](Rig&) { return std::string("S/Film.ptx"); }, "путь сессии не абсолютный: «S/Film.ptx»"},
      {"dot relative", [](Rig&) { return std::string("./Film.ptx"); }, "путь сессии не абсолютный: «./Film.ptx»"},
      {"missing", [](Rig& r) { return (r.dir() / "Gone.ptx").string(); }, "файл сессии не найден: «"},
      {"a folder", [](Rig& r) { return r.dir().string(); }, "путь сессии ведёт не к обычному файлу: «"},
      {"a link to the user's file",
       [](Rig& r) {
         // session_file() runs first and creates the target, so the link is not a dangling one and
         // is refused purely for being a link.
         std::filesystem::create_symlink(r.session_file(), r.dir() / "Link.ptx");
         return (r.dir() / "Link.ptx").string();
       },
       "путь сессии ведёт не к обычному файлу: «"},
      {"another user's file", [](Rig& r) { return r.session_file(); },
       "файл сессии чужой (владелец uid " + std::to_string(::geteuid()) + "): «", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files made by this process belong to its effective user. Expecting the next uid makes that
    // same file look foreign, without a second account on the machine.
    Rig rig(c.foreign_owner ? ::geteuid() + 1 : ::geteuid());
    script_session(rig);
    rig.reply(commands::get_session_path, path_reply(c.path(rig)));
    const auto got = rig.run(rig.daw().connect());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DawError::Kind::bad_response);
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    EXPECT_EQ(got.error().command_name, "GetSessionPath");
    // Only the registration and the path request went out, so the rate, the depth and the timecode
    // were not asked for.
    EXPECT_EQ(rig.commands_sent(), (std::vector<std::uint32_t>{70, 43}));
    // The same path on its own is refused the same way.
    const auto path = rig.run(rig.daw().session_path());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), got.error());
  }
}

TEST(ProToolsConnect, KeepsTheUntrimmedPathAndConnectsWithoutTimecode) {
  ks_core::log::ScopedCapture log;
  Rig rig;
  script_session(rig);
  // Only a name ending in ".ptx" is a session, so the path kept as given shows in a refusal:
  // "Film.ptx " trimmed would have named the session file beside it.
  const auto film = rig.session_file();
  // This file exists too, with the space in its name. The refusal is then about the ending and not
  // about a missing file.
  const auto untrimmed = rig.session_file("Film.ptx ");
  // Queued for one call, so only the first connect() gets the path with the space.
  rig.reply_once(commands::get_session_path, path_reply(untrimmed));
  const auto refused_path = rig.run(rig.daw().connect());
  ASSERT_FALSE(refused_path);
  EXPECT_EQ(refused_path.error(),
            DawError::bad_response("файл сессии не «.ptx»: «" + untrimmed + "»", "GetSessionPath", 43));

  rig.reply(commands::get_session_path, path_reply(film));
  // The timecode rate is the one fact that connect() can do without. A refusal here leaves
  // frame_rate at 0.0 and logs a warning, where a refused sample rate ends the connection.
  rig.reply(commands::get_session_time_code_rate, refused("нет таймкода"));
  const auto got = rig.run(rig.daw().connect());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->path, film);
  EXPECT_EQ(got->sample_rate, 48000u);
  EXPECT_EQ(got->bit_depth, 24u);
  EXPECT_EQ(got->frame_rate, 0.0);
  std::size_t warnings = 0;
  // The capture covers both connects, so a count of one also shows that the refused path was not
  // logged as a warning.
  for (const auto& r : log->records()) warnings += r.level == Level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log->contains(Level::warn, kTarget, "кадры таймкода сессии не прочитаны"));
}

// ---- prepare

TEST(ProToolsPrepare, HasAllThreeReadsInFlightBeforeAnyIsAnswered) {
  Rig rig;
  rig.hold_until(3);  // a prepare that waited for one read before the next would never end
  rig.reply(commands::get_edit_mode, ok(R"({"current_setting":"EMode_Slip"})"));
  rig.reply(commands::get_track_list, ok(tracks({track("A", "TAState_SetExplicitly")})));
  rig.reply(commands::get_timeline_selection, ok(R"({"in_time":"100","out_time":"200"})"));
  const auto got = rig.run(rig.daw().prepare());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->target.track.name, "A");
  EXPECT_EQ(got->selection, (ks_daw::TimelineSelection{100, 200}));
  EXPECT_EQ(rig.commands_sent().size(), 3u);
}

// Fixes which problem wins when several are there at once. The mode is judged first, then the
// target track, and a failed read of the selection is reported only after both of them have
// passed.
TEST(ProToolsPrepare, DecidesInOrder) {
  const auto none = tracks({});
  // The implicit track comes first in the list, so picking "B" cannot be the result of simply
  // taking the first selected one.
  const auto explicit_and_implicit = tracks({track("A", "TAState_SetImplicitly"), track("B", "TAState_SetExplicitly")});
  struct Case {
    std::string_view what;
    std::string mode;
    std::string track_list;
    SendResult selection;
    std::optional<DawError> error;
    std::string target = {};              // for a success
    std::vector<std::string> names = {};  // for a success
    bool may_hold_clips = true;           // for a success
  };
  const SendResult selection = ok(R"({"in_time":"1","out_time":"2"})");
  // A track without a known state can still be the target when it is alone, but then the list of
  // names stays empty. Two such tracks are too many. may_hold_clips turns false when the host says
  // contains_clips is false, and stays true when it says nothing.
  const Case cases[] = {
      {"shuffle beats no track", "EMode_Shuffle", none, selection, DawError::shuffle()},
      {"slip without a track", "EMode_Slip", none, selection, DawError::no_track_selected()},
      {"selection fails after a valid target", "EMode_Slip", tracks({track("A", "X_SetExplicitly")}),
       std::unexpected(DawError::not_running("slow")), DawError::not_running("slow")},
      {"explicit beats implicit", "EMode_Grid", explicit_and_implicit, selection, std::nullopt, "B", {"B"}},
      {"two unknown states", "EMode_Slip", tracks({track("A", ""), track("B", "Whatever")}), selection,
       DawError::too_many_tracks({"A", "B"})},
      {"no contains_clips", "EMode_Spot", tracks({track("A", "")}), selection, std::nullopt, "A", {}},
      {"contains_clips false",
       "EMode_Spot",
       tracks({R"({"id":"i","name":"A","type":"TType_Audio","track_attributes":{"contains_clips":false,)"
               R"("is_selected":"TAState_SetExplicitly"}})"}),
       selection,
       std::nullopt,
       "A",
       {"A"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.reply(commands::get_edit_mode, ok(R"({"current_setting":")" + c.mode + R"("})"));
    rig.reply(commands::get_track_list, ok(c.track_list));
    rig.reply(commands::get_timeline_selection, c.selection);
    const auto got = rig.run(rig.daw().prepare());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->target.track.name, c.target);
    // In a prepared target, `texts` holds the names of the explicitly selected tracks.
    EXPECT_EQ(got->target.texts, c.names);
    EXPECT_EQ(got->may_hold_clips, c.may_hold_clips);
  }
}

// ---- run_steps

const std::string kFile = "/S/Audio Files/door.wav";

constexpr std::array<std::string_view, 1> kMono{"SChannel_Mono"};

// Builds an import, one clip creation and then the placements. With 0 copies there is one clip and
// a single SpotClips at 480. With 2 copies there are two clips and two SpotCopy steps, at 0 and
// 480, which makes four steps in all.
std::vector<steps::DawStep> spot_script(std::size_t copies = 0) {
  std::vector<steps::DawStep> s;
  s.push_back(steps::import_step(kFile));
  steps::CreateClips create;
  // At least one clip is created, because the plain script with 0 copies also needs one to place.
  for (std::size_t i = 0; i < std::max<std::size_t>(copies, 1); ++i)
    create.clips.push_back(ks_daw::protools::bodies::NewClip::for_channels("SFormat_Mono", kMono, 0, 10, 0));
  s.push_back(steps::DawStep{create});
  if (copies == 0) {
    // The clip ids are left empty here. run_steps() fills them in from the reply to the clip
    // creation, since they are not known before the host has answered.
    s.push_back(steps::DawStep{steps::SpotClips{{}, "t-1", 480, {}}});
  } else {
    // The last field is the number of the copy, which selects the clip id that belongs to it.
    for (std::size_t i = 0; i < copies; ++i) s.push_back(steps::DawStep{steps::SpotCopy{{}, "t-1", 480 * i, {}, i}});
  }
  return s;
}

const SendResult kImported = ok(R"({"file_list":[{"destination_file_list":[{"file_id":"F-1"}]}]})");

TEST(ProToolsRunSteps, ImportAndClipFailuresEndTheRun) {
  // The first warning has no type and the second has one, so the text must read "w1; w2
  // (PT_Warn)", with the type added only where the host gave it.
  const std::string two_warnings =
      R"({"errors":[{"command_error_message":"w1","is_warning":true},)"
      R"({"command_error_message":"w2","command_error_type":"PT_Warn","is_warning":true}]})";
  struct Case {
    std::string_view what;
    SendResult import;
    SendResult create;
    std::size_t copies;
    DawError error;
  };
  // The host can report success and still give nothing to place: an empty file list, a clip
  // without ids, or two clips where three were asked for. Each of these is an import failure. An
  // import failure without a stated reason gets a fixed text in its place.
  const Case cases[] = {
      {"nameless import failure", ok(R"({"failure_list":[{"file_path":""}]})"), ok(), 0,
       DawError::import_failed(kFile, "хост не сказал причину")},
      {"no file at all", ok(R"({"file_list":[{"destination_file_list":[]}]})"), ok(), 0,
       DawError::import_failed(kFile, "в ответе нет ни одного файла")},
      {"empty clip ids with two warnings", kImported, ok(R"({"clip_list":[{"clip_ids":[]}]})", two_warnings), 0,
       DawError::import_failed(kFile,
                               "подклип не создан: в ответе CreateAudioClips нет clip_ids; Pro Tools: w1; w2 "
                               "(PT_Warn)")},
      {"two of three", kImported, ok(R"({"clip_list":[{"clip_ids":["c1"]},{"clip_ids":["c2"]}]})"), 3,
       DawError::import_failed(kFile, "создано подклипов 2 из 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.reply(commands::import_audio_to_clip_list, c.import);
    rig.reply(commands::create_audio_clips, c.create);
    const auto got = rig.run(rig.daw().run_steps(spot_script(c.copies), kFile));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Nothing may be placed on the timeline after a failed import or clip creation, whichever of
    // the two it was.
    for (const auto command : rig.commands_sent()) EXPECT_NE(command, commands::spot_clips_by_id);
  }
}

TEST(ProToolsRunSteps, CarriesTheSecondEntrysFileIdAndTheClipIds) {
  Rig rig;
  // The first entry has no files, so the id must be searched for across the entries and not read
  // from the first one alone.
  rig.reply(commands::import_audio_to_clip_list,
            ok(R"({"file_list":[{"destination_file_list":[]},{"destination_file_list":[{"file_id":"F-2"}]}]})"));
  rig.reply(commands::create_audio_clips, ok(R"({"clip_list":[{"clip_ids":["c1","c2"]}]})"));
  const auto got = rig.run(rig.daw().run_steps(spot_script(), kFile));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->clip_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(got->warnings.empty());
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 3u);
  // Request 1 creates the clips from the imported file, and request 2 places both ids that came
  // back in one entry.
  EXPECT_NE(sent[1].second.find(R"("file_id":"F-2")"), std::string::npos) << sent[1].second;
  EXPECT_NE(sent[2].second.find(R"("src_clips":["c1","c2"])"), std::string::npos) << sent[2].second;
}

// Once the clip has been placed, a failing step no longer undoes the success. It becomes a
// warning, and the steps that put the user's selection back still run.
TEST(ProToolsRunSteps, AFadeTimeOutIsAWarningAndLaterStepsStillRun) {
  ks_core::log::ScopedCapture log;
  Rig rig;
  rig.reply(commands::import_audio_to_clip_list, kImported);
  rig.reply(commands::create_audio_clips, ok(R"({"clip_list":[{"clip_ids":["c1"]}]})"));
  rig.reply_once(commands::create_fades_based_on_preset, ok(), 16s);  // later than its 15 s limit
  auto script = spot_script();
  script.push_back(steps::DawStep{steps::SelectFadeRange{0, 10}});
  script.push_back(steps::DawStep{steps::CreateFade{"KS Lin In", true}});
  script.push_back(steps::DawStep{steps::RestoreTimeline{5, 5}});
  script.push_back(steps::DawStep{steps::RestoreTracks{{"A", "B"}, "SMode_Replace"}});
  auto running = rig.start(rig.daw().run_steps(script, kFile));
  // The fifth command is the fade: import, create, spot, select a range, make the fade. Only then
  // is there a limit to run out.
  rig.wait_sent(5);
  rig.wait_sleepers(2);  // the fade's answer and its limit
  // Reaches the fade's limit exactly, while its answer is still one second away. The limit
  // therefore decides.
  rig.clock().advance(15s);
  const auto got = running.get();
  ASSERT_TRUE(got) << got.error().display();
  // The warning is the error's interface message with the name of the failed step added, in wire
  // form.
  const auto timeout = ui(DawError::not_running("CreateFadesBasedOnPreset без ответа дольше 15 с"))
                           .with("step", "CreateFadesBasedOnPreset")
                           .wire();
  EXPECT_EQ(got->warnings, std::vector<std::string>{timeout});
  // 81 and 73 after the 7 are the two restoring steps, sent although the fade got no answer.
  EXPECT_EQ(rig.commands_sent(), (std::vector<std::uint32_t>{123, 127, 124, 81, 7, 81, 73}));
  EXPECT_TRUE(log->contains(Level::warn, kTarget, "шаг после постановки не удался"));
}

TEST(ProToolsRunSteps, MeasuresSpottedMsAfterTheLastCopy) {
  Rig rig;
  rig.reply(commands::import_audio_to_clip_list, kImported);
  rig.reply(commands::create_audio_clips, ok(R"({"clip_list":[{"clip_ids":["c1"]},{"clip_ids":["c2"]}]})"));
  // The placements go out one after the other, so their delays add up: 1 s + 2 s = 3000 ms.
  // Stopping the measurement after the first copy would give 1000.
  rig.reply_once(commands::spot_clips_by_id, ok(), 1s);
  rig.reply_once(commands::spot_clips_by_id, ok(), 2s);
  auto running = rig.start(rig.daw().run_steps(spot_script(2), kFile));
  rig.wait_sent(3);
  rig.wait_sleepers(2);  // each placement's answer and its limit
  rig.clock().advance(1s);
  // The second placement is sent only when the first has been answered, so the test waits for it
  // before moving the clock again.
  rig.wait_sent(4);
  rig.wait_sleepers(2);
  rig.clock().advance(2s);
  const auto got = running.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->spotted_ms, 3000u);
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 4u);
  // Copy 1 must carry the second clip's id. Reusing the first id would place the same clip twice.
  EXPECT_NE(sent[3].second.find(R"("src_clips":["c2"])"), std::string::npos) << sent[3].second;
}

// ---- spot

ks_daw::SpotRequest spot_request(ks_daw::TrackFormat format) {
  // The render starts where the clip does and there are no fades and no selection to restore. That
  // leaves four steps: import, create, spot and selecting the tracks again.
  ks_spot::SpotPlan plan;
  plan.clip_start = 48000;
  plan.clip_len = 48000;
  plan.render_start = 48000;
  return std::move(ks_daw::SpotRequest(kFile, 1, plan, ks_daw::TrackRef{"t-1", "SFX 1", std::nullopt, format}))
      .restoring_tracks({"SFX 2"});
}

TEST(ProToolsSpot, ARefusedPlanSendsNothing) {
  Rig rig;
  // The format is judged while the steps are being planned, so an unsupported track leaves nothing
  // behind in the session's clip list.
  const auto got = rig.run(rig.daw().spot(spot_request(ks_daw::TrackFormat::other("TFormat_Quad"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DawError::Kind::unsupported_format);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(ProToolsSpot, ALandedClipWithAFailedRestoreIsDoneWithAWarning) {
  Rig rig;
  rig.reply(commands::import_audio_to_clip_list, kImported);
  rig.reply(commands::create_audio_clips, ok(R"({"clip_list":[{"clip_ids":["c1"]}]})"));
  // This is the very last step, so by the time it is refused the clip is already on the timeline.
  rig.reply(commands::select_tracks_by_name, refused("gone"));
  const auto got = rig.run(rig.daw().spot(spot_request(ks_daw::TrackFormat::mono())));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->clip_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(got->target.track.name, "SFX 1");
  // In the result of a spot, `texts` carries the warnings. The call as a whole still counts as
  // done.
  EXPECT_EQ(got->target.texts,
            std::vector<std::string>{ui(DawError::command("gone (PT_UnknownError)", "SelectTracksByName", 73))
                                         .with("step", "SelectTracksByName")
                                         .wire()});
  // Counts the steps of the script, including the restore that was refused.
  EXPECT_EQ(got->step_count, 4u);
  EXPECT_EQ(got->placed_len, 48000u);
  EXPECT_EQ(rig.commands_sent(), (std::vector<std::uint32_t>{123, 127, 124, 73}));
}

// ---- fades

TEST(ProToolsFades, FindsMissingFadesByOverlap) {
  using ks_daw::edl::FadeEvent;
  struct Case {
    std::string_view what;
    FadeOp op;
    FadeEvent event;
    bool present;
  };
  // A fade in or out is present when at least half of the asked range is covered: 1500..2000 is
  // 500 of 1000 samples and passes, 1501..2000 is 499 and fails. For a cross one shared sample is
  // enough, so 1999 passes and 2000 fails, the end being exclusive. The kind must match, and a row
  // without a kind matches nothing here.
  const Case cases[] = {
      {"half overlap", {std::nullopt, 1000, 2000, FadeKind::in}, {FadeKind::in, 1500, 2600}, true},
      {"just under half", {std::nullopt, 1000, 2000, FadeKind::in}, {FadeKind::in, 1501, 2600}, false},
      {"other kind", {std::nullopt, 1000, 2000, FadeKind::out}, {FadeKind::in, 1000, 2000}, false},
      {"unnamed fade row", {std::nullopt, 1000, 2000, FadeKind::out}, {std::nullopt, 1000, 2000}, false},
      {"cross sharing one sample", {std::nullopt, 1000, 2000, FadeKind::cross}, {FadeKind::cross, 1999, 3000}, true},
      {"cross only touching", {std::nullopt, 1000, 2000, FadeKind::cross}, {FadeKind::cross, 2000, 3000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto missing = ks_daw::protools::missing_fades(std::span(&c.op, 1), std::span(&c.event, 1));
    EXPECT_EQ(missing.empty(), c.present);
  }
}

TEST(ProToolsFades, WarnsPerKindWithTheFirstPresetAndTheCount) {
  // The two outs become one warning with count 2 that names preset "A", and "B" is not mentioned.
  // The cross has no preset and uses the message that leaves it out.
  const std::vector<FadeOp> missing{
      {"A", 0, 1, FadeKind::out}, {std::nullopt, 2, 3, FadeKind::cross}, {"B", 4, 5, FadeKind::out}};
  EXPECT_EQ(ks_daw::protools::missing_fades_warnings(missing),
            (std::vector<std::string>{
                UiMessage("spot.fadeMissing").with("preset", "A").with("kind", "out").with("count", "2").wire(),
                UiMessage("spot.fadeMissingNoPreset").with("kind", "cross").with("count", "1").wire()}));
  const std::vector<FadeOp> two_outs_and_a_cross{{std::nullopt, 0, 1, FadeKind::out},
                                                 {std::nullopt, 2, 3, FadeKind::out},
                                                 {"KS Equal Power", 4, 5, FadeKind::cross}};
  EXPECT_EQ(
      ks_daw::protools::missing_fades_warnings(two_outs_and_a_cross),
      (std::vector<std::string>{UiMessage("spot.fadeMissingNoPreset").with("kind", "out").with("count", "2").wire(),
                                UiMessage("spot.fadeMissing")
                                    .with("preset", "KS Equal Power")
                                    .with("kind", "cross")
                                    .with("count", "1")
                                    .wire()}));
  EXPECT_TRUE(ks_daw::protools::missing_fades_warnings({}).empty());
}

// Lays out the text as the export does, with a track line, a line of column titles and then
// tab-separated rows. The rows passed in must bring their own line ends.
std::string export_text(std::string_view rows) {
  return "TRACK NAME:\tSFX 1\nCHANNEL \tEVENT   \tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE\n" +
         std::string(rows);
}
// The export text is full of tabs and line breaks, which the JSON writer escapes. Pasted in raw,
// they would make the body invalid.
SendResult session_info(std::string_view text) {
  ks_core::json::Writer w;
  w.begin_object();
  w.key("session_info").string(text);
  w.end_object();
  return ok(std::move(w).take());
}

FadeJob job() {
  // Each of the two operations becomes a range selection and a fade (81, 7), and the restore adds
  // one more selection (81). The tests below count on that sequence.
  FadeJob j;
  j.track = "SFX 1";
  j.ops = {{"KS Lin In", 1000, 2000, FadeKind::in}, {"KS Lin Out", 5000, 6000, FadeKind::out}};
  j.restore = ks_daw::TimelineSelection{7, 7};
  return j;
}

TEST(ProToolsFades, LinksTheSelectionsOnlyWhenOffAndPutsTheOptionsBack) {
  struct Case {
    std::string_view what;
    std::string options;
    std::vector<std::uint32_t> sent;
  };
  // The link is switched only when the option is really false. A 0 is not taken for false, so the
  // options are left alone, as they are when the link is already on. Switching adds one 80 before
  // the fades and one after them.
  const Case cases[] = {
      {"already linked",
       R"({"edit_mode_options":{"link_timeline_and_edit_selection":true}})",
       {79, 81, 7, 81, 7, 81, 30}},
      {"not a boolean", R"({"edit_mode_options":{"link_timeline_and_edit_selection":0}})", {79, 81, 7, 81, 7, 81, 30}},
      {"off",
       R"({"edit_mode_options":{"b":1,"link_timeline_and_edit_selection":false}})",
       {79, 80, 81, 7, 81, 7, 81, 80, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.reply(commands::get_edit_mode_options, ok(c.options));
    // Only the first fade is refused, yet the export lists both. The result must therefore hold
    // the warning about the step and none about a missing fade.
    rig.reply_once(commands::create_fades_based_on_preset, refused("no preset"));
    rig.reply(commands::export_session_info_as_text,
              session_info(export_text("1\t1\t(fade in)\t1000\t2000\t1000\tUnmuted\n"
                                       "1\t2\t(fade out)\t5000\t6000\t1000\tUnmuted\n")));
    const auto got = rig.run(rig.daw().fades(job()));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(rig.commands_sent(), c.sent);
    ASSERT_EQ(got->size(), 1u) << "the failed fade step, and no missing fade";
    EXPECT_NE((*got)[0].find("daw.command"), std::string::npos) << (*got)[0];
    // Only the "off" case has bodies to compare. Its second 80 is request 7, after 79, 80, 81, 7,
    // 81, 7 and 81.
    if (c.sent[1] != 80) continue;
    const auto sent = rig.sent();
    // The unrelated option "b" has to come through unchanged. The whole set is sent back with just
    // the link altered, first to true and then to its earlier false.
    EXPECT_EQ(sent[1].second, R"({"edit_mode_options":{"b":1,"link_timeline_and_edit_selection":true}})");
    EXPECT_EQ(sent[7].second, R"({"edit_mode_options":{"b":1,"link_timeline_and_edit_selection":false}})");
  }
}

TEST(ProToolsFades, SwitchingTheLinkOnFailingMakesNoFade) {
  Rig rig;
  rig.reply(commands::get_edit_mode_options, ok(R"({"edit_mode_options":{"link_timeline_and_edit_selection":false}})"));
  // Without the link the fades cannot be counted on to land in the chosen range, so this refusal
  // is an error and not a warning, and no range is selected.
  rig.reply(commands::set_edit_mode_options, refused("locked"));
  const auto got = rig.run(rig.daw().fades(job()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DawError::command("locked (PT_UnknownError)", "SetEditModeOptions", 80));
  EXPECT_EQ(rig.commands_sent(), (std::vector<std::uint32_t>{79, 80}));
}

TEST(ProToolsFades, AppendsMissingFadesAfterTheRunsWarnings) {
  Rig rig;
  // Options that cannot be read do not stop the fades, unlike a failed switch. The run goes on,
  // logs a warning and sends no 80 at all, since there is nothing known to put back.
  rig.reply(commands::get_edit_mode_options, refused("no options"));
  // The fade in covers 1501..2000 of the asked 1000..2000, which is 499 samples and one short of
  // half, so it counts as missing. No row exists for the fades out.
  rig.reply(commands::export_session_info_as_text,
            session_info(export_text("1\t1\t(fade in)\t1501\t2600\t1099\tUnmuted\n")));
  auto j = job();
  // A second fade out without a preset. It raises the count for "out" to 2, while the warning
  // keeps the preset of the first.
  j.ops.push_back({std::nullopt, 7000, 8000, FadeKind::out});
  ks_core::log::ScopedCapture log;
  const auto got = rig.run(rig.daw().fades(j));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(
      *got,
      (std::vector<std::string>{
          UiMessage("spot.fadeMissing").with("preset", "KS Lin In").with("kind", "in").with("count", "1").wire(),
          UiMessage("spot.fadeMissing").with("preset", "KS Lin Out").with("kind", "out").with("count", "2").wire()}));
  EXPECT_TRUE(log->contains(Level::warn, kTarget, "опции режима не прочитаны"));
  EXPECT_EQ(rig.commands_sent().front(), 79u);
  EXPECT_EQ(std::ranges::count(rig.commands_sent(), 80u), 0);
}

TEST(ProToolsFades, AnUnreadableExportReturnsOnlyTheRunsWarnings) {
  ks_core::log::ScopedCapture log;
  Rig rig;
  // With no export there is no proof either way, so fades are not reported as missing. The failure
  // goes to the log at debug level and the result keeps the warnings from the steps alone.
  rig.reply(commands::export_session_info_as_text, refused("busy"));
  rig.reply_once(commands::set_timeline_selection, refused("x"));
  const auto got = rig.run(rig.daw().fades(job()));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_NE((*got)[0].find(R"("step":"SetTimelineSelection")"), std::string::npos) << (*got)[0];
  EXPECT_TRUE(log->contains(Level::debug, kTarget, "фейды не проверены фактом"));
}

// ---- restore_selection

TEST(ProToolsRestoreSelection, WaitsPastFiveSecondsForItsAnswer) {
  Rig rig;
  rig.reply_once(commands::set_timeline_selection, ok(), 6s);
  auto running = rig.start(rig.daw().restore_selection(480, 480));
  rig.wait_sleepers(1);
  // The one sleep is the delay of the reply. A limit set by the adapter would add a second, as in
  // the run_steps() tests, so here the transport alone decides how long to wait.
  EXPECT_EQ(rig.clock().sleepers(), 1u) << "no limit of its own";
  rig.clock().advance(5s);
  EXPECT_FALSE(running.ready());
  // 5 s + 1 s reaches the 6 s of the reply, and the task ends with a success.
  rig.clock().advance(1s);
  const auto got = running.get();
  EXPECT_TRUE(got) << got.error().display();
  EXPECT_EQ(rig.sent(), (std::vector<std::pair<std::uint32_t, std::string>>{
                            {81, R"({"location_type":"TLType_Samples","in_time":"480","out_time":"480"})"}}));
}

// ---- tracks

TEST(ProToolsTracks, MapsTheTrackList) {
  Rig rig;
  rig.reply_once(commands::get_track_list, ok(R"({"track_list":[]})"));
  const auto empty = rig.run(rig.daw().track_list());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  // Covers the odd forms a reply can take. A doubled type prefix is stripped to "Audio", blank
  // colors and folder names become empty values, a missing type or format becomes an empty text,
  // and "x_Set" counts as set just as true does. The first track gives no index and gets 1, the
  // second keeps its own 9.
  rig.reply_once(commands::get_track_list, ok(R"({"track_list":[)"
                                              R"({"id":"1","name":"A","type":"TType_TType_Audio","color":"  ",)"
                                              R"("format":"TFormat_Mono","track_attributes":{"is_hidden":"x_Set"}},)"
                                              R"({"id":"2","name":"F","index":9,"color":"#ff0000",)"
                                              R"("parent_folder_name":" ","track_attributes":{"is_open":true}}]})"));
  const auto got = rig.run(rig.daw().track_list());
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (ks_daw::NavTrack{"1", "A", "Audio", std::nullopt, std::nullopt, ks_daw::TrackFormat::mono(), 1,
                                         true, false}));
  EXPECT_EQ((*got)[1],
            (ks_daw::NavTrack{"2", "F", "", "#ff0000", std::nullopt, ks_daw::TrackFormat::other(""), 9, false, true}));
  EXPECT_NE(rig.sent().back().second.find("TLFilter_All"), std::string::npos);
}

TEST(ProToolsTracks, SelectedTracksAreTheExplicitOnes) {
  Rig rig;
  // Implicitly selected tracks do not count here, even when nothing else is selected. Both calls
  // return an empty list and no error.
  rig.reply(commands::get_track_list, ok(tracks({track("A", "S_SetImplicitly"), track("B", "S_SetImplicitly")})));
  const auto names = rig.run(rig.daw().selected_track_names());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  const auto indexed = rig.run(rig.daw().selected_tracks_indexed());
  ASSERT_TRUE(indexed);
  EXPECT_TRUE(indexed->empty());

  rig.reply(commands::get_track_list, ok(tracks({track("A", "S_SetExplicitly", R"(,"index":4)"), track("B", "S_None"),
                                                 track("C", "S_SetExplicitly")})));
  const auto two = rig.run(rig.daw().selected_tracks_indexed());
  ASSERT_TRUE(two);
  // "A" keeps the index the host gave. "C" has none and stays without one, where track_list()
  // would fill a number in.
  EXPECT_EQ(*two, (std::vector<ks_daw::IndexedTrack>{{"A", 4}, {"C", std::nullopt}}));
}

TEST(ProToolsTracks, TargetTrackAndSelectingATrack) {
  Rig rig;
  rig.reply(commands::get_track_list,
            ok(tracks({track("A", "S_None"), track("B", "S_SetExplicitly", R"(,"color":"#00ff00")")})));
  const auto target = rig.run(rig.daw().target_track());
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(*target, (ks_daw::TrackRef{"id-B", "B", "#00ff00", ks_daw::TrackFormat::stereo()}));

  rig.reply_once(commands::select_tracks_by_name, refused("no such track"));
  // Called on its own, a refused selection is an error for the caller. The same refusal at the end
  // of a spot is only a warning, because there the clip has already landed.
  const auto selected = rig.run(rig.daw().select_track("SFX 2"));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), DawError::command("no such track (PT_UnknownError)", "SelectTracksByName", 73));
  EXPECT_EQ(
      rig.sent().back().second,
      R"({"track_names":["SFX 2"],"selection_mode":"SMode_Replace","pagination_request":{"limit":0,"offset":0}})");
}

TEST(ProToolsTracks, ClipLayoutFromTheExport) {
  Rig rig;
  // Two clips that touch at 200 and two that overlap between 600 and 900. That is enough to tell
  // merging apart from merely sorting.
  rig.reply(commands::export_session_info_as_text, session_info(export_text("1\t1\tA\t100\t200\t100\tUnmuted\n"
                                                                            "1\t2\tB\t200\t300\t100\tUnmuted\n"
                                                                            "1\t3\tC\t500\t900\t400\tUnmuted\n"
                                                                            "1\t4\tD\t600\t1000\t400\tUnmuted\n")));
  const ks_daw::TrackRef sfx1{"t", "SFX 1", std::nullopt, ks_daw::TrackFormat::mono()};
  const auto ranges = rig.run(rig.daw().occupied(sfx1));
  ASSERT_TRUE(ranges);
  // Touching ranges are joined as well as overlapping ones: 100..200 and 200..300 give 100..300,
  // and 500..900 with 600..1000 gives 500..1000.
  EXPECT_EQ(*ranges, (std::vector<ks_daw::TimelineRange>{{100, 300}, {500, 1000}}));
  const auto stops = rig.run(rig.daw().clip_boundaries("SFX 1"));
  ASSERT_TRUE(stops);
  // Boundaries are not merged like the ranges. All the starts and ends are listed in rising order,
  // and 200, which ends one clip and starts the next, appears once: eight edges give seven stops.
  EXPECT_EQ(*stops, (std::vector<std::uint64_t>{100, 200, 300, 500, 600, 900, 1000}));

  // Only the selected tracks are exported: with two sections, an unselected name has none.
  rig.reply(commands::export_session_info_as_text,
            session_info(export_text("1\t1\tA\t100\t200\t100\tUnmuted\n") + "\nTRACK NAME:\tSFX 2\n"));
  const auto unselected = rig.run(rig.daw().clip_boundaries("Dialog"));
  ASSERT_TRUE(unselected);
  EXPECT_TRUE(unselected->empty());
}

}  // namespace
