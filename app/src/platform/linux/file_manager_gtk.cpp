/*
 * Finds out whether a file manager can be reached over D-Bus and asks it to show one file.
 * available() and show() both open a fresh connection with session_bus(), then let
 * file_manager_on() ask the bus about the name; show() goes on to send ShowItems on that same
 * connection. The set-up is asynchronous underneath and is driven to its end on the calling
 * thread, while the later calls are synchronous with a timeout each. One cancellable, shared by
 * every step, lets cancel() break off whichever of them is waiting.
 */
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ks_core/log.hpp"
#include "platform/linux/file_manager.hpp"

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";
constexpr const char* kName = "org.freedesktop.FileManager1";

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error gives an empty text.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

using Bus = std::unique_ptr<GDBusConnection, Unref>;

// What the connection's asynchronous set-up hands back to the waiting thread.
struct Connecting {
  GDBusConnection* bus = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Dispatched by the loop in session_bus(), on the thread that waits there, so the plain fields
// need no lock. `done` is set on failure too, or that loop would never end.
void connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
  auto* c = static_cast<Connecting*>(data);
  c->bus = g_dbus_connection_new_for_address_finish(result, &c->error);
  c->done = true;
}

gboolean give_up(gpointer cancellable) noexcept {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// A new connection to the session bus the environment names now; null when there is none, when
// it is not set up (authenticated and said Hello) within `limit`, or once `stop` is cancelled.
// The set-up runs on a context of this thread's own, so no other loop is held or driven.
Bus session_bus(std::chrono::milliseconds limit, GCancellable* stop) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, stop, &error);
  if (!address) {
    ks_core::log::debug(kTarget, "нет сеансовой шины", {{"error", take_message(error)}});
    return nullptr;
  }
  GMainContext* context = g_main_context_new();
  // Must come before the asynchronous call: GIO delivers the callback to the context that is the
  // thread's default when the call starts.
  g_main_context_push_thread_default(context);
  // Cancelled by the deadline or by `stop`, whichever comes first.
  GCancellable* attempt = g_cancellable_new();
  // If `stop` is cancelled already, the handler runs at once and `linked` is 0, which the
  // disconnect below ignores.
  const gulong linked = g_cancellable_connect(
      stop, G_CALLBACK(+[](GCancellable*, gpointer a) noexcept { g_cancellable_cancel(static_cast<GCancellable*>(a)); }),
      attempt, nullptr);
  GSource* deadline = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(deadline, give_up, attempt, nullptr);
  g_source_attach(deadline, context);
  Connecting c;
  // Without MESSAGE_BUS_CONNECTION: GDBus's own Hello has no deadline, so it is said below.
  g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, attempt,
                                    connected, &c);
  while (!c.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  // Waits for a handler running in another thread, so `attempt` may be released only after this.
  g_cancellable_disconnect(stop, linked);
  g_object_unref(attempt);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(address);
  if (!c.bus) {
    ks_core::log::debug(kTarget, "сеансовая шина недоступна", {{"error", take_message(c.error)}});
    return nullptr;
  }
  Bus bus(c.bus);
  // The bus accepts no other call before Hello. The connection is owned by `bus` from here on, so
  // a refusal closes it on return.
  std::unique_ptr<GVariant, Unref> hello(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), stop, &error));
  if (!hello) {
    ks_core::log::debug(kTarget, "сеансовая шина не ответила", {{"error", take_message(error)}});
    return nullptr;
  }
  return bus;
}

// Whether the name has an owner, or the bus would start one for the first call to it.
bool file_manager_on(GDBusConnection* bus, gint timeout_ms, GCancellable* stop) {
  GError* error = nullptr;
  std::unique_ptr<GVariant, Unref> owned(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, stop, &error));
  if (!owned) {
    ks_core::log::debug(kTarget, "владелец имени не выяснен", {{"error", take_message(error)}});
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  // A running file manager settles it without the second call; otherwise it may still be one the
  // bus can start.
  if (has_owner) return true;
  std::unique_ptr<GVariant, Unref> names(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, stop, &error));
  if (!names) {
    ks_core::log::debug(kTarget, "запускаемые имена не выяснены", {{"error", take_message(error)}});
    return false;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  // "&s" lends a pointer into `names`, so it is not freed and is valid only while `names` lives.
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = std::string_view(name) == kName;
  g_variant_iter_free(iter);
  return found;
}

}  // namespace

// At least 1 ms, since GDBus reads a timeout of -1 as its own default: a limit of -1 or 0 becomes
// 1.
DbusFileManager::DbusFileManager(std::chrono::milliseconds limit)
    : limit_(std::max(limit, std::chrono::milliseconds(1))), cancelled_(g_cancellable_new()) {}

DbusFileManager::~DbusFileManager() { g_object_unref(cancelled_); }

// The cancellable is never reset, so after this available() gives false and show() gives
// no_file_manager at once.
void DbusFileManager::cancel() { g_cancellable_cancel(cancelled_); }

bool DbusFileManager::available() {
  const Bus bus = session_bus(limit_, cancelled_);
  return bus && file_manager_on(bus.get(), static_cast<gint>(limit_.count()), cancelled_);
}

ItemShower::Outcome DbusFileManager::show(const std::string& file_uri) {
  const Bus bus = session_bus(limit_, cancelled_);
  if (!bus || !file_manager_on(bus.get(), static_cast<gint>(limit_.count()), cancelled_))
    return Outcome::no_file_manager;

  GError* error = nullptr;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri.c_str());
  std::unique_ptr<GVariant, Unref> reply(g_dbus_connection_call_sync(
      bus.get(), kName, "/org/freedesktop/FileManager1", kName, "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit_.count()), cancelled_, &error));
  // Cancelling or running out of time during ShowItems also ends here, as failed rather than
  // no_file_manager.
  if (!reply) {
    ks_core::log::warn(kTarget, "файловый менеджер отказал", {{"error", take_message(error)}});
    return Outcome::failed;
  }
  return Outcome::shown;
}

}  // namespace kestrun::platform::linux_os
