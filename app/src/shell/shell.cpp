#include "shell/shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "contract/messages.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"

namespace kestrun::shell {

namespace {

constexpr std::string_view kTarget = "kestrun::shell";
constexpr std::string_view kPageOrigin = "app://localhost";

// Hands functions to GLib's default context, in order, through a queue of our own: one wake-up
// drains everything queued so far, and the hand-off between threads is a std::mutex that
// ThreadSanitizer sees (GLib's own locks are futexes it cannot see). Shared with every pending
// call, so a Completion finished on another thread can still post after its Shell has gone (the
// post is then refused).
struct Poster : std::enable_shared_from_this<Poster> {
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> queue;  // guarded by mutex
  std::shared_ptr<Poster> keep_alive;                 // guarded by mutex: set while a drain is due

  bool post(std::move_only_function<void()> fn) {
    if (stopped.load(std::memory_order_acquire)) return false;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
      if (keep_alive) return true;  // a drain is already due
      keep_alive = shared_from_this();
    }
    // GLib gets only this pointer, never data to hand over: everything passes through `mutex`.
    const auto run = [](gpointer data) noexcept -> gboolean {
      static_cast<Poster*>(data)->drain();
      return G_SOURCE_REMOVE;
    };
    // Always an idle source: g_main_context_invoke runs the drain at once on whichever thread can
    // take the default context (the main thread itself, or a worker while the loop is not
    // running, before it starts or after it quits), ahead of what GLib has queued or off the main
    // thread.
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(idle, run, this, nullptr);
    g_source_attach(idle, nullptr);
    g_source_unref(idle);
    return true;
  }

  // Main thread. Runs what was queued when it started; what those functions post waits for the
  // next drain, so a function that posts again gives the loop its turn.
  void drain() {
    std::shared_ptr<Poster> self;  // released last: it may be the final owner
    std::deque<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
      self = std::move(keep_alive);
    }
    for (auto& fn : batch) {
      try {
        fn();
      } catch (...) {
        ks_core::log::warn(kTarget, "задача главного потока завершилась исключением");
      }
    }
  }
};

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (const char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

GLogWriterOutput glib_to_facade(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) noexcept {
  if (g_log_writer_default_would_drop(level, nullptr)) return G_LOG_WRITER_HANDLED;
  std::string_view message, domain;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0 && fields[i].value == nullptr) continue;
    const auto* v = static_cast<const char*>(fields[i].value);
    const std::string_view value =
        fields[i].length < 0 ? std::string_view(v) : std::string_view(v, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = value;
    else if (key == "GLIB_DOMAIN") domain = value;
  }
  auto facade = ks_core::log::Level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) facade = ks_core::log::Level::error;
  else if (level & G_LOG_LEVEL_WARNING) facade = ks_core::log::Level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) facade = ks_core::log::Level::info;
  try {
    ks_core::log::emit(facade, "glib", message, {{"domain", domain}});
  } catch (...) {}
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool navigation_allowed(std::string_view uri) noexcept {
  return uri == kPageOrigin || uri.starts_with("app://localhost/");
}

std::string ShellError::display() const {
  switch (kind) {
    case Kind::no_display: return "окно не открыть: нет дисплея " + detail;
    case Kind::bad_label: return "неверная метка окна: " + detail;
  }
  return detail;
}

namespace detail {
struct PendingCall {
  std::shared_ptr<Poster> poster;
  std::weak_ptr<Shell::Impl> shell;           // locked on the main thread only
  std::uint64_t view = 0;                     // serial of the webview that sent the call
  std::string call_id;                        // the page's number for the call, for its channel
  WebKitURISchemeRequest* request = nullptr;  // owned; handed to the main thread by the answer
  std::atomic<bool> answered{false};
};
}  // namespace detail

// One queued delivery to a page: a message for the bridge, or a command answer that must wait
// for the messages queued before it.
struct Item {
  char kind = 'e';   // 'e' event, 'c' channel JSON, 'b' channel bytes (base64), 'd' drop, 'a' answer
  std::string name;  // event name, or call id
  std::string data;
  WebKitURISchemeRequest* request = nullptr;  // 'a' only, owned
  HttpReply reply;                            // 'a' only
};

struct View {
  std::uint64_t serial = 0;
  std::string label;
  std::string uri;     // the page's first address
  std::string reload;  // the address it was at when its web process last died
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  std::deque<Item> fifo;
  bool in_flight = false;  // a delivery call is running in the page
  bool dropping = false;   // our own drop is fetching the dragged paths
  // Counts the page's web processes: a delivery begun in a dead one no longer holds the FIFO.
  std::uint64_t process = 0;
  std::optional<gint64> last_death_us;  // g_get_monotonic_time() when the web process last died
  GtkWidget* notice = nullptr;          // the message shown in the webview's place, or nullptr
};

// A second death of a page's web process within this long shows a message instead of a reload.
constexpr gint64 kDeathsApartUs = 60 * G_USEC_PER_SEC;

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded-memory-limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated-by-api";
  }
  return "unknown";
}

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  const AssetTable& assets;
  CommandHandler& handler;
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();  // shared with the readers of covers
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::unique_ptr<View>> views;  // main thread only
  std::uint64_t next_serial = 1;

  Impl(const AssetTable& a, CommandHandler& h) : assets(a), handler(h) {}

  View* find(std::uint64_t serial) {
    for (auto& v : views)
      if (v->serial == serial) return v.get();
    return nullptr;
  }
  View* find(WebKitWebView* web) {
    for (auto& v : views)
      if (v->web == web) return v.get();
    return nullptr;
  }

  static void respond(WebKitURISchemeRequest* request, HttpReply reply) {
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page reads the type from the headers, which replace what set_content_type put there.
    if (!reply.content_type.empty()) soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    for (const auto& [k, v] : reply.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
  }

  // Sends what is at the head of the view's FIFO: answers at once, consecutive messages as one
  // call into the page, the next batch only when the page has run the previous one.
  void pump(View& view) {
    while (!view.in_flight && !view.fifo.empty()) {
      if (view.fifo.front().kind == 'a') {
        Item item = std::move(view.fifo.front());
        view.fifo.pop_front();
        respond(item.request, std::move(item.reply));
        continue;
      }
      // One argument: the batch as JSON text [[kind, name, data], …], data itself JSON text
      // (or base64), so nothing from a payload ever becomes script source.
      nlohmann::json batch = nlohmann::json::array();
      while (!view.fifo.empty() && view.fifo.front().kind != 'a') {
        Item& item = view.fifo.front();
        batch.push_back({std::string(1, item.kind), std::move(item.name), std::move(item.data)});
        view.fifo.pop_front();
      }
      const std::string text = batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "batch", g_variant_new_string(text.c_str()));
      view.in_flight = true;
      struct Back {
        std::weak_ptr<Impl> shell;
        std::uint64_t serial;
        std::uint64_t process;
      };
      static constexpr std::string_view body =
          "const f = window.__kestrun_deliver; return typeof f === 'function' ? f(batch) : false;";
      webkit_web_view_call_async_javascript_function(
          view.web, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&args), nullptr,
          "app://localhost/kestrun-deliver", nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<Back> back(static_cast<Back*>(data));
            GError* error = nullptr;
            if (JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
              g_object_unref(value);
            if (error) {
              ks_core::log::debug(kTarget, "сообщение странице не доставлено", {{"error", error->message}});
              g_error_free(error);
            }
            auto self = back->shell.lock();
            if (!self) return;
            if (View* v = self->find(back->serial); v && v->process == back->process) {
              v->in_flight = false;
              self->pump(*v);
            }
          },
          new Back{weak_from_this(), view.serial, view.process});
    }
  }

  void deliver(View& view, Item item) {
    view.fifo.push_back(std::move(item));
    pump(view);
  }

  void deliver_event(std::string_view label, std::string_view name, std::string_view payload) {
    for (auto& v : views)
      if (label.empty() || v->label == label)
        deliver(*v, Item{'e', std::string(name), std::string(payload), nullptr, {}});
  }

  static HttpReply with_cors(HttpReply reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    return reply;
  }

  void on_request(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_text ? method_text : "GET";
    constexpr std::string_view scheme = "app://";
    const auto rest = uri.substr(std::min(uri.size(), scheme.size()));
    const auto slash = rest.find('/');
    const auto host = rest.substr(0, slash);
    const auto path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    g_object_ref(request);
    if (host == "localhost") return respond(request, assets.serve(method, path));
    if (host == "asset") return serve_asset(request, std::string(method), std::string(path.substr(1)));
    if (host != "ipc") return respond(request, refusal(404, "not found"));
    if (method == "OPTIONS")  // the page's preflight for its headers
      return respond(request, with_cors(HttpReply{
                                  204,
                                  "",
                                  "",
                                  {{"Access-Control-Allow-Methods", "POST"},
                                   {"Access-Control-Allow-Headers", "Content-Type, X-Kestrun-Window, X-Kestrun-Call"},
                                   {"Access-Control-Max-Age", "86400"}}}));
    if (method != "POST") return respond(request, with_cors(refusal(405, "only POST")));
    View* view = find(webkit_uri_scheme_request_get_web_view(request));
    if (!view) return respond(request, with_cors(refusal(403, "no window")));

    auto body = read_body(request);
    if (!body) return respond(request, with_cors(refusal(400, messages::internal(body.error()))));
    auto call = std::make_shared<detail::PendingCall>();
    call->poster = poster;
    call->shell = weak_from_this();
    call->view = view->serial;
    call->request = request;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
      if (const char* id = soup_message_headers_get_one(h, "X-Kestrun-Call")) call->call_id = id;
    auto path_only = path.substr(1);
    path_only = path_only.substr(0, path_only.find_first_of("?#"));
    Call c{view->label, std::string(path_only), std::move(*body), Channel(call)};
    Completion done(call);
    try {
      handler.handle(std::move(c), std::move(done));
    } catch (...) {
      // `done` was moved into the handler; its destructor has answered "app.internal".
      ks_core::log::warn(kTarget, "обработчик команды завершился исключением", {{"command", std::string(path_only)}});
    }
  }

  // A command's body, refused unread past kMaxCommandBody: the whole of it would hold the loop
  // (and then the handler) for as long as it takes to copy.
  static std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return std::string();
    std::string body;
    std::expected<std::string, std::string> result;
    char buffer[16384];
    for (;;) {
      GError* error = nullptr;
      const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
      if (n < 0) {
        result = std::unexpected(std::string("тело команды не прочитано: ") + (error ? error->message : ""));
        g_clear_error(&error);
        break;
      }
      if (n == 0) {
        result = std::move(body);
        break;
      }
      if (body.size() + static_cast<std::size_t>(n) > kMaxCommandBody) {
        result = std::unexpected("тело команды больше " + std::to_string(kMaxCommandBody) + " байт");
        break;
      }
      body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return result;
  }

  // A cover is read on one of GLib's worker threads and answered here, on the main thread, so a
  // slow disk or a large file never holds the window's loop.
  void serve_asset(WebKitURISchemeRequest* request, std::string method, std::string encoded) {
    // GLib's pool hands the job between threads under its own locks, which ThreadSanitizer
    // cannot see into; the two flags make each hand-over visible in our code as well.
    struct Job {
      std::shared_ptr<const AssetScope> scope;
      std::string method, encoded;
      HttpReply reply;
      std::atomic<bool> asked{false}, answered{false};
    };
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) noexcept {
          auto* asked = static_cast<WebKitURISchemeRequest*>(data);
          try {
            // The job ends here, on the main loop: GLib may drop its last hold on the task on
            // the worker, and a destructor run there would race this thread's move.
            std::unique_ptr<Job> job(static_cast<Job*>(g_task_get_task_data(G_TASK(result))));
            (void)job->answered.load(std::memory_order_acquire);
            respond(asked, with_cors(std::move(job->reply)));
          } catch (...) {
            webkit_uri_scheme_request_finish_error(asked,
                                                   g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "app.internal"));
            g_object_unref(asked);
          }
        },
        request);
    auto* handed = new Job{scope, std::move(method), std::move(encoded), {}};
    handed->asked.store(true, std::memory_order_release);
    g_task_set_task_data(task, handed, nullptr);
    g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) noexcept {
      auto* job = static_cast<Job*>(data);
      (void)job->asked.load(std::memory_order_acquire);
      try {
        job->reply = job->scope->serve(job->method, job->encoded);
      } catch (...) {
        job->reply = refusal(kAssetRefusedStatus, kAssetRefusedBody);
      }
      job->answered.store(true, std::memory_order_release);
      g_task_return_boolean(self, TRUE);
    });
    g_object_unref(task);
  }

  // The answer of a call reaches the page behind the messages queued for it before.
  void answer(std::uint64_t serial, WebKitURISchemeRequest* request, HttpReply reply) {
    View* view = find(serial);
    if (!view) {
      webkit_uri_scheme_request_finish_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed"));
      g_object_unref(request);
      return;
    }
    deliver(*view, Item{'a', {}, {}, request, with_cors(std::move(reply))});
  }

  // The address to load again: where the page last was, which carries the view the page keeps
  // in its address (its query, its sound, its sort); the address lives on this side, so a dying
  // web process cannot take it. The first address when the webview holds none of ours.
  static std::string reload_uri(const View& view) {
    const char* now = webkit_web_view_get_uri(view.web);
    if (now && std::string_view(now).starts_with("app://localhost/")) return now;
    return view.uri;
  }

  // The page's web process ended under it (WebKit's software renderer has crashed in it): the
  // window would keep its last frame and ignore every click. The first death reloads the page;
  // a second within a minute shows a message whose button reloads, rather than a crash loop.
  void on_terminated(View& view, WebKitWebProcessTerminationReason reason) {
    const gint64 now = g_get_monotonic_time();
    const bool again = view.last_death_us && now - *view.last_death_us < kDeathsApartUs;
    view.last_death_us = now;
    ks_core::log::error(kTarget, "процесс страницы завершился",
                        {{"window", view.label}, {"reason", termination_reason(reason)}, {"again", again}});
    // What was queued for the dead page means nothing to the new one; answers still go, so no
    // request stays open.
    ++view.process;
    view.in_flight = false;
    std::deque<Item> queued;
    queued.swap(view.fifo);
    for (auto& item : queued)
      if (item.request) respond(item.request, std::move(item.reply));
    view.reload = reload_uri(view);
    if (again) return show_notice(view);
    webkit_web_view_load_uri(view.web, view.reload.c_str());
  }

  void show_notice(View& view) {
    if (view.notice) return;
    g_object_ref(view.web);  // kept while out of the window
    gtk_container_remove(GTK_CONTAINER(view.window), GTK_WIDGET(view.web));
    view.notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(view.notice, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(view.notice, GTK_ALIGN_CENTER);
    // The shell knows no language setting: the page's own texts died with it. Both are shown.
    GtkWidget* text = gtk_label_new(
        "Страница окна перестала работать.\nThe window's page stopped working.");
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    GtkWidget* button = gtk_button_new_with_label("Перезагрузить / Reload");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(view.notice), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(view.notice), button, FALSE, FALSE, 0);
    struct Back {
      std::weak_ptr<Impl> shell;
      std::uint64_t serial;
    };
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) noexcept {
          const auto* back = static_cast<Back*>(data);
          auto self = back->shell.lock();
          if (!self) return;
          // The notice, this button with it, goes on the loop's next turn, not inside its signal.
          (void)self->poster->post([shell = back->shell, serial = back->serial] {
            if (auto me = shell.lock())
              if (View* v = me->find(serial)) me->reload_from_notice(*v);
          });
        }),
        new Back{weak_from_this(), view.serial}, [](gpointer data, GClosure*) { delete static_cast<Back*>(data); },
        GConnectFlags{});
    gtk_container_add(GTK_CONTAINER(view.window), view.notice);
    gtk_widget_show_all(view.notice);
    ks_core::log::info(kTarget, "окно показывает сообщение вместо страницы", {{"window", view.label}});
  }

  // The notice's button: the webview takes its place again and loads the page.
  void reload_from_notice(View& view) {
    if (!view.notice) return;
    GtkWidget* notice = std::exchange(view.notice, nullptr);
    gtk_container_remove(GTK_CONTAINER(view.window), notice);
    gtk_container_add(GTK_CONTAINER(view.window), GTK_WIDGET(view.web));
    g_object_unref(view.web);
    gtk_widget_show(GTK_WIDGET(view.web));
    gtk_widget_grab_focus(GTK_WIDGET(view.web));
    ks_core::log::info(kTarget, "страница окна загружается снова", {{"window", view.label}});
    webkit_web_view_load_uri(view.web, view.reload.empty() ? view.uri.c_str() : view.reload.c_str());
  }

  void forget(GtkWidget* window) {
    for (auto it = views.begin(); it != views.end(); ++it) {
      if ((*it)->window != window) continue;
      for (auto& item : (*it)->fifo)
        if (item.request) respond(item.request, refusal(410, "window closed"));
      if ((*it)->notice) {
        // The webview is out of the window, held only by us.
        gtk_widget_destroy(GTK_WIDGET((*it)->web));
        g_object_unref((*it)->web);
      }
      views.erase(it);
      break;
    }
    if (views.empty() && loop) g_main_loop_quit(loop);
  }
};

Completion::Completion(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}
Completion::Completion(Completion&&) noexcept = default;
Completion& Completion::operator=(Completion&& other) noexcept {
  if (this != &other) {
    if (call_) finish(500, "text/plain; charset=utf-8", "app.internal");
    call_ = std::move(other.call_);
  }
  return *this;
}
Completion::~Completion() {
  if (call_) finish(500, "text/plain; charset=utf-8", "app.internal");
}

void Completion::json(std::string text) { finish(200, "application/json", std::move(text)); }
void Completion::bytes(std::string data) { finish(200, "application/octet-stream", std::move(data)); }
void Completion::error(std::string text) { finish(400, "text/plain; charset=utf-8", std::move(text)); }
void Completion::not_handled() { finish(404, "text/plain; charset=utf-8", "command not found"); }

void Completion::finish(int status, std::string_view type, std::string body) {
  if (!call_ || call_->answered.exchange(true, std::memory_order_acq_rel)) return;
  auto call = std::move(call_);
  WebKitURISchemeRequest* request = std::exchange(call->request, nullptr);
  HttpReply reply{status, std::string(type), std::move(body), {}};
  call->poster->post([shell = call->shell, serial = call->view, request, reply = std::move(reply)]() mutable {
    if (auto self = shell.lock()) return self->answer(serial, request, std::move(reply));
    g_object_unref(request);
  });
}

Channel::Channel(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}

bool Channel::send_json(std::string text) { return send('c', std::move(text)); }

bool Channel::send_bytes(std::string data) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string text(encoded);
  g_free(encoded);
  return send('b', std::move(text));
}

bool Channel::send(char kind, std::string data) {
  if (!call_ || call_->answered.load(std::memory_order_acquire)) return false;
  return call_->poster->post([call = call_, kind, data = std::move(data)]() mutable {
    // Not checked again: an answer sent after this message was posted after it too.
    auto self = call->shell.lock();
    if (!self) return;
    if (View* view = self->find(call->view))
      self->deliver(*view, Item{kind, call->call_id, std::move(data), nullptr, {}});
  });
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Shell>, ShellError> Shell::create(const AssetTable& assets, CommandHandler& handler) {
  static std::once_flag glib_log;
  std::call_once(glib_log, [] { g_log_set_writer_func(glib_to_facade, nullptr, nullptr); });
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(ShellError{ShellError::Kind::no_display, g_getenv("DISPLAY") ? g_getenv("DISPLAY") : ""});
  auto impl = std::make_shared<Impl>(assets, handler);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // The page keeps nothing in web storage, so nothing of it needs to outlive the process.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Before any view exists: it applies only to web processes started after it.
  webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
  webkit_web_context_register_uri_scheme(
      impl->context, "app",
      [](WebKitURISchemeRequest* request, gpointer self) noexcept {
        try {
          static_cast<Impl*>(self)->on_request(request);
        } catch (...) {
          ks_core::log::warn(kTarget, "запрос страницы не обработан");
        }
      },
      impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::~Shell() {
  impl_->poster->stopped.store(true, std::memory_order_release);
  while (!impl_->views.empty()) gtk_widget_destroy(impl_->views.back()->window);
  g_object_unref(impl_->context);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

std::expected<void, ShellError> Shell::open_window(const WindowOptions& o) {
  if (!valid_label(o.label)) return std::unexpected(ShellError{ShellError::Kind::bad_label, o.label});
  for (const auto& v : impl_->views)
    if (v->label == o.label) return std::unexpected(ShellError{ShellError::Kind::bad_label, o.label + " is open"});
  auto view = std::make_unique<View>();
  view->serial = impl_->next_serial++;
  view->label = o.label;

  // The label is checked above to be plain letters, so the JSON text is a safe literal.
  // The body limit goes to the bridge too: WebKit's own handling of a body, before ours is
  // reached, holds this loop for about half a second per 100 MB, so the page does not send one.
  const std::string script =
      "Object.defineProperty(window, '__KESTRUN_WINDOW__', {value: " + nlohmann::json(o.label).dump() +
      ", writable: false});Object.defineProperty(window, '__KESTRUN_BODY_LIMIT__', {value: " +
      std::to_string(kMaxCommandBody) + ", writable: false});";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  view->web = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view->web);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const GdkRGBA background{((o.background >> 16) & 0xff) / 255.0, ((o.background >> 8) & 0xff) / 255.0,
                           (o.background & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view->web, &background);

  g_signal_connect(view->web, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) noexcept -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string_view target = uri ? uri : "";
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(target))
                       return FALSE;
                     ks_core::log::info(kTarget, "переход запрещён", {{"uri", target}});
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // Files dropped on the page: their paths go to the page as one message, and WebKit never
  // opens them.
  g_signal_connect(view->web, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                                  gpointer data) noexcept -> gboolean {
                     auto* v = static_cast<View*>(data);
                     GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
                     if (!g_list_find(gdk_drag_context_list_targets(drag), GDK_ATOM_TO_POINTER(uris))) return FALSE;
                     v->dropping = true;
                     gtk_drag_get_data(widget, drag, uris, time);
                     return TRUE;
                   }),
                   view.get());
  struct DropBack {
    Impl* impl;
    View* view;
  };
  g_signal_connect_data(
      view->web, "drag-data-received",
      G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                     guint time, gpointer data) noexcept {
        auto* back = static_cast<DropBack*>(data);
        if (!back->view->dropping) return;
        back->view->dropping = false;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        nlohmann::json paths = nlohmann::json::array();
        if (gchar** uris = gtk_selection_data_get_uris(selection)) {
          for (gchar** u = uris; *u; ++u)
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
              paths.push_back(ks_core::text::path_text(file));  // as every path from the file system
              g_free(file);
            }
          g_strfreev(uris);
        }
        gtk_drag_finish(drag, !paths.empty(), FALSE, time);
        if (!paths.empty())
          back->impl->deliver(
              *back->view,
              Item{'d', "", paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr, {}});
      }),
      new DropBack{impl_.get(), view.get()}, [](gpointer data, GClosure*) { delete static_cast<DropBack*>(data); },
      GConnectFlags{});

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(view->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(view->window), o.width, o.height);
  GdkGeometry geometry{};
  geometry.min_width = o.min_width;
  geometry.min_height = o.min_height;
  if (o.resizable) {
    gtk_window_set_geometry_hints(GTK_WINDOW(view->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  } else {
    // A window GTK takes as not resizable gets its page's natural size, not the size asked for:
    // equal smallest and largest sizes keep it at that size and tell the window manager so.
    geometry.min_width = geometry.max_width = o.width;
    geometry.min_height = geometry.max_height = o.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(view->window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (o.x && o.y) gtk_window_move(GTK_WINDOW(view->window), *o.x, *o.y);
  gtk_window_set_decorated(GTK_WINDOW(view->window), o.decorated ? TRUE : FALSE);
  if (o.keep_above) gtk_window_set_keep_above(GTK_WINDOW(view->window), TRUE);
  if (o.sticky) gtk_window_stick(GTK_WINDOW(view->window));
  if (!o.takes_focus) {
    // WM_HINTS input false and no focus when mapped: the window manager never hands it the
    // keyboard, and GDK ignores its offers to take it. A utility window is what window managers
    // keep above their normal windows without a taskbar entry. Clicks still reach the page.
    gtk_window_set_accept_focus(GTK_WINDOW(view->window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(view->window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(view->window), GDK_WINDOW_TYPE_HINT_UTILITY);
    // GDK also offers WM_TAKE_FOCUS, which some window managers (openbox) answer on a click by
    // taking the focus from the active window before the offer is declined: without it the
    // window counts as one that never takes input, and a click leaves the focus where it was.
    gtk_widget_realize(view->window);
    if (GdkWindow* gdk = gtk_widget_get_window(view->window); gdk && GDK_IS_X11_WINDOW(gdk)) {
      Display* display = GDK_WINDOW_XDISPLAY(gdk);
      Atom protocols[] = {XInternAtom(display, "WM_DELETE_WINDOW", False), XInternAtom(display, "_NET_WM_PING", False)};
      XSetWMProtocols(display, GDK_WINDOW_XID(gdk), protocols, 2);
    }
  }
  if (!o.minimisable || !o.maximisable) {
    // GTK has no call for these two buttons; the Motif hints of the realized window say it.
    gtk_widget_realize(view->window);
    if (GdkWindow* gdk = gtk_widget_get_window(view->window)) {
      int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
      if (o.resizable) functions |= GDK_FUNC_RESIZE;
      if (o.minimisable) functions |= GDK_FUNC_MINIMIZE;
      if (o.maximisable) functions |= GDK_FUNC_MAXIMIZE;
      gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    }
  }
  g_signal_connect(view->web, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer self) noexcept {
                     auto* impl = static_cast<Impl*>(self);
                     try {
                       if (View* v = impl->find(web)) impl->on_terminated(*v, reason);
                     } catch (...) {
                       ks_core::log::warn(kTarget, "смерть процесса страницы не обработана");
                     }
                   }),
                   impl_.get());
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
  g_signal_connect(view->window, "destroy",
                   G_CALLBACK(+[](GtkWidget* w, gpointer self) noexcept { static_cast<Impl*>(self)->forget(w); }),
                   impl_.get());
  view->uri = "app://localhost/" + o.page;
  webkit_web_view_load_uri(view->web, view->uri.c_str());
  gtk_widget_show_all(view->window);
  impl_->views.push_back(std::move(view));
  return {};
}

void Shell::close_window(std::string_view label) {
  for (const auto& v : impl_->views)
    if (v->label == label) return gtk_widget_destroy(v->window);
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& v : impl_->views) out.push_back(v->label);
  return out;
}

void* Shell::native_window(std::string_view label) const {
  for (const auto& v : impl_->views)
    if (v->label == label) return v->window;
  return nullptr;
}

std::expected<void, ScopeError> Shell::admit(const std::filesystem::path& folder) { return impl_->scope->admit(folder); }

void Shell::run() { g_main_loop_run(impl_->loop); }

void Shell::quit() { g_main_loop_quit(impl_->loop); }

std::expected<void, ipc::EmitError> Shell::emit_all(std::string_view name, std::string_view payload_json) {
  return emit_to("", name, payload_json);
}

std::expected<void, ipc::EmitError> Shell::emit_to(std::string_view label, std::string_view name,
                                                   std::string_view payload_json) {
  if (on_main_thread()) {
    impl_->deliver_event(label, name, payload_json);
    return {};
  }
  const bool queued = post([weak = std::weak_ptr<Impl>(impl_), label = std::string(label), name = std::string(name),
                            payload = std::string(payload_json)] {
    if (auto self = weak.lock()) self->deliver_event(label, name, payload);
  });
  if (!queued) return std::unexpected(ipc::EmitError{ipc::EmitError::Kind::failed, "the window loop has stopped"});
  return {};
}

bool Shell::post(std::move_only_function<void()> fn) { return impl_->poster->post(std::move(fn)); }

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->poster->main; }

}  // namespace kestrun::shell
