/*
 * Checks how events leave the backend: the name is validated first, then the event goes to every
 * window or to one named window through an emitter. RecordingEmitter stands in for the real
 * windows and keeps what was sent, and received_by filters that record for one window. The
 * settings event also has a logging side, which is observed through a log capture.
 */
#include "contract/ipc.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "ks_core/log.hpp"
#include "settings/settings.hpp"

namespace {

using kestrun::ipc::EmitError;
using kestrun::ipc::RecordingEmitter;
using Sent = RecordingEmitter::Sent;
namespace events = kestrun::events;
namespace ipc = kestrun::ipc;

TEST(EventNames, FrameworkRule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"daw://state", true},
      {"spot://fades-waiting", true},
      {"a_b://c/d", true},
      {"daw:/state", false},
      {"://state", false},
      {"daw://", false},
      {"", false},
      {"da w://state", false},
      {"daw://st ate", false},
      {"dawstate", false},
      {"da/w://state", false},
      {"daw://état", false},
  };
  for (const auto& [n, ok] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ipc::valid_event_name(n), ok);
  }
  // Adding or removing an event name has to be matched by changing this count.
  EXPECT_EQ(std::size(events::kAll), 15u);
}

TEST(Emitter, MalformedNameIsRefusedBeforeSending) {
  RecordingEmitter rec;
  const auto all = ipc::send(rec, "daw:state", "{}");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, EmitError::Kind::bad_name);
  const auto one = ipc::send_to(rec, "main", "joystick//spot", "null");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, EmitError::Kind::bad_name);
  // Neither refusal may leave a trace, neither the broadcast nor the targeted one.
  EXPECT_TRUE(rec.sent().empty());
}

TEST(Emitter, JoystickSpotReachesTheMainWindowOnly) {
  RecordingEmitter rec;
  ASSERT_TRUE(ipc::send(rec, events::daw_state, "{}"));
  ASSERT_TRUE(events::joystick_spot_pressed(rec));
  // An empty target marks a broadcast. The targeted event carries the payload "null", since it has
  // nothing to say beyond its name.
  const std::vector<Sent> main_got{{"", "daw://state", "{}"}, {"main", "joystick://spot", "null"}};
  EXPECT_EQ(rec.received_by("main"), main_got);
  const std::vector<Sent> joystick_got{{"", "daw://state", "{}"}};
  EXPECT_EQ(rec.received_by("joystick"), joystick_got);
}

TEST(SettingsChanged, SendsTheWholeRecordToEveryWindow) {
  RecordingEmitter rec;
  const auto s = kestrun::settings::Settings::defaults();
  // The capture has to exist before the call, or a line logged by it would be missed.
  ks_core::log::ScopedCapture capture;
  events::settings_changed(rec, s);
  const std::vector<Sent> want{{"", "settings://changed", s.to_json()}};
  EXPECT_EQ(rec.sent(), want);
  EXPECT_TRUE(capture->lines().empty());
}

TEST(SettingsChanged, AFailedEmitLogsAtDebugAndReturns) {
  RecordingEmitter rec;
  // From here on each send fails with this text, which should reappear in the log line.
  rec.set_failing("окно закрыто");
  ks_core::log::ScopedCapture capture;
  events::settings_changed(rec, kestrun::settings::Settings::defaults());
  EXPECT_TRUE(rec.sent().empty());
  const std::vector<std::string> want{"DEBUG kestrun::events: событие настроек не ушло error=окно закрыто"};
  EXPECT_EQ(capture->lines(), want);
}

}  // namespace

namespace {

// Events come from the main thread, runtime tasks and program threads at once.
TEST(RecordingEmitter, KeepsEveryEmitFromConcurrentThreads) {
  RecordingEmitter rec;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The threads join when the vector goes out of scope at the end of this block, so the counts
    // below are read after the last send.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&rec, t] {
        for (int i = 0; i < kEach; ++i) {
          // Even threads broadcast and odd ones address the main window, so both paths run against
          // the recorder at once.
          if (t % 2 == 0) ASSERT_TRUE(ipc::send(rec, events::playback_position, "{}"));
          else ASSERT_TRUE(events::joystick_spot_pressed(rec));
        }
      });
  }
  EXPECT_EQ(rec.sent().size(), std::size_t{kThreads * kEach});
  // The joystick window gets only the broadcasts: two of the four threads with 200 each make 400,
  // out of 800 sent.
  EXPECT_EQ(rec.received_by("joystick").size(), std::size_t{kThreads / 2 * kEach});
}

}  // namespace
