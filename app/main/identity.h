// The program's names on the desktop: its identifier, icons and launcher entry.
#pragma once

namespace app::main {

// The application's identifier: its defaults domain, desktop file and D-Bus name.
inline constexpr char kApplicationID[] = "hu.sollberk.Orvane";
// Where the program's own icons lie among its built-in data (an icon theme folder).
inline constexpr char kIconResourcePath[] = "/hu/sollberk/Orvane/icons";
inline constexpr char kApplicationName[] = "Orvane";
// The launcher entry the badge is shown on: the desktop file of kApplicationID.
inline constexpr char kLauncherURI[] = "application://hu.sollberk.Orvane.desktop";

}  // namespace app::main
