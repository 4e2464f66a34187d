/*
 * Asks the store to reconnect when the network becomes usable again or its interfaces change, when
 * the machine wakes, and when the app becomes active. The signals object turns system
 * notifications into two callbacks; the watcher compares each reported path with the one before to
 * decide whether a reconnect is due. System signals arrive only after `start`, which also yields
 * the first path as the baseline.
 */
#include "app/store/connection_watcher.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "app/store/chat_store.h"

namespace app::store {

// ---------------------------------------------------------------- the system's signals

SystemConnectionSignals::SystemConnectionSignals(GDBusConnection* bus) {
  // Takes a reference of its own, so the destructor can release a bus passed in and one obtained
  // in `Start` alike.
  if (bus) bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
}

// Both handlers carry a raw `this`, so they are detached here. The default monitor is borrowed and
// gets no unref.
SystemConnectionSignals::~SystemConnectionSignals() {
  if (monitor_ && networkHandler_) g_signal_handler_disconnect(monitor_, networkHandler_);
  if (bus_) {
    if (sleepSubscription_) g_dbus_connection_signal_unsubscribe(bus_, sleepSubscription_);
    g_object_unref(bus_);
  }
}

void SystemConnectionSignals::Start(std::function<void(NetworkPath)> onPath, std::function<void()> onWake) {
  onPath_ = std::move(onPath);
  onWake_ = std::move(onWake);
  monitor_ = g_network_monitor_get_default();
  networkHandler_ =
      g_signal_connect(monitor_, "network-changed", G_CALLBACK(&SystemConnectionSignals::OnNetworkChanged), this);
  // Without a system bus wakes go unheard, but network changes are still reported.
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus_) {
    // Matched against the name's current owner: only logind itself is heard.
    sleepSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SystemConnectionSignals::OnPrepareForSleep, this, nullptr);
  }
  onPath_(CurrentPath());
}

NetworkPath SystemConnectionSignals::CurrentPath() const {
  NetworkPath path;
  path.satisfied = monitor_ && g_network_monitor_get_network_available(monitor_);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING))
        continue;
      // getifaddrs lists an interface once per address, so one with IPv4 and IPv6 would otherwise
      // appear twice.
      if (std::find(path.interfaces.begin(), path.interfaces.end(), a->ifa_name) == path.interfaces.end())
        path.interfaces.emplace_back(a->ifa_name);
    }
    freeifaddrs(list);
  }
  return path;
}

void SystemConnectionSignals::OnNetworkChanged(GNetworkMonitor*, gboolean, gpointer self) {
  auto* s = static_cast<SystemConnectionSignals*>(self);
  s->onPath_(s->CurrentPath());
}

void SystemConnectionSignals::OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, GVariant* params, gpointer self) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean goingToSleep = TRUE;
  g_variant_get(params, "(b)", &goingToSleep);
  // logind sends true before sleeping and false after resuming; only the latter counts as a wake.
  if (!goingToSleep) static_cast<SystemConnectionSignals*>(self)->onWake_();
}

// ---------------------------------------------------------------- the watcher

ConnectionWatcher::ConnectionWatcher(ChatStore& store, std::unique_ptr<ConnectionSignals> signals)
    : store_(store), signals_(std::move(signals)) {
  if (!signals_) signals_ = std::make_unique<SystemConnectionSignals>();
}

ConnectionWatcher::~ConnectionWatcher() = default;

void ConnectionWatcher::start() {
  // A second `Start` would connect the handlers again and overwrite the IDs needed to detach the
  // first ones.
  if (std::exchange(started_, true)) return;
  signals_->Start([this](NetworkPath p) { pathDidChange(std::move(p)); }, [this] { didWake(); });
}

void ConnectionWatcher::pathDidChange(NetworkPath path) {
  // The first report, and any path that is not usable, only become the last path.
  if (path.satisfied && lastPath_) {
    // With wlan0 lost and then back, the interfaces may match, but the unsatisfied path stored in
    // between still triggers the reconnect. A repeated report of the same usable path does
    // nothing.
    if (!lastPath_->satisfied || lastPath_->interfaces != path.interfaces) requestReconnect("network changed");
  }
  lastPath_ = std::move(path);
}

void ConnectionWatcher::didWake() { requestReconnect("woke"); }
void ConnectionWatcher::didBecomeActive() { requestReconnect("app active"); }
void ConnectionWatcher::requestReconnect(const std::string& reason) { store_.reconnect(reason); }

}  // namespace app::store
