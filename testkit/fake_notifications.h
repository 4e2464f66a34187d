// A fake desktop notification service on a test bus: it serves GTK's
// notification interface (org.gtk.Notifications, the one GLib uses when that
// name has an owner) and records what applications send, and it plays the
// user who clicks, activating an application's action with a target the way
// the desktop does (org.freedesktop.Application.ActivateAction). Everything
// runs on the main context of the thread that made it.
//
//   testkit::PrivateBus bus;
//   auto service = testkit::ServeNotifications(bus);
//   ASSERT_NE(service, nullptr);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testkit/private_bus.h"

typedef struct _GDBusConnection GDBusConnection;

namespace testkit {

class FakeNotifications {
 public:
  struct Button {
    std::string label, action;
    std::vector<std::string> target;  // an "as" target; empty for none or another type
  };
  struct Added {
    std::string app, id, title, body, priority;
    std::string iconBytes;  // an in-memory icon
    std::string iconPath;   // a file icon
    std::string defaultAction;
    std::vector<std::string> defaultTarget;
    std::vector<Button> buttons;
  };
  struct Removed {
    std::string app, id;
  };

  explicit FakeNotifications(GDBusConnection* connection);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  GDBusConnection* connection() const { return connection_; }
  bool registered() const { return registration_ != 0; }
  const std::vector<Added>& added() const { return added_; }
  const std::vector<Removed>& removed() const { return removed_; }

  // Activates `action` ("app.<name>") of the application `appID` with an "as"
  // target (none when empty). The call is asynchronous (the application may
  // run on this very main context); answers() counts the replies.
  void Activate(const std::string& appID, const std::string& action, const std::vector<std::string>& target);
  int answers() const { return *answers_; }

 private:
  static void OnCall(GDBusConnection*, const char*, const char*, const char*, const char* method, void* params,
                     void* invocation, void* self);
  GDBusConnection* connection_;
  unsigned registration_ = 0;
  std::vector<Added> added_;
  std::vector<Removed> removed_;
  // Shared with the replies still on their way, which may come after the
  // service has gone.
  std::shared_ptr<int> answers_ = std::make_shared<int>(0);
};

// The fake service on a connection of its own to `bus`, owning GTK's
// notification name, with GLib's notification backend left to choose it
// (GNOTIFICATION_BACKEND unset). Null when any step fails.
std::unique_ptr<FakeNotifications> ServeNotifications(PrivateBus& bus);

}  // namespace testkit
