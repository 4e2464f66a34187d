// The texts and addresses of chat notifications, as plain functions: the
// body of a message notification, the quote and body of a reaction
// notification, the title and first body line, and which picture goes with
// a notification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/attachment.h"
#include "app/model/chat.h"
#include "app/model/message.h"

namespace app::system {

// "Video Call" or "Audio Call", with "Missed " in front for a missed call not made by the user.
std::string callTitle(bool isVideo, model::Attachment::Call::Outcome outcome, bool isFromMe);

// The body of a message notification: the text as it stands, else what its first attachment is.
std::string messageBody(const model::ChatMessage& message);

// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);

// The quote of a reaction notification: the reacted message's text trimmed,
// cut to its first `limit` user-perceived characters followed by "…" when longer.
std::string reactionQuote(std::string_view messageText, size_t limit = 60);
// "Reacted <emoji> to “<quote>”", or "Reacted <emoji> to your message" without a quote.
std::string reactionBody(std::string_view emoji, std::string_view messageText);
// The notification id of a reaction: one per person and message.
std::string reactionIdentifier(std::string_view messageID, std::string_view senderID);
// What makes a reaction new: the message, the person and the emoji.
std::string reactionKey(std::string_view messageID, std::string_view senderID, std::string_view emoji);

// The title and the line above the body (none when empty): in a group the
// group's name over the sender; else the sender, over "Message request" in a request.
struct Heading {
  std::string title;
  std::string firstLine;
  bool operator==(const Heading&) const = default;
};
Heading heading(const std::string& senderName, const std::optional<model::Conversation>& chat);
// The participant's name, else the chat's, else the service's name.
std::string senderName(const std::optional<model::Participant>& participant,
                       const std::optional<model::Conversation>& chat);
// The body as shown: the first line (when any) above the body.
std::string shownBody(const Heading& heading, const std::string& body);

// The address of the notification's picture: the sender's picture, also
// an absent one in a group; outside groups the chat's when the sender has none
// or is unknown. A group never shows the group's own picture.
std::optional<std::string> pictureAddress(const std::optional<model::Participant>& participant,
                                          const std::optional<model::Conversation>& chat);
// Whether `address` is an absolute URL that a picture may be loaded from.
bool isPictureURL(std::string_view address);

}  // namespace app::system
