// A sound server that stops answering, on the ks_pulse fixture's private server (SIGSTOP, then
// SIGCONT): the listening ends "failed" within its bound while the window's loop, a GLib main
// context here as in the program, keeps every tick of a 10 ms timer on time.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/speech.hpp"
#include "speech/glib_app.hpp"
#include "speech/native.hpp"
#include "speech/sim_capture.hpp"

namespace kestrun::speech::native {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr auto kTick = 10ms;
constexpr double kLateMs = 100;  // the most a tick may come after its time

// The fixture's server: PULSE_SERVER is unix:DIR/native, its pid in DIR/pid.
pid_t server_pid() {
  std::string dir = std::getenv("PULSE_SERVER");
  if (dir.starts_with("unix:")) dir = dir.substr(5);
  dir = dir.substr(0, dir.rfind('/'));
  std::ifstream in(dir + "/pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Stopped while it lives; always let go again, so the later tests find it answering.
class StoppedServer {
 public:
  explicit StoppedServer(pid_t pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedServer() { resume(); }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;
  void resume() {
    if (stopped_) (void)::kill(pid_, SIGCONT);
    stopped_ = false;
  }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

class StalledPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "runs under the ks_pulse fixture";
    ASSERT_EQ(std::system("pactl set-default-source ks_s16.monitor"), 0);
    ASSERT_GT(server_pid(), 0);
    // The model first, so that the bounds below are the sound server's alone.
    ASSERT_TRUE(services->recognizer("en-US").has_value());
    reset_for_tests();
    hook_up({nullptr, &capture, {}});
  }
  void TearDown() override {
    testing::GlibApp::settle();
    reset_for_tests();
    (void)testing::GlibApp::run_until([] { return threads_alive() == 0; }, 15s);
    EXPECT_EQ(threads_alive(), 0u);
    hook_up({});
  }

  // The events since the current case began.
  Strings heard() {
    Strings all = testing::speech_lines(app.recorded().sent());
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  bool heard_kind(std::string_view kind) {
    for (const auto& l : heard())
      if (l.starts_with(kind)) return true;
    return false;
  }
  std::string all() {
    std::string out;
    for (const auto& l : heard()) out += l + " | ";
    return out;
  }

  std::size_t from = 0;

  testing::GlibApp app;
  std::unique_ptr<platform::speech::SpeechServices> services = platform::linux_os::make_speech_services();
  NativeCapture capture{*services};
};

// Guards the window freezing: the default source was looked up, the stream opened and its reader
// joined on the main thread, each waiting up to libpulse's 30 s on a server that did not answer.
TEST_F(StalledPulse, TheListeningFailsInItsBoundWhileTheLoopKeepsTicking) {
  struct Case {
    const char* name;
    bool listening_first;  // stopped during the listening, else before the start
    const char* want;      // the error's start
  };
  const Case cases[] = {
      {"during the listening", true, "error:failed:PulseAudio: нет звука"},
      {"before the start", false, "error:failed:PulseAudio: сервер не ответил"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from = testing::speech_lines(app.recorded().sent()).size();
    if (c.listening_first) {
      speech::start(app, "en", false);
      ASSERT_TRUE(testing::GlibApp::run_until([&] { return heard_kind("listening"); }, 20s)) << all();
    }
    testing::LoopWatch watch(kTick);
    watch.start();
    StoppedServer server(server_pid());
    ASSERT_TRUE(server.stopped());
    const auto began = std::chrono::steady_clock::now();
    if (!c.listening_first) speech::start(app, "en", false);
    ASSERT_TRUE(testing::GlibApp::run_until([&] { return heard_kind("error"); }, 20s)) << all();
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.listening_first) {
      ASSERT_TRUE(testing::GlibApp::run_until([&] { return heard_kind("stopped"); }, 5s)) << all();
    }
    watch.stop();
    server.resume();

    bool found = false;
    for (const auto& l : heard()) found = found || l.starts_with(c.want);
    EXPECT_TRUE(found) << all();
    EXPECT_GE(took, platform::linux_os::kServerWait - 100ms);
    EXPECT_LT(took, platform::linux_os::kServerWait + 2s);
    EXPECT_LE(watch.longest_late_ms(), kLateMs) << "ticks: " << watch.ticks();
    EXPECT_GT(watch.ticks(), 100u);
  }
}

}  // namespace
}  // namespace kestrun::speech::native
