// The texts of the log-out confirmation and the account the application
// moves to after logging out, as plain rules (the delegate shows the alert).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/menus.h"

namespace app::shell {

struct LogOutAlert {
  std::string message;
  std::string informative;
  bool operator==(const LogOutAlert&) const = default;
};

inline constexpr char kLogOutButton[] = "Log Out";

// The signed-in account other than the active one that a log-out moves to:
// the main account when it is among them, else the first of them.
std::optional<AccountEntry> AccountAfterLogOut(const std::vector<AccountEntry>& signedIn, std::string_view activeKey,
                                               const std::optional<std::string>& mainKey);

// The folders of an account's data directory that a log-out deletes: the
// copies of files kept for sending again, and the caches of pictures, link
// previews and map snapshots. The core's own files stay (the core deletes
// what it must as it logs out).
inline constexpr std::array<std::string_view, 5> kLogOutFolders = {"outgoing", "imagecache", "linkpreviews",
                                                                    "mapsnapshots", "maptiles"};
// Deletes those folders of `dataDirectory`; a folder that is not there is fine.
void RemoveLoggedOutFiles(const std::filesystem::path& dataDirectory);

// `accountName`: the store's account, when known. `next`: AccountAfterLogOut.
LogOutAlert MakeLogOutAlert(const std::optional<std::string>& accountName, const std::optional<AccountEntry>& next);

// The account key a "switch account" command moves to: the requested one
// unless it is already active (then nothing happens). The command is an
// application action, which other programs of the session can also
// activate, so only a signed-in account of the account menu is taken.
std::optional<std::string> SwitchAccountTarget(std::string_view requested, std::string_view activeKey,
                                               const std::vector<AccountEntry>& signedIn);

}  // namespace app::shell
