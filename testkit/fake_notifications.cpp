/*
 * Answers org.gtk.Notifications calls on a D-Bus connection and keeps what they carry as plain C++
 * records. OnCall unpacks a call and Parse copies strings, icon and buttons out of the variant, so
 * the records hold no pointers into GLib memory. Activate works in the other direction: it calls
 * an action of the application and counts the finished calls. There are no locks, so calls,
 * activations and reads belong on the one main context.
 */
#include "testkit/fake_notifications.h"

#include <gio/gio.h>

#include <algorithm>

namespace testkit {
namespace {

// GDBus checks a call's argument types against this description before OnCall runs, so the format
// strings in OnCall must match it.
constexpr char kInterface[] =
    "<node><interface name='org.gtk.Notifications'>"
    "<method name='AddNotification'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/></method>"
    "<method name='RemoveNotification'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

std::string StringOf(GVariant* dict, const char* key) {
  const char* s = nullptr;
  // The &s format lends a pointer into dict, which the returned string copies. A missing key or a
  // value of another type gives an empty string.
  return g_variant_lookup(dict, key, "&s", &s) && s ? s : "";
}

std::vector<std::string> StringsOf(GVariant* v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
  gsize n = 0;
  const gchar** items = g_variant_get_strv(v, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

FakeNotifications::Added Parse(const char* app, const char* id, GVariant* dict) {
  FakeNotifications::Added a;
  a.app = app;
  a.id = id;
  a.title = StringOf(dict, "title");
  a.body = StringOf(dict, "body");
  a.priority = StringOf(dict, "priority");
  a.defaultAction = StringOf(dict, "default-action");
  if (GVariant* t = g_variant_lookup_value(dict, "default-action-target", nullptr)) {
    a.defaultTarget = StringsOf(t);
    g_variant_unref(t);
  }
  // Bytes and file icons are recorded; another kind, such as a themed icon, leaves both icon
  // fields empty.
  if (GVariant* icon = g_variant_lookup_value(dict, "icon", nullptr)) {
    if (GIcon* i = g_icon_deserialize(icon)) {
      if (G_IS_BYTES_ICON(i)) {
        GBytes* b = g_bytes_icon_get_bytes(G_BYTES_ICON(i));
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(b, &size));
        a.iconBytes.assign(data, size);
      } else if (G_IS_FILE_ICON(i)) {
        char* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(i)));
        if (path) a.iconPath = path;
        g_free(path);
      }
      g_object_unref(i);
    }
    g_variant_unref(icon);
  }
  // With the type given, a value of any other type counts as missing and yields no buttons.
  if (GVariant* buttons = g_variant_lookup_value(dict, "buttons", G_VARIANT_TYPE("aa{sv}"))) {
    GVariantIter it;
    g_variant_iter_init(&it, buttons);
    while (GVariant* b = g_variant_iter_next_value(&it)) {
      FakeNotifications::Button button{StringOf(b, "label"), StringOf(b, "action"), {}};
      if (GVariant* t = g_variant_lookup_value(b, "target", nullptr)) {
        button.target = StringsOf(t);
        g_variant_unref(t);
      }
      a.buttons.push_back(std::move(button));
      g_variant_unref(b);
    }
    g_variant_unref(buttons);
  }
  return a;
}

}  // namespace

FakeNotifications::FakeNotifications(GDBusConnection* connection) : connection_(connection) {
  if (!connection_) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {
      reinterpret_cast<GDBusInterfaceMethodCallFunc>(&FakeNotifications::OnCall), nullptr, nullptr, {}};
  // OnCall gets this object back through the user data pointer, so the registration must end
  // before the object does. On failure registration_ stays 0 and registered() is false.
  registration_ = g_dbus_connection_register_object(connection_, "/org/gtk/Notifications", info->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

FakeNotifications::~FakeNotifications() {
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
}

void FakeNotifications::OnCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               void* params, void* invocation, void* self) {
  auto* fake = static_cast<FakeNotifications*>(self);
  auto* p = static_cast<GVariant*>(params);
  if (g_str_equal(method, "AddNotification")) {
    const char* app = nullptr;
    const char* id = nullptr;
    GVariant* dict = nullptr;
    // The two strings are borrowed from params, but the @ format hands over a reference to the
    // dictionary, which is released below.
    g_variant_get(p, "(&s&s@a{sv})", &app, &id, &dict);
    fake->added_.push_back(Parse(app, id, dict));
    g_variant_unref(dict);
  } else if (g_str_equal(method, "RemoveNotification")) {
    const char* app = nullptr;
    const char* id = nullptr;
    g_variant_get(p, "(&s&s)", &app, &id);
    fake->removed_.push_back({app, id});
  }
  // Both methods need this empty reply, and it uses up the invocation, so it must run once per
  // call.
  g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(invocation), nullptr);
}

void FakeNotifications::Activate(const std::string& appID, const std::string& action,
                                 const std::vector<std::string>& target) {
  // The object path is derived from the ID: org.example.My-App becomes /org/example/My_App.
  std::string path = "/" + appID;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  std::string name = action.starts_with("app.") ? action.substr(4) : action;
  GVariantBuilder parameters;
  g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
  if (!target.empty()) {
    std::vector<const char*> items;
    for (const auto& s : target) items.push_back(s.c_str());
    g_variant_builder_add(&parameters, "v", g_variant_new_strv(items.data(), static_cast<gssize>(items.size())));
  }
  g_dbus_connection_call(
      connection_, appID.c_str(), path.c_str(), "org.freedesktop.Application", "ActivateAction",
      g_variant_new("(sava{sv})", name.c_str(), &parameters, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership here frees the heap-held copy of answers_ when the handler ends. A
        // failed call is counted too, since the increment does not depend on reply.
        std::unique_ptr<std::shared_ptr<int>> answers(static_cast<std::shared_ptr<int>*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        ++**answers;
      },
      new std::shared_ptr<int>(answers_));
}

std::unique_ptr<FakeNotifications> ServeNotifications(PrivateBus& bus) {
  GDBusConnection* connection = bus.Connect();
  if (!connection) return nullptr;
  auto service = std::make_unique<FakeNotifications>(connection);
  // The object is registered before the name is requested, so a client that sees the name can
  // already call it. On failure the service is destroyed, which unregisters the object.
  if (!service->registered() || !bus.RequestName(connection, "org.gtk.Notifications")) return nullptr;
  g_unsetenv("GNOTIFICATION_BACKEND");
  return service;
}

}  // namespace testkit
