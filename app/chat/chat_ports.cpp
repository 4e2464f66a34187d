#include "app/chat/chat_ports.h"

#include "app/store/services.h"

namespace app::chat {

std::optional<double> MemoryChatWebServices::firstReadProgress(const std::string& id) const {
  auto it = progress.find(id);
  if (it == progress.end()) return std::nullopt;
  return it->second;
}

platform::mainloop::Task<> MemoryChatWebServices::runNow(int target) {
  runs.push_back(target);
  co_return;
}

platform::mainloop::Task<> MemoryChatWebServices::readTheme(const std::string& threadID) {
  themesRead.push_back(threadID);
  co_return;
}

platform::mainloop::Task<> StoreAddressBook::ensureLoaded() { co_return; }

std::optional<std::string> StoreAddressBook::contactIDForUser(const std::string& userID) const {
  // No name: only the user ID can match.
  return contacts_ ? contacts_->contactID(userID, "") : std::nullopt;
}

}  // namespace app::chat
