// What scripts and desktop automation see of the account: people, chats and
// messages as plain records with an identifier and a title/subtitle, the
// enumerations they use, the readiness check every action and query runs
// first, and the queries that find them by identifier, by text or as
// suggestions. Everything runs on the main thread and reads the store as it
// is at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/chat.h"
#include "app/model/message.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace app::store {
class ChatStore;
}

namespace app::system {

using platform::mainloop::Task;

// ---- enumerations: raw value, display text, all cases in order ----
enum class Tapback { love, haha, wow, sad, angry, like };
enum class ConversationAttribute { group, muted, encrypted };
enum class MessageAttribute { sent, edited, unsent };
enum class MessageType { unspecified };
enum class MessageEffect { none };

template <class E>
struct EnumCase {
  E value;
  std::string_view raw;
  std::string_view display;
};

std::span<const EnumCase<Tapback>> AllCases(Tapback);
std::span<const EnumCase<ConversationAttribute>> AllCases(ConversationAttribute);
std::span<const EnumCase<MessageAttribute>> AllCases(MessageAttribute);
std::span<const EnumCase<MessageType>> AllCases(MessageType);
std::span<const EnumCase<MessageEffect>> AllCases(MessageEffect);

// The case whose raw value is exactly `raw` ("group", never "Group").
template <class E>
std::optional<E> FromRaw(std::string_view raw) {
  for (const auto& c : AllCases(E{})) {
    if (c.raw == raw) return c.value;
  }
  return std::nullopt;
}
template <class E>
std::string_view RawValue(E e) {
  for (const auto& c : AllCases(E{})) {
    if (c.value == e) return c.raw;
  }
  return {};
}
template <class E>
std::string_view DisplayText(E e) {
  for (const auto& c : AllCases(E{})) {
    if (c.value == e) return c.display;
  }
  return {};
}

// A reaction: one of the tapbacks, or any text. The resolvers are tried in
// this order: a Tapback first, then a text.
struct ReadReaction {
  enum class Case { customReaction, attributedString };
  std::variant<Tapback, std::string> value;

  Case which() const { return value.index() == 0 ? Case::customReaction : Case::attributedString; }
  static std::string_view RawValue(Case c) { return c == Case::customReaction ? "customReaction" : "attributedString"; }
  static ReadReaction Resolve(Tapback t) { return {t}; }
  static ReadReaction Resolve(std::string text) { return {std::move(text)}; }
  bool operator==(const ReadReaction&) const = default;
};

// ---- entities ----
struct PersonNameComponents {
  std::string given;
  std::string family;
  bool operator==(const PersonNameComponents&) const = default;
};

struct IntentPerson {
  std::string identifier;  // the user ID
  // A display text, name components, or no usable form.
  std::variant<std::monostate, std::string, PersonNameComponents> name;
  std::string handle;  // the user ID
  bool isMe = false;
  bool operator==(const IntentPerson&) const = default;
};

// The name of a person: a display text as it is, components formatted
// ("given family"), anything else "Unknown".
std::string personName(const IntentPerson& person);

struct MessagePersonEntity {
  std::string id;
  IntentPerson person;

  std::string title() const { return personName(person); }
  std::optional<std::string> subtitle() const { return std::nullopt; }
  bool operator==(const MessagePersonEntity&) const = default;
};

struct ConversationEntity {
  std::string id;  // the thread ID
  std::vector<MessagePersonEntity> recipients;
  std::string displayName;
  std::string previewText;
  std::optional<std::string> conversationName;
  bool isRead = false;
  std::set<ConversationAttribute> attributes;
  std::optional<double> dateLastActive;  // seconds since 1970

  std::string title() const { return displayName; }
  std::optional<std::string> subtitle() const { return previewText; }
  bool operator==(const ConversationEntity&) const = default;
};

struct MessageEntity {
  std::string id;  // thread ID, "|", message ID
  MessageType messageType = MessageType::unspecified;
  MessagePersonEntity author;
  bool isRead = false;
  std::set<MessageAttribute> attributes;
  ConversationEntity conversation;
  double date = 0;  // seconds since 1970
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<MessageEffect> messageEffect;
  std::optional<ReadReaction> reaction;
  std::optional<std::string> notificationIdentifier;

  std::string title() const { return body.value_or(""); }
  std::optional<std::string> subtitle() const { return conversation.displayName; }
  bool operator==(const MessageEntity&) const = default;
};

// Never made by this application; its query knows no identifiers.
struct CustomAttachmentEntity {
  std::string id;
  std::optional<std::string> sourceName;
  std::optional<std::string> description;

  std::string title() const { return description.value_or(""); }
  static std::vector<CustomAttachmentEntity> entitiesFor(const std::vector<std::string>&) { return {}; }
};

// ---- errors ----
// The readiness failures (fixed texts) and an action's own refusal.
extern const platform::Error ErrNotReady;      // "Zedadorad isn't logged in."
extern const platform::Error ErrOtherAccount;  // "Zedadorad is using another account. …"
// An error whose text is `text` as it is.
platform::Error Unsupported(std::string text);

// ---- the store side ----
// How long an action or a query waits for the store to load before it is
// refused as not ready: inside the 25 s a desktop-bus caller waits by default.
inline constexpr int kIntentReadyWaitSeconds = 20;

struct IntentContext {
  store::ChatStore* store = nullptr;
  // Whether the active account is the main one (always in demo mode).
  std::function<bool()> isMainAccount;
  int readyWaitSeconds = kIntentReadyWaitSeconds;
};

// Fails with ErrOtherAccount unless the main account is active, then waits up
// to ctx.readyWaitSeconds for the store to load; ErrNotReady when no account
// is known then.
Task<platform::Status> ensureIntentReady(IntentContext ctx);

MessagePersonEntity makePersonEntity(const store::ChatStore& store, const model::Participant& participant);
ConversationEntity makeConversationEntity(const store::ChatStore& store, const model::Conversation& conversation);
MessageEntity makeMessageEntity(const store::ChatStore& store, const model::ChatMessage& message,
                                const model::Conversation& conversation);

// User ID → the first participant record of that ID over the chat list.
std::map<std::string, model::Participant> participantDirectory(const store::ChatStore& store);

// The message and chat a message identifier names, the thread's first page
// loaded when none of it is in memory.
Task<std::optional<std::pair<model::ChatMessage, model::Conversation>>> resolveMessageEntity(store::ChatStore& store,
                                                                                             std::string identifier);

// Whether `text` contains `search`, without regard to case and accents.
bool containsFolded(std::string_view text, std::string_view search);

template <class E>
using QueryResult = platform::Result<std::vector<E>>;

// The entity queries. A query's tasks keep their own copy of its context, so
// the query itself may go before they end.

struct MessagePersonQuery {
  IntentContext ctx;
  Task<QueryResult<MessagePersonEntity>> entitiesFor(std::vector<std::string> identifiers);
  Task<QueryResult<MessagePersonEntity>> entitiesMatching(std::string text);
  Task<QueryResult<MessagePersonEntity>> suggestedEntities();
};

struct ConversationEntityQuery {
  IntentContext ctx;
  Task<QueryResult<ConversationEntity>> entitiesFor(std::vector<std::string> identifiers);
  Task<QueryResult<ConversationEntity>> entitiesMatching(std::string text);
  Task<QueryResult<ConversationEntity>> suggestedEntities();
};

struct MessageEntityQuery {
  IntentContext ctx;
  Task<QueryResult<MessageEntity>> entitiesFor(std::vector<std::string> identifiers);
  Task<QueryResult<MessageEntity>> entitiesMatching(std::string text);
  Task<QueryResult<MessageEntity>> suggestedEntities();
};

}  // namespace app::system
