/*
 * Answers automation's lookups of people, chats and messages by identifier, by text or as
 * suggestions, with entities built from the store's records. A query method hands its context to a
 * task in the unnamed namespace; that task waits on ensureIntentReady, reads the store only after
 * it succeeds, and passes the error on otherwise. Message entities are built from person and chat
 * entities, so a change to either of those builders shows up in messages too. An identifier with
 * no match is left out of the answer and is not an error.
 */
#include "app/system/intent_entities.h"

#include <algorithm>
#include <array>

#include "app/store/chat_store.h"
#include "platform/text/text.h"

namespace app::system {

namespace {

// The array sizes in these tables are written by hand and must grow with the entries; a size
// larger than the list would leave value-initialised cases at the end.
constexpr std::array<EnumCase<Tapback>, 6> kTapbacks{{{Tapback::love, "love", "\u2764\uFE0F"},
                                                      {Tapback::haha, "haha", "\U0001F606"},
                                                      {Tapback::wow, "wow", "\U0001F62E"},
                                                      {Tapback::sad, "sad", "\U0001F622"},
                                                      {Tapback::angry, "angry", "\U0001F620"},
                                                      {Tapback::like, "like", "\U0001F44D"}}};
constexpr std::array<EnumCase<ConversationAttribute>, 3> kConversationAttributes{
    {{ConversationAttribute::group, "group", "Group"},
     {ConversationAttribute::muted, "muted", "Muted"},
     {ConversationAttribute::encrypted, "encrypted", "End-to-end encrypted"}}};
constexpr std::array<EnumCase<MessageAttribute>, 3> kMessageAttributes{{{MessageAttribute::sent, "sent", "Sent by me"},
                                                                        {MessageAttribute::edited, "edited", "Edited"},
                                                                        {MessageAttribute::unsent, "unsent", "Unsent"}}};
constexpr std::array<EnumCase<MessageType>, 1> kMessageTypes{{{MessageType::unspecified, "unspecified", "Unspecified"}}};
constexpr std::array<EnumCase<MessageEffect>, 1> kMessageEffects{{{MessageEffect::none, "none", "None"}}};

// These limits count different things: direct chats looked at, chats returned, chats looked at,
// and messages returned.
constexpr size_t kSuggestedPeople = 20;
constexpr size_t kSuggestedChats = 20;
constexpr size_t kSuggestedMessageChats = 10;
constexpr size_t kFoundMessages = 50;

// Case folded and without accents; invalid UTF-8 is folded as it is.
std::string Fold(std::string_view s) {
  // Both the text and the search term have to pass through here before they are compared; that is
  // how "eva" finds "Éva".
  auto stripped = platform::text::StripAccents(s);
  return platform::text::SimpleFold(stripped ? *stripped : std::string(s));
}

}  // namespace

// The argument only selects the overload by its type, and its value is ignored. The spans stay
// valid for the whole run because they view constants with static storage.
std::span<const EnumCase<Tapback>> AllCases(Tapback) { return kTapbacks; }
std::span<const EnumCase<ConversationAttribute>> AllCases(ConversationAttribute) { return kConversationAttributes; }
std::span<const EnumCase<MessageAttribute>> AllCases(MessageAttribute) { return kMessageAttributes; }
std::span<const EnumCase<MessageType>> AllCases(MessageType) { return kMessageTypes; }
std::span<const EnumCase<MessageEffect>> AllCases(MessageEffect) { return kMessageEffects; }

std::string personName(const IntentPerson& person) {
  if (const auto* text = std::get_if<std::string>(&person.name)) return *text;
  if (const auto* parts = std::get_if<PersonNameComponents>(&person.name)) {
    // With one part missing the other is returned alone, so no stray space appears: "Ada" and ""
    // give "Ada". If both are empty the result is empty, not "Unknown", which is kept for a name
    // holding neither form.
    if (parts->given.empty()) return parts->family;
    if (parts->family.empty()) return parts->given;
    return parts->given + " " + parts->family;
  }
  return "Unknown";
}

const platform::Error ErrNotReady = platform::Error::Sentinel("Zedadorad isn't logged in.");
const platform::Error ErrOtherAccount = platform::Error::Sentinel(
    "Zedadorad is using another account. Switch to your main account in the Account menu.");

platform::Error Unsupported(std::string text) { return platform::Error(std::move(text)); }

Task<platform::Status> ensureIntentReady(IntentContext ctx) {
  // The account is checked before the wait, so the wrong account is reported at once and not after
  // readyWaitSeconds. A context with no isMainAccount callback set is refused in the same way.
  if (!ctx.isMainAccount || !ctx.isMainAccount()) co_return platform::Fail(ErrOtherAccount);
  auto waiting = ctx.store->waitUntilLoaded(ctx.readyWaitSeconds);
  const bool ready = co_await waiting;
  if (!ready) co_return platform::Fail(ErrNotReady);
  co_return platform::Ok();
}

// The participant's id serves as entity id, identifier and handle alike. While the store has no
// account, nobody is marked as me.
MessagePersonEntity makePersonEntity(const store::ChatStore& store, const model::Participant& participant) {
  MessagePersonEntity e;
  e.id = participant.id;
  e.person.identifier = participant.id;
  e.person.name = participant.name;
  e.person.handle = participant.id;
  e.person.isMe = store.account && store.account->id == participant.id;
  return e;
}

ConversationEntity makeConversationEntity(const store::ChatStore& store, const model::Conversation& c) {
  ConversationEntity e;
  e.id = c.id;
  for (const auto& p : c.participants) {
    // The user is not a recipient of their own chat. While no account is set there is nothing to
    // compare with, and every participant is kept.
    if (store.account && p.id == store.account->id) continue;
    e.recipients.push_back(makePersonEntity(store, p));
  }
  e.displayName = c.name;
  e.previewText = c.snippet;
  // Only groups get a conversationName; displayName is filled for direct chats as well.
  if (c.isGroup) e.conversationName = c.name;
  e.isRead = c.unreadCount == 0;
  if (c.isGroup) e.attributes.insert(ConversationAttribute::group);
  if (c.isMuted) e.attributes.insert(ConversationAttribute::muted);
  if (c.isEncrypted) e.attributes.insert(ConversationAttribute::encrypted);
  // The store's value is divided by 1000 as a double to keep the fraction: 1500 becomes 1.5, where
  // integer division would give 1.
  e.dateLastActive = double(c.lastActivity) / 1000.0;
  return e;
}

MessageEntity makeMessageEntity(const store::ChatStore& store, const model::ChatMessage& m,
                                const model::Conversation& c) {
  MessageEntity e;
  // resolveMessageEntity splits this form again at its first bar, so the two must change together.
  // A thread id must not contain a bar; a message id may.
  e.id = m.threadID + "|" + m.id;
  model::Participant author;
  author.id = m.senderID;
  if (m.isFromMe) {
    author.name = store.account ? store.account->name : "Me";
  } else {
    // A sender's name is looked up with the thread id as well, while the user's own comes from the
    // account, or is "Me" when there is none.
    author.name = store.senderName(m.senderID, m.threadID);
  }
  e.author = makePersonEntity(store, author);
  // In a chat with unread messages, an incoming message counts as read if it is older than the
  // last activity. With lastActivity 5000, one stamped 4000 is read and one stamped 5000 is not.
  e.isRead = m.isFromMe || c.unreadCount == 0 || m.timestamp < c.lastActivity;
  if (m.isFromMe) e.attributes.insert(MessageAttribute::sent);
  if (m.isEdited) e.attributes.insert(MessageAttribute::edited);
  if (m.isUnsent) e.attributes.insert(MessageAttribute::unsent);
  e.conversation = makeConversationEntity(store, c);
  e.date = double(m.timestamp) / 1000.0;
  // The body stays unset for a message without text, so callers can tell that from a text.
  if (!m.text.empty()) e.body = m.text;
  if (store.account) {
    for (const auto& r : m.reactions) {
      // Only the user's own reaction is reported, and the first one found wins.
      if (r.senderID == store.account->id) {
        e.reaction = ReadReaction::Resolve(r.emoji);
        break;
      }
    }
  }
  return e;
}

std::map<std::string, model::Participant> participantDirectory(const store::ChatStore& store) {
  std::map<std::string, model::Participant> out;
  for (const auto& c : store.conversations) {
    // try_emplace keeps the first entry for an id, so a person in several chats appears as in the
    // earliest of them in the store's order.
    for (const auto& p : c.participants) out.try_emplace(p.id, p);
  }
  return out;
}

Task<std::optional<std::pair<model::ChatMessage, model::Conversation>>> resolveMessageEntity(store::ChatStore& store,
                                                                                             std::string identifier) {
  const size_t bar = identifier.find('|');
  // Both halves must be present: "t1", "|m1" and "t1|" are all turned down before the store is
  // asked. "t1|m|2" splits into thread "t1" and message "m|2".
  if (bar == std::string::npos || bar == 0 || bar + 1 == identifier.size()) co_return std::nullopt;
  const std::string threadID = identifier.substr(0, bar);
  const std::string messageID = identifier.substr(bar + 1);
  auto conversation = store.conversation(threadID);
  if (!conversation) co_return std::nullopt;
  // The thread is loaded before the search, since the message may not be held yet. The store is
  // taken by reference and must outlive this wait.
  auto loading = store.loadMessages(threadID);
  co_await loading;
  for (const auto& m : store.messages(threadID)) {
    if (m.id == messageID) co_return std::pair{m, *conversation};
  }
  co_return std::nullopt;
}

// Folds the search term on every call; the matching queries below fold it once before their loops
// instead.
bool containsFolded(std::string_view text, std::string_view search) {
  return Fold(text).find(Fold(search)) != std::string::npos;
}

// The queries' tasks take their own copy of the context: a query is often a
// temporary that is gone before its task resumes after a wait.
namespace {

// ---- people ----
Task<QueryResult<MessagePersonEntity>> PeopleFor(IntentContext ctx, std::vector<std::string> identifiers) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  // Built after the wait, when the store has its chats. Results follow the order of the
  // identifiers, and one given twice is answered twice.
  const auto directory = participantDirectory(*ctx.store);
  std::vector<MessagePersonEntity> out;
  for (const auto& id : identifiers) {
    if (auto it = directory.find(id); it != directory.end()) out.push_back(makePersonEntity(*ctx.store, it->second));
  }
  co_return out;
}

Task<QueryResult<MessagePersonEntity>> PeopleMatching(IntentContext ctx, std::string text) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  // Matching is left to the store's contact search; no folding is done here.
  auto searching = ctx.store->searchContacts(text);
  const auto found = co_await searching;
  std::vector<MessagePersonEntity> out;
  for (const auto& p : found) out.push_back(makePersonEntity(*ctx.store, p));
  co_return out;
}

Task<QueryResult<MessagePersonEntity>> SuggestedPeople(IntentContext ctx) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  const auto& store = *ctx.store;
  std::vector<MessagePersonEntity> out;
  size_t taken = 0;
  for (const auto& c : store.conversations) {
    if (taken == kSuggestedPeople) break;
    if (c.isGroup) continue;
    // Counted per direct chat, even if it yields nobody. The same person in two direct chats is
    // suggested twice.
    ++taken;
    for (const auto& p : c.participants) {
      if (store.account && p.id == store.account->id) continue;
      out.push_back(makePersonEntity(store, p));
      break;
    }
  }
  co_return out;
}

// ---- chats ----
Task<QueryResult<ConversationEntity>> ChatsFor(IntentContext ctx, std::vector<std::string> identifiers) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  std::vector<ConversationEntity> out;
  for (const auto& id : identifiers) {
    if (auto c = ctx.store->conversation(id)) out.push_back(makeConversationEntity(*ctx.store, *c));
  }
  co_return out;
}

Task<QueryResult<ConversationEntity>> ChatsMatching(IntentContext ctx, std::string text) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  const std::string folded = Fold(text);
  std::vector<ConversationEntity> out;
  for (const auto& c : ctx.store->conversations) {
    // An empty search text is found at position 0 of any name, so it returns every chat.
    if (Fold(c.name).find(folded) != std::string::npos) out.push_back(makeConversationEntity(*ctx.store, c));
  }
  co_return out;
}

Task<QueryResult<ConversationEntity>> SuggestedChats(IntentContext ctx) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  std::vector<ConversationEntity> out;
  for (const auto& c : ctx.store->conversations) {
    if (out.size() == kSuggestedChats) break;
    out.push_back(makeConversationEntity(*ctx.store, c));
  }
  co_return out;
}

// ---- messages ----
Task<QueryResult<MessageEntity>> MessagesFor(IntentContext ctx, std::vector<std::string> identifiers) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  std::vector<MessageEntity> out;
  for (auto& id : identifiers) {
    auto resolving = resolveMessageEntity(*ctx.store, std::move(id));
    // Messages are resolved one after another, which keeps the answers in the order asked.
    if (auto found = co_await resolving) out.push_back(makeMessageEntity(*ctx.store, found->first, found->second));
  }
  co_return out;
}

Task<QueryResult<MessageEntity>> MessagesMatching(IntentContext ctx, std::string text) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  const std::string folded = Fold(text);
  std::vector<MessageEntity> out;
  for (const auto& c : ctx.store->conversations) {
    // Searches only what the store already holds; unlike the lookup by identifier, no thread is
    // loaded here.
    const auto& messages = ctx.store->messages(c.id);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (Fold(it->text).find(folded) != std::string::npos) out.push_back(makeMessageEntity(*ctx.store, *it, c));
    }
  }
  // Sorting comes before the cut, so the 50 kept are the newest across all chats and not those of
  // the first chats. Equal dates keep the order in which they were found.
  std::ranges::stable_sort(out, [](const MessageEntity& a, const MessageEntity& b) { return a.date > b.date; });
  if (out.size() > kFoundMessages) out.resize(kFoundMessages);
  co_return out;
}

Task<QueryResult<MessageEntity>> SuggestedMessages(IntentContext ctx) {
  auto checking = ensureIntentReady(ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  std::vector<MessageEntity> out;
  size_t taken = 0;
  for (const auto& c : ctx.store->conversations) {
    // Counts chats looked at, not messages found: the eleventh chat ends the loop even if the
    // first ten gave nothing.
    if (taken++ == kSuggestedMessageChats) break;
    const auto& messages = ctx.store->messages(c.id);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      // Walking backwards stops at the user's last message in the chat that has not been unsent,
      // so each chat gives at most one.
      if (it->isFromMe && !it->isUnsent) {
        out.push_back(makeMessageEntity(*ctx.store, *it, c));
        break;
      }
    }
  }
  co_return out;
}

}  // namespace

// This and the methods below are plain functions, not coroutines: ctx is copied into the task's
// parameter during the call. With co_await in the body, the task would depend on the query object
// staying alive.
Task<QueryResult<MessagePersonEntity>> MessagePersonQuery::entitiesFor(std::vector<std::string> identifiers) {
  return PeopleFor(ctx, std::move(identifiers));
}
Task<QueryResult<MessagePersonEntity>> MessagePersonQuery::entitiesMatching(std::string text) {
  return PeopleMatching(ctx, std::move(text));
}
Task<QueryResult<MessagePersonEntity>> MessagePersonQuery::suggestedEntities() { return SuggestedPeople(ctx); }

Task<QueryResult<ConversationEntity>> ConversationEntityQuery::entitiesFor(std::vector<std::string> identifiers) {
  return ChatsFor(ctx, std::move(identifiers));
}
Task<QueryResult<ConversationEntity>> ConversationEntityQuery::entitiesMatching(std::string text) {
  return ChatsMatching(ctx, std::move(text));
}
Task<QueryResult<ConversationEntity>> ConversationEntityQuery::suggestedEntities() { return SuggestedChats(ctx); }

Task<QueryResult<MessageEntity>> MessageEntityQuery::entitiesFor(std::vector<std::string> identifiers) {
  return MessagesFor(ctx, std::move(identifiers));
}
Task<QueryResult<MessageEntity>> MessageEntityQuery::entitiesMatching(std::string text) {
  return MessagesMatching(ctx, std::move(text));
}
Task<QueryResult<MessageEntity>> MessageEntityQuery::suggestedEntities() { return SuggestedMessages(ctx); }

}  // namespace app::system
