#include "app/shell/dock_badge.h"

#include <gio/gio.h>

namespace app::shell {

std::optional<std::string> BadgeLabel(int64_t count) {
  if (count < 1) return std::nullopt;
  return std::to_string(count);
}

LauncherEntry::LauncherEntry(std::string appURI, GDBusConnection* bus)
    : uri_(std::move(appURI)), bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {
  path_ = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri_.c_str()));
}

LauncherEntry::~LauncherEntry() {
  if (bus_) g_object_unref(bus_);
}

void LauncherEntry::SetLabel(const std::optional<std::string>& label) {
  if (!bus_) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;  // no session bus: no badge
  }
  gint64 count = 0;
  if (label) count = g_ascii_strtoll(label->c_str(), nullptr, 10);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(label.has_value()));
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri_.c_str(), &props), nullptr);
  g_dbus_connection_flush(bus_, nullptr, nullptr, nullptr);
}

DockBadge::DockBadge(Source source, std::function<void(const std::optional<std::string>&)> show)
    : source_(std::move(source)), show_(std::move(show)) {}

void DockBadge::start(const std::function<platform::mainloop::Subscription(std::function<void()>)>& subscribe) {
  if (cancellable_) return;
  cancellable_ = subscribe([this] { update(); });
  update();
}

void DockBadge::update() {
  auto label = BadgeLabel(BadgeCount(source_.conversations(), source_.hasUnseenReactions));
  if (label == shown_) return;
  shown_ = label;
  show_(label);
}

}  // namespace app::shell
