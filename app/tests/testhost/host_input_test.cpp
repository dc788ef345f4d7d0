// Runs the real kestrun-testhost and feeds it messages of the wrong form and requests from
// elsewhere: each is answered as an error or refused, and the host keeps serving, instead of
// dying on the first one.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ks_core/testing/temp_dir.hpp"

namespace {

using nlohmann::json;

// A host process with HOME and XDG_DATA_HOME in `home` and KS_DATA_DIR set to `data_dir` (left
// out when absent); standard input, output and error are pipes.
GSubprocess* spawn_host(const std::filesystem::path& home, const std::optional<std::string>& data_dir) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", home.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
  if (data_dir) g_subprocess_launcher_setenv(launcher, "KS_DATA_DIR", data_dir->c_str(), TRUE);
  else g_subprocess_launcher_unsetenv(launcher, "KS_DATA_DIR");
  GError* error = nullptr;
  GSubprocess* host = g_subprocess_launcher_spawn(launcher, &error, KS_TESTHOST_BIN, nullptr);
  g_object_unref(launcher);
  if (host == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return host;
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    g_main_context_push_thread_default(context_);
#if defined(__SANITIZE_THREAD__)
    // What is checked is the other process's answers; this one's libsoup client runs on GLib's
    // own worker threads, whose locks the thread checker cannot see, so it reports their memory
    // handovers as races.
    GTEST_SKIP() << "the client's GLib threads are outside the thread checker's view";
#endif
    host_ = spawn_host(home_.path(), (home_ / "data").string());
    ASSERT_NE(host_, nullptr);
    // The host prints its address and its token once it listens.
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(host_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    ASSERT_NE(line, nullptr) << "the host printed no address";
    const std::string start = line;
    g_free(line);
    const auto space = start.find(' ');
    base_ = start.substr(0, space);
    if (space != std::string::npos) token_ = start.substr(space + 1);
    ASSERT_TRUE(base_.starts_with("http://127.0.0.1:") && base_.ends_with("/")) << start;
    port_ = static_cast<std::uint16_t>(std::stoi(base_.substr(17)));
    session_ = soup_session_new();
  }

  void TearDown() override {
    if (socket_ != nullptr) g_object_unref(socket_);
    if (session_ != nullptr) g_object_unref(session_);
    if (host_ != nullptr) {
      // Closing its standard input ends the host.
      (void)g_output_stream_close(g_subprocess_get_stdin_pipe(host_), nullptr, nullptr);
      (void)g_subprocess_wait(host_, nullptr, nullptr);
      g_object_unref(host_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Status and body of a POST to the host; status 0 when the connection broke.
  std::pair<unsigned, std::string> post(std::string_view path, std::string_view body) {
    SoupMessage* msg =
        soup_message_new("POST", (base_ + std::string(path.substr(1)) + "?token=" + token_).c_str());
    GBytes* data = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", data);
    g_bytes_unref(data);
    GBytes* reply = soup_session_send_and_read(session_, msg, nullptr, nullptr);
    std::pair<unsigned, std::string> out{0, {}};
    if (reply != nullptr) {
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_bytes_get_data(reply, &size));
      out = {soup_message_get_status(msg), std::string(bytes == nullptr ? "" : bytes, size)};
      g_bytes_unref(reply);
    }
    g_object_unref(msg);
    return out;
  }

  // Iterates the test's context until `done` holds; false when the socket closed first. The
  // timeout is a guard against a host that never answers, not a wait for something to happen.
  template <class Done>
  bool spin(const Done& done) {
    bool expired = false;
    GSource* guard = g_timeout_source_new_seconds(30);
    g_source_set_callback(
        guard,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(guard, context_);
    while (!done() && !closed_ && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(guard);
    g_source_unref(guard);
    return done();
  }

  void connect() {
    SoupMessage* msg = soup_message_new("GET", ("ws" + base_.substr(4) + "ipc?token=" + token_).c_str());
    soup_session_websocket_connect_async(
        session_, msg, origin().c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* session, GAsyncResult* result, gpointer self) {
          auto* me = static_cast<Host*>(self);
          me->socket_ = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, nullptr);
          me->connecting_ = false;
          if (me->socket_ == nullptr) {
            me->closed_ = true;
            return;
          }
          g_signal_connect(me->socket_, "message",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer p) {
                             if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                             gsize size = 0;
                             const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
                             static_cast<Host*>(p)->received_.push_back(json::parse(std::string_view(text, size)));
                           }),
                           me);
          g_signal_connect(
              me->socket_, "closed",
              G_CALLBACK(+[](SoupWebsocketConnection*, gpointer p) { static_cast<Host*>(p)->closed_ = true; }), me);
        },
        this);
    g_object_unref(msg);
    spin([this] { return !connecting_; });
  }

  // Sends a call and waits for the message that answers it (events are passed over).
  std::optional<json> call(std::uint32_t id, std::string_view cmd, const json& args) {
    const std::string text = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
    soup_websocket_connection_send_text(socket_, text.c_str());
    const auto answered = [&] {
      for (const auto& m : received_)
        if (m.contains("id") && m["id"] == id) return true;
      return false;
    };
    if (!spin(answered)) return std::nullopt;
    for (const auto& m : received_)
      if (m.contains("id") && m["id"] == id) return m;
    return std::nullopt;
  }

  // The page's own origin: "http://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const { return base_.substr(0, base_.size() - 1); }

  // The status of one request written byte for byte (so its Host and Origin lines are the
  // test's own, and it may leave either out); 0 when the host closed without answering.
  unsigned raw_status(const std::string& request) const {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 30);  // a guard against a host that never answers
    GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", port_, nullptr, nullptr);
    g_object_unref(client);
    if (connection == nullptr) return 0;
    unsigned status = 0;
    GOutputStream* to = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    if (g_output_stream_write_all(to, request.data(), request.size(), nullptr, nullptr, nullptr)) {
      GDataInputStream* from = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
      gchar* line = g_data_input_stream_read_line(from, nullptr, nullptr, nullptr);
      // "HTTP/1.1 403 Forbidden"
      if (line != nullptr && std::string_view(line).starts_with("HTTP/1.1 "))
        status = static_cast<unsigned>(std::stoul(std::string(line + 9, 3)));
      g_free(line);
      g_object_unref(from);
    }
    (void)g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    return status;
  }

  ks_core::testing::TempDir home_;
  GMainContext* context_ = g_main_context_new();
  GSubprocess* host_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::string base_;   // "http://127.0.0.1:<port>/"
  std::string token_;  // printed beside the address
  std::uint16_t port_ = 0;
  bool connecting_ = true;
  bool closed_ = false;
  std::vector<json> received_;
};

TEST_F(Host, ControlBodiesOfTheWrongFormAreRefused) {
  struct Case {
    std::string_view path, body;
  };
  const Case cases[] = {
      {"/__test/dialog", R"({"outcome":5})"},
      {"/__test/shortcut", R"({"id":1,"pressed":"yes"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.body));
    EXPECT_EQ(post(c.path, c.body).first, 400U);
  }
  EXPECT_EQ(post("/__test/dialog", R"({"outcome":"cancelled"})").first, 200U) << "the host still serves";
}

TEST_F(Host, CallsWithArgumentsOfTheWrongFormAnswerAnError) {
  connect();
  ASSERT_NE(socket_, nullptr);
  struct Case {
    std::string_view cmd;
    json args;
  };
  const Case cases[] = {
      {"test_echo_bytes", {{"size", "big"}}}, {"test_echo_channel", {{"count", "many"}}},
      {"test_echo_error", {{"text", 7}}},     {"test_echo_event", {{"name", 1}}},
      {"test_dialog", {{"kind", 1}}},         {"test_copy_text", {{"value", false}}},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    const auto answer = call(id++, c.cmd, c.args);
    ASSERT_TRUE(answer) << "no answer: the host is gone";
    EXPECT_TRUE(answer->contains("err")) << answer->dump();
  }
  const auto echoed = call(id, "test_echo_json", {{"n", 1}});
  ASSERT_TRUE(echoed) << "the host still serves";
  EXPECT_EQ(echoed->at("ok").at("args"), (json{{"n", 1}}));
}

// A socket or a control call is the page's only: a request from another page (Origin), under
// another name for the host (Host, as a rebound DNS name would give), or without the printed
// token is refused; the page's own files need no token but still the host's own name.
TEST_F(Host, RequestsFromElsewhereAreRefused) {
  const std::string self = base_.substr(7, base_.size() - 8);  // "127.0.0.1:<port>"
  const std::string page = origin();
  std::string other_token = token_.empty() ? std::string(32, '0') : token_;
  other_token.back() = other_token.back() == '0' ? '1' : '0';
  const std::string with_token = "?token=" + token_;
  struct Case {
    std::string name;
    std::string target;  // "GET /ipc?token=…"
    bool upgrade;
    std::string host;
    std::optional<std::string> origin;
    unsigned status;
  };
  const Case cases[] = {
      {"the page's socket", "GET /ipc" + with_token, true, self, page, 101},
      {"a socket from a foreign page", "GET /ipc" + with_token, true, self, "http://evil.example", 403},
      {"a socket from another loopback port", "GET /ipc" + with_token, true, self, "http://127.0.0.1:1", 403},
      {"a socket from a page on localhost", "GET /ipc" + with_token, true, self,
       "http://localhost:" + std::to_string(port_), 403},
      {"a socket without an Origin", "GET /ipc" + with_token, true, self, std::nullopt, 403},
      {"a socket without the token", "GET /ipc", true, self, page, 403},
      {"a socket with an empty token", "GET /ipc?token=", true, self, page, 403},
      {"a socket with another token", "GET /ipc?token=" + other_token, true, self, page, 403},
      {"a socket with the token and its window", "GET /ipc" + with_token + "&window=main", true, self, page, 101},
      // Exactly one token: the form decoder kept the last of two, so any prefix could be put first.
      {"a socket with the token twice", "GET /ipc" + with_token + "&token=" + token_, true, self, page, 403},
      {"a socket with another token, then the token", "GET /ipc?token=" + other_token + "&token=" + token_, true,
       self, page, 403},
      {"a socket with the token, then another", "GET /ipc" + with_token + "&token=" + other_token, true, self, page,
       403},
      {"a socket with the token and an encoded second", "GET /ipc" + with_token + "&%74oken=" + token_, true, self,
       page, 403},
      {"a socket under a foreign Host", "GET /ipc" + with_token, true, "evil.example:" + std::to_string(port_), page,
       403},
      {"a socket under localhost", "GET /ipc" + with_token, true, "localhost:" + std::to_string(port_), page, 403},
      {"a control call with the token", "POST /__test/dialogs" + with_token, false, self, std::nullopt, 200},
      {"a control call from the page", "POST /__test/dialogs" + with_token, false, self, page, 200},
      {"a control call without the token", "POST /__test/dialogs", false, self, std::nullopt, 403},
      {"a control call with the token twice", "POST /__test/dialogs" + with_token + "&token=" + token_, false, self,
       std::nullopt, 403},
      {"a control call from a foreign page", "POST /__test/dialogs" + with_token, false, self, "http://evil.example",
       403},
      {"a control call under a foreign Host", "POST /__test/dialogs" + with_token, false, "evil.example", page, 403},
      {"the page's own file", "GET /index.html", false, self, std::nullopt, 200},
      {"the page's file under a foreign Host", "GET /index.html", false, "evil.example:" + std::to_string(port_),
       std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    if (c.upgrade)
      request +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    else
      request += "Content-Length: 0\r\nConnection: close\r\n";
    EXPECT_EQ(raw_status(request + "\r\n"), c.status);
  }
  connect();
  ASSERT_NE(socket_, nullptr) << "the page can no longer connect";
  const auto echoed = call(1, "test_echo_json", {{"n", 1}});
  ASSERT_TRUE(echoed) << "the host still serves";
  EXPECT_EQ(echoed->at("ok").at("args"), (json{{"n", 1}}));
}

// Fixed bug: a message nested two million deep ran the host out of stack while the call's
// arguments were copied, ending it for every page.
TEST_F(Host, AMessageNestedTooDeepIsAnsweredAsAnError) {
  connect();
  ASSERT_NE(socket_, nullptr);
  constexpr std::size_t kDepth = 2'000'000;
  std::string text = R"({"id":1,"cmd":"test_echo_json","args":{"a":)";
  text.append(kDepth, '[');
  text.append(kDepth, ']');
  text += "}}";
  soup_websocket_connection_send_text(socket_, text.c_str());
  const auto refusal = [this]() -> const json* {
    for (const auto& m : received_)
      if (m.contains("err")) return &m;
    return nullptr;
  };
  ASSERT_TRUE(spin([&] { return refusal() != nullptr; })) << "no error answer: the host is gone";
  EXPECT_EQ(json::parse(refusal()->at("err").get<std::string>()).at("code"), "app.internal") << refusal()->dump();
  const auto echoed = call(2, "test_echo_json", {{"n", 1}});
  ASSERT_TRUE(echoed) << "the host still serves";
  EXPECT_EQ(echoed->at("ok").at("args"), (json{{"n", 1}}));
}

// A host whose real data folder (under HOME) and whose own one (KS_DATA_DIR) each hold a cover.
class HostWithCovers : public Host {
 protected:
  void SetUp() override {
    for (const auto& cover : {real_cover(), own_cover()}) {
      std::filesystem::create_directories(cover.parent_path());
      std::ofstream(cover, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    }
    Host::SetUp();
  }
  [[nodiscard]] std::filesystem::path real_cover() const { return home_ / "kestrun" / "cache" / "covers" / "a.png"; }
  [[nodiscard]] std::filesystem::path own_cover() const { return home_ / "data" / "cache" / "covers" / "b.png"; }
  [[nodiscard]] static std::string encoded(const std::filesystem::path& p) {
    gchar* text = g_uri_escape_string(p.c_str(), nullptr, FALSE);
    std::string out = text;
    g_free(text);
    return out;
  }
};

// Fixed bug: "/asset/" was served without the token, from the covers of the user's real data
// folder even with KS_DATA_DIR set, so any local program could read them.
TEST_F(HostWithCovers, CoversComeFromItsOwnDataFolderAndOnlyWithTheToken) {
  const std::string self = base_.substr(7, base_.size() - 8);
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> origin;
    unsigned status;
  };
  const Case cases[] = {
      {"its own cover with the token", "/asset/" + encoded(own_cover()) + "?token=" + token_, std::nullopt, 200},
      {"its own cover from the page", "/asset/" + encoded(own_cover()) + "?token=" + token_, origin(), 200},
      {"its own cover without the token", "/asset/" + encoded(own_cover()), std::nullopt, 403},
      {"its own cover with another token", "/asset/" + encoded(own_cover()) + "?token=0", std::nullopt, 403},
      {"its own cover from a foreign page", "/asset/" + encoded(own_cover()) + "?token=" + token_,
       "http://evil.example", 403},
      {"the real folder's cover with the token", "/asset/" + encoded(real_cover()) + "?token=" + token_, std::nullopt,
       404},
      {"the real folder's cover without it", "/asset/" + encoded(real_cover()), std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: " + self + "\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    EXPECT_EQ(raw_status(request + "Connection: close\r\n\r\n"), c.status);
  }
}

// The test host never opens the user's own data folder: without a data folder of its own it ends
// at once, saying why, before it listens.
// A host started with `data_dir` as KS_DATA_DIR (left out when absent) and input from
// /dev/null, run to its end: its exit status and what it printed on each stream. posix_spawn
// and plain reads keep GLib's helper threads, which ThreadSanitizer cannot follow, out of it.
struct Ended {
  int status = -1;
  std::string out, err;
};

Ended run_host(const std::filesystem::path& home, const std::optional<std::string>& data_dir) {
  std::vector<std::string> env_text;
  for (char** e = ::environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("KS_DATA_DIR=") || kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=")) continue;
    env_text.emplace_back(kv);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_DATA_HOME=" + home.string());
  if (data_dir) env_text.push_back("KS_DATA_DIR=" + *data_dir);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  int out[2], err[2];
  Ended ended;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return ended;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  char* argv[] = {const_cast<char*>(KS_TESTHOST_BIN), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, KS_TESTHOST_BIN, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  const auto read_all = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  // Small texts: the stream read second cannot fill its pipe while the first is read.
  ended.err = read_all(err[0]);
  ended.out = read_all(out[0]);
  if (spawned == 0) ::waitpid(pid, &ended.status, 0);
  return ended;
}

TEST(HostStart, RefusesToRunWithoutADataFolderOfItsOwn) {
  const std::optional<std::string> cases[] = {std::nullopt, "", "   "};
  for (const auto& data_dir : cases) {
    SCOPED_TRACE(data_dir ? "KS_DATA_DIR=\"" + *data_dir + "\"" : "no KS_DATA_DIR");
    ks_core::testing::TempDir home;
    // Input from /dev/null: a host that does start ends when its input closes, so this never hangs.
    const Ended ended = run_host(home.path(), data_dir);
    EXPECT_EQ(ended.out, "") << "the host listened";
    EXPECT_NE(ended.err.find("KS_DATA_DIR"), std::string::npos) << ended.err;
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_NE(WEXITSTATUS(ended.status), 0);
    EXPECT_FALSE(std::filesystem::exists(home / "kestrun")) << "the real data folder was made";
  }
}

}  // namespace
