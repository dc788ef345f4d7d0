// Reveal through a file manager on a private session bus: a dbus-daemon of the test's own with a
// fake FileManager1 that records the URIs it is asked to show.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ks_core/testing/temp_dir.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/programs.hpp"
#include "platform/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::platform::DesktopPrograms;
using kestrun::platform::ItemShower;
using kestrun::platform::linux_os::DbusFileManager;
using kestrun::platform::linux_os::LinuxDesktop;
using kestrun::platform::linux_os::LinuxPrograms;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface></node>)";

// A dbus-daemon on its own socket, stopped (and reaped) with the object.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// FileManager1 on its own thread and main context; ShowItems records the URIs.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    owns_ = owned.get();
  }
  ~FakeFileManager() {
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  [[nodiscard]] bool owns() const { return owns_; }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }
  // Gives the name up; returns once the bus has taken it back.
  void release() {
    GVariant* r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool owned = false;
    if (connection_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer self) noexcept {
            auto* me = static_cast<FakeFileManager*>(self);
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            for (const gchar* uri = nullptr; g_variant_iter_next(iter, "&s", &uri);) {
              std::lock_guard lock(me->mutex_);
              me->uris_.emplace_back(uri);
            }
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4U),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned = code == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    ready.set_value(owned);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;        // set before `ready`, then read-only
  GDBusConnection* connection_ = nullptr;  // likewise
  bool owns_ = false;
  std::mutex mutex_;
  std::vector<std::string> uris_;  // guarded by mutex_
};

class FileManagerReveal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateBus bus_;
  std::optional<std::string> old_;
};

TEST_F(FileManagerReveal, TheFileManagerGetsTheFileUriOfAPathWithSpacesAndCyrillic) {
  ks_core::testing::TempDir dir;
  const auto file = dir.path() / "Звуки и шумы" / "дождь по крыше #2.wav";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  FakeFileManager fake(bus_.address());
  ASSERT_TRUE(fake.owns());

  LinuxPrograms programs;
  DbusFileManager manager;
  LinuxDesktop desktop(programs, &manager);
  ASSERT_TRUE(desktop.reveal(file));
  gchar* want = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(fake.uris(), std::vector<std::string>{want});
  g_free(want);
}

TEST_F(FileManagerReveal, WithoutAnOwnerXdgOpenGetsTheParentFolder) {
  ks_core::testing::TempDir dir;
  const auto file = dir.path() / "Папка с пробелом" / "-rf";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  const auto record = dir.path() / "record";
  platform_test::write_recorder(dir.path(), "xdg-open", record);
  platform_test::PathOverride path(dir.path(), /*keep_system=*/true);

  FakeFileManager fake(bus_.address());
  ASSERT_TRUE(fake.owns());
  fake.release();  // on the bus, but no longer the file manager
  DbusFileManager manager;
  EXPECT_EQ(manager.show("file:///tmp"), ItemShower::Outcome::no_file_manager);

  LinuxPrograms programs;
  LinuxDesktop desktop(programs, &manager);
  ASSERT_TRUE(desktop.reveal(file));
  const auto got = platform_test::read_record(record);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{file.parent_path().string()});
  EXPECT_TRUE(fake.uris().empty());
}

TEST(FileManagerRevealNoBus, NoSessionBusMeansNoFileManager) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrun-bus", 1);
  EXPECT_EQ(DbusFileManager().show("file:///tmp"), ItemShower::Outcome::no_file_manager);
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A "session bus" that accepts every connection and never says a word, as a hung bus does.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) return;
    address_ = "unix:path=" + socket.string();
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        const std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(peer);
          return;
        }
        peers_.push_back(peer);
      }
    });
  }
  ~SilentBus() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (const int p : peers_) ::close(p);
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::size_t accepted() {
    const std::lock_guard lock(mutex_);
    return peers_.size();
  }

 private:
  int listener_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;    // guarded by mutex_
  std::vector<int> peers_;   // guarded by mutex_
};

class SilentSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "the silent bus's socket did not open";
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ks_core::testing::TempDir dir_;
  SilentBus bus_{dir_.path() / "bus"};
  std::optional<std::string> old_;
};

using Clock = std::chrono::steady_clock;

// A bus that accepted and never answered once held the file manager's question for more than
// 40 s, and the page's start waited on it: now the connection is given up at its deadline.
TEST_F(SilentSessionBus, TheFileManagerIsGivenUpAtTheDeadline) {
  DbusFileManager manager(std::chrono::milliseconds(200));
  const auto asked = Clock::now();
  EXPECT_FALSE(manager.available());
  EXPECT_EQ(manager.show("file:///tmp"), ItemShower::Outcome::no_file_manager);
  // Two questions of one deadline each; the bound is loose, for a loaded machine.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  EXPECT_GE(bus_.accepted(), 2u);
}

// While the search waits on the bus, the desktop answers at once with what it knows, a GLib loop
// on the asking thread (as the window's) keeps its beat, and the outcome comes when the search
// gives up.
TEST_F(SilentSessionBus, TheProgramsAreKnownAtOnceAsSearchingAndTheLoopIsNeverHeld) {
  ks_core::testing::TempDir bin;
  platform_test::write_program(bin.path(), "pavucontrol", "exit 0");
  platform_test::PathOverride path(bin.path());  // no xdg-open: the bus alone decides
  LinuxPrograms programs;
  DbusFileManager manager(std::chrono::milliseconds(300));
  LinuxDesktop desktop(programs, &manager);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::atomic<bool> ended{false};
  std::promise<DesktopPrograms> outcome;
  desktop.find_programs([&](const DesktopPrograms& p) {
    outcome.set_value(p);
    ended = true;
    g_main_context_wakeup(context);
  });
  const auto asked = Clock::now();
  const DesktopPrograms now = desktop.programs_found();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(100));
  EXPECT_TRUE(now.searching);
  EXPECT_FALSE(now.file_manager);

  // A 10 ms beat, as the window's loop runs its frames: the largest lateness while the search waits.
  struct Beat {
    Clock::time_point due;
    Clock::duration worst{};
  } beat{Clock::now() + std::chrono::milliseconds(10)};
  GSource* ticker = g_timeout_source_new(10);
  g_source_set_callback(
      ticker,
      +[](gpointer data) noexcept -> gboolean {
        auto* b = static_cast<Beat*>(data);
        const auto at = Clock::now();
        b->worst = std::max(b->worst, at - b->due);
        b->due = at + std::chrono::milliseconds(10);
        return G_SOURCE_CONTINUE;
      },
      &beat, nullptr);
  g_source_attach(ticker, context);
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!ended && Clock::now() < limit) g_main_context_iteration(context, TRUE);
  g_source_destroy(ticker);
  g_source_unref(ticker);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  ASSERT_TRUE(ended) << "the search never ended";
  const DesktopPrograms found = outcome.get_future().get();
  EXPECT_FALSE(found.searching);
  EXPECT_FALSE(found.file_manager);
  EXPECT_EQ(found.sound_settings, std::vector<std::string>{(bin.path() / "pavucontrol").string()});
  EXPECT_EQ(desktop.programs_found(), found);
  EXPECT_LT(beat.worst, std::chrono::milliseconds(100));
}

// The program's end must not wait on the bus beyond the exit's drain (2 s): cancelling the
// shower ends a search that waits on a silent bus with the default deadline at once.
TEST_F(SilentSessionBus, EndingTheDesktopDoesNotWaitOutTheBus) {
  ks_core::testing::TempDir bin;
  platform_test::PathOverride path(bin.path());
  LinuxPrograms programs;
  DbusFileManager manager;  // the real 2 s deadline
  auto desktop = std::make_unique<LinuxDesktop>(programs, &manager);
  desktop->find_programs(nullptr);
  ASSERT_TRUE(platform_test::eventually([&] { return bus_.accepted() >= 1; }));
  const auto ending = Clock::now();
  desktop.reset();  // cancels the shower's calls, then joins the search
  EXPECT_LT(Clock::now() - ending, std::chrono::seconds(1));
  EXPECT_FALSE(manager.available());  // cancelled for good
}

}  // namespace
