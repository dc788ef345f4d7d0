// Runs the real kestrun-testhost and feeds it messages of the wrong form: each is answered as an
// error and the host keeps serving, instead of dying on the first one.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdint>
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
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_setenv(launcher, "HOME", home_.path().c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", home_.path().c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    GError* error = nullptr;
    host_ = g_subprocess_launcher_spawn(launcher, &error, KS_TESTHOST_BIN, nullptr);
    g_object_unref(launcher);
    ASSERT_NE(host_, nullptr) << error->message;
    // The host prints its address once it listens.
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(host_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    ASSERT_NE(line, nullptr) << "the host printed no address";
    base_ = line;
    g_free(line);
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
    SoupMessage* msg = soup_message_new("POST", (base_ + std::string(path.substr(1))).c_str());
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
    SoupMessage* msg = soup_message_new("GET", ("ws" + base_.substr(4) + "ipc").c_str());
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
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

  ks_core::testing::TempDir home_;
  GMainContext* context_ = g_main_context_new();
  GSubprocess* host_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::string base_;  // "http://127.0.0.1:<port>/"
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

}  // namespace
