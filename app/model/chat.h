// Chats and people: Conversation, Participant, RequestList, Account, ConnectionState.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/json.h"

namespace app::model {

// The value is the index into the texts below, so both lists must change together.
enum class RequestList { mayKnow, spam };
template <>
struct EnumTexts<RequestList> {
  static constexpr std::array<std::string_view, 2> texts{"mayKnow", "spam"};
};
// Listed by hand; a new case has to be added here as well, or loops over this array pass it by.
inline constexpr std::array kAllRequestLists{RequestList::mayKnow, RequestList::spam};

enum class ConnectionState { loggedOut, connecting, connected, disconnected };
template <>
struct EnumTexts<ConnectionState> {
  // One text per state in the order of the values: connected is 2, which picks "connected".
  static constexpr std::array<std::string_view, 4> texts{"loggedOut", "connecting", "connected", "disconnected"};
};

// Only `id` and `name` must be present in the JSON. The watermarks are optional, so a missing time
// stays distinct from a time of 0.
struct Participant {
  std::string id;
  std::string name;
  std::optional<std::string> realName;  // set by the store when `name` shows a nickname
  std::optional<std::string> avatarURL;
  std::optional<int64_t> readWatermark;       // ms
  std::optional<int64_t> deliveredWatermark;  // ms
  std::optional<std::string> detail;          // context line of a people-search result

  bool operator==(const Participant&) const = default;
  // Fields are written in this order, and those that are none are left out.
  static auto ModelFields() {
    using P = Participant;
    return std::tuple{Field("id", &P::id),
                      Field("name", &P::name),
                      Field("realName", &P::realName),
                      Field("avatarURL", &P::avatarURL),
                      Field("readWatermark", &P::readWatermark),
                      Field("deliveredWatermark", &P::deliveredWatermark),
                      Field("detail", &P::detail)};
  }
};

// Eleven of the nineteen fields are required when reading, among them flags and counts that have
// defaults here. A chat sent without "isMuted" is therefore an error, not an unmuted chat.
struct Conversation {
  std::string id;
  std::string name;
  std::optional<std::string> realName;
  bool hasCustomName = false;
  std::optional<std::string> avatarURL;
  std::string snippet;
  std::optional<std::string> snippetSenderID;
  // None and false differ for equality and in the JSON, though both test as not unsent with
  // value_or(false).
  std::optional<bool> snippetUnsent;
  int64_t lastActivity = 0;  // ms
  int64_t unreadCount = 0;   // above 0: unread
  bool isGroup = false;
  bool isEncrypted = false;
  bool isMuted = false;
  bool isMarketplace = false;
  // A value marks the chat as a message request. The filter rules then show it under `requests`
  // alone, whatever its unread count or group flag says.
  std::optional<RequestList> requestList;
  // May be empty, but the key itself must be there.
  std::vector<Participant> participants;
  // None and an empty list are different values: the first is left out when written, the second
  // becomes []. They also compare unequal.
  std::optional<std::vector<std::string>> bubbleColors;
  std::optional<std::string> quickEmoji;
  std::optional<std::vector<std::string>> pinnedMessageIDs;

  bool operator==(const Conversation&) const = default;
  // Each member appears here once, in its declared order; a new one must be added to the tuple to
  // reach the JSON and the hash.
  static auto ModelFields() {
    using C = Conversation;
    return std::tuple{Field("id", &C::id),
                      Field("name", &C::name),
                      Field("realName", &C::realName),
                      Field("hasCustomName", &C::hasCustomName),
                      Field("avatarURL", &C::avatarURL),
                      Field("snippet", &C::snippet),
                      Field("snippetSenderID", &C::snippetSenderID),
                      Field("snippetUnsent", &C::snippetUnsent),
                      Field("lastActivity", &C::lastActivity),
                      Field("unreadCount", &C::unreadCount),
                      Field("isGroup", &C::isGroup),
                      Field("isEncrypted", &C::isEncrypted),
                      Field("isMuted", &C::isMuted),
                      Field("isMarketplace", &C::isMarketplace),
                      Field("requestList", &C::requestList),
                      Field("participants", &C::participants),
                      Field("bubbleColors", &C::bubbleColors),
                      Field("quickEmoji", &C::quickEmoji),
                      Field("pinnedMessageIDs", &C::pinnedMessageIDs)};
  }
};

struct Account {
  std::string id;
  std::string name;
  std::optional<std::string> avatarURL;

  bool operator==(const Account&) const = default;
  // An account without an avatar leaves "avatarURL" out; a null one reads as none.
  static auto ModelFields() {
    return std::tuple{Field("id", &Account::id), Field("name", &Account::name),
                      Field("avatarURL", &Account::avatarURL)};
  }
};

}  // namespace app::model
