// JSON records that the core sends to (and receives from) the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace core {

// A mention inside a message text: where it sits and whom it names.
struct apiMention {
  // parseMentions copies this from the service's mention data unchanged and does not check it
  // against the text.
  int64_t offset = 0;
  // parseMentions drops entries whose length is zero or negative, so the ones it returns are
  // positive.
  int64_t length = 0;
  // Stays empty when parseMentions meets a type other than "p" or "s"; the range is kept without a
  // user.
  std::string userID;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // The messages table keeps its mentions as a list of this form, for example
    // {"offset":0,"length":5,"userID":"u2"}, so renaming a key affects stored rows as well as the
    // app.
    return std::tuple{Field("offset", &apiMention::offset), Field("length", &apiMention::length),
                      Field("userID", &apiMention::userID, kOmitEmpty)};
  }
};

// A member of a chat, a contact found by search, or a poll voter.
struct apiParticipant {
  // A poll voter made by pollFromXMA has neither id nor name, just a picture address, so an empty
  // id does not identify anybody.
  std::string id;
  std::string name;
  std::string avatarURL;
  // Both watermarks are marked kOmitEmpty, so a reader must take a missing one as 0.
  int64_t readWatermark = 0;
  int64_t deliveredWatermark = 0;
  std::string detail;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // The id and name are not marked kOmitEmpty and so are written even when empty, as they are
    // for poll voters.
    return std::tuple{Field("id", &apiParticipant::id), Field("name", &apiParticipant::name),
                      Field("avatarURL", &apiParticipant::avatarURL, kOmitEmpty),
                      Field("readWatermark", &apiParticipant::readWatermark, kOmitEmpty),
                      Field("deliveredWatermark", &apiParticipant::deliveredWatermark, kOmitEmpty),
                      Field("detail", &apiParticipant::detail, kOmitEmpty)};
  }
};

// A chat as the app lists it.
struct apiConversation {
  std::string id;
  std::string name;
  std::string avatarURL;
  std::string snippet;
  // Marked kOmitEmpty, unlike the snippet itself, so a reader can meet a snippet with no sender.
  std::string snippetSenderID;
  int64_t lastActivity = 0;
  int64_t unreadCount = 0;
  bool isGroup = false;
  bool hasCustomName = false;
  bool isEncrypted = false;
  bool isMuted = false;
  bool isMarketplace = false;
  std::string requestList;
  // Not marked kOmitEmpty: a chat with no known members still carries the key with an empty list.
  // The three lists and texts that follow it may be missing instead.
  std::vector<apiParticipant> participants;
  std::vector<std::string> pinnedMessageIDs;
  std::vector<std::string> bubbleColors;
  std::string quickEmoji;
  // The one flag here that is marked kOmitEmpty, so a reader must take its absence as false.
  bool snippetUnsent = false;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using C = apiConversation;
    // The key strings are the contract with the app. A member can be renamed freely as long as its
    // string stays, while a changed string breaks the reader.
    return std::tuple{Field("id", &C::id),
                      Field("name", &C::name),
                      Field("avatarURL", &C::avatarURL, kOmitEmpty),
                      Field("snippet", &C::snippet),
                      Field("snippetSenderID", &C::snippetSenderID, kOmitEmpty),
                      Field("lastActivity", &C::lastActivity),
                      Field("unreadCount", &C::unreadCount),
                      Field("isGroup", &C::isGroup),
                      Field("hasCustomName", &C::hasCustomName),
                      Field("isEncrypted", &C::isEncrypted),
                      Field("isMuted", &C::isMuted),
                      Field("isMarketplace", &C::isMarketplace),
                      Field("requestList", &C::requestList, kOmitEmpty),
                      Field("participants", &C::participants),
                      Field("pinnedMessageIDs", &C::pinnedMessageIDs, kOmitEmpty),
                      Field("bubbleColors", &C::bubbleColors, kOmitEmpty),
                      Field("quickEmoji", &C::quickEmoji, kOmitEmpty),
                      Field("snippetUnsent", &C::snippetUnsent, kOmitEmpty)};
  }
};

// A call shown as a message attachment.
struct apiCall {
  // callFromXMA sets this from the "_video" ending of the card's action type.
  bool isVideo = false;
  // callFromXMA produces "ended" and "missed"; it has no branch for "started".
  std::string outcome;  // "started", "ended" or "missed"
  // callFromXMA leaves this at 0 and fills durationText instead, so a 0 here does not prove that
  // the call had no length.
  int64_t duration = 0;  // seconds
  // The card's own wording, copied as it is. It stays empty for a missed call.
  std::string durationText;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("isVideo", &apiCall::isVideo), Field("outcome", &apiCall::outcome),
                      Field("duration", &apiCall::duration, kOmitEmpty),
                      Field("durationText", &apiCall::durationText, kOmitEmpty)};
  }
};

// One answer of a poll. pollFromXMA fills it from one of the three item slots of a card.
struct apiPollOption {
  std::string id;
  std::string text;
  // The total that the card states. It is not counted from voters, so the two can differ.
  int64_t voteCount = 0;
  // Copied from the card's progress bar, not computed from voteCount.
  int64_t percent = 0;
  // pollFromXMA does not set this, so polls read from a card leave it false.
  bool voted = false;
  // Voters from a card carry just avatarURL. The key is written even when the list is empty.
  std::vector<apiParticipant> voters;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("id", &apiPollOption::id), Field("text", &apiPollOption::text),
                      Field("voteCount", &apiPollOption::voteCount), Field("percent", &apiPollOption::percent),
                      Field("voted", &apiPollOption::voted, kOmitEmpty), Field("voters", &apiPollOption::voters)};
  }
};

// A poll shown as an attachment. Cards have room for three options, and moreCount tells how many
// others there are.
struct apiPoll {
  // A 64-bit number as decimal text, which keeps all digits for readers that hold JSON numbers as
  // doubles, exact only up to 2^53. pollFromXMA returns no poll when the number is 0.
  std::string id;
  std::string question;
  std::vector<apiPollOption> options;
  // Taken from the first number in a line of the card's text; 0 when that line has no digits.
  int64_t moreCount = 0;
  std::string buttonTitle;
  // Left false by pollFromXMA, and omitted from the JSON when false.
  bool isComplete = false;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("id", &apiPoll::id), Field("question", &apiPoll::question, kOmitEmpty),
                      Field("options", &apiPoll::options), Field("moreCount", &apiPoll::moreCount, kOmitEmpty),
                      Field("buttonTitle", &apiPoll::buttonTitle, kOmitEmpty),
                      Field("isComplete", &apiPoll::isComplete, kOmitEmpty)};
  }
};

struct apiLocation {
  double latitude = 0;
  double longitude = 0;
  std::string name;
  std::string address;
  bool live = false;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // The coordinates are not marked kOmitEmpty because 0 is a real latitude and longitude;
    // leaving it out would lose the equator.
    return std::tuple{Field("latitude", &apiLocation::latitude), Field("longitude", &apiLocation::longitude),
                      Field("name", &apiLocation::name, kOmitEmpty), Field("address", &apiLocation::address, kOmitEmpty),
                      Field("live", &apiLocation::live, kOmitEmpty)};
  }
};

// One record for all kinds of attachment. kind tells the reader which of the other members to
// expect, and the ones that do not apply keep their defaults and are left out.
struct apiAttachment {
  std::string id;
  std::string kind;  // "image", "gif", "video", "audio", "file", "sticker", "link", "call", "poll", "location"
  // mediaAttachment puts the preview address here when there is no playable one, so url and
  // previewURL can be equal.
  std::string url;
  std::string previewURL;
  // Neither mediaAttachment nor linkFromXMA sets this.
  std::string localPath;
  // Width and height are marked kOmitEmpty, so a size of 0 reaches the reader as a missing key.
  int64_t width = 0;
  int64_t height = 0;
  std::string filename;
  std::string mimeType;
  std::string title;
  std::string subtitle;
  std::string source;
  // These three are optional so that an absent call, poll or location differs from one whose
  // members all have default values.
  std::optional<apiCall> call;
  std::optional<apiPoll> poll;
  std::optional<apiLocation> location;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using A = apiAttachment;
    // Only id and kind are always written; a reader must be ready for any other key to be missing.
    return std::tuple{Field("id", &A::id),
                      Field("kind", &A::kind),
                      Field("url", &A::url, kOmitEmpty),
                      Field("previewURL", &A::previewURL, kOmitEmpty),
                      Field("localPath", &A::localPath, kOmitEmpty),
                      Field("width", &A::width, kOmitEmpty),
                      Field("height", &A::height, kOmitEmpty),
                      Field("filename", &A::filename, kOmitEmpty),
                      Field("mimeType", &A::mimeType, kOmitEmpty),
                      Field("title", &A::title, kOmitEmpty),
                      Field("subtitle", &A::subtitle, kOmitEmpty),
                      Field("source", &A::source, kOmitEmpty),
                      Field("call", &A::call, kOmitEmpty),
                      Field("poll", &A::poll, kOmitEmpty),
                      Field("location", &A::location, kOmitEmpty)};
  }
};

// Preview of the message that a message replies to.
struct apiReply {
  std::string messageID;
  std::string senderID;
  std::string text;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // The reply_to column holds this same form, so the keys bind stored rows too. The text is
    // written even when empty, while an unknown sender is left out.
    return std::tuple{Field("messageID", &apiReply::messageID), Field("senderID", &apiReply::senderID, kOmitEmpty),
                      Field("text", &apiReply::text)};
  }
};

// One person's reaction as listed inside a message. apiReactionEvent is the form that also names
// the chat and the message.
struct apiReaction {
  std::string senderID;
  std::string emoji;
  // Marked kOmitEmpty here, so a missing key means 0; apiReactionEvent writes its timestamp
  // without that mark.
  int64_t timestamp = 0;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("senderID", &apiReaction::senderID), Field("emoji", &apiReaction::emoji),
                      Field("timestamp", &apiReaction::timestamp, kOmitEmpty)};
  }
};

// The JSON form of a message, shared by the app's message record and the
// "message" event's record (whose attachments, reply and mentions are text).
template <class M>
auto messageJsonFields() {
  using platform::json::Field;
  using platform::json::kOmitEmpty;
  // Both records get their keys from this one list, so they cannot drift apart. M must have a
  // member for each name, but the types may differ: attachments is a vector in apiMessage and Raw
  // in apiMessageEvent. A field added here must be added to both structs, or the build fails.
  return std::tuple{Field("id", &M::id),
                    Field("threadID", &M::threadID),
                    Field("senderID", &M::senderID),
                    Field("isFromMe", &M::isFromMe),
                    Field("isSystem", &M::isSystem),
                    Field("text", &M::text),
                    Field("timestamp", &M::timestamp),
                    Field("attachments", &M::attachments),
                    Field("replyTo", &M::replyTo, kOmitEmpty),
                    Field("reactions", &M::reactions),
                    Field("status", &M::status),
                    Field("isUnsent", &M::isUnsent),
                    Field("isEdited", &M::isEdited),
                    Field("isPinned", &M::isPinned, kOmitEmpty),
                    Field("pendingID", &M::pendingID, kOmitEmpty),
                    Field("previousTexts", &M::previousTexts, kOmitEmpty),
                    Field("mentions", &M::mentions, kOmitEmpty)};
}

// The parsed form of a message, for code that needs to look inside its attachments, reply or
// mentions.
struct apiMessage {
  std::string id;
  std::string threadID;
  std::string senderID;
  bool isFromMe = false;
  bool isSystem = false;
  std::string text;
  int64_t timestamp = 0;
  std::vector<apiAttachment> attachments;
  // Optional, so a message that is not a reply has no replyTo key at all.
  std::optional<apiReply> replyTo;
  // Not marked kOmitEmpty, so a message without reactions still carries an empty list.
  std::vector<apiReaction> reactions;
  std::string status;
  bool isUnsent = false;
  bool isEdited = false;
  bool isPinned = false;
  std::string pendingID;
  std::vector<std::string> previousTexts;
  std::vector<apiMention> mentions;
  // The member pointers need the complete class, which a member function body has, so this call
  // can stand inside the struct.
  static auto JsonFields() { return messageJsonFields<apiMessage>(); }
};

// A "message" event's record: the app's message record (apiMessage, same
// JSON form) whose attachments, reply and mentions are JSON text, so that the
// text stored with a row goes into the event as it is. `attachments` is
// never empty text; an empty `replyTo` or `mentions` is left out.
struct apiMessageEvent {
  std::string id;
  std::string threadID;
  std::string senderID;
  bool isFromMe = false;
  bool isSystem = false;
  std::string text;
  int64_t timestamp = 0;
  // The shared field list does not mark attachments kOmitEmpty, so empty text would leave its key
  // without a value. A message with no attachments needs "[]" here.
  platform::json::Raw attachments;
  // Marked kOmitEmpty in the shared list, which is why empty text can stand for a message that is
  // not a reply.
  platform::json::Raw replyTo;
  // Reactions stay parsed, unlike the three Raw members, and are turned into JSON when the event
  // is written.
  std::vector<apiReaction> reactions;
  std::string status;
  bool isUnsent = false;
  bool isEdited = false;
  bool isPinned = false;
  std::string pendingID;
  std::vector<std::string> previousTexts;
  platform::json::Raw mentions;
  static auto JsonFields() { return messageJsonFields<apiMessageEvent>(); }
};

// A stretch of a chat's messages. hasMore is written even when false, so the reader need not infer
// the end from a short page.
struct apiMessagesPage {
  std::vector<apiMessage> messages;
  bool hasMore = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("messages", &apiMessagesPage::messages), Field("hasMore", &apiMessagesPage::hasMore)};
  }
};

// The count and hasMore are separate answers: a reader should test hasMore for the end of the
// history, not a count of 0.
struct apiFetchOlderResult {
  int64_t fetched = 0;
  bool hasMore = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("fetched", &apiFetchOlderResult::fetched), Field("hasMore", &apiFetchOlderResult::hasMore)};
  }
};

struct apiThreadImportResult {
  int64_t imported = 0;
  // Written even when empty, so a complete import shows an empty list and not a missing key.
  std::vector<std::string> unresolved;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("imported", &apiThreadImportResult::imported),
                      Field("unresolved", &apiThreadImportResult::unresolved)};
  }
};

// Two counts, both written even at 0.
struct apiMessageImportResult {
  int64_t imported = 0;
  int64_t unrestored = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("imported", &apiMessageImportResult::imported),
                      Field("unrestored", &apiMessageImportResult::unrestored)};
  }
};

// An option added while voting in a poll.
struct apiNewPollOption {
  // There is no id, unlike in apiPollOption, so a new option is known by its text alone.
  std::string text;
  bool voted = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("text", &apiNewPollOption::text), Field("voted", &apiNewPollOption::voted)};
  }
};

// The signed-in account; also its stored form under the key "account".
struct apiAccount {
  std::string id;
  std::string name;
  std::string avatarURL;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // Accounts already stored use these keys, so renaming one would lose that value when an old
    // record is read.
    return std::tuple{Field("id", &apiAccount::id), Field("name", &apiAccount::name),
                      Field("avatarURL", &apiAccount::avatarURL, kOmitEmpty)};
  }
};

// Payload of the "state" event.
struct apiState {
  std::string state;
  // Unset leaves the key out, which tells "no account" apart from an account with empty members.
  std::optional<apiAccount> account;
  // Left out when empty, so the presence of the key marks a state that comes with an error.
  std::string error;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("state", &apiState::state), Field("account", &apiState::account, kOmitEmpty),
                      Field("error", &apiState::error, kOmitEmpty)};
  }
};

struct apiThreadReadEvent {
  std::string threadID;
  int64_t timestamp = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiThreadReadEvent::threadID),
                      Field("timestamp", &apiThreadReadEvent::timestamp)};
  }
};

struct apiThreadRemovedEvent {
  std::string threadID;
  static auto JsonFields() {
    using platform::json::Field;
    // A single field is still wrapped in a tuple, so the JSON is an object with one key and not a
    // bare string.
    return std::tuple{Field("threadID", &apiThreadRemovedEvent::threadID)};
  }
};

struct apiPendingResolvedEvent {
  std::string threadID;
  std::string pendingID;
  std::string messageID;
  std::string error;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // The result and the error are both marked kOmitEmpty, so a reader must accept either one
    // missing. The chat and the pending ID are written in each case.
    return std::tuple{Field("threadID", &apiPendingResolvedEvent::threadID),
                      Field("pendingID", &apiPendingResolvedEvent::pendingID),
                      Field("messageID", &apiPendingResolvedEvent::messageID, kOmitEmpty),
                      Field("error", &apiPendingResolvedEvent::error, kOmitEmpty)};
  }
};

struct apiMessageRemovedEvent {
  std::string threadID;
  std::string messageID;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiMessageRemovedEvent::threadID),
                      Field("messageID", &apiMessageRemovedEvent::messageID)};
  }
};

struct apiTypingEvent {
  std::string threadID;
  std::string senderID;
  // Written when false as well, so the end of typing is stated outright.
  bool isTyping = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiTypingEvent::threadID), Field("senderID", &apiTypingEvent::senderID),
                      Field("isTyping", &apiTypingEvent::isTyping)};
  }
};

struct apiPresenceEvent {
  std::string userID;
  bool isOnline = false;
  int64_t lastSeen = 0;  // 0 when unknown
  static auto JsonFields() {
    using platform::json::Field;
    // lastSeen is not marked kOmitEmpty, so an unknown time arrives as 0 and not as a missing key.
    return std::tuple{Field("userID", &apiPresenceEvent::userID), Field("isOnline", &apiPresenceEvent::isOnline),
                      Field("lastSeen", &apiPresenceEvent::lastSeen)};
  }
};

// Shaped like apiDeliveryReceiptEvent, but the person is under "readerID" here and "userID" there,
// so one cannot be parsed as the other.
struct apiReadReceiptEvent {
  std::string threadID;
  std::string readerID;
  int64_t timestamp = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiReadReceiptEvent::threadID),
                      Field("readerID", &apiReadReceiptEvent::readerID),
                      Field("timestamp", &apiReadReceiptEvent::timestamp)};
  }
};

struct apiDeliveryReceiptEvent {
  std::string threadID;
  std::string userID;
  int64_t timestamp = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("threadID", &apiDeliveryReceiptEvent::threadID),
                      Field("userID", &apiDeliveryReceiptEvent::userID),
                      Field("timestamp", &apiDeliveryReceiptEvent::timestamp)};
  }
};

struct apiReactionEvent {
  std::string threadID;
  std::string messageID;
  std::string senderID;
  std::string emoji;
  int64_t timestamp = 0;
  std::string messageText;
  static auto JsonFields() {
    using platform::json::Field;
    // No field is marked kOmitEmpty, so an empty emoji or message text still reaches the app under
    // its key.
    return std::tuple{Field("threadID", &apiReactionEvent::threadID), Field("messageID", &apiReactionEvent::messageID),
                      Field("senderID", &apiReactionEvent::senderID), Field("emoji", &apiReactionEvent::emoji),
                      Field("timestamp", &apiReactionEvent::timestamp),
                      Field("messageText", &apiReactionEvent::messageText)};
  }
};

}  // namespace core
