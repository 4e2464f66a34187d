// The context menus of messages as data: which items a selection of several
// messages and a single message get, with their titles, actions ("chat."
// actions whose parameter names the messages) and shown shortcuts; which
// menu a right click opens; and what picking a quick reaction sends. The
// chat view (chat_menus.cpp) turns the items into a Gio::Menu.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/model/message.h"

namespace app::chat {

struct MessageMenuItem {
  std::string title;
  std::string action;  // a "chat." action; empty for a separator
  std::string accel;   // the shortcut shown, as a GTK accelerator; empty for none
  bool isSeparator() const { return action.empty(); }
  bool operator==(const MessageMenuItem&) const = default;
};

// Shown with Unsend in both menus: Ctrl+BackSpace.
inline constexpr char kUnsendAccel[] = "<Control>BackSpace";

// Pictures the menus copy: image, GIF and sticker attachments.
size_t copyableImageCount(const std::vector<model::ChatMessage>& messages);

// The menu of several selected messages (in chat order): Copy (some text),
// Copy Image(s) (any picture), Save to Downloads (any attachment that is not a
// link), Pin or Unpin Messages, and Unsend after a separator when every
// message is the user's own.
std::vector<MessageMenuItem> selectionMenuItems(const std::vector<model::ChatMessage>& messages);

// Whether a message has a menu at all: not unsent, not pending.
bool hasMessageMenu(const model::ChatMessage& message);

// The menu of one message below its reaction strip: Reply, Pin or Unpin
// Message, Copy, Copy Link(s) (counted as "Copy Links" copies them: with the
// redirector links of `webDomains` unwrapped, each once), Copy Image(s), Save
// to Downloads, Edit (own, not failed, with text), and Unsend after a
// separator for the user's own.
std::vector<MessageMenuItem> messageMenuItems(const model::ChatMessage& message,
                                              const std::vector<std::string>& webDomains);

// Which menu a right click on a message opens, and the selection it makes
// first: a message outside a selection of several is selected alone; one of
// several selected (and loaded) messages opens the selection's menu.
struct ContextMenuChoice {
  std::optional<std::string> selectOnly;
  bool selectionMenu = false;
  bool operator==(const ContextMenuChoice&) const = default;
};
ContextMenuChoice contextMenuChoice(const std::set<std::string>& selected, size_t selectedLoaded,
                                    const std::string& messageID);

// The emoji of the user's own reaction on the message, if any.
std::optional<std::string> ownReaction(const model::ChatMessage& message, const std::optional<std::string>& accountID);
// What picking an emoji in the strip sends: the emoji, or the empty text
// (removing the reaction) when it is the user's own reaction already.
std::string quickReactionToSend(const std::optional<std::string>& own, const std::string& picked);

// The strip's quick reactions, in order.
inline constexpr const char* kQuickReactions[] = {"\u2764\uFE0F", "\U0001F606", "\U0001F62E",
                                                  "\U0001F622", "\U0001F620", "\U0001F44D"};

// One line of the list of who reacted.
struct ReactionEntry {
  std::string emoji;
  std::string name;
  std::optional<std::string> avatarURL;
  std::optional<int64_t> date;  // ms since 1970, as the reactions list takes it
  bool operator==(const ReactionEntry&) const = default;
};
// Who reacted, in the message's order: the account as "You" (the
// participant's picture, else the account's), a participant by name,
// anyone else as "Unknown" without a picture.
std::vector<ReactionEntry> reactionEntries(
    const model::ChatMessage& message, const std::optional<model::Account>& account,
    const std::function<std::optional<model::Participant>(const std::string& userID)>& participant);

}  // namespace app::chat
