/*
 * Reads one application's GNOME notification switch through GSettings and opens the matching
 * Settings panel over D-Bus. The desktop ID is first turned into a settings path, which the lookup
 * combines with the schema. Reading is synchronous, while opening the panel returns at once and
 * reports no outcome.
 */
#include "app/system/notification_settings.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace app::system {
namespace {
constexpr char kSchema[] = "org.gnome.desktop.notifications.application";
}

std::string GnomeNotificationsPath(std::string_view desktopID) {
  std::string id(desktopID);
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  // Works byte by byte and regardless of locale: "org.Example.App" becomes "org-example-app", and
  // a two-byte UTF-8 letter becomes two dashes.
  for (char& c : id) {
    c = g_ascii_tolower(c);
    if (!g_ascii_isalnum(c) && c != '-') c = '-';
  }
  return "/org/gnome/desktop/notifications/application/" + id + "/";
}

std::optional<bool> GnomeNotificationsEnabled(std::string_view desktopID, GSettingsBackend* backend) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // An empty ID would put "//" in the path, which GSettings does not accept.
  if (!source || desktopID.empty()) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return std::nullopt;
  bool enabled = true;
  // GSettings aborts the process on an unknown key, so it is looked up first; without it the
  // answer stays true.
  if (g_settings_schema_has_key(schema, "enable")) {
    GSettings* settings = g_settings_new_full(schema, backend, GnomeNotificationsPath(desktopID).c_str());
    enabled = g_settings_get_boolean(settings, "enable");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return enabled;
}

bool GnomeSettingsInstalled() {
  GDesktopAppInfo* info = g_desktop_app_info_new("org.gnome.Settings.desktop");
  if (!info) return false;
  g_object_unref(info);
  return true;
}

void OpenGnomeNotificationSettings() {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    GVariantBuilder parameters;
    g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameters, "v", g_variant_new("(s@av)", "notifications", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    // The call consumes the builder, and the null stands for an empty a{sv}. With no callback, the
    // reply and any error are dropped.
    g_dbus_connection_call(bus, "org.gnome.Settings", "/org/gnome/Settings", "org.freedesktop.Application",
                           "ActivateAction", g_variant_new("(sava{sv})", "launch-panel", &parameters, nullptr),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }, nullptr);
}

}  // namespace app::system
