// Reveal through a file manager on a private session bus: a dbus-daemon of the test's own with a
// fake FileManager1 that records the URIs it is asked to show.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ks_core/testing/temp_dir.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/programs.hpp"
#include "platform/test_support.hpp"

namespace {

namespace fs = std::filesystem;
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

}  // namespace
