// kestrun-testhost: the program's set-up and command dispatch on a GLib loop with no window,
// serving the built page, "/asset/…" and a WebSocket command channel on 127.0.0.1 so that the
// page's browser tests run against the real native side. The desktop services are the simulated
// ones; test control endpoints under "/__test/" steer them. Sound plays on a virtual device that
// a thread plays out in real time ("/__test/audio" tells what it played). Standard input closing
// ends it.
//
// It prints "http://127.0.0.1:<port>/ <token>" once it listens, and with KS_TESTHOST_EXIT_TRACE set,
// "ending threads_ms=<t> log_ms=<l>" as it ends, with what its last two steps took, so that a slow
// end tells the host's own steps from the kernel's. Every request must name the host
// as "127.0.0.1:<port>"; the socket and the control endpoints also take only the page's own
// Origin (the socket must send one) and "?token=<token>", and so does "/asset/…" (its covers are
// the data folder's, KS_DATA_DIR's, never the user's own), so that no other page in the browser
// and no other local program steers it. Without a data folder of its own (KS_DATA_DIR) it does
// not start.
//
// WebSocket "/ipc?token=<token>&window=<label>":
//   page -> host  {"id":7,"window":"main","cmd":"list_libraries","args":{...}}
//   host -> page  {"id":7,"ok":<value>} | {"id":7,"err":"<error text>"} | {"event":"…","payload":…}
//                 binary: call id (4 bytes, little-endian), kind (0 answer, 1 channel), bytes
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <sys/random.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audition/playback.hpp"
#include "commands/bodies.hpp"
#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "contract/messages.hpp"
#include "contract/release.hpp"
#include "daw/events.hpp"
#include "daw/watch.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/thread.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_index/history/history.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "logs/log_rotation.hpp"
#include "logs/logging.hpp"
#include "measure/perf.hpp"
#include "loop_thread.hpp"
#include "platform/services.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/dialogs.hpp"
#include "platform/sim/programs.hpp"
#include "platform/sim/shortcuts.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/workspace.hpp"
#include "start/drain.hpp"
#include "start/run.hpp"
#include "start/sweep.hpp"
#include "scan/scan.hpp"
#include "scan/scan_derived.hpp"
#include "shell/assets.hpp"
#include "shell/scope.hpp"
#include "state/daw_adapter.hpp"
#include "state/state.hpp"
#include "state/timed_queue.hpp"

extern "C" const unsigned char ks_ui_page_begin[], ks_ui_page_end[];

namespace kestrun::testhost {
namespace {

using nlohmann::json;

constexpr std::string_view kMarkerPath = "/__testhost.js";
// Runs before the page's module: points the page at this host's WebSocket, with the token the
// page's address carries, and keeps the window label the URL gives ("?window=joystick").
constexpr std::string_view kMarkerScript =
    "(function(){var q=new URLSearchParams(location.search);"
    "if(!q.has('ws')){q.set('ws','ws://'+location.host+'/ipc?token='+encodeURIComponent(q.get('token')||''));"
    "history.replaceState(null,'',location.pathname+'?'+q.toString()+location.hash);}})();\n";

// Incoming messages and control bodies nest no deeper than this; the page's deepest arguments
// (a filter with its groups) stay far below it, and the recursive JSON code after the reading
// (copies, dump) stays far from the end of the stack.
constexpr std::size_t kDepthLimit = 256;

// The longest fades delay "/__test/daw" takes: far beyond any check, far from overflowing a deadline.
constexpr std::chrono::milliseconds kMaxFadeDelay = std::chrono::minutes(10);

// Its input closed, the host's own last steps end within the second the browser tests allow: the
// background threads get up to run::kBackgroundEndTimeout, the log this much.
constexpr std::chrono::milliseconds kLogFlushLimit{500};

// Reads an incoming text without recursion and within kDepthLimit.
std::expected<json, ks_core::json::JsonError> read_incoming(std::string_view text) {
  auto value = ks_core::json::parse(text, kDepthLimit);
  if (!value) return std::unexpected(std::move(value.error()));
  return json(*value);
}

// 128 bits from the kernel's random source as 32 lower-case hex digits; empty when it has none.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0xfu];
  }
  return token;
}

// Compares in time independent of where the texts differ, so that the answer times do not give
// the token away digit by digit.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// Whether the query holds exactly one "token" parameter (names compared after decoding, as the
// form decoder reads them) and it is `expected`. A second one is refused, whatever the two hold:
// a decoder that keeps the last or the first would let one part of a link choose.
bool one_token_and_ours(const char* query, std::string_view expected) {
  GUriParamsIter params;
  g_uri_params_iter_init(&params, query, -1, "&", G_URI_PARAMS_WWW_FORM);
  std::optional<std::string> token;
  bool twice = false;
  for (;;) {
    gchar* name = nullptr;
    gchar* value = nullptr;
    GError* error = nullptr;
    const gboolean more = g_uri_params_iter_next(&params, &name, &value, &error);
    if (error != nullptr) {
      g_error_free(error);
      return false;  // a query that does not decode proves nothing
    }
    if (!more) break;
    if (name != nullptr && std::string_view(name) == "token") {
      if (token) twice = true;
      token = value != nullptr ? value : "";
    }
    g_free(name);
    g_free(value);
  }
  return !twice && token && same_token(*token, expected);
}

// A socket by serial number, so that a late answer for a closed socket never reaches a new one
// that happens to get the same address.
using PeerId = std::uint64_t;

struct Peer {
  SoupWebsocketConnection* connection = nullptr;
  PeerId id = 0;
  std::string window;
};

class Host;

// Events go to the sockets of the named window, or to all; sent on the loop.
class SocketEmitter final : public ipc::Emitter {
 public:
  explicit SocketEmitter(Host& host) : host_(host) {}
  std::expected<void, ipc::EmitError> emit_all(std::string_view name, std::string_view payload_json) override {
    return emit({}, name, payload_json);
  }
  std::expected<void, ipc::EmitError> emit_to(std::string_view label, std::string_view name,
                                              std::string_view payload_json) override {
    return emit(std::string(label), name, payload_json);
  }

 private:
  std::expected<void, ipc::EmitError> emit(std::optional<std::string> label, std::string_view name,
                                           std::string_view payload_json);
  Host& host_;
};

class TestApp final : public run::App {
 public:
  TestApp(ipc::Emitter& e, ks_runtime::MainThread& m, GMainLoop* loop) : emitter_(e), main_(m), loop_(loop) {}
  ipc::Emitter& emitter() override { return emitter_; }
  ks_runtime::MainThread& main_thread() override { return main_; }
  void exit(int status) override {
    status_.store(status);
    g_main_loop_quit(loop_);
  }
  [[nodiscard]] int status() const { return status_.load(); }

 private:
  ipc::Emitter& emitter_;
  ks_runtime::MainThread& main_;
  GMainLoop* loop_;
  std::atomic<int> status_{0};
};

// The host's sound card: a virtual 48 kHz stereo device that a thread of its own plays out in
// real time, 10 ms at a time, keeping what a test asks of it: whether the last 10 ms held sound,
// how many frames the output ran and the loudest sample since the start.
class AudioPump {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kBlock = kRate / 100;

  AudioPump()
      : host_(std::make_shared<ks_playback::output::VirtualHost>(std::vector{ks_playback::output::VirtualDevice{
            1, "testhost-output", "Выход тестового узла", {kRate, 2, ks_playback::output::SampleFormat::f32}}})) {
    std::thread([this] { run(); }).detach();  // lives as long as the process, like the host
  }

  [[nodiscard]] std::shared_ptr<ks_playback::output::AudioHost> host() const { return host_; }
  [[nodiscard]] json report() const {
    return {{"playing", playing_.load()}, {"frames", frames_.load()}, {"peak", peak_.load()}};
  }

 private:
  void run() {
    ks_core::thread::set_name("ks-test-audio");
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto block = host_->pump(kBlock);  // empty while no stream runs
      frames_.fetch_add(block.size() / 2);
      float loudest = 0.0f;
      for (const float v : block)
        if (std::isfinite(v)) loudest = std::max(loudest, std::abs(v));
      playing_.store(loudest > 0.0f);
      peak_.store(std::max(peak_.load(), loudest));
    }
  }

  std::shared_ptr<ks_playback::output::VirtualHost> host_;
  std::atomic<bool> playing_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<float> peak_{0.0f};
};

class Host {
 public:
  Host(const shell::AssetTable& assets, GMainLoop* loop)
      : assets_(assets),
        loop_(loop),
        main_(g_main_loop_get_context(loop)),
        emitter_(*this),
        app_(emitter_, main_, loop),
        runtime_(make_runtime()),
        dialogs_(main_) {
    run::register_bodies(bodies_);
    gate_ = std::make_unique<run::CommandGate>(bodies_, app_, *runtime_);
  }

  [[nodiscard]] LoopThread& main() { return main_; }
  [[nodiscard]] run::CommandGate& gate() { return *gate_; }
  [[nodiscard]] ks_runtime::Runtime& runtime() { return *runtime_; }
  [[nodiscard]] TestApp& app() { return app_; }
  [[nodiscard]] ipc::Emitter& emitter() { return emitter_; }
  [[nodiscard]] shell::AssetScope& scope() { return scope_; }
  [[nodiscard]] platform::sim::SimDialogs& dialogs() { return dialogs_; }
  [[nodiscard]] platform::sim::SimDesktop& desktop() { return desktop_; }
  [[nodiscard]] platform::sim::SimPrograms& programs() { return programs_; }
  [[nodiscard]] platform::sim::SimShortcuts& shortcuts() { return shortcuts_; }
  [[nodiscard]] AudioPump& audio() { return audio_; }
  // Main thread: the mock workstation the state was opened with in mock mode, for "/__test/daw".
  void keep_mock_daw(std::shared_ptr<ks_daw::mock::MockDaw> daw) { mock_daw_ = std::move(daw); }

  // Main thread: written at once. A call's messages are written only by functions the loop's
  // queue runs, so that they reach the page in the order they were posted.
  void send_text(const std::optional<std::string>& label, const std::string& text) {
    for (const Peer& p : peers_)
      if (!label || p.window == *label) soup_websocket_connection_send_text(p.connection, text.c_str());
  }
  void send_to(PeerId peer, const std::string& text) {
    if (auto* c = open_socket(peer)) soup_websocket_connection_send_text(c, text.c_str());
  }
  void send_binary(PeerId peer, std::uint32_t id, std::uint8_t kind, std::span<const std::uint8_t> b) {
    auto* c = open_socket(peer);
    if (c == nullptr) return;
    std::vector<std::uint8_t> frame(5 + b.size());
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>((id >> (8 * i)) & 0xffu);
    frame[4] = kind;
    std::copy(b.begin(), b.end(), frame.begin() + 5);
    soup_websocket_connection_send_binary(c, frame.data(), frame.size());
  }

  // A call's answer, queued like its channel parts and events: a synchronous body answers inside
  // the call that dispatched it, before the loop has sent what the body posted.
  void answer(PeerId peer, std::string text) {
    (void)main_.post([this, peer, text = std::move(text)] { send_to(peer, text); });
  }
  void answer_bytes(PeerId peer, std::uint32_t id, std::vector<std::uint8_t> bytes) {
    (void)main_.post([this, peer, id, bytes = std::move(bytes)] { send_binary(peer, id, 0, bytes); });
  }

  // Adds the handlers; `port` is the one the server listens on, `token` the printed one.
  void start(SoupServer* server, int port, std::string token);

 private:
  static std::unique_ptr<ks_runtime::Runtime> make_runtime() {
    ks_runtime::RuntimeOptions options;
    options.workers = 2;
    return std::make_unique<ks_runtime::Runtime>(options);
  }
  [[nodiscard]] SoupWebsocketConnection* open_socket(PeerId peer) const {
    for (const Peer& p : peers_)
      if (p.id == peer)
        return soup_websocket_connection_get_state(p.connection) == SOUP_WEBSOCKET_STATE_OPEN ? p.connection : nullptr;
    return nullptr;
  }

  // What a request must show besides the host's own name in Host.
  enum class Proof { none, token, token_and_origin };
  [[nodiscard]] bool admits(SoupServerMessage* msg, Proof proof) const;

  static void on_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  static void on_upgrade(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self);
  static void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* c, gpointer self);
  static void on_message(SoupWebsocketConnection* c, gint type, GBytes* message, gpointer self);
  static void on_closed(SoupWebsocketConnection* c, gpointer self);

  void http(SoupServerMessage* msg, std::string_view path);
  [[nodiscard]] shell::HttpReply control(std::string_view what, std::string_view body);
  void call(PeerId c, std::string_view text, const std::string& socket_window);
  [[nodiscard]] bool echo(PeerId c, std::uint32_t id, std::string_view cmd, const json& args,
                          const std::string& window);

  const shell::AssetTable& assets_;
  GMainLoop* loop_;
  LoopThread main_;
  SocketEmitter emitter_;
  TestApp app_;
  std::unique_ptr<ks_runtime::Runtime> runtime_;
  run::Bodies bodies_;
  std::unique_ptr<run::CommandGate> gate_;
  shell::AssetScope scope_;
  platform::sim::SimDialogs dialogs_;
  platform::sim::SimDesktop desktop_;
  platform::sim::SimPrograms programs_;
  platform::sim::SimShortcuts shortcuts_;
  AudioPump audio_;
  std::string self_host_;                    // "127.0.0.1:<port>", set by start()
  std::string self_origin_;                  // "http://127.0.0.1:<port>", likewise
  std::string token_;                        // likewise
  std::vector<Peer> peers_;                  // main thread
  PeerId last_peer_ = 0;                     // main thread
  std::optional<std::uint32_t> contract_;    // main thread: the ipcVersion reported instead
  std::vector<std::string> shortcut_hits_;   // main thread: directions the handler spawned
  std::vector<std::uint32_t> shortcut_ids_;  // main thread
  // Main thread; none without KS_MOCK.
  std::shared_ptr<ks_daw::mock::MockDaw> mock_daw_;
};

std::expected<void, ipc::EmitError> SocketEmitter::emit(std::optional<std::string> label, std::string_view name,
                                                        std::string_view payload_json) {
  std::string text = "{\"event\":" + json(std::string(name)).dump() +
                     ",\"payload\":" + (payload_json.empty() ? std::string("null") : std::string(payload_json)) + "}";
  if (!host_.main().post([this, label = std::move(label), text = std::move(text)] { host_.send_text(label, text); }))
    return std::unexpected(ipc::EmitError{ipc::EmitError::Kind::failed, "the host has stopped"});
  return {};
}

// A channel's bytes as binary messages; posted so they keep their order with the answer.
class SocketChannel final : public run::ChannelSink {
 public:
  SocketChannel(Host& host, PeerId c, std::uint32_t id) : host_(host), c_(c), id_(id) {}
  bool deliver(std::span<const std::uint8_t> bytes) override {
    return host_.main().post(
        // By value: the channel may be gone before the loop sends.
        [&host = host_, c = c_, id = id_, keep = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
          host.send_binary(c, id, 1, keep);
        });
  }

 private:
  Host& host_;
  PeerId c_;
  std::uint32_t id_;
};

void respond(SoupServerMessage* msg, const shell::HttpReply& reply) {
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  auto* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : reply.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                   reply.body.size());
}

std::string reply_text(std::uint32_t id, std::string_view key, const std::string& value_json) {
  return "{\"id\":" + std::to_string(id) + ",\"" + std::string(key) + "\":" + value_json + "}";
}

void Host::start(SoupServer* server, int port, std::string token) {
  self_host_ = "127.0.0.1:" + std::to_string(port);
  self_origin_ = "http://" + self_host_;
  token_ = std::move(token);
  // The plain handler runs first: a refusal it sets stops the upgrade.
  soup_server_add_handler(server, "/ipc", &Host::on_upgrade, this, nullptr);
  soup_server_add_websocket_handler(server, "/ipc", nullptr, nullptr, &Host::on_socket, this, nullptr);
  soup_server_add_handler(server, nullptr, &Host::on_http, this, nullptr);
}

bool Host::admits(SoupServerMessage* msg, Proof proof) const {
  auto* headers = soup_server_message_get_request_headers(msg);
  // A page under another name (a DNS name rebound to 127.0.0.1) is another site to the browser.
  const char* host = soup_message_headers_get_one(headers, "Host");
  if (host == nullptr || self_host_ != host) return false;
  if (proof == Proof::none) return true;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin == nullptr ? proof == Proof::token_and_origin : self_origin_ != origin) return false;
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  return query != nullptr && one_token_and_ours(query, token_);
}

void Host::on_upgrade(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
  // A browser sends the Origin of the page that opens a socket, whatever the page's script says.
  if (!static_cast<Host*>(self)->admits(msg, Proof::token_and_origin))
    respond(msg, shell::refusal(403, "not this host's page"));
}

void Host::on_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<Host*>(self)->http(msg, path);
}

void Host::on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* c, gpointer self) {
  auto* host = static_cast<Host*>(self);
  std::string window = "main";
  if (const char* query = g_uri_get_query(soup_server_message_get_uri(msg))) {
    GHashTable* form = soup_form_decode(query);
    if (const auto* w = static_cast<const char*>(g_hash_table_lookup(form, "window")); w != nullptr && *w != '\0')
      window = w;
    g_hash_table_unref(form);
  }
  g_object_ref(c);
  // Large answers (a 1 MiB sketch) must not be refused by the default frame limit.
  soup_websocket_connection_set_max_incoming_payload_size(c, 64u << 20);
  host->peers_.push_back(Peer{c, ++host->last_peer_, window});
  g_signal_connect(c, "message", G_CALLBACK(&Host::on_message), self);
  g_signal_connect(c, "closed", G_CALLBACK(&Host::on_closed), self);
}

void Host::on_message(SoupWebsocketConnection* c, gint type, GBytes* message, gpointer self) {
  auto* host = static_cast<Host*>(self);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  for (const Peer& p : host->peers_)
    if (p.connection == c) {
      const Peer peer = p;  // the call may add or drop peers
      host->call(peer.id, std::string_view(data, size), peer.window);
      return;
    }
}

void Host::on_closed(SoupWebsocketConnection* c, gpointer self) {
  auto* host = static_cast<Host*>(self);
  std::erase_if(host->peers_, [c](const Peer& p) { return p.connection == c; });
  g_object_unref(c);
}

void Host::call(PeerId c, std::string_view text, const std::string& socket_window) {
  auto read = read_incoming(text);
  if (!read) {
    // No id to answer to: the page never sends such a text, but whoever did learns it was refused.
    answer(c, "{\"id\":null,\"err\":" + json(messages::internal(read.error())).dump() + "}");
    return;
  }
  json& m = *read;
  if (!m.is_object() || !m.contains("id") || !m["id"].is_number_unsigned() || !m.contains("cmd") ||
      !m["cmd"].is_string())
    return;  // nothing to answer to
  const auto id = m["id"].get<std::uint32_t>();
  const std::string cmd = m["cmd"].get<std::string>();
  std::string window = m.contains("window") && m["window"].is_string() ? m["window"].get<std::string>() : socket_window;
  const json args = m.contains("args") && m["args"].is_object() ? m["args"] : json::object();
  // An argument of the wrong type (or a window label that is not UTF-8) makes the JSON library
  // throw; it is this call's error, not the end of the host.
  try {
    if (echo(c, id, cmd, args, window)) return;
  } catch (const std::exception& e) {
    answer(c, reply_text(id, "err", json(std::string("malformed arguments: ") + e.what()).dump()));
    return;
  }
  if (run::find_entry(cmd) == nullptr) {
    answer(c, reply_text(id, "err", json("command not found").dump()));
    return;
  }
  const bool backend_info = cmd == "get_backend_info";
  run::Message message{cmd, args.dump(), std::move(window), std::make_shared<SocketChannel>(*this, c, id),
                       [this, c, id, backend_info](run::Answer a) {
                         switch (a.form) {
                           case run::Answer::Form::json: {
                             std::string value = a.text.empty() ? "null" : a.text;
                             if (backend_info && contract_) {
                               json v = json::parse(value, nullptr, false);
                               if (v.is_object()) {
                                 v["ipcVersion"] = *contract_;
                                 value = v.dump();
                               }
                             }
                             answer(c, reply_text(id, "ok", value));
                             return;
                           }
                           case run::Answer::Form::bytes: answer_bytes(c, id, std::move(a.bytes)); return;
                           case run::Answer::Form::error: answer(c, reply_text(id, "err", json(a.text).dump())); return;
                         }
                       }};
  (void)gate_->handle(std::move(message));
}

// The commands that exist only here, for the transport's own checks.
bool Host::echo(PeerId c, std::uint32_t id, std::string_view cmd, const json& args, const std::string& window) {
  if (cmd == "test_echo_json") {
    answer(c, reply_text(id, "ok", json{{"args", args}, {"window", window}}.dump()));
  } else if (cmd == "test_echo_bytes") {
    const auto size = args.value("size", std::size_t{0});
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(size, 64u << 20));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xffu);
    answer_bytes(c, id, std::move(bytes));
  } else if (cmd == "test_echo_error") {
    answer(c, reply_text(id, "err", json(args.value("text", std::string("error"))).dump()));
  } else if (cmd == "test_echo_event") {
    const std::string name = args.value("name", std::string());
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    const auto sent = args.contains("to") && args["to"].is_string()
                          ? ipc::send_to(emitter_, args["to"].get<std::string>(), name, payload)
                          : ipc::send(emitter_, name, payload);
    answer(c, sent ? reply_text(id, "ok", "null") : reply_text(id, "err", json(sent.error().display()).dump()));
  } else if (cmd == "test_echo_channel") {
    const auto count = std::min(args.value("count", 0), 1000);
    SocketChannel channel(*this, c, id);
    for (int i = 0; i < count; ++i) {
      const std::string part = json{{"part", i}}.dump();
      (void)channel.deliver(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    answer(c, reply_text(id, "ok", json(count).dump()));
  } else if (cmd == "test_dialog") {
    const std::string kind = args.value("kind", std::string("folders"));
    platform::DialogRequest request;
    request.kind = kind == "files" ? platform::DialogRequest::Kind::files : platform::DialogRequest::Kind::folders;
    request.title = args.value("title", std::string());
    request.parent = window;
    dialogs_.show(std::move(request), [this, c, id](platform::DialogResult r) {
      json paths = json::array();
      for (const auto& p : r.paths) paths.push_back(p.string());
      const char* outcome = r.outcome == platform::DialogResult::Outcome::chosen      ? "chosen"
                            : r.outcome == platform::DialogResult::Outcome::cancelled ? "cancelled"
                                                                                      : "no_local_path";
      answer(c, reply_text(id, "ok", json{{"outcome", outcome}, {"paths", paths}}.dump()));
    });
  } else if (cmd == "test_copy_text" || cmd == "test_reveal" || cmd == "test_open") {
    // Stand-ins for the commands that reach the desktop, until those are wired to it.
    const std::string value = args.value("value", std::string());
    const auto done = cmd == "test_copy_text" ? desktop_.copy_text(value)
                      : cmd == "test_reveal"  ? desktop_.reveal(value)
                                              : desktop_.open_target(value);
    answer(c, done ? reply_text(id, "ok", "null") : reply_text(id, "err", json(done.error().display()).dump()));
  } else {
    return false;
  }
  return true;
}

shell::HttpReply json_reply(const json& value) { return {200, "application/json", value.dump(), {}}; }

shell::HttpReply Host::control(std::string_view what, std::string_view body) {
  const auto read = body.empty() ? std::expected<json, ks_core::json::JsonError>(json::object()) : read_incoming(body);
  if (!read || !read->is_object()) return shell::refusal(400, "bad body");
  const json& in = *read;
  if (what == "dialog") {
    // {"outcome":"chosen","paths":[...]} or {"outcome":"cancelled"}
    platform::DialogResult r;
    if (in.value("outcome", std::string("cancelled")) == "chosen") {
      r.outcome = platform::DialogResult::Outcome::chosen;
      if (in.contains("paths") && in["paths"].is_array())
        for (const auto& p : in["paths"])
          if (p.is_string()) r.paths.emplace_back(p.get<std::string>());
    }
    dialogs_.queue(std::move(r));
    return json_reply(nullptr);
  }
  if (what == "dialogs") {
    json shown = json::array();
    for (const auto& d : dialogs_.shown()) shown.push_back({{"title", d.title}, {"parent", d.parent.value_or("")}});
    return json_reply(shown);
  }
  if (what == "clipboard") {
    const auto copied = desktop_.copied();
    return json_reply(copied.empty() ? json(nullptr) : json(copied.back()));
  }
  if (what == "reveals") {
    json out = json::array();
    for (const auto& p : desktop_.revealed()) out.push_back(p.string());
    return json_reply(out);
  }
  if (what == "opened") return json_reply(desktop_.opened());
  if (what == "started") {
    json out = json::array();
    for (const auto& s : programs_.started()) out.push_back(s.argv);
    return json_reply(out);
  }
  if (what == "audio") return json_reply(audio_.report());
  if (what == "keys") {
    // {"keys":[[id,"up"],...]}: what the global keys' registry would have registered.
    std::vector<std::pair<std::uint32_t, dto::JoyDirection>> keys;
    if (in.contains("keys") && in["keys"].is_array())
      for (const auto& k : in["keys"]) {
        if (!k.is_array() || k.size() != 2 || !k[0].is_number_unsigned() || !k[1].is_string()) continue;
        const std::string d = k[1].get<std::string>();
        const auto dir = d == "up"     ? dto::JoyDirection::up
                         : d == "down" ? dto::JoyDirection::down
                         : d == "left" ? dto::JoyDirection::left
                                       : dto::JoyDirection::right;
        keys.emplace_back(k[0].get<std::uint32_t>(), dir);
      }
    if (!gate_->state()) return shell::refusal(503, "not started");
    gate_->state()->set_global_keys(std::move(keys), dto::GlobalJoystickStatus{true, {}});
    return json_reply(nullptr);
  }
  if (what == "shortcut") {
    if (!in.contains("id") || !in["id"].is_number_unsigned()) return shell::refusal(400, "no id");
    const auto shortcut = in["id"].get<std::uint32_t>();
    shortcut_ids_.push_back(shortcut);
    std::optional<std::string> spawned;
    run::on_global_shortcut(shortcut, in.value("pressed", true), gate_->state(), [&](dto::JoyDirection d) {
      spawned = std::string(dto::name(d));
      run::spawn_shortcut_step(*runtime_, app_, gate_->state(), d);
    });
    if (spawned) shortcut_hits_.push_back(*spawned);
    return json_reply(spawned ? json(*spawned) : json(nullptr));
  }
  if (what == "registered") {
    // What the global keys' registry holds now: [{"id":…,"code":"F13","modifiers":0},…].
    json out = json::array();
    for (const auto& s : shortcuts_.registered())
      out.push_back({{"id", s.id()}, {"code", std::string(s.code)}, {"modifiers", s.modifiers}});
    return json_reply(out);
  }
  if (what == "drop") {
    // {"window":"main","paths":[...]} as the window's drop of those files.
    const std::string text = json{{"drop", in.value("paths", json::array())}}.dump();
    std::optional<std::string> label;
    if (in.contains("window") && in["window"].is_string()) label = in["window"].get<std::string>();
    send_text(label, text);
    return json_reply(nullptr);
  }
  if (what == "daw") {
    // {"failure": "disconnected" | "noSession" | null, "fadeDelayMs": n}, each key optional: what
    // the mock workstation does from now on. Checked whole before anything changes.
    std::optional<std::optional<ks_daw::mock::MockFailure>> failure;
    if (in.contains("failure")) {
      const json& f = in["failure"];
      if (f.is_null()) failure.emplace(std::nullopt);
      else if (f == "disconnected") failure.emplace(ks_daw::mock::Disconnected{});
      else if (f == "noSession") failure.emplace(ks_daw::mock::NoSession{});
      else return shell::refusal(400, "unknown failure");
    }
    std::optional<std::chrono::milliseconds> fade_delay;
    if (in.contains("fadeDelayMs")) {
      const json& d = in["fadeDelayMs"];
      if (!d.is_number_unsigned() || d.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxFadeDelay.count()))
        return shell::refusal(400, "bad fadeDelayMs");
      fade_delay = std::chrono::milliseconds(d.get<std::int64_t>());
    }
    if (!gate_->state()) return shell::refusal(503, "not started");
    if (!mock_daw_) return shell::refusal(409, "not in mock mode");
    if (failure) mock_daw_->set_failure(std::move(*failure));
    if (fade_delay) mock_daw_->set_fade_delay(*fade_delay);
    return json_reply(nullptr);
  }
  if (what == "contract") {
    if (!in.contains("version") || !in["version"].is_number_unsigned()) return shell::refusal(400, "no version");
    contract_ = in["version"].get<std::uint32_t>();
    return json_reply(nullptr);
  }
  return shell::refusal(404, "not found");
}

void Host::http(SoupServerMessage* msg, std::string_view path) {
  const std::string_view method = soup_server_message_get_method(msg);
  const bool control_call = path.starts_with("/__test/");
  // The covers are files of the data folder: only the page that holds the token reads them.
  const bool asset = path.starts_with("/asset/");
  if (!admits(msg, control_call || asset ? Proof::token : Proof::none)) {
    respond(msg, shell::refusal(403, "not this host's page"));
    return;
  }
  if (control_call) {
    auto* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    shell::HttpReply reply;
    try {
      reply = control(path.substr(8), std::string_view(data == nullptr ? "" : data, size));
    } catch (const std::exception&) {  // a field of the wrong type
      reply = shell::refusal(400, "bad body");
    }
    g_bytes_unref(bytes);
    respond(msg, reply);
    return;
  }
  if (asset) {
    // The raw, still encoded path: the scope decodes it itself, once.
    const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
    std::string_view encoded = raw == nullptr ? path : std::string_view(raw);
    respond(msg, scope_.serve(method, encoded.substr(7)));
    return;
  }
  if (path == kMarkerPath) {
    respond(msg, {200, "text/javascript; charset=utf-8", std::string(kMarkerScript), {}});
    return;
  }
  auto reply = assets_.serve(method, path);
  for (auto& [name, value] : reply.headers)
    if (name == "Content-Security-Policy") {
      // The page talks to this host over ws:, and its covers come from /asset/.
      const auto at = value.find("connect-src 'self'");
      if (at != std::string::npos) value.insert(at + 18, " ws://127.0.0.1:*");
    }
  if (reply.status == 200 && (path == "/" || path == "/index.html")) {
    const auto head = reply.body.find("<head>");
    if (head != std::string::npos)
      reply.body.insert(head + 6, "<script src=\"" + std::string(kMarkerPath) + "\"></script>");
  }
  respond(msg, reply);
}

class HostServices final : public run::StartServices {
 public:
  HostServices(Host& host, scan::App scan_app) : host_(host), scan_app_(scan_app) {}
  std::filesystem::path application_folder() override {
    return run::application_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  }
  void init_logging(const std::filesystem::path& logs_dir) override { logging::init_logging(logs_dir); }
  void install_panic_hook(const std::filesystem::path& logs_dir) override { logging::install_panic_hook(logs_dir); }
  void rotate_logs(const std::filesystem::path&) override {}
  bool mock_switch() override { return release::env_switch("KS_MOCK", {"1", "true"}); }
  void guard_measurement(const std::filesystem::path& application_folder) override {
    perf::guard_startup(application_folder);
  }
  playback::Playback start_playback() override {
    return playback::Playback::start(host_.emitter(), host_.audio().host(), timed_queue::steady_wait_clock());
  }
  // In mock mode the workstation is the program's own demo one, kept so that "/__test/daw" can
  // change what the watch and the commands see.
  std::shared_ptr<state::AppState> open_state(const std::filesystem::path& data_dir, bool mock,
                                              playback::Playback playback) override {
    std::shared_ptr<ks_daw::mock::MockDaw> workstation;
    if (mock) {
      workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
      auto session = daw::demo_session(data_dir);
      // As the program's own mock does: a spot makes only "Audio Files" beside the session.
      (void)ks_core::private_files::make_dirs(session.path.parent_path());
      workstation->with_session(std::move(session));
      host_.keep_mock_daw(workstation);
    }
    return state::AppState::open(data_dir, mock, {}, std::move(workstation), std::move(playback));
  }
  void spawn_derived(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) override {
    scan::spawn_derived(scan_app_, state, data_dir);
  }
  void spawn_root_check(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) override {
    scan::spawn_root_check(scan_app_, state, data_dir);
  }
  void spawn_tighten(const std::filesystem::path& root) override { run::submit_tighten(scan_app_.pool, root); }
  void spawn_daw_watch(const std::shared_ptr<state::AppState>& state) override {
    host_.runtime().spawn_detached("kestrun::daw::watch", daw::watch(daw::emitter(host_.app()), state, clock_));
  }
  void connect_window_events() override {
    run::connect_window_events(host_.app(), commands::hooked().services->windows(),
                               [this] { return host_.gate().state(); });
  }
  std::expected<void, std::string> open_joystick_window(const std::shared_ptr<state::AppState>& state) override {
    return joywin::open(host_.app(), state);
  }
  dto::GlobalJoystickStatus apply_global_keys(state::AppState& state, const dto::GlobalJoystick& keys) override {
    return hotkeys::apply(host_.app(), state, keys);
  }
  void manage(std::shared_ptr<state::AppState> state) override { host_.gate().manage(std::move(state)); }
  void watch_main_thread() override { perf::start_watching_main_thread(host_.app().main_thread()); }

 private:
  Host& host_;
  scan::App scan_app_;
  const ks_runtime::SteadyClock clock_;  // the watch's; these services live as long as the process
};

// The desktop services the command bodies reach: the dialogs, desktop, program runner and
// shortcut registry the control endpoints steer and read, so a queued folder answer, a recorded
// reveal, a started program ("/__test/started") or a registered key ("/__test/registered") is the
// one a command or the set-up used.
class HostDesktop final : public platform::Services {
 public:
  explicit HostDesktop(Host& host) : host_(host) {}
  platform::Programs& programs() override { return host_.programs(); }
  platform::Desktop& desktop() override { return host_.desktop(); }
  platform::Dialogs& dialogs() override { return host_.dialogs(); }
  platform::Windows& windows() override { return windows_; }
  platform::Workspace& workspace() override { return workspace_; }
  platform::Shortcuts& shortcuts() override { return host_.shortcuts(); }

 private:
  Host& host_;
  platform::sim::SimWindows windows_;
  platform::sim::SimWorkspace workspace_;
};

gboolean on_stdin(gint fd, GIOCondition condition, gpointer loop) {
  char buffer[256];
  const auto n = (condition & G_IO_IN) != 0 ? ::read(fd, buffer, sizeof buffer) : 0;
  if (n > 0) return G_SOURCE_CONTINUE;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_host() {
  // The host's commands make and change catalogues and settings at will: never the user's own.
  const auto application = run::application_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (state::data_dir(application, false) == application) {
    std::fprintf(stderr,
                 "kestrun-testhost: KS_DATA_DIR must name a data folder for the tests; it does not run on the "
                 "real one (%s)\n",
                 application.c_str());
    return 2;
  }
  const std::string token = random_token();
  if (token.empty()) {
    std::fprintf(stderr, "kestrun-testhost: no random source for the token: %s\n", std::strerror(errno));
    return 1;
  }
  static const auto assets = shell::AssetTable::parse(
      std::span<const unsigned char>(ks_ui_page_begin, static_cast<std::size_t>(ks_ui_page_end - ks_ui_page_begin)));
  if (!assets) {
    std::fprintf(stderr, "kestrun-testhost: %s\n", assets.error().display().c_str());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto* host = new Host(*assets, loop);  // lives until the process ends

  SoupServer* server = soup_server_new("server-header", "kestrun-testhost", nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GError* error = nullptr;
  if (!soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error)) {
    std::fprintf(stderr, "kestrun-testhost: %s\n", error->message);
    return 1;
  }
  g_object_unref(address);
  g_object_unref(loopback);
  GSList* uris = soup_server_get_uris(server);
  const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  host->start(server, port, token);
  std::printf("http://127.0.0.1:%d/ %s\n", port, token.c_str());
  std::fflush(stdout);

  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin, loop);

  // The covers of the data folder in use, never those of the user's own one.
  for (const auto& folder : run::static_asset_scope(state::data_dir(application, false)))
    (void)host->scope().admit(folder);
  const scan::App scan_app{&host->emitter(), &host->runtime().blocking_pool(), nullptr, nullptr};
  auto* services = new HostServices(*host, scan_app);
  // Handed over before the loop runs, so no command sees the bodies unhooked.
  auto* desktop = new HostDesktop(*host);  // lives until the process ends
  commands::hook_up({desktop, scan_app});
  (void)host->main().post([services] { (void)run::setup(*services); });
  g_main_loop_run(loop);
  host->main().stop();
  commands::hook_up({});
  using Clock = std::chrono::steady_clock;
  const auto ended = Clock::now();
  // As the program does: left running, a nice-10 idle worker tends to be the process's last
  // thread, which frees its memory at that priority.
  if (const auto& state = host->gate().state())
    (void)run::end_background_threads(*state, timed_queue::steady_wait_clock());
  const auto threads_ended = Clock::now();
  (void)logging::flush_logging(kLogFlushLimit);
  if (std::getenv("KS_TESTHOST_EXIT_TRACE") != nullptr) {
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("ending threads_ms=%.1f log_ms=%.1f\n", ms(threads_ended - ended), ms(Clock::now() - threads_ended));
    std::fflush(stdout);
  }
  return host->app().status();
}

}  // namespace kestrun::testhost

int main() { std::quick_exit(kestrun::testhost::run_host()); }
