/*
 * Builds the alert that tells the user notifications are off and acts on the answer. The options
 * decide the name in the text and whether there is a settings button; the response handler then
 * stores the check button's state and opens the settings if asked. AlertParent() picks the window
 * to show it on.
 */
#include "app/system/notifications_off_alert.h"

#include <adwaita.h>
#include <gtkmm/window.h>

namespace app::system {

widgets::AlertHandle ShowNotificationsOffAlert(Gtk::Window* parent, NotificationsOffAlertOptions options) {
  std::string name = options.applicationName;
  if (name.empty()) {
    const char* app = g_get_application_name();
    name = app ? app : (g_get_prgname() ? g_get_prgname() : "");
  }
  widgets::Alert alert;
  alert.heading = "Notifications are turned off";
  alert.body = name + " can't tell you about new messages. Turn on Allow Notifications for it in Settings.";
  // Without a callback there is neither the button nor a default response, and "Not Now" is the
  // only choice.
  if (options.openSettings) {
    alert.buttons.push_back({kOpenSettingsResponse, "Open Notification Settings"});
    alert.defaultResponse = kOpenSettingsResponse;
  }
  alert.buttons.push_back({kNotNowResponse, "Not Now"});
  alert.closeResponse = kNotNowResponse;
  GtkWidget* check = gtk_check_button_new_with_label("Don't show this again");
  alert.extraChild = check;
  // Only the pointer is captured by the handler, so the defaults must outlive the open alert.
  auto* defaults = options.defaults;
  auto open = std::move(options.openSettings);
  // The dialog owns the check button until it goes, after its answer.
  return widgets::ShowAlert(parent, std::move(alert), [defaults, open, check](std::string_view response, Gtk::Window*) {
    // Read before the response is looked at, so a ticked box counts with either button.
    if (gtk_check_button_get_active(GTK_CHECK_BUTTON(check))) defaults->SetBool(kNotificationsOffAlertSuppressed, true);
    if (response == kOpenSettingsResponse && open) open();
  });
}

Gtk::Window* AlertParent(Gtk::Window* mainWindow, const std::vector<Gtk::Window*>& windows) {
  if (mainWindow) return mainWindow;
  for (auto* w : windows) {
    if (w && w->get_visible()) return w;
  }
  return nullptr;
}

}  // namespace app::system
