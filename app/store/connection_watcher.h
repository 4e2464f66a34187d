// ConnectionWatcher: asks the store to reconnect when a connection would now
// likely succeed: the network became usable again or moved to other
// interfaces, the machine woke from sleep, or the application became active.
// The store passes the request on only while it is disconnected. Main thread
// only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::store {

class ChatStore;

struct NetworkPath {
  bool satisfied = false;               // the network is usable
  std::vector<std::string> interfaces;  // names of the usable interfaces, in order
  bool operator==(const NetworkPath&) const = default;
};

// What the watcher listens to, as a seam for tests.
class ConnectionSignals {
 public:
  virtual ~ConnectionSignals() = default;
  // Starts reporting on the main context: every network path (the current
  // one first) and every wake from sleep. Called once.
  virtual void Start(std::function<void(NetworkPath)> onPath, std::function<void()> onWake) = 0;
};

// The system's: GNetworkMonitor for the network, logind's PrepareForSleep
// signal (false: the machine woke) on the system bus for waking. Without a
// system bus, waking is never reported.
class SystemConnectionSignals : public ConnectionSignals {
 public:
  // `bus`: the bus logind is on (a reference is taken); the system bus when null.
  explicit SystemConnectionSignals(GDBusConnection* bus = nullptr);
  ~SystemConnectionSignals() override;
  SystemConnectionSignals(const SystemConnectionSignals&) = delete;
  SystemConnectionSignals& operator=(const SystemConnectionSignals&) = delete;

  void Start(std::function<void(NetworkPath)> onPath, std::function<void()> onWake) override;

  // The current path: the monitor's availability and the names of the
  // interfaces that are up and running (loopback left out), in system order.
  NetworkPath CurrentPath() const;

 private:
  static void OnNetworkChanged(GNetworkMonitor*, gboolean, gpointer self);
  static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer self);

  std::function<void(NetworkPath)> onPath_;
  std::function<void()> onWake_;
  GNetworkMonitor* monitor_ = nullptr;  // not owned (the default monitor)
  gulong networkHandler_ = 0;
  GDBusConnection* bus_ = nullptr;  // owned reference
  guint sleepSubscription_ = 0;
};

class ConnectionWatcher {
 public:
  // The system's signals when `signals` is null.
  explicit ConnectionWatcher(ChatStore& store, std::unique_ptr<ConnectionSignals> signals = nullptr);
  ~ConnectionWatcher();
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  // Starts listening (once); the first path reported never asks for a reconnect.
  void start();

  void pathDidChange(NetworkPath path);
  void didWake();
  // The application shell calls this when one of its windows becomes active.
  void didBecomeActive();
  void requestReconnect(const std::string& reason);

  // The last network path reported, whatever its status; none before the first report.
  const std::optional<NetworkPath>& lastPath() const { return lastPath_; }

 private:
  ChatStore& store_;
  std::unique_ptr<ConnectionSignals> signals_;
  bool started_ = false;
  std::optional<NetworkPath> lastPath_;
};

}  // namespace app::store
