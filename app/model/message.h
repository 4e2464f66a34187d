// Messages: ChatMessage with its status, reply preview, reactions and mentions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/attachment.h"
#include "app/model/json.h"

namespace app::model {

// A quoted message as shown above a reply. Only senderID may be missing; the reading tests expect
// a reply without text to fail the whole message that holds it.
struct ReplyPreview {
  std::string messageID;
  std::optional<std::string> senderID;
  std::string text;

  // The defaulted comparison picks up a new member by itself, but ModelFields does not: a member
  // added without a Field entry would be compared yet take no part in the JSON mapping.
  bool operator==(const ReplyPreview&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("messageID", &ReplyPreview::messageID), Field("senderID", &ReplyPreview::senderID),
                      Field("text", &ReplyPreview::text)};
  }
};

struct Reaction {
  std::string senderID;
  std::string emoji;
  std::optional<int64_t> timestamp;  // ms

  bool operator==(const Reaction&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("senderID", &Reaction::senderID), Field("emoji", &Reaction::emoji),
                      Field("timestamp", &Reaction::timestamp)};
  }
};

// A mention in a message text; offset and length count UTF-16 code units.
struct Mention {
  // In "😀 @Bea" the emoji takes two units and the space one, so the mention of "@Bea" has offset 3
  // and length 4.
  int64_t offset = 0;
  int64_t length = 0;
  std::optional<std::string> userID;

  bool operator==(const Mention&) const = default;
  static auto ModelFields() {
    // The writing tests compare exact text, with the keys in this order.
    return std::tuple{Field("offset", &Mention::offset), Field("length", &Mention::length),
                      Field("userID", &Mention::userID)};
  }
};

struct ChatMessage {
  enum class Status { pending, sent, failed };

  std::string id;  // the pending ID until the server confirms the message
  std::string threadID;
  std::string senderID;
  bool isFromMe = false;
  bool isSystem = false;
  std::string text;
  int64_t timestamp = 0;  // ms
  std::vector<Attachment> attachments;
  std::optional<ReplyPreview> replyTo;
  std::vector<Reaction> reactions;
  Status status = Status::sent;
  bool isUnsent = false;
  bool isEdited = false;
  // Equality tells an absent value from false, so a message without this key differs from one that
  // says false. The same holds for an absent and an empty previousTexts or mentions.
  std::optional<bool> isPinned;
  std::optional<std::vector<std::string>> previousTexts;
  std::optional<std::string> pendingID;
  std::optional<std::vector<Mention>> mentions;

  bool operator==(const ChatMessage&) const = default;
  static auto ModelFields() {
    using M = ChatMessage;
    return std::tuple{Field("id", &M::id),
                      Field("threadID", &M::threadID),
                      Field("senderID", &M::senderID),
                      Field("isFromMe", &M::isFromMe),
                      Field("isSystem", &M::isSystem),
                      Field("text", &M::text),
                      Field("timestamp", &M::timestamp),
                      Field("attachments", &M::attachments),
                      Field("replyTo", &M::replyTo),
                      Field("reactions", &M::reactions),
                      Field("status", &M::status),
                      Field("isUnsent", &M::isUnsent),
                      Field("isEdited", &M::isEdited),
                      Field("isPinned", &M::isPinned),
                      Field("previousTexts", &M::previousTexts),
                      Field("pendingID", &M::pendingID),
                      Field("mentions", &M::mentions)};
  }
};

// Texts stand in the order of the enumerators, since nothing else links the two: failed has the
// value 2 and its text is texts[2]. Insert or reorder cases in both places together.
template <>
struct EnumTexts<ChatMessage::Status> {
  static constexpr std::array<std::string_view, 3> texts{"pending", "sent", "failed"};
};

}  // namespace app::model
