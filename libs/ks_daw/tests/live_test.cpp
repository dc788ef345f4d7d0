#include "ks_daw/protools/live.hpp"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/grpc.hpp"
#include "ks_daw/tests/fake_ptsl.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
namespace commands = ks_daw::protools::commands;
namespace transport = ks_daw::protools::transport;
namespace grpc = ks_daw::protools::live::grpc;
using ks_daw::DawError;
using ks_daw::HostVersion;
using ks_daw::protools::live::LiveTransport;
using ks_daw::testing::FakePtsl;
using transport::PtslStatus;
using transport::SendResult;

constexpr std::int32_t kUnavailable = 14;
constexpr std::int32_t kInternal = 13;

// A send started on the runtime, awaited from the test thread.
using Sending = ks_runtime::testing::Pending<SendResult>;

// The limit of tests whose subject is not the time-out: a connect or a call of a sanitizer build
// on a loaded machine may take longer than a second, and this still ends before the test's bound.
constexpr auto kAmple = 15s;

// One command, to its end.
SendResult finish(ks_runtime::Runtime& rt, ks_runtime::Task<SendResult> sending) {
  auto got = Sending(rt, std::move(sending)).get();
  if (!got) return std::unexpected(DawError::not_running("the test's bound passed"));
  return std::move(*got);
}
SendResult send(ks_runtime::Runtime& rt, LiveTransport& t, std::uint32_t command, std::string body = "{}") {
  return finish(rt, t.send(command, std::move(body)));
}
SendResult send(ks_runtime::Runtime& rt, grpc::Link& link, std::uint32_t command, std::string body = "{}") {
  return finish(rt, grpc::send(link, command, std::move(body)));
}

std::string last_session(const FakePtsl& fake) {
  const auto got = fake.received();
  return got.empty() ? "(nothing received)" : got.back().session_id;
}


// The callback queue used to be kept over a channel with an empty target, which gRPC reports on
// the console as an invalid "dns:///" target at error level on every start. (Each test runs in
// a process of its own, so this is the process's first keep.)
std::atomic<int> g_grpc_errors{0};
TEST(GrpcKeep, KeepingTheCallbackQueueLogsNoError) {
  gpr_set_log_function([](gpr_log_func_args* args) {
    if (args->severity == GPR_LOG_SEVERITY_ERROR) g_grpc_errors.fetch_add(1);
  });
  grpc::keep_callback_queue();
  EXPECT_EQ(g_grpc_errors.load(), 0);
}

TEST(LiveTransport, HeaderPresentsVersion2026_4AndTheRegisteredSession) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), 5s);

  ASSERT_TRUE(send(rt, t, commands::get_session_path, R"({"a": 1})"));
  const auto first = fake.received().at(0);
  EXPECT_TRUE(first.has_header);
  EXPECT_EQ(first.command, 43);
  EXPECT_EQ(first.version, 2026);
  EXPECT_EQ(first.version_minor, 4);
  EXPECT_EQ(first.version_revision, 0);
  EXPECT_EQ(first.session_id, "");
  EXPECT_EQ(first.task_id, "");
  EXPECT_EQ(first.versioned_request_header_json, "");
  EXPECT_EQ(first.body, R"({"a": 1})") << "the body goes as given";

  fake.reply_once(commands::register_connection, {.body = R"({"session_id":"s-1"})"});
  ASSERT_TRUE(send(rt, t, commands::register_connection));
  EXPECT_EQ(last_session(fake), "") << "the registering command itself has no id yet";
  ASSERT_TRUE(send(rt, t, commands::get_track_list));
  EXPECT_EQ(last_session(fake), "s-1");

  // The id survives a dropped channel: the next command reconnects and still carries it.
  fake.reply_once(commands::get_session_path, {.body = "broken", .grpc_code = kUnavailable});
  ASSERT_FALSE(send(rt, t, commands::get_session_path));
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  EXPECT_EQ(fake.connections(), 2u);
  EXPECT_EQ(last_session(fake), "s-1");

  // Replies that do not register keep the id; each is still returned.
  const FakePtsl::Reply kept[] = {
      {.body = R"({"session_id":"s-2"})", .header = FakePtsl::Header{.status = 4}},
      {.body = R"({"session_id":"s-3"})", .errors = R"({"errors":[{"command_error_message":"нет"}]})"},
      {.body = R"({"session_id":"s-4"})", .header = std::nullopt},
      {.body = "session_id: s-5"},
      {.body = "{}"},
      {.body = R"({"session_id":""})"},
  };
  for (const auto& reply : kept) {
    SCOPED_TRACE(reply.body);
    fake.reply_once(commands::register_connection, reply);
    const auto got = send(rt, t, commands::register_connection);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, reply.body);
    ASSERT_TRUE(send(rt, t, commands::get_session_path));
    EXPECT_EQ(last_session(fake), "s-1");
  }
  fake.reply_once(commands::register_connection, {.body = R"({"session_id":"s-6"})"});
  ASSERT_TRUE(send(rt, t, commands::register_connection));
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  EXPECT_EQ(last_session(fake), "s-6");
}

TEST(LiveTransport, DecodesTheReplyHeader) {
  struct Case {
    std::string_view name;
    std::optional<FakePtsl::Header> header;
    PtslStatus status;
    std::optional<HostVersion> host;
  };
  using K = PtslStatus::Kind;
  const Case cases[] = {
      {"queued", FakePtsl::Header{.status = 0}, {K::other, "Queued"}, HostVersion{2025, 6, 0}},
      {"pending", FakePtsl::Header{.status = 1}, {K::in_progress, {}}, HostVersion{2025, 6, 0}},
      {"in progress", FakePtsl::Header{.status = 2}, {K::in_progress, {}}, HostVersion{2025, 6, 0}},
      {"completed", FakePtsl::Header{.status = 3}, {K::completed, {}}, HostVersion{2025, 6, 0}},
      {"failed", FakePtsl::Header{.status = 4}, {K::failed, {}}, HostVersion{2025, 6, 0}},
      {"waiting", FakePtsl::Header{.status = 5}, {K::other, "WaitingForUserInput"}, HostVersion{2025, 6, 0}},
      {"bad response", FakePtsl::Header{.status = 6}, {K::other, "CompletedWithBadResponse"}, HostVersion{2025, 6, 0}},
      {"bad error", FakePtsl::Header{.status = 7}, {K::other, "FailedWithBadErrorResponse"}, HostVersion{2025, 6, 0}},
      {"nine", FakePtsl::Header{.status = 9}, {K::other, "9"}, HostVersion{2025, 6, 0}},
      {"minus one", FakePtsl::Header{.status = -1}, {K::other, "-1"}, HostVersion{2025, 6, 0}},
      {"no header", std::nullopt, {K::other, "Queued"}, std::nullopt},
      {"version 0", FakePtsl::Header{.version = 0}, {K::completed, {}}, std::nullopt},
      {"negative parts",
       FakePtsl::Header{.version = 2024, .minor = -3, .revision = -1},
       {K::completed, {}},
       HostVersion{2024, 0, 0}},
      {"revision",
       FakePtsl::Header{.version = 2025, .minor = 10, .revision = 2},
       {K::completed, {}},
       HostVersion{2025, 10, 2}},
  };
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), 5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reply_once(commands::get_edit_mode,
                    {.body = R"({"current_setting":"EMode_Slip"})", .errors = R"({"errors":[]})", .header = c.header});
    const auto got = send(rt, t, commands::get_edit_mode);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->command, commands::get_edit_mode);
    EXPECT_EQ(got->body, R"({"current_setting":"EMode_Slip"})");
    EXPECT_EQ(got->errors, R"({"errors":[]})");
  }
  // A reply without a header is refused by the check, not by the transport.
  fake.reply_once(commands::get_edit_mode, {.header = std::nullopt});
  const auto bare = send(rt, t, commands::get_edit_mode);
  ASSERT_TRUE(bare);
  const auto checked = bare->checked();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            DawError::bad_response(R"(неожиданный статус ответа: Other("Queued"))", "GetEditMode", 74));
}

TEST(LiveTransport, TimeOutKeepsTheChannelAGrpcErrorDropsIt) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  // The link a LiveTransport sends through, used bare so that only the call whose subject is the
  // time-out has the short limit; the connects and the other calls keep an ample one.
  grpc::Link t{.address = fake.address(), .timeout = kAmple, .lock = {}, .state = {}};
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  ASSERT_EQ(fake.connections(), 1u);

  // On a loaded machine the call may not even reach the service within half a second. It times
  // out the same, but the service has nothing to cancel, so then the step is tried again.
  fake.reply(commands::get_timeline_selection, {.hold = true});
  t.timeout = 500ms;
  bool arrived = false;
  for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
    const auto late = send(rt, t, commands::get_timeline_selection);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), DawError::not_running("GetTimelineSelection без ответа дольше 0.5 с"));
    const auto seen = fake.commands();
    arrived = std::ranges::find(seen, commands::get_timeline_selection) != seen.end();
  }
  t.timeout = kAmple;
  ASSERT_TRUE(arrived) << "no timed-out call reached the service";
  EXPECT_TRUE(fake.wait_cancelled(1)) << "the service saw the deadline pass";
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  EXPECT_EQ(fake.connections(), 1u) << "a time-out keeps the channel";

  fake.reply_once(commands::get_session_path, {.body = "boom", .grpc_code = kInternal});
  const auto failed = send(rt, t, commands::get_session_path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DawError::not_running("GetSessionPath: INTERNAL: boom"));
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  EXPECT_EQ(fake.connections(), 2u) << "the next command opened a new channel";

  // Pro Tools going away in the middle of a call ends it at once and is found again after.
  fake.reply_once(commands::get_track_list, {.drop = true});
  const auto dropped = send(rt, t, commands::get_track_list);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, DawError::Kind::not_running);
  EXPECT_TRUE(dropped.error().detail.starts_with("GetTrackList: UNAVAILABLE")) << dropped.error().detail;
  ASSERT_TRUE(fake.wait_dropped(1));
  const auto again = send(rt, t, commands::get_track_list);
  ASSERT_TRUE(again) << again.error().display();
}

// Bytes that were no Response came back as a reply without a header, read as the status
// Other("Queued") over a channel that was kept. Such a peer, and one whose reply is larger than
// any real one, now ends the call as a service that is not there: the channel is dropped and
// the next command opens a new one.
TEST(LiveTransport, AReplyThatIsNoResponseOrTooLargeDropsTheChannel) {
  struct Case {
    std::string_view what;
    FakePtsl::Reply reply;
    std::string detail;  // the error's detail begins so
  };
  const Case cases[] = {
      {"not a Response", {.raw = std::string("\xff\xff\xff\xff\x0f\x01", 6)},
       "GetSessionPath: ответ не читается как Response"},
      {"an empty message", {.raw = std::string()}, "GetSessionPath: ответ не читается как Response"},
      {"8 MiB", {.body = std::string(8u << 20U, ' ')}, "GetSessionPath: RESOURCE_EXHAUSTED"},
  };
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), kAmple);
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = fake.connections();
    fake.reply_once(commands::get_session_path, c.reply);
    const auto got = send(rt, t, commands::get_session_path);
    ASSERT_FALSE(got) << "answered as a reply";
    EXPECT_EQ(got.error().kind, DawError::Kind::not_running);
    EXPECT_TRUE(got.error().detail.starts_with(c.detail)) << got.error().detail;
    const auto next = send(rt, t, commands::get_session_path);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->status.kind, PtslStatus::Kind::completed);
    EXPECT_EQ(fake.connections(), before + 1) << "the next command opened a new channel";
  }
  // A reply a little under the cap still arrives whole.
  const std::string big = "{\"session_info\":\"" + std::string((4u << 20U) - 4096, 'x') + "\"}";
  fake.reply_once(commands::export_session_info_as_text, {.body = big});
  const auto got = send(rt, t, commands::export_session_info_as_text);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->body.size(), big.size());
}

TEST(LiveTransport, CallDeadlineIsTheTimeOutAndAtLeast15sForFades) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::uint32_t command;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {5s, commands::get_session_path, 5s},
      {5s, commands::create_fades_based_on_preset, 15s},
      {20s, commands::create_fades_based_on_preset, 20s},
      {20s, commands::get_track_list, 20s},
  };
  FakePtsl fake;
  ks_runtime::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline.count());
    LiveTransport t(fake.address(), c.timeout);
    ASSERT_TRUE(send(rt, t, c.command));
    const auto seen = fake.received().back().deadline;
    ASSERT_TRUE(seen);
    // gRPC rounds the deadline it sends up to a coarser unit, by up to about a tenth of a second.
    EXPECT_LE(*seen, c.deadline + 500ms);
    EXPECT_GT(*seen, c.deadline - 1s);
  }
}

TEST(LiveTransport, RefusedPortFailsAtOnceAndEachCommandConnectsAgain) {
  FakePtsl fake;
  fake.refuse();
  ks_runtime::Runtime rt;
  // A refusal that waited out the connection time-out would hold this test for 60 s each time.
  LiveTransport t(fake.address(), 60s);
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = send(rt, t, commands::register_connection);
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(got.error().kind, DawError::Kind::not_running);
    EXPECT_TRUE(got.error().detail.starts_with(fake.address() + ": ")) << got.error().detail;
  }
  ASSERT_TRUE(fake.restart());
  const auto back = send(rt, t, commands::register_connection);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(LiveTransport, AddressThatIsNoHttpUriFailsWithoutConnecting) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> target;  // nullopt: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:31416", "127.0.0.1:31416"},
      {"HTTP://localhost/", "localhost:80"},
      {"http://[::1]:5", "[::1]:5"},
      {"http://127.0.0.1:", "127.0.0.1:80"},
      {"127.0.0.1:31416", std::nullopt},  // a scheme begins with a letter
      {"not a uri", std::nullopt},
      {"", std::nullopt},
      {"http:127.0.0.1", std::nullopt},
      {"http://", std::nullopt},
      {"http://:31416", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:31x", std::nullopt},
      {"http://127.0.0.1:31416/ptsl", std::nullopt},
      {"http://user@127.0.0.1:31416", std::nullopt},
      {"http://bad host:1", std::nullopt},
      {"http://[::1", std::nullopt},
      {"https://127.0.0.1:31416", std::nullopt},  // plain HTTP/2 only
      {"ftp://127.0.0.1:21", std::nullopt},
  };
  ks_runtime::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto got = grpc::target(c.address);
    if (c.target) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.target);
      continue;
    }
    ASSERT_FALSE(got);
    LiveTransport t(std::string(c.address), 5s);
    const auto sent = send(rt, t, commands::get_session_path);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), DawError::not_running("некорректный адрес " + std::string(c.address) + ": " + got.error()));
  }
}

TEST(LiveTransport, CommandIdBeyondTheHeaderFailsBeforeConnecting) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), 5s);
  const auto got = send(rt, t, 2147483648u);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            DawError::bad_response("номер команды не помещается в заголовок", "неизвестная команда", 2147483648u));
  EXPECT_EQ(fake.connections(), 0u);
  ASSERT_TRUE(send(rt, t, 2147483647u)) << "the largest id still fits";
  EXPECT_EQ(fake.received().at(0).command, 2147483647);
}

TEST(LiveTransport, ConcurrentFirstCommandsShareOneChannel) {
  FakePtsl fake;
  ks_runtime::RuntimeOptions options;
  options.workers = 4;
  ks_runtime::Runtime rt(options);
  LiveTransport t(fake.address(), kAmple);
  std::vector<std::unique_ptr<Sending>> sends;
  for (int i = 0; i < 8; ++i) sends.push_back(std::make_unique<Sending>(rt, t.send(commands::get_track_list, "{}")));
  for (auto& s : sends) {
    const auto got = s->get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got) << got->error().display();
  }
  EXPECT_EQ(fake.received().size(), 8u);
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(LiveTransport, HeldCallsOverlapOnOneChannel) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), 5s);
  ASSERT_TRUE(send(rt, t, commands::register_connection));
  fake.reply_once(commands::get_track_list, {.body = R"({"track_list":[]})", .hold = true});
  // The second answers by itself after its delay, while the first is still held.
  fake.reply_once(commands::get_track_list, {.body = R"({"track_list":[]})", .delay = 20ms});
  Sending a(rt, t.send(commands::get_track_list, "{}"));
  ASSERT_TRUE(fake.wait_held(1));
  Sending b(rt, t.send(commands::get_track_list, "{}"));
  ASSERT_TRUE(fake.wait_received(3)) << "the second call went out while the first was unanswered";
  const auto second = b.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(fake.held(), 1u) << "the held call is still waiting";
  fake.release();
  const auto first = a.get();
  for (const auto* got : {&first, &second}) {
    ASSERT_TRUE(*got);
    ASSERT_TRUE(**got) << (*got)->error().display();
    EXPECT_EQ((**got)->body, R"({"track_list":[]})");
  }
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(LiveTransport, CallAbandonedByItsCallerIsCancelledAtTheService) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  ks_runtime::ManualClock clock;
  LiveTransport t(fake.address(), 5s);
  fake.reply_once(commands::get_session_path, {.hold = true});
  Sending timed(rt, transport::send_timed(t, clock, 5s, commands::get_session_path, "{}"));
  ASSERT_TRUE(fake.wait_held(1));
  clock.advance(5s);
  const auto got = timed.get();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), DawError::not_running("GetSessionPath без ответа дольше 5 с"));
  ASSERT_TRUE(fake.wait_cancelled(1));
  EXPECT_TRUE(fake.received().at(0).cancelled);
  EXPECT_EQ(fake.held(), 0u);
  EXPECT_EQ(fake.received().size(), 1u) << "nothing more was sent";
  ASSERT_TRUE(send(rt, t, commands::get_session_path)) << "the channel is still usable";
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(LiveTransport, LogsTheOpenedChannelAndEachCommand) {
  FakePtsl fake;
  ks_runtime::Runtime rt;
  LiveTransport t(fake.address(), 5s);
  ks_core::log::ScopedCapture log;
  ASSERT_TRUE(send(rt, t, commands::get_session_path));
  const auto records = log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, ks_core::log::Level::info);
  EXPECT_EQ(records[0].target, "ks_daw::protools::live::grpc");
  EXPECT_EQ(records[0].message, "канал PTSL открыт");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].value, fake.address());
  EXPECT_EQ(records[1].level, ks_core::log::Level::debug);
  EXPECT_EQ(records[1].message, "команда PTSL");
  ASSERT_EQ(records[1].fields.size(), 3u);
  EXPECT_EQ(records[1].fields[0].name, "command");
  EXPECT_EQ(records[1].fields[0].value, "43");
  EXPECT_EQ(records[1].fields[1].value, "GetSessionPath");
  EXPECT_EQ(records[1].fields[2].name, "elapsed_ms");
}

}  // namespace

namespace {

// Guards a crash: gRPC freed its shared callback queue twice when its last user went and a new
// one came (Pro Tools closed and the channel dropped, then reopened).
TEST(LiveTransport, ChannelsAndServersComeAndGoManyTimes) {
  ks_runtime::Runtime rt;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    FakePtsl fake;
    LiveTransport t(fake.address(), 5s);
    ASSERT_TRUE(send(rt, t, commands::get_session_path));
  }
}

}  // namespace
