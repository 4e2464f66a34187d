/*
 * Works out menu contents and reaction choices from message values alone, without touching widgets
 * or stored state. The two menu builders append items in display order and share the picture and
 * attachment tests, so a title's singular or plural follows the same count in both.
 * messageMenuItems does not check for unsent or pending messages itself; hasMessageMenu answers
 * that separately.
 */
#include "app/chat/message_menus.h"

#include <glib.h>

#include <algorithm>

#include "app/chat/link_rules.h"

namespace app::chat {
namespace {

using Kind = model::Attachment::Kind;

bool IsPicture(const model::Attachment& a) { return a.kind == Kind::image || a.kind == Kind::gif || a.kind == Kind::sticker; }

bool HasSavable(const model::ChatMessage& m) {
  return std::ranges::any_of(m.attachments, [](const model::Attachment& a) { return a.kind != Kind::link; });
}

// With no action set, isSeparator() holds for it.
const MessageMenuItem kSeparator{};

}  // namespace

size_t copyableImageCount(const std::vector<model::ChatMessage>& messages) {
  size_t n = 0;
  for (const auto& m : messages) n += static_cast<size_t>(std::ranges::count_if(m.attachments, IsPicture));
  return n;
}

std::vector<MessageMenuItem> selectionMenuItems(const std::vector<model::ChatMessage>& messages) {
  std::vector<MessageMenuItem> out;
  if (std::ranges::any_of(messages, [](const model::ChatMessage& m) { return !m.text.empty(); })) {
    out.push_back({"Copy", "chat.copySelected", "<Control>c"});
  }
  if (size_t images = copyableImageCount(messages); images > 0) {
    out.push_back({images == 1 ? "Copy Image" : "Copy Images", "chat.copyImagesSelected", ""});
  }
  if (std::ranges::any_of(messages, HasSavable)) out.push_back({"Save to Downloads", "chat.saveSelectedToDownloads", ""});
  // Anything but true counts as not pinned, so one such message among pinned ones turns the item
  // into "Pin Messages".
  bool somePinnable = std::ranges::any_of(messages, [](const model::ChatMessage& m) { return m.isPinned != true; });
  out.push_back({somePinnable ? "Pin Messages" : "Unpin Messages", "chat.togglePinSelected", ""});
  if (std::ranges::all_of(messages, [](const model::ChatMessage& m) { return m.isFromMe; })) {
    out.push_back(kSeparator);
    out.push_back({"Unsend", "chat.unsendSelected", kUnsendAccel});
  }
  return out;
}

bool hasMessageMenu(const model::ChatMessage& m) {
  return !m.isUnsent && m.status != model::ChatMessage::Status::pending;
}

std::vector<MessageMenuItem> messageMenuItems(const model::ChatMessage& m, const std::vector<std::string>& webDomains) {
  std::vector<MessageMenuItem> out;
  out.push_back({"Reply", "chat.reply", ""});
  out.push_back({m.isPinned == true ? "Unpin Message" : "Pin Message", "chat.togglePin", ""});
  if (!m.text.empty()) out.push_back({"Copy", "chat.copy", "<Control>c"});
  // Counts the links after unwrapping and removing repeats, so two attachments leading to one
  // target give "Copy Link".
  if (size_t links = messageLinks(m, webDomains).size(); links > 0) {
    out.push_back({links == 1 ? "Copy Link" : "Copy Links", "chat.copyLinks", ""});
  }
  if (size_t images = copyableImageCount({m}); images > 0) {
    out.push_back({images == 1 ? "Copy Image" : "Copy Images", "chat.copyImages", ""});
  }
  if (HasSavable(m)) out.push_back({"Save to Downloads", "chat.saveToDownloads", ""});
  // A failed message of the user's own loses Edit but still gets Unsend below.
  if (m.isFromMe && m.status != model::ChatMessage::Status::failed && !m.text.empty()) {
    out.push_back({"Edit", "chat.edit", ""});
  }
  if (m.isFromMe) {
    out.push_back(kSeparator);
    out.push_back({"Unsend", "chat.unsend", kUnsendAccel});
  }
  return out;
}

ContextMenuChoice contextMenuChoice(const std::set<std::string>& selected, size_t selectedLoaded,
                                    const std::string& messageID) {
  // Only a selection of several is replaced. With just "a" selected, a click on "c" leaves the
  // selection alone and opens the menu of "c".
  if (selected.size() > 1 && !selected.contains(messageID)) return {messageID, false};
  // Counts loaded messages, not selected IDs: with two selected and one loaded, a click on the
  // loaded one opens its own menu and the selection stays.
  return {std::nullopt, selectedLoaded > 1 && selected.contains(messageID)};
}

std::optional<std::string> ownReaction(const model::ChatMessage& m, const std::optional<std::string>& accountID) {
  if (!accountID) return std::nullopt;
  for (const auto& r : m.reactions) {
    if (r.senderID == *accountID) return r.emoji;
  }
  return std::nullopt;
}

std::string quickReactionToSend(const std::optional<std::string>& own, const std::string& picked) {
  // An empty optional equals no string, so without an own reaction the picked emoji is sent.
  return own == picked ? std::string() : picked;
}

std::vector<ReactionEntry> reactionEntries(
    const model::ChatMessage& message, const std::optional<model::Account>& account,
    const std::function<std::optional<model::Participant>(const std::string& userID)>& participant) {
  std::vector<ReactionEntry> out;
  for (const auto& r : message.reactions) {
    ReactionEntry e;
    e.emoji = r.emoji;
    e.date = r.timestamp;
    std::optional<model::Participant> p = participant(r.senderID);
    // Tested before the participant, so the user is "You" even when the lookup also finds them
    // under a name.
    if (account && r.senderID == account->id) {
      e.name = "You";
      // The lookup may find nobody, or somebody without a picture; both fall back to the account's
      // picture.
      e.avatarURL = p && p->avatarURL ? p->avatarURL : account->avatarURL;
    } else if (p) {
      e.name = p->name;
      e.avatarURL = p->avatarURL;
    } else {
      e.name = "Unknown";
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace app::chat
