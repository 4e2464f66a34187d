// The desktop's notification settings. Linux has no request for permission
// to notify: on GNOME the per-application switch (the relocatable settings
// "org.gnome.desktop.notifications.application" of the application's desktop
// ID, key "enable") answers; elsewhere notifications count as allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GSettingsBackend GSettingsBackend;

namespace app::system {

// The settings path of an application's switch: its desktop ID without
// ".desktop", lower case, every character but letters, digits and '-' as '-'.
std::string GnomeNotificationsPath(std::string_view desktopID);
// The GNOME switch of `desktopID` in `backend` (the user's settings when
// null); none when its settings schema is not installed.
std::optional<bool> GnomeNotificationsEnabled(std::string_view desktopID, GSettingsBackend* backend = nullptr);

// Whether GNOME Settings is installed (its notifications panel can be opened).
bool GnomeSettingsInstalled();
// Opens GNOME Settings on its notifications panel (its application action "launch-panel").
void OpenGnomeNotificationSettings();

}  // namespace app::system
