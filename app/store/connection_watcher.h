// ConnectionWatcher: asks the store to reconnect when a connection would now
// likely succeed: the network became usable again or moved to other
// interfaces (GNetworkMonitor), the machine woke (logind's PrepareForSleep
// over D-Bus), or the application became active. The store passes the request
// on only while it is disconnected. Main thread only.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace app::store {

class ChatStore;

struct NetworkPath {
  bool satisfied = false;
  std::vector<std::string> interfaces;  // names of the usable interfaces, in order
};

class ConnectionWatcher {
 public:
  explicit ConnectionWatcher(ChatStore& store);
  ~ConnectionWatcher();
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  // Subscribes to the network monitor and to logind; reports the current path once.
  void start();

  void pathDidChange(NetworkPath path);
  void didWake();
  void didBecomeActive();
  void requestReconnect(const std::string& reason);

 private:
  static void OnNetworkChanged(GNetworkMonitor*, gboolean, gpointer self);
  static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer self);
  NetworkPath currentPath() const;

  ChatStore& store_;
  std::optional<NetworkPath> lastPath_;
  GNetworkMonitor* monitor_ = nullptr;  // not owned (the default monitor)
  gulong networkHandler_ = 0;
  GDBusConnection* systemBus_ = nullptr;
  guint sleepSubscription_ = 0;
};

}  // namespace app::store
