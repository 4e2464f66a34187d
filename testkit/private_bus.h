// A private D-Bus message bus for one test: its own dbus-daemon on a socket
// in a temporary folder, stopped when the fixture goes, so a test can play
// the desktop's services (keyring, logind, launcher, notifications) without
// touching the session's bus.
//
//   if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
//   testkit::PrivateBus bus;
//   ASSERT_TRUE(bus.started());
//   GDBusConnection* service = bus.Connect();
//   ASSERT_TRUE(bus.RequestName(service, "org.freedesktop.login1"));
#pragma once

#include <string>
#include <vector>

#include "testkit/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GApplication GApplication;

namespace testkit {

class PrivateBus {
 public:
  static bool Installed();

  PrivateBus();
  // Closes the connections it made, then stops the daemon.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool started() const { return pid_ > 0; }
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // A new connection to the bus, kept by the fixture; null when the daemon
  // does not listen within a generous limit.
  GDBusConnection* Connect();
  // Takes a well-known name for the connection.
  bool RequestName(GDBusConnection* connection, const char* name);
  // A call through the daemon: once it returns, whatever the connection sent
  // before (signals, match rules) has been handled by the daemon.
  bool RoundTrip(GDBusConnection* connection);
  // Makes this bus the process's session bus: the next connection to "the
  // session bus" (g_bus_get) is one to it. (A process keeps the first session
  // bus it connects to.)
  void UseAsSessionBus();
  // Makes this bus the process's session bus and registers a new application
  // `appID` on it, whose connection does not end the process when the bus
  // stops. Null on failure; the caller unrefs it. (A process keeps the first
  // session bus it connects to, so one test of a binary may do this.)
  GApplication* RegisterApplication(const char* appID);

 private:
  TempDir dir_{"orvane-bus"};
  std::string address_;
  int pid_ = 0;
  std::vector<GDBusConnection*> connections_;
};

}  // namespace testkit
