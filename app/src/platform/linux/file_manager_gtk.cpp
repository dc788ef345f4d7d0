#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "ks_core/log.hpp"
#include "platform/linux/file_manager.hpp"

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";
constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr gint kCallTimeoutMs = 5000;

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

std::string take_message(GError* error) {
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

using Bus = std::unique_ptr<GDBusConnection, Unref>;

// A new connection to the session bus the environment names now; null when there is none.
Bus session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ks_core::log::debug(kTarget, "нет сеансовой шины", {{"error", take_message(error)}});
    return nullptr;
  }
  Bus bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus) ks_core::log::debug(kTarget, "сеансовая шина недоступна", {{"error", take_message(error)}});
  return bus;
}

// Whether the name has an owner, or the bus would start one for the first call to it.
bool file_manager_on(GDBusConnection* bus) {
  GError* error = nullptr;
  std::unique_ptr<GVariant, Unref> owned(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!owned) {
    ks_core::log::debug(kTarget, "владелец имени не выяснен", {{"error", take_message(error)}});
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  std::unique_ptr<GVariant, Unref> names(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!names) {
    ks_core::log::debug(kTarget, "запускаемые имена не выяснены", {{"error", take_message(error)}});
    return false;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = std::string_view(name) == kName;
  g_variant_iter_free(iter);
  return found;
}

}  // namespace

bool DbusFileManager::available() {
  const Bus bus = session_bus();
  return bus && file_manager_on(bus.get());
}

ItemShower::Outcome DbusFileManager::show(const std::string& file_uri) {
  const Bus bus = session_bus();
  if (!bus || !file_manager_on(bus.get())) return Outcome::no_file_manager;

  GError* error = nullptr;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri.c_str());
  std::unique_ptr<GVariant, Unref> reply(g_dbus_connection_call_sync(
      bus.get(), kName, "/org/freedesktop/FileManager1", kName, "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!reply) {
    ks_core::log::warn(kTarget, "файловый менеджер отказал", {{"error", take_message(error)}});
    return Outcome::failed;
  }
  return Outcome::shown;
}

}  // namespace kestrun::platform::linux_os
