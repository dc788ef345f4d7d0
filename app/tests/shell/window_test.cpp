// Opens real windows on the test page (under Xvfb, see run_under_xvfb.sh): the page runs its
// checks through the bridge and reports what it saw by command; the assertions are here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <functional>

#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "shell/shell.hpp"
#include "test_page.hpp"

namespace {

using kestrun::shell::Call;
using kestrun::shell::Completion;
using nlohmann::json;

std::string pattern(std::size_t size, unsigned mul) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * mul + 3) & 0xffU);
  return out;
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5U;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193U;
  return h;
}

// The commands the test page calls. Runs on the main thread; the asynchronous ones answer from
// worker threads, as the dispatcher's tasks will.
class PageCommands final : public kestrun::shell::CommandHandler {
 public:
  kestrun::shell::Shell* shell = nullptr;
  ks_core::log::CaptureSink* log = nullptr;
  std::filesystem::path covers, other;
  std::map<std::string, json> reports;  // by window label
  std::vector<std::string> windows_seen;
  std::optional<bool> late_channel_send;
  std::vector<std::size_t> sized;  // the body sizes of the "sized" calls that reached us
  std::vector<std::jthread> workers;

  bool refused(std::string_view uri) const {
    for (const auto& r : log->records())
      if (r.message == "переход запрещён")
        for (const auto& f : r.fields)
          if (f.value == uri) return true;
    return false;
  }

  void handle(Call call, Completion done) override {
    windows_seen.push_back(call.window);
    const auto& name = call.command;
    if (name == "ready") {
      ready_.push_back(std::move(done));
      if (ready_.size() == 2)
        for (auto& d : std::exchange(ready_, {})) d.json("null");
    } else if (name == "second_wait") {
      if (emitted_) done.json("null");
      else second_.push_back(std::move(done));
    } else if (name == "body_limit") {
      done.json(std::to_string(kestrun::shell::kMaxCommandBody));
    } else if (name == "sized") {
      sized.push_back(call.args_json.size());
      done.json("null");
    } else if (name == "echo" || name == "ping") {
      done.json(name == "echo" ? call.args_json : "null");
    } else if (name == "later") {
      workers.emplace_back([done = std::move(done)]() mutable { done.json(R"({"from":"worker","n":2})"); });
    } else if (name == "frame") {
      done.bytes(pattern(1 << 20, 7));
    } else if (name == "lose_answer") {
      workers.emplace_back([done = std::move(done)] {});  // the work ends without an answer
    } else if (name == "fail") {
      done.error("lib.busy");
    } else if (name == "emit_events") {
      (void)shell->emit_all("test://all", R"({"k":1})");
      (void)shell->emit_all("test://all", R"({"k":2})");
      (void)shell->emit_to("main", "test://main", R"({"k":3})");
      done.json("null");
      emitted_ = true;
      for (auto& d : std::exchange(second_, {})) d.json("null");
    } else if (name == "stream") {
      workers.emplace_back([this, channel = call.channel, done = std::move(done)]() mutable {
        channel.send_json(R"({"m":0})");
        channel.send_bytes(pattern(64 * 1024, 13));
        channel.send_json(R"({"m":2})");
        done.json(R"("end")");
        late_channel_send = channel.send_json(R"({"m":"late"})");
      });
    } else if (name == "burst") {
      const auto count = json::parse(call.args_json).at("count").get<int>();
      workers.emplace_back([this, count, done = std::move(done)]() mutable {
        for (int i = 0; i < count; ++i) (void)shell->emit_all("test://n", json{{"i", i}}.dump());
        done.json("null");
      });
    } else if (name == "scope_paths") {
      const auto a = (covers / "a.jpg").string();
      const auto encoded_dir = [](std::string s) {
        std::string out;
        for (const char c : s) out += c == '/' ? std::string("%2F") : std::string(1, c);
        return out;
      };
      done.json(json{{"image", (covers / "dot.png").string()},
                     {"get",
                      {{"admitted", a},
                       {"dotdot", (covers / ".." / "other" / "c.jpg").string()},
                       {"link", (covers / "out.jpg").string()},
                       {"sub", (covers / "sub" / "b.jpg").string()},
                       {"other", (other / "c.jpg").string()},
                       {"folder", covers.string()}}},
                     {"raw",
                      {{"escapedDotdot", "app://asset/" + encoded_dir(covers.string()) + "%2F%2e%2e%2Fother%2Fc.jpg"},
                       {"plainDotdot", "app://asset" + covers.string() + "/../other/c.jpg"}}}}
                    .dump());
    } else if (name == "await_refusal") {
      // Answers once the shell has logged the refusal of that navigation.
      struct Wait {
        PageCommands* me;
        std::string uri;
        Completion done;
      };
      auto* wait = new Wait{this, json::parse(call.args_json).at("uri").get<std::string>(), std::move(done)};
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 5,
          [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            if (!w->me->refused(w->uri)) return G_SOURCE_CONTINUE;
            w->done.json("null");
            return G_SOURCE_REMOVE;
          },
          wait, [](gpointer data) { delete static_cast<Wait*>(data); });
    } else if (name == "report") {
      reports[call.window] = json::parse(call.args_json);
      done.json("null");
      if (reports.size() == 2) shell->post([this] { shell->quit(); });
    } else {
      done.not_handled();
    }
  }

 private:
  std::vector<Completion> ready_, second_;
  bool emitted_ = false;
};

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run through run_under_xvfb.sh";
  }
};

// Runs the shell's loop until something quits it, or for at most `seconds`; true when that limit
// ended it.
bool run_guarded(kestrun::shell::Shell& shell, guint seconds = 60) {
  struct Guard {
    kestrun::shell::Shell* shell;
    bool fired = false;
  } guard{&shell};
  const guint guard_id = g_timeout_add_seconds(
      seconds,
      [](gpointer g) -> gboolean {
        auto* me = static_cast<Guard*>(g);
        me->fired = true;
        me->shell->quit();
        return G_SOURCE_REMOVE;
      },
      &guard);
  shell.run();
  if (!guard.fired) g_source_remove(guard_id);
  return guard.fired;
}

TEST_F(WindowTest, PageReachesCommandsEventsChannelsAndAssetsThroughTheBridge) {
  ks_core::log::ScopedCapture log;
  ks_core::testing::TempDir tmp;
  PageCommands commands;
  commands.covers = tmp / "covers";
  commands.other = tmp / "other";
  write(commands.covers / "a.jpg", "cover-a");
  write(commands.covers / "sub" / "b.jpg", "B");
  write(commands.other / "c.jpg", "C");
  std::filesystem::create_symlink(commands.other / "c.jpg", commands.covers / "out.jpg");
  // A 1 x 1 PNG, so the page can load a cover as an image.
  static constexpr unsigned char dot[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  ks_test::write_file(commands.covers / "dot.png", ks_test::Bytes(std::begin(dot), std::end(dot)));

  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  auto shell = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(shell) << shell.error().display();
  commands.shell = shell->get();
  commands.log = &log.sink();
  ASSERT_TRUE((*shell)->admit(commands.covers));
  ASSERT_TRUE((*shell)->open_window({.label = "main", .title = "Kestrun"}));
  ASSERT_TRUE((*shell)->open_window({.label = "second", .title = "Second", .width = 960, .height = 600}));
  EXPECT_FALSE((*shell)->open_window({.label = "main", .title = "again"})) << "a label is open only once";
  EXPECT_FALSE((*shell)->open_window({.label = "bad label'", .title = "bad"}));

  // A guard against a page that never reports, not a wait for something to happen.
  EXPECT_FALSE(run_guarded(**shell)) << "the pages did not finish within 60 s";

  if (const char* shot = std::getenv("KS_SHELL_SCREENSHOT")) {
    EXPECT_TRUE(ks_test::run({"timeout", "20", "ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-i",
                              std::getenv("DISPLAY"), "-frames:v", "1", shot}))
        << "screenshot";
  }
  for (auto& w : commands.workers) w.join();

  if (std::getenv("KS_SHELL_VERBOSE"))
    for (const auto& line : log->lines()) std::printf("%s\n", line.c_str());
  ASSERT_EQ(commands.reports.size(), 2U) << "both pages report";
  const json& main = commands.reports.at("main");
  const json& second = commands.reports.at("second");
  ASSERT_FALSE(main.contains("failed")) << main.dump();
  EXPECT_EQ(main.at("window"), "main");
  EXPECT_EQ(second.at("window"), "second");

  EXPECT_EQ(main.at("sync"), (json{{"ok", true}, {"value", {{"word", "привет"}, {"n", 7}}}}));
  EXPECT_EQ(main.at("async"), (json{{"ok", true}, {"value", {{"from", "worker"}, {"n", 2}}}}));
  EXPECT_EQ(main.at("frame"), (json{{"size", 1 << 20}, {"digest", fnv1a(pattern(1 << 20, 7))}}));
  EXPECT_EQ(main.at("error"), (json{{"ok", false}, {"error", "lib.busy"}}));
  EXPECT_EQ(main.at("missing"), (json{{"ok", false}, {"error", "command not found"}}));
  EXPECT_EQ(main.at("lost"), (json{{"ok", false}, {"error", "app.internal"}}));

  const json all1 = {"test://all", {{"k", 1}}}, all2 = {"test://all", {{"k", 2}}},
             to_main = {"test://main", {{"k", 3}}};
  EXPECT_EQ(main.at("seen"), json::array({all1, all2, to_main}));
  EXPECT_EQ(second.at("seen"), json::array({all1, all2})) << "the event to main stays in main";

  const json expected_order = json::array(
      {json{{"m", 0}}, json{{"bytes", fnv1a(pattern(64 * 1024, 13))}, {"size", 64 * 1024}}, json{{"m", 2}}, "answer"});
  EXPECT_EQ(main.at("stream").at("order"), expected_order);
  EXPECT_EQ(main.at("stream").at("streamed"), (json{{"ok", true}, {"value", "end"}}));
  EXPECT_EQ(commands.late_channel_send, false) << "a channel closes with its call";

  json numbers = json::array();
  for (int i = 0; i < 1000; ++i) numbers.push_back(i);
  EXPECT_EQ(main.at("numbered"), numbers);
  EXPECT_EQ(main.at("unheard"), 0);

  const json& scope = main.at("scope");
  EXPECT_EQ(scope.at("admitted"), (json{{"status", 200}, {"text", "cover-a"}}));
  EXPECT_EQ(scope.at("query"), (json{{"status", 200}, {"text", "cover-a"}}));
  EXPECT_EQ(scope.at("image"), (json{{"width", 1}, {"height", 1}})) << "a cover loads as an image";
  for (const char* refused : {"dotdot", "link", "sub", "other", "folder", "post"}) {
    SCOPED_TRACE(refused);
    EXPECT_GE(scope.at(refused).at("status").get<int>(), 400);
  }
  for (const auto& [name, reply] : scope.at("raw").items()) {
    SCOPED_TRACE(name);
    EXPECT_GE(reply.at("status").get<int>(), 400);
  }

  // The page was still there after trying to leave, and the shell said why.
  EXPECT_TRUE(main.at("href").get<std::string>().starts_with("app://localhost/")) << main.at("href");
  EXPECT_TRUE(commands.refused("https://example.com/"));
  EXPECT_EQ(main.at("popup"), true) << "no new window";

  // Every command came from a known window, as the webview (not the page) says.
  for (const auto& w : commands.windows_seen) EXPECT_TRUE(w == "main" || w == "second") << w;

  // A body one byte over the limit is answered at once and never reaches the handler; the bridge
  // answers the same without sending it (WebKit's copy of a large body would hold this loop).
  const json refused = {{"ok", false}, {"error", R"({"code":"app.internal","params":{}})"}};
  EXPECT_EQ(main.at("body").at("atLimit"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main.at("body").at("overLimit"), refused);
  EXPECT_EQ(main.at("body").at("bridgeOverLimit"), refused);
  EXPECT_EQ(main.at("body").at("bridgeOverInBytes"), refused) << "fewer UTF-16 units than the limit, more bytes";
  EXPECT_EQ(main.at("body").at("bridgeLimits"), kestrun::shell::kMaxCommandBody);
  EXPECT_EQ(commands.sized, std::vector<std::size_t>{kestrun::shell::kMaxCommandBody});
  std::size_t shell_refusals = 0;
  for (const auto& line : log->lines())
    if (line.find("внутренняя ошибка команды") != std::string::npos) ++shell_refusals;
  EXPECT_EQ(shell_refusals, 1u) << "only the body sent past the bridge reached the shell";

  const json& bench = main.at("bench");
  std::printf("command round trip median %.3f ms, asset fetch median %.3f ms (%zu rounds)\n",
              bench.at("commandMedian").get<double>(), bench.at("assetMedian").get<double>(),
              bench.at("command").size());
}

// What /proc says of a process: its short name and its parent.
struct ProcessEntry {
  std::string name;
  pid_t parent = 0;
};

std::map<pid_t, ProcessEntry> processes() {
  std::map<pid_t, ProcessEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    ProcessEntry p;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) p.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) p.parent = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    out.emplace(static_cast<pid_t>(std::stol(name)), p);
  }
  return out;
}

// Web processes started by this process, each with whether bubblewrap stands between them.
std::vector<bool> own_web_processes_inside_bwrap() {
  const auto all = processes();
  std::vector<bool> out;
  for (const auto& [pid, p] : all) {
    if (!p.name.starts_with("WebKitWebProces")) continue;  // the kernel keeps 15 bytes
    bool through_bwrap = false;
    for (pid_t up = p.parent; up > 1 && all.contains(up); up = all.at(up).parent) {
      if (up == ::getpid()) {
        out.push_back(through_bwrap);
        break;
      }
      through_bwrap = through_bwrap || all.at(up).name == "bwrap";
    }
  }
  return out;
}

// Quits the loop at the page's first command: its web process is up and runs the page.
class FirstCommandQuits final : public kestrun::shell::CommandHandler {
 public:
  kestrun::shell::Shell* shell = nullptr;
  std::vector<bool> inside_bwrap;  // taken while the page is alive

  void handle(Call, Completion done) override {
    if (inside_bwrap.empty()) inside_bwrap = own_web_processes_inside_bwrap();
    done.json("null");
    shell->quit();
  }
};

TEST_F(WindowTest, PagesRunInTheSandboxAndKeepNoWebStorage) {
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  FirstCommandQuits commands;
  auto created = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(created) << created.error().display();
  auto& shell = **created;
  commands.shell = &shell;
  // The "drop" page sends one command as soon as it runs, and then waits.
  ASSERT_TRUE(shell.open_window({.label = "drop", .title = "Sandboxed"}));
  auto* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell.native_window("drop"))));
  ASSERT_NE(web, nullptr);
  WebKitWebContext* context = webkit_web_view_get_context(web);
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(context));
  EXPECT_TRUE(webkit_website_data_manager_is_ephemeral(webkit_web_context_get_website_data_manager(context)));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(web));

  // A guard against a page that never runs, not a wait for something to happen.
  ASSERT_FALSE(run_guarded(shell)) << "the sandboxed page did not run within 60 s";
  // The page ran, and in a web process inside bubblewrap: the sandbox did start, WebKit did not
  // carry on without it.
  ASSERT_FALSE(commands.inside_bwrap.empty()) << "no web process of ours";
  for (const bool inside : commands.inside_bwrap) EXPECT_TRUE(inside);
}

// The web processes started by this process, by pid.
std::vector<pid_t> own_web_processes() {
  const auto all = processes();
  std::vector<pid_t> out;
  for (const auto& [pid, p] : all) {
    if (!p.name.starts_with("WebKitWebProces")) continue;
    for (pid_t up = p.parent; up > 1 && all.contains(up); up = all.at(up).parent)
      if (up == ::getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Counts the loads of the "drop" page (each sends "drop_ready" with the address fragment it
// found) and hands each count to `on_load`.
class LoadCounter final : public kestrun::shell::CommandHandler {
 public:
  int loads = 0;
  std::vector<std::string> found;
  std::function<void(int)> on_load;

  void handle(Call call, Completion done) override {
    done.json("null");
    if (call.command != "drop_ready") return;
    found.push_back(json::parse(call.args_json).value("hash", std::string("?")));
    if (on_load) on_load(++loads);
  }
};

// The page's web process died inside WebKit's software renderer: the window kept its last frame,
// ignored every click, and nothing was logged. Then the page came back empty: the reload took the
// first address, not the one holding the view the page had kept.
TEST_F(WindowTest, ADeadWebProcessReloadsThePageOnceThenAMessageWithAButtonReloadsIt) {
  ks_core::log::ScopedCapture log;
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  LoadCounter commands;
  auto created = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(created) << created.error().display();
  auto& shell = **created;
  const auto before = own_web_processes();
  ASSERT_TRUE(shell.open_window({.label = "drop", .title = "Dies"}));
  auto* window = GTK_WINDOW(shell.native_window("drop"));
  auto* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));

  // Watches for the message in the webview's place and presses its button, as a person would.
  struct Watch {
    GtkWindow* window;
    bool pressed = false;
  } watch{window};
  const auto press_when_shown = [](gpointer data) -> gboolean {
    auto* w = static_cast<Watch*>(data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->window));
    if (!child || WEBKIT_IS_WEB_VIEW(child) || !GTK_IS_CONTAINER(child)) return G_SOURCE_CONTINUE;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* p = parts; p; p = p->next)
      if (GTK_IS_BUTTON(p->data)) {
        w->pressed = true;
        gtk_button_clicked(GTK_BUTTON(p->data));
      }
    g_list_free(parts);
    return w->pressed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  };
  std::size_t killed = 0;
  const auto kill_new = [&] {
    // A crash: the process is gone without a word, as with the renderer's fault.
    for (const pid_t pid : own_web_processes())
      if (std::find(before.begin(), before.end(), pid) == before.end() && ::kill(pid, SIGKILL) == 0) ++killed;
  };
  // The kill waits until the kept view has reached the webview's address, as a user's would have.
  struct Kept {
    WebKitWebView* web;
    std::function<void()> kill;
  } kept{web, kill_new};
  const auto kill_when_kept = [](gpointer data) -> gboolean {
    auto* k = static_cast<Kept*>(data);
    const char* uri = webkit_web_view_get_uri(k->web);
    if (!uri || !std::string_view(uri).ends_with("#view=kept")) return G_SOURCE_CONTINUE;
    k->kill();
    return G_SOURCE_REMOVE;
  };
  commands.on_load = [&](int load) {
    if (load == 1) {
      g_timeout_add(5, kill_when_kept, &kept);
    } else if (load == 2) {
      webkit_web_view_terminate_web_process(web);  // dies again within the minute
      g_timeout_add(10, press_when_shown, &watch);
    } else {
      shell.quit();
    }
  };

  // A guard against a page that never comes back, not a wait for something to happen.
  ASSERT_FALSE(run_guarded(shell)) << "the page did not come back within 60 s (loads: " << commands.loads << ")";
  EXPECT_EQ(killed, 1U);
  EXPECT_EQ(commands.loads, 3);
  EXPECT_EQ(commands.found, (std::vector<std::string>{"", "#view=kept", "#view=kept"})) << "each reload keeps the page's view";
  EXPECT_TRUE(watch.pressed) << "the second death shows the message";
  EXPECT_TRUE(WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)))) << "the page is back in the window";
  std::vector<std::string> deaths;
  for (const auto& r : log->records())
    if (r.level == ks_core::log::Level::error && r.message == "процесс страницы завершился")
      deaths.push_back(ks_core::log::format_full(r));
  ASSERT_EQ(deaths.size(), 2U);
  EXPECT_NE(deaths[0].find("reason=crashed"), std::string::npos) << deaths[0];
  EXPECT_NE(deaths[1].find("reason=terminated-by-api"), std::string::npos) << deaths[1];
}

TEST_F(WindowTest, PostedWorkRunsOnTheLoopInOrderAndRunAndWaitAnswers) {
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  PageCommands commands;
  auto created = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(created);
  auto& shell = **created;
  EXPECT_TRUE(shell.on_main_thread());

  std::vector<int> ran;  // main thread only
  std::expected<int, ks_runtime::RuntimeError> waited = 0;
  bool inline_on_main = false;
  // From the main thread a post is queued, never run inside post() itself.
  ASSERT_TRUE(shell.post([&] { ran.push_back(-1); }));
  EXPECT_TRUE(ran.empty());
  std::jthread worker([&] {
    for (int i = 0; i < 500; ++i) shell.post([&ran, i] { ran.push_back(i); });
    waited = shell.run_and_wait([&] { return shell.on_main_thread() ? 42 : -42; });
    shell.post([&] {
      // run_and_wait on the main thread runs at once instead of waiting for itself.
      inline_on_main = shell.run_and_wait([] { return true; }).value_or(false);
      shell.quit();
    });
  });
  shell.run();
  worker.join();
  ASSERT_EQ(ran.size(), 501U);
  EXPECT_EQ(ran.front(), -1);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i) + 1], i);
  EXPECT_EQ(waited, 42);
  EXPECT_TRUE(inline_on_main);
}

TEST_F(WindowTest, WorkPostedBeforeTheLoopRunsWaitsForTheMainThread) {
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  PageCommands commands;
  auto created = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(created);
  auto& shell = **created;

  // Nobody iterates the main context yet, so a worker could take it and run the work itself.
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  std::jthread([&] {
    shell.post([&] {
      const std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
    });
  }).join();
  {
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(ran_on.empty());
  }
  shell.post([&] { shell.quit(); });
  shell.run();
  const std::lock_guard lock(mutex);
  ASSERT_EQ(ran_on.size(), 1U);
  EXPECT_EQ(ran_on.front(), std::this_thread::get_id());
}

TEST_F(WindowTest, GlibMessagesReachTheLogUnderTargetGlib) {
  ks_core::log::ScopedCapture log;
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  PageCommands commands;
  auto shell = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(shell);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget complains");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a note");
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "glib", "a widget complains"));
  EXPECT_TRUE(log->contains(ks_core::log::Level::info, "glib", "a note"));
}

}  // namespace
