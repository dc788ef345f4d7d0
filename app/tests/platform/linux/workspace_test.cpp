// The workspace and focus return on a real X display: Xvfb with openbox (run_under_xvfb.sh brings
// both up for this binary), a window of this process standing for the joystick window, and a
// second X client in a process of its own standing for the workstation. Each activation request
// is seen as the window manager sees it: a _NET_ACTIVE_WINDOW message to the root window.
#include "platform/linux/workspace.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "joystick/focus.hpp"
#include "ks_core/log.hpp"

// Xlib's macros (None above all) after the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using kestrun::platform::Workspace;
using kestrun::platform::linux_os::X11Workspace;
namespace focus = kestrun::focus;

constexpr const char* kChildVar = "KS_WORKSPACE_CHILD";
constexpr const char* kChildTest = "WorkspaceChild.ShowsAWindowUntilItsInputCloses";

// Polls until `done` holds; false after 60 s, a safety limit only.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A top-level window that says which process it belongs to, as every toolkit's windows do.
Window open_window(Display* display, const char* title) {
  const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 120, 0, 0, 0);
  const long pid = ::getpid();
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, w, title);
  XMapWindow(display, w);
  XSync(display, False);
  return w;
}

// The second program: a window until the parent closes our standard input.
TEST(WorkspaceChild, ShowsAWindowUntilItsInputCloses) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "the workspace tests start this one themselves";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  (void)open_window(display, "Другая программа");
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  XCloseDisplay(display);
}

// The second program, started afresh from this binary; quit() closes its input and waits.
class OtherProgram {
 public:
  OtherProgram() {
    int input[2];
    if (::pipe(input) != 0) return;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").native();
    std::string filter = std::string("--gtest_filter=") + kChildTest;
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env_texts = {std::string(kChildVar) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
      pid_ = 0;
      ::close(input[1]);
      return;
    }
    input_ = input[1];
  }
  ~OtherProgram() { quit(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  [[nodiscard]] std::int32_t pid() const { return pid_; }
  void quit() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// Counts the activation requests that reach the root window, as the window manager gets them.
class Requests {
 public:
  Requests() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~Requests() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // The requests since the last call: the source each gave. Every request an earlier call of ours
  // sent has reached the server by now, so a round trip finds it.
  std::vector<long> since() {
    std::vector<long> sources;
    XSync(display_, False);
    XEvent event;
    while (XCheckTypedEvent(display_, ClientMessage, &event))
      if (event.xclient.message_type == active_) sources.push_back(event.xclient.data.l[0]);
    return sources;
  }
  [[nodiscard]] bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  Atom active_ = 0;
};

TEST(X11Workspace, WithoutADisplaySeesNothingAndRefusesAndSaysSoOnce) {
  ks_core::log::ScopedCapture log;
  X11Workspace ws(":999");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ws.front_pid(), std::nullopt);
    EXPECT_EQ(ws.activate(1), Workspace::Activation::refused);
  }
  EXPECT_FALSE(ws.connected());
  std::size_t said = 0;
  for (const auto& r : log->records()) said += r.message == "дисплей X не открылся" ? 1u : 0u;
  EXPECT_EQ(said, 1u);
}

TEST(X11Workspace, FocusGoesBackToTheProgramThatWasInFront) {
  X11Workspace ws("");
  ASSERT_TRUE(ws.connected()) << "no X display: run the binary under run_under_xvfb.sh";
  Display* own_display = XOpenDisplay(nullptr);
  ASSERT_NE(own_display, nullptr);
  const std::int32_t own = static_cast<std::int32_t>(::getpid());
  focus::FRONT.store(0);
  ks_core::log::ScopedCapture log;

  OtherProgram other;
  ASSERT_GT(other.pid(), 0);
  // openbox gives a new window the focus, unless it counts the window as stealing it from whatever
  // an earlier test left in front; the program is also asked to the front every 200 ms (answered
  // "gone" until its window is managed), as that earlier choice is not what is tested here.
  int polls = 0;
  ASSERT_TRUE(wait_for([&] {
    if (ws.front_pid() == other.pid()) return true;
    if (polls++ % 40 == 0) (void)ws.activate(other.pid());
    return false;
  })) << "the other program never came in front: front pid " << ws.front_pid().value_or(0) << ", its pid "
      << other.pid();
  focus::remember_front(ws);
  EXPECT_EQ(focus::FRONT.load(), other.pid());

  // The click into our window: it comes in front, and the note stays.
  (void)open_window(own_display, "Джойстик");
  ASSERT_TRUE(wait_for([&] { return ws.front_pid() == own; }));
  focus::remember_front(ws);
  EXPECT_EQ(focus::FRONT.load(), other.pid());

  Requests requests;
  ASSERT_TRUE(requests.ok());
  focus::restore_front(ws);
  EXPECT_EQ(requests.since(), std::vector<long>{2});  // one request, as a pager
  EXPECT_TRUE(wait_for([&] { return ws.front_pid() == other.pid(); })) << "the window manager did not follow";

  // Already in front: nothing is asked.
  focus::restore_front(ws);
  EXPECT_TRUE(requests.since().empty());

  // Our window in front again, then the other program quits: nothing happens.
  ASSERT_EQ(ws.activate(own), Workspace::Activation::asked);
  ASSERT_TRUE(wait_for([&] { return ws.front_pid() == own; }));
  const std::int32_t gone = other.pid();
  other.quit();
  ASSERT_TRUE(wait_for([&] { return ws.activate(gone) == Workspace::Activation::gone; }));
  (void)requests.since();
  focus::restore_front(ws);
  EXPECT_TRUE(requests.since().empty());
  EXPECT_EQ(ws.front_pid(), own);
  EXPECT_EQ(focus::FRONT.load(), gone);  // the note is never cleared
  for (const auto& r : log->records()) EXPECT_NE(r.target, focus::kLogTarget) << r.message;

  XCloseDisplay(own_display);
}

}  // namespace
