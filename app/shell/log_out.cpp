#include "app/shell/log_out.h"

namespace app::shell {

std::optional<AccountEntry> AccountAfterLogOut(const std::vector<AccountEntry>& signedIn, std::string_view activeKey,
                                               const std::optional<std::string>& mainKey) {
  std::optional<AccountEntry> first;
  for (const auto& a : signedIn) {
    if (a.key == activeKey) continue;
    if (mainKey && a.key == *mainKey) return a;
    if (!first) first = a;
  }
  return first;
}

void RemoveLoggedOutFiles(const std::filesystem::path& dataDirectory) {
  for (auto folder : kLogOutFolders) {
    std::error_code ec;
    std::filesystem::remove_all(dataDirectory / folder, ec);  // a link is removed, never followed
  }
}

LogOutAlert MakeLogOutAlert(const std::optional<std::string>& accountName, const std::optional<AccountEntry>& next) {
  LogOutAlert alert;
  alert.message = "Log out of " + accountName.value_or("Zedadorad") + "?";
  alert.informative =
      "The account and its chats are removed from this computer. To use it again, add it with File \u203a Add Account\u2026, "
      "then restore your encrypted chats with your PIN.";
  if (next && next->name) alert.informative += "\n\nZedadorad then switches to " + *next->name + ".";
  return alert;
}

std::optional<std::string> SwitchAccountTarget(std::string_view requested, std::string_view activeKey,
                                               const std::vector<AccountEntry>& signedIn) {
  if (requested == activeKey) return std::nullopt;
  for (const auto& a : signedIn) {
    if (a.key == requested) return a.key;
  }
  return std::nullopt;
}

}  // namespace app::shell
