#include "app/store/connection_watcher.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "app/store/chat_store.h"

namespace app::store {

ConnectionWatcher::ConnectionWatcher(ChatStore& store) : store_(store) {}

ConnectionWatcher::~ConnectionWatcher() {
  if (monitor_ && networkHandler_) g_signal_handler_disconnect(monitor_, networkHandler_);
  if (systemBus_) {
    if (sleepSubscription_) g_dbus_connection_signal_unsubscribe(systemBus_, sleepSubscription_);
    g_object_unref(systemBus_);
  }
}

void ConnectionWatcher::start() {
  if (monitor_) return;
  monitor_ = g_network_monitor_get_default();
  networkHandler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&ConnectionWatcher::OnNetworkChanged), this);
  systemBus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (systemBus_) {
    // GDBus matches the well-known name to its current owner, so only logind itself is heard.
    sleepSubscription_ = g_dbus_connection_signal_subscribe(
        systemBus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ConnectionWatcher::OnPrepareForSleep, this,
        nullptr);
  }
  pathDidChange(currentPath());
}

NetworkPath ConnectionWatcher::currentPath() const {
  NetworkPath path;
  path.satisfied = monitor_ && g_network_monitor_get_network_available(monitor_);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING))
        continue;
      if (std::find(path.interfaces.begin(), path.interfaces.end(), a->ifa_name) == path.interfaces.end())
        path.interfaces.emplace_back(a->ifa_name);
    }
    freeifaddrs(list);
  }
  return path;
}

void ConnectionWatcher::OnNetworkChanged(GNetworkMonitor*, gboolean, gpointer self) {
  auto* w = static_cast<ConnectionWatcher*>(self);
  w->pathDidChange(w->currentPath());
}

void ConnectionWatcher::OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                          GVariant* params, gpointer self) {
  gboolean goingToSleep = TRUE;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  g_variant_get(params, "(b)", &goingToSleep);
  if (!goingToSleep) static_cast<ConnectionWatcher*>(self)->didWake();
}

void ConnectionWatcher::pathDidChange(NetworkPath path) {
  if (path.satisfied && lastPath_) {
    if (!lastPath_->satisfied || lastPath_->interfaces != path.interfaces) requestReconnect("network changed");
  }
  lastPath_ = std::move(path);
}

void ConnectionWatcher::didWake() { requestReconnect("woke"); }
void ConnectionWatcher::didBecomeActive() { requestReconnect("app active"); }
void ConnectionWatcher::requestReconnect(const std::string& reason) { store_.reconnect(reason); }

}  // namespace app::store
