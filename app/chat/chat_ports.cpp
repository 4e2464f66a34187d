#include "app/chat/chat_ports.h"

#include "app/store/services.h"

namespace app::chat {

platform::mainloop::Task<> StoreAddressBook::ensureLoaded() { co_return; }

std::optional<std::string> StoreAddressBook::contactIDForUser(const std::string& userID) const {
  // No name: only the user ID can match.
  return contacts_ ? contacts_->contactID(userID, "") : std::nullopt;
}

}  // namespace app::chat
