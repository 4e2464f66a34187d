// The menu of the person who sent an incoming message, as data: the Sender
// record its items carry, the items (Message, View Profile, Show Contact Card
// or Add to Contacts, Block…) with their symbolic icons, and the profile
// address. The chat view (chat_sender.cpp) turns them into a Gio::Menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/message.h"

namespace app::chat {

struct Sender {
  std::string id;
  std::string name;  // the participant's name (nickname applied), "Unknown" when not a participant
  std::optional<std::string> realName;
  std::optional<std::string> avatarURL;
  std::string messageID;
  bool operator==(const Sender&) const = default;
};

// The sender of a message from the participant the store gives for it (none: not a participant).
Sender senderOf(const model::ChatMessage& message, const std::optional<model::Participant>& participant);

struct SenderMenuItem {
  std::string title;
  std::string action;  // a "chat." action; empty for a separator
  std::string icon;    // a symbolic icon name
  bool operator==(const SenderMenuItem&) const = default;
};

// What the address book says about the sender.
struct SenderContact {
  bool canRequestAccess = false;  // access not asked yet
  bool loading = false;           // access granted, contacts still being read
  bool found = false;             // a contact names the sender's user ID
};

// Message, View Profile, Show Contact Card (access not asked yet, a contact
// found, or the contacts still loading) or else Add to Contacts, a
// separator, and Block….
std::vector<SenderMenuItem> senderMenuItems(const SenderContact& contact);

// The profile page: the web site's origin, "/", and the user ID as one
// percent-encoded path segment. None unless it is an http or https address
// with a host.
std::optional<std::string> profileURL(std::string_view origin, std::string_view userID);

}  // namespace app::chat
