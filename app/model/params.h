// Parameter and result records of the requests the app sends to the core.
// Keys are the field names; an optional field that is none is left out; lists
// are always written, [] when empty. Result records are read with every key
// required.
#pragma once

#include <array>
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

// The methods the app sends; `queued` marks the eight the core runs one at a
// time in arrival order.
struct MethodInfo {
  std::string_view name;
  bool queued;
};
inline constexpr std::array<MethodInfo, 51> kMethods{{
    {"log", false},                     {"login", false},
    {"logout", false},                  {"userAgent", false},
    {"session.cookies", false},         {"threads.list", false},
    {"threads.loadMore", false},        {"threads.open", false},
    {"threads.createGroup", false},     {"threads.addParticipants", false},
    {"threads.rename", false},          {"threads.delete", false},
    {"threads.archive", false},         {"threads.leave", false},
    {"threads.fetchExtras", false},     {"threads.resync", false},
    {"threads.refreshTheme", false},    {"threads.marketplaceListing", false},
    {"threads.markRead", false},        {"threads.subscribePresence", false},
    {"threads.setUnread", false},       {"threads.mute", false},
    {"threads.typing", false},          {"contacts.search", false},
    {"contacts.searchPeople", false},   {"users.block", false},
    {"messages.list", false},           {"messages.stored", false},
    {"messages.fetchOlder", false},     {"messages.search", false},
    {"messages.pinned", false},         {"messages.media", false},
    {"messages.send", true},            {"messages.sendMedia", true},
    {"messages.edit", true},            {"messages.react", true},
    {"messages.unsend", true},          {"messages.setPinned", true},
    {"polls.create", true},             {"polls.vote", true},
    {"requests.load", false},           {"requests.accept", false},
    {"media.download", false},          {"connection.reconnect", false},
    {"web.threadPath", false},          {"web.threadWebID", false},
    {"web.oldestEncrypted", false},     {"web.importThreads", false},
    {"web.importMessages", false},      {"web.importReactions", false},
    {"web.setThreadTheme", false},
}};

}  // namespace app::model
