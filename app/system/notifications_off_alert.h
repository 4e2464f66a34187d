// The alert shown at start while the desktop keeps the application from
// notifying: "Notifications are turned off", with a way to the desktop's
// notification settings where there is one, "Not Now", and a check button
// that stops it for good. Main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/widgets/alert.h"
#include "platform/defaults/defaults.h"

namespace app::system {

struct NotificationsOffAlertOptions {
  platform::defaults::Defaults* defaults = nullptr;  // required: where the check button's answer goes
  std::string applicationName;                       // GLib's application name (else the program's) when empty
  // Opens the desktop's notification settings; no such button when null.
  std::function<void()> openSettings;
};

// The user default that the check button sets.
inline constexpr char kNotificationsOffAlertSuppressed[] = "NotificationsOffAlertSuppressed";
inline constexpr char kOpenSettingsResponse[] = "open-settings";
inline constexpr char kNotNowResponse[] = "not-now";

// Shows the alert, modal on `parent` (on its own when null).
widgets::AlertHandle ShowNotificationsOffAlert(Gtk::Window* parent, NotificationsOffAlertOptions options);

// Where the alert goes: the main window, else the first visible window, else none.
Gtk::Window* AlertParent(Gtk::Window* mainWindow, const std::vector<Gtk::Window*>& windows);

}  // namespace app::system
