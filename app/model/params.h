// Parameter and result records of the requests the app sends to the core.
// Keys are the field names; an optional field that is none is left out; lists
// are always written, [] when empty. Result records are read with every key
// required.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/attachment.h"
#include "app/model/json.h"
#include "app/model/message.h"

namespace app::model {

// Methods without arguments ("logout", "userAgent", "session.cookies", "threads.list", "threads.loadMore").
struct Empty {
  static auto ModelFields() { return std::tuple{}; }
};

// "log".
struct LogParams {
  std::string text;
  static auto ModelFields() { return std::tuple{Field("text", &LogParams::text)}; }
};

struct ThreadParams {
  std::string threadID;
  static auto ModelFields() { return std::tuple{Field("threadID", &ThreadParams::threadID)}; }
};

// "threads.setUnread", "threads.mute".
struct ToggleParams {
  std::string threadID;
  bool enabled = false;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &ToggleParams::threadID), Field("enabled", &ToggleParams::enabled)};
  }
};

// "messages.edit" (text), "messages.react" (emoji), "messages.unsend", "messages.setPinned" (pinned).
struct MessageParams {
  std::string threadID;
  std::string messageID;
  std::optional<std::string> emoji;
  std::optional<std::string> text;
  std::optional<bool> pinned;
  static auto ModelFields() {
    using P = MessageParams;
    return std::tuple{Field("threadID", &P::threadID), Field("messageID", &P::messageID), Field("emoji", &P::emoji),
                      Field("text", &P::text), Field("pinned", &P::pinned)};
  }
};

// "messages.send".
struct TextParams {
  std::string threadID;
  std::string text;
  std::optional<std::string> replyTo;
  std::vector<Mention> mentions;
  static auto ModelFields() {
    using P = TextParams;
    return std::tuple{Field("threadID", &P::threadID), Field("text", &P::text), Field("replyTo", &P::replyTo),
                      Field("mentions", &P::mentions)};
  }
};

// "messages.sendMedia": absolute paths in sending order.
struct MediaParams {
  std::string threadID;
  std::vector<std::string> paths;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &MediaParams::threadID), Field("paths", &MediaParams::paths)};
  }
};

// The parameter records of single operations.
struct LoginParams {
  std::map<std::string, std::string> cookies;
  static auto ModelFields() { return std::tuple{Field("cookies", &LoginParams::cookies)}; }
};

// "threads.open", "users.block".
struct UserParams {
  std::string userID;
  static auto ModelFields() { return std::tuple{Field("userID", &UserParams::userID)}; }
};

// "threads.createGroup".
struct UsersParams {
  std::vector<std::string> userIDs;
  static auto ModelFields() { return std::tuple{Field("userIDs", &UsersParams::userIDs)}; }
};

// "threads.addParticipants".
struct AddParticipantsParams {
  std::string threadID;
  std::vector<std::string> userIDs;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &AddParticipantsParams::threadID),
                      Field("userIDs", &AddParticipantsParams::userIDs)};
  }
};

// "threads.rename": `text` is the new name.
struct RenameParams {
  std::string threadID;
  std::string text;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &RenameParams::threadID), Field("text", &RenameParams::text)};
  }
};

// "threads.typing".
struct TypingParams {
  std::string threadID;
  bool isTyping = false;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &TypingParams::threadID), Field("isTyping", &TypingParams::isTyping)};
  }
};

// "contacts.search", "contacts.searchPeople" (the query), "connection.reconnect" (the reason).
struct TextOnlyParams {
  std::string text;
  static auto ModelFields() { return std::tuple{Field("text", &TextOnlyParams::text)}; }
};

// "messages.list": `before` is a message timestamp, left out for the newest page.
struct ListMessagesParams {
  std::string threadID;
  std::optional<int64_t> before;
  int64_t limit = 0;
  bool noServer = false;
  static auto ModelFields() {
    using P = ListMessagesParams;
    return std::tuple{Field("threadID", &P::threadID), Field("before", &P::before), Field("limit", &P::limit),
                      Field("noServer", &P::noServer)};
  }
};

// "messages.stored".
struct StoredMessagesParams {
  std::string threadID;
  int64_t limit = 0;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &StoredMessagesParams::threadID), Field("limit", &StoredMessagesParams::limit)};
  }
};

// "messages.storedMany": the newest `limit` stored messages of each chat.
struct StoredManyMessagesParams {
  std::vector<std::string> threadIDs;
  int64_t limit = 0;
  static auto ModelFields() {
    return std::tuple{Field("threadIDs", &StoredManyMessagesParams::threadIDs),
                      Field("limit", &StoredManyMessagesParams::limit)};
  }
};

// "messages.search".
struct SearchMessagesParams {
  std::string threadID;
  std::string text;
  int64_t limit = 0;
  static auto ModelFields() {
    using P = SearchMessagesParams;
    return std::tuple{Field("threadID", &P::threadID), Field("text", &P::text), Field("limit", &P::limit)};
  }
};

// "requests.load": `requestList` is a RequestList text.
struct LoadRequestsParams {
  std::string requestList;
  bool more = false;
  static auto ModelFields() {
    return std::tuple{Field("requestList", &LoadRequestsParams::requestList), Field("more", &LoadRequestsParams::more)};
  }
};

// "polls.create": `text` is the question.
struct CreatePollParams {
  std::string threadID;
  std::string text;
  std::vector<std::string> options;
  static auto ModelFields() {
    using P = CreatePollParams;
    return std::tuple{Field("threadID", &P::threadID), Field("text", &P::text), Field("options", &P::options)};
  }
};

// "polls.vote".
struct VoteParams {
  std::string threadID;
  std::string pollID;
  std::vector<std::string> selected;
  std::vector<NewPollOption> added;
  static auto ModelFields() {
    using P = VoteParams;
    return std::tuple{Field("threadID", &P::threadID), Field("pollID", &P::pollID), Field("selected", &P::selected),
                      Field("added", &P::added)};
  }
};

// "media.download".
struct DownloadParams {
  std::string threadID;
  std::string messageID;
  std::string attachmentID;
  static auto ModelFields() {
    using P = DownloadParams;
    return std::tuple{Field("threadID", &P::threadID), Field("messageID", &P::messageID),
                      Field("attachmentID", &P::attachmentID)};
  }
};

// Results with one text.
struct UserAgentResult {
  std::string userAgent;
  static auto ModelFields() { return std::tuple{Field("userAgent", &UserAgentResult::userAgent)}; }
};
struct URLResult {
  std::string url;
  static auto ModelFields() { return std::tuple{Field("url", &URLResult::url)}; }
};
// "media.download" (absolute path of the file), "web.threadPath" (the chat's path on the web site).
struct PathResult {
  std::string path;
  static auto ModelFields() { return std::tuple{Field("path", &PathResult::path)}; }
};

// ---- the web bridge's records ("web.*"; "web.threadWebID", "web.oldestEncrypted"
// and "web.threadPath" send ThreadParams) ----

// An image scraped from the web page: bytes in standard base64 with padding.
struct WebImage {
  std::string data;
  std::string mimeType;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const WebImage&) const = default;
  static auto ModelFields() {
    using R = WebImage;
    return std::tuple{Field("data", &R::data), Field("mimeType", &R::mimeType), Field("width", &R::width),
                      Field("height", &R::height)};
  }
};

struct WebLink {
  std::string url;
  std::string title;
  std::string description;
  std::optional<WebImage> image;
  bool operator==(const WebLink&) const = default;
  static auto ModelFields() {
    using R = WebLink;
    return std::tuple{Field("url", &R::url), Field("title", &R::title), Field("description", &R::description),
                      Field("image", &R::image)};
  }
};

// One reaction chip of the page: its emoji texts and its number.
struct WebReaction {
  std::vector<std::string> emojis;
  int64_t count = 0;
  bool operator==(const WebReaction&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("emojis", &WebReaction::emojis), Field("count", &WebReaction::count)};
  }
};

// One row of the page's chat list; `userID` is empty when the page does not show it.
struct WebThreadRow {
  std::string webID;
  std::string userID;
  std::string name;
  std::string avatarURL;
  std::string snippet;
  std::string age;
  bool operator==(const WebThreadRow&) const = default;
  static auto ModelFields() {
    using R = WebThreadRow;
    return std::tuple{Field("webID", &R::webID), Field("userID", &R::userID), Field("name", &R::name),
                      Field("avatarURL", &R::avatarURL), Field("snippet", &R::snippet), Field("age", &R::age)};
  }
};

// A message scraped from the page; `domID` is its element ID.
struct WebMessage {
  std::string domID;
  bool fromMe = false;
  std::string text;
  std::vector<WebImage> images;
  std::vector<WebLink> links;
  std::vector<WebReaction> reactions;
  bool operator==(const WebMessage&) const = default;
  static auto ModelFields() {
    using R = WebMessage;
    return std::tuple{Field("domID", &R::domID),   Field("fromMe", &R::fromMe), Field("text", &R::text),
                      Field("images", &R::images), Field("links", &R::links),   Field("reactions", &R::reactions)};
  }
};

// The reactions now shown on one message of the page.
struct WebReacted {
  std::string domID;
  bool fromMe = false;
  std::vector<WebReaction> reactions;
  bool operator==(const WebReacted&) const = default;
  static auto ModelFields() {
    return std::tuple{Field("domID", &WebReacted::domID), Field("fromMe", &WebReacted::fromMe),
                      Field("reactions", &WebReacted::reactions)};
  }
};

// "web.importThreads".
struct WebImportThreadsParams {
  std::vector<WebThreadRow> rows;
  static auto ModelFields() { return std::tuple{Field("rows", &WebImportThreadsParams::rows)}; }
};

// "web.importMessages".
struct WebImportMessagesParams {
  std::string threadID;
  std::vector<WebMessage> messages;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &WebImportMessagesParams::threadID),
                      Field("messages", &WebImportMessagesParams::messages)};
  }
};

// "web.importReactions".
struct WebImportReactionsParams {
  std::string threadID;
  std::vector<WebReacted> reacted;
  static auto ModelFields() {
    return std::tuple{Field("threadID", &WebImportReactionsParams::threadID),
                      Field("reacted", &WebImportReactionsParams::reacted)};
  }
};

// "web.setThreadTheme": bubble colours ("#rrggbb") and the chat's emoji.
struct WebSetThreadThemeParams {
  std::string threadID;
  std::vector<std::string> colors;
  std::string emoji;
  static auto ModelFields() {
    using P = WebSetThreadThemeParams;
    return std::tuple{Field("threadID", &P::threadID), Field("colors", &P::colors), Field("emoji", &P::emoji)};
  }
};

// Result of "web.threadWebID".
struct WebIDResult {
  std::string webID;
  static auto ModelFields() { return std::tuple{Field("webID", &WebIDResult::webID)}; }
};

// Result of "web.oldestEncrypted": 0 when the chat has no encrypted message.
struct TimestampResult {
  int64_t timestamp = 0;
  static auto ModelFields() { return std::tuple{Field("timestamp", &TimestampResult::timestamp)}; }
};

// Result of "web.importThreads": `unresolved` lists the web IDs not tied to a person.
struct ThreadImportResult {
  int64_t imported = 0;
  std::vector<std::string> unresolved;
  static auto ModelFields() {
    return std::tuple{Field("imported", &ThreadImportResult::imported),
                      Field("unresolved", &ThreadImportResult::unresolved)};
  }
};

// Result of "web.importMessages".
struct MessageImportResult {
  int64_t imported = 0;
  int64_t unrestored = 0;
  static auto ModelFields() {
    return std::tuple{Field("imported", &MessageImportResult::imported),
                      Field("unrestored", &MessageImportResult::unrestored)};
  }
};

// Result of "session.cookies": cookie name to value.
using CookiesResult = std::map<std::string, std::string>;

}  // namespace app::model
