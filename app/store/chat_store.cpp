#include "app/store/chat_store.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/mainloop/sleep.h"

namespace app::store {

using bridge::Call;
using model::ConnectionState;
using platform::Result;
using platform::Status;

namespace {
// The outgoing folder of the directory the core was started on.
class CoreOutgoingFolder : public OutgoingMedia {
 public:
  explicit CoreOutgoingFolder(bridge::CoreBridge& core) : core_(core) {}
  Result<std::filesystem::path> prepareOutgoingFile(const std::filesystem::path& file) override {
    // Set once when the core starts, before anything can be sent.
    if (core_.dataDirectory().empty()) return platform::Fail("the core has not been started");
    return OutgoingFolder(core_.dataDirectory()).prepareOutgoingFile(file);
  }

 private:
  bridge::CoreBridge& core_;
};
}  // namespace

ChatStore::ChatStore(platform::mainloop::Env& env, Options o)
    : core_(o.core),
      env_(env),
      contacts_(o.contacts),
      importer_(o.importer),
      media_(o.media),
      fileTypes_(o.fileTypes ? o.fileTypes : &platform::mime::SystemRegistry()),
      defaults_(o.defaults),
      demoFolder_(std::move(o.demoFolder)),
      standardOutput_(std::move(o.standardOutput)) {
  if (!importer_) {
    ownImporter_ = std::make_unique<MemoryHistoryImporter>();
    importer_ = ownImporter_.get();
  }
  if (!media_) {
    ownMedia_ = std::make_unique<CoreOutgoingFolder>(*core_);
    media_ = ownMedia_.get();
  }
  if (!standardOutput_) {
    standardOutput_ = [](std::string_view l) { std::printf("%.*s\n", int(l.size()), l.data()); };
  }
  unseenReactionsKey_ = o.activeAccountKey.empty() ? "UnseenReactions" : "UnseenReactions." + o.activeAccountKey;
  loadUnseenReactions();
  core_->onEvent = [this](const bridge::CoreEvent& event) { handleEvent(event); };
}

ChatStore::~ChatStore() {
  tasks_.CancelAll();
  fileWork_.Close();
  core_->onEvent = nullptr;
  if (flushSource_) env_.cancel(*flushSource_);
  for (auto& [key, id] : typingTimers_) env_.cancel(id);
}

// ---------------------------------------------------------------- changes

void ChatStore::notify(Change change) {
  if (change.kind == Change::Kind::conversations) unpinnedChatsChange_ = true;
  queue(std::move(change));
}

void ChatStore::queue(Change change) {
  if (queuedChanges_.empty() && !flushSource_) {
    // Before GTK draws (its redraw runs at G_PRIORITY_HIGH_IDLE + 20) and after the
    // current burst of core messages at the default priority.
    flushSource_ = env_.idle(G_PRIORITY_HIGH_IDLE, [this] {
      flushSource_.reset();
      flushChanges();
    });
  }
  if (std::find(queuedChanges_.begin(), queuedChanges_.end(), change) != queuedChanges_.end()) return;
  queuedChanges_.push_back(std::move(change));
}

void ChatStore::flushChanges() {
  deliveredChats_.all = allChatsChanged_ || std::exchange(unpinnedChatsChange_, false);
  deliveredChats_.ids.clear();
  updateDerivedChats();
  auto batch = std::move(queuedChanges_);
  queuedChanges_.clear();
  for (const auto& c : batch) changes.Publish(c);
}

void ChatStore::chatChanged(const std::string& threadID) {
  if (!allChatsChanged_) changedChats_.insert(threadID);
  queue(Change::conversations());
}

void ChatStore::allChatsChanged() {
  allChatsChanged_ = true;
  changedChats_.clear();
  queue(Change::conversations());
}

void ChatStore::updateDerivedChats() {
  const bool nicknames = contacts_ && contacts_->prefersNicknames();
  auto putInList = [&](const Conversation& c) {
    auto& list = c.requestList ? requests : conversations;
    if (nicknames) {
      list.put(applyingNicknames(c));
    } else {
      list.put(c);
    }
  };
  if (allChatsChanged_) {
    allChatsChanged_ = false;
    conversations.clear();
    requests.clear();
    for (const auto& [id, c] : conversationsByID) putInList(c);
    return;
  }
  // A chat kept in the same list is updated in place and moved in its order;
  // one that changed lists or went is taken out of the other. O(log n) a chat.
  for (const auto& id : changedChats_) {
    auto it = conversationsByID.find(id);
    if (it == conversationsByID.end()) {
      conversations.erase(id);
      requests.erase(id);
      continue;
    }
    (it->second.requestList ? conversations : requests).erase(id);
    putInList(it->second);
  }
  deliveredChats_.ids = std::move(changedChats_);
  changedChats_.clear();
}

void ChatStore::sortMessages(std::vector<ChatMessage>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; });
}

// ---------------------------------------------------------------- lookups

std::optional<Conversation> ChatStore::conversation(const std::string& id) const {
  auto it = conversationsByID.find(id);
  if (it == conversationsByID.end()) return std::nullopt;
  return applyingNicknames(it->second);
}

const std::vector<ChatMessage>& ChatStore::messages(const std::string& threadID) const {
  static const std::vector<ChatMessage> kNone;
  auto it = messagesByThread.find(threadID);
  return it == messagesByThread.end() ? kNone : it->second;
}

std::optional<Participant> ChatStore::participant(const std::string& userID, const std::string& threadID) const {
  auto it = conversationsByID.find(threadID);
  if (it == conversationsByID.end()) return std::nullopt;
  for (const auto& p : it->second.participants) {
    if (p.id == userID) return applyingNickname(p);
  }
  return std::nullopt;
}

std::string ChatStore::senderName(const std::string& senderID, const std::string& threadID) const {
  if (account && senderID == account->id) return "You";
  if (auto p = participant(senderID, threadID)) return p->name;
  return "Unknown";
}

Participant ChatStore::applyingNickname(Participant p) const {
  if (!contacts_ || !contacts_->prefersNicknames()) return p;
  auto contact = contacts_->contactID(p.id, p.name);
  if (!contact) return p;
  auto nick = contacts_->nickname(*contact);
  if (!nick || nick->empty()) return p;
  p.realName = p.name;
  p.name = *nick;
  return p;
}

static void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

Conversation ChatStore::applyingNicknames(Conversation c) const {
  if (!contacts_ || !contacts_->prefersNicknames()) return c;
  std::string title = c.name;
  std::optional<std::string> remembered;
  for (auto& p : c.participants) {
    std::string oldName = p.name;
    p = applyingNickname(std::move(p));
    if (p.name == oldName) continue;
    if (!account || p.id != account->id) remembered = p.name;
    if (c.isGroup && !c.hasCustomName && !oldName.empty()) ReplaceAll(title, oldName, p.name);
  }
  if (c.isGroup) {
    if (!c.hasCustomName && title != c.name) {
      c.realName = c.name;
      c.name = title;
    }
  } else if (remembered) {
    c.realName = c.name;
    c.name = *remembered;
  }
  return c;
}

void ChatStore::contactNamesChanged() {
  tasks_.Spawn([](ChatStore* self) -> Task<> {
    platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
    co_await nextTurn;
    self->allChatsChanged();
    for (const auto& [id, list] : self->messagesByThread) self->notify(Change::messages(id));
  }(this));
}

Task<platform::Result<bool>> ChatStore::waitUntilLoaded(int seconds) {
  return lifetime_.bind([](ChatStore* self, int seconds) -> Task<platform::Result<bool>> {
    for (int i = 0; i < 2 * seconds; ++i) {
      if (self->account && !self->conversations.empty()) co_return true;
      platform::mainloop::Sleep pause{self->env_, std::chrono::milliseconds(500)};
      co_await pause;
    }
    co_return self->account.has_value();
  }(this, seconds));
}

void ChatStore::later(std::function<Task<>()> op) {
  struct Run {
    static Task<> Go(std::function<Task<>()> op) {
      platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
      co_await nextTurn;
      auto task = op();
      co_await task;
    }
  };
  tasks_.Spawn(Run::Go(std::move(op)));
}

void ChatStore::reset() {
  account.reset();
  isChatListLoaded = false;
  conversations.clear();
  requests.clear();
  conversationsByID.clear();
  changedChats_.clear();
  allChatsChanged_ = false;
  messagesByThread.clear();
  hasMoreHistoryByThread.clear();
  typing.clear();
  presence.clear();
  for (auto& [key, id] : typingTimers_) env_.cancel(id);
  typingTimers_.clear();
  themesRefreshed.clear();
  markedUnread.clear();
  downloadedFiles.clear();
  sendFailures.clear();
  saveUnseenReactions({});
  notify(Change::conversations());
}

// ---------------------------------------------------------------- events

template <class T>
std::optional<T> ChatStore::decodePayload(const bridge::CoreEvent& event, std::string_view typeName) {
  auto v = bridge::DecodeEvent<T>(event);
  if (!v) {
    env_.log("CoreBridge: failed to decode event " + std::string(typeName) + ": " + v.error().Text());
    return std::nullopt;
  }
  return std::move(*v);
}

void ChatStore::handleEvent(std::string_view name, const std::string& message) {
  auto doc = platform::json::Document::Parse(message);
  if (!doc) {
    env_.log("CoreBridge: failed to decode event " + std::string(name) + ": " + doc.error().Text());
    return;
  }
  handleEvent(bridge::CoreEvent{name, message, doc->Root()});
}

void ChatStore::handleEvent(const bridge::CoreEvent& event) {
  using namespace model;
  const std::string_view name = event.name;
  if (name == "state") {
    if (auto e = decodePayload<StateEvent>(event, "StateEvent")) applyState(*e);
  } else if (name == "thread") {
    if (auto e = decodePayload<Conversation>(event, "Conversation")) applyThread(std::move(*e));
  } else if (name == "threadsLoaded") {
    if (!isChatListLoaded) {
      isChatListLoaded = true;
      notify(Change::conversations());
    }
  } else if (name == "threadRemoved") {
    if (auto e = decodePayload<ThreadRemovedEvent>(event, "ThreadRemovedEvent")) {
      if (listRequests_ > 0) changedDuringList_[e->threadID] = std::nullopt;
      bool had = conversationsByID.erase(e->threadID) > 0;
      had = messagesByThread.erase(e->threadID) > 0 || had;
      if (had) chatChanged(e->threadID);
    }
  } else if (name == "message") {
    if (auto e = decodePayload<ChatMessage>(event, "ChatMessage")) {
      insert(*e);
      messageEvents.Publish(*e);
    }
  } else if (name == "reaction") {
    if (auto e = decodePayload<ReactionEvent>(event, "ReactionEvent")) {
      recordUnseenReaction(*e);
      reactionEvents.Publish(*e);
    }
  } else if (name == "threadRead") {
    if (auto e = decodePayload<ThreadReadEvent>(event, "ThreadReadEvent")) {
      clearUnseenReactions(e->threadID, e->timestamp);
      threadReadEvents.Publish(*e);
    }
  } else if (name == "messageRemoved") {
    if (auto e = decodePayload<MessageRemovedEvent>(event, "MessageRemovedEvent")) {
      auto it = messagesByThread.find(e->threadID);
      if (it != messagesByThread.end() &&
          std::erase_if(it->second, [&](const ChatMessage& m) { return m.id == e->messageID; }) > 0) {
        notify(Change::messages(e->threadID));
      }
    }
  } else if (name == "pendingResolved") {
    if (auto e = decodePayload<PendingResolvedEvent>(event, "PendingResolvedEvent")) applyPendingResolved(*e);
  } else if (name == "typing") {
    if (auto e = decodePayload<TypingEvent>(event, "TypingEvent")) applyTyping(*e);
  } else if (name == "presence") {
    if (auto e = decodePayload<PresenceEvent>(event, "PresenceEvent")) applyPresence(*e);
  } else if (name == "readReceipt") {
    if (auto e = decodePayload<ReadReceiptEvent>(event, "ReadReceiptEvent"))
      applyReceipt(e->threadID, e->readerID, e->timestamp, false);
  } else if (name == "deliveryReceipt") {
    if (auto e = decodePayload<DeliveryReceiptEvent>(event, "DeliveryReceiptEvent"))
      applyReceipt(e->threadID, e->userID, e->timestamp, true);
  }
}

void ChatStore::applyState(const model::StateEvent& e) {
  bool changed = connectionState != e.state;
  connectionState = e.state;
  if (e.state == ConnectionState::loggedOut) {
    changed = changed || account.has_value();
    reset();
  } else if (e.account && account != e.account) {
    account = e.account;
    changed = true;
  }
  if (changed) notify(Change::connection());
}

void ChatStore::applyThread(Conversation c) {
  if (listRequests_ > 0) changedDuringList_[c.id] = c;
  auto it = conversationsByID.find(c.id);
  if (it != conversationsByID.end() && it->second == c) return;  // nothing to show anew
  std::string id = c.id;
  if (it == conversationsByID.end()) {
    conversationsByID.emplace(id, std::move(c));
  } else {
    it->second = std::move(c);
  }
  chatChanged(id);
}

void ChatStore::insert(ChatMessage message) {
  auto it = messagesByThread.find(message.threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  const std::string threadID = message.threadID;
  const std::string senderID = message.senderID;
  const bool fromMe = message.isFromMe;
  auto same = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == message.id; });
  if (same != list.end()) {
    if (!message.pendingID) message.pendingID = same->pendingID;
    if (*same == message) {
      if (!fromMe) clearTyping(senderID, threadID);
      return;  // already shown as it is
    }
    *same = std::move(message);
  } else {
    if (message.pendingID && *message.pendingID != message.id) {
      const std::string& pid = *message.pendingID;
      std::erase_if(list, [&](const ChatMessage& m) { return m.id == pid; });
      sendFailures.erase(pid);
    }
    auto pos = list.end();
    while (pos != list.begin() && std::prev(pos)->timestamp > message.timestamp) --pos;
    list.insert(pos, std::move(message));
  }
  if (!fromMe) clearTyping(senderID, threadID);
  notify(Change::messages(threadID));
}

void ChatStore::applyPendingResolved(const model::PendingResolvedEvent& e) {
  auto it = messagesByThread.find(e.threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  auto pending = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == e.pendingID; });
  if (pending == list.end()) return;
  if (e.error) {
    auto failure = sendFailures.find(e.pendingID);
    if (pending->status == ChatMessage::Status::failed && failure != sendFailures.end() && failure->second == *e.error) {
      return;  // already shown as failed for this reason
    }
    pending->status = ChatMessage::Status::failed;
    sendFailures[e.pendingID] = *e.error;
  } else if (e.messageID &&
             std::any_of(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == *e.messageID; })) {
    list.erase(pending);
  } else {
    return;  // the sent message has not arrived yet: the pending one stays as it is
  }
  notify(Change::messages(e.threadID));
}

void ChatStore::applyTyping(const model::TypingEvent& e) {
  std::string key = e.threadID + "|" + e.senderID;
  if (auto t = typingTimers_.find(key); t != typingTimers_.end()) {
    env_.cancel(t->second);
    typingTimers_.erase(t);
  }
  if (!e.isTyping) {
    clearTyping(e.senderID, e.threadID);
    return;
  }
  bool added = typing[e.threadID].insert(e.senderID).second;
  // Cancelled when the store goes.
  typingTimers_[key] = env_.after(std::chrono::seconds(8), [this, sender = e.senderID, thread = e.threadID] {
    clearTyping(sender, thread);
  });
  if (added) notify(Change::typing(e.threadID));
}

void ChatStore::clearTyping(const std::string& senderID, const std::string& threadID) {
  if (auto t = typingTimers_.find(threadID + "|" + senderID); t != typingTimers_.end()) {
    env_.cancel(t->second);
    typingTimers_.erase(t);
  }
  auto it = typing.find(threadID);
  if (it == typing.end()) return;
  if (it->second.erase(senderID)) notify(Change::typing(threadID));
}

void ChatStore::applyPresence(const model::PresenceEvent& e) {
  auto it = presence.find(e.userID);
  model::PresenceEvent next = e;
  if (!e.isOnline && e.lastSeen == 0) {
    int64_t lastSeen = 0;
    if (it != presence.end()) lastSeen = it->second.isOnline ? env_.nowMillis() : it->second.lastSeen;
    next = model::PresenceEvent{e.userID, false, lastSeen};
  }
  if (it != presence.end() && it->second == next) return;
  presence.insert_or_assign(e.userID, std::move(next));
  notify(Change::presence(e.userID));
}

void ChatStore::applyReceipt(const std::string& threadID, const std::string& userID, int64_t ts, bool delivery) {
  auto it = conversationsByID.find(threadID);
  if (it == conversationsByID.end()) return;
  auto p = std::find_if(it->second.participants.begin(), it->second.participants.end(),
                        [&](const Participant& x) { return x.id == userID; });
  if (p == it->second.participants.end()) return;
  if (delivery) {
    bool newer = p->deliveredWatermark ? ts > *p->deliveredWatermark : ts > 0;
    if (!newer) return;
    p->deliveredWatermark = ts;
  } else {
    if (p->readWatermark == ts) return;
    p->readWatermark = ts;  // also when older: the core's word holds
  }
  notify(Change::messages(threadID));
}

void ChatStore::recordUnseenReaction(const model::ReactionEvent& e) {
  int64_t now = env_.nowMillis();
  if (now - e.timestamp > 86'399'999) return;
  if (auto it = unseenReactions.find(e.threadID); it != unseenReactions.end() && it->second >= e.timestamp) return;
  auto map = unseenReactions;
  map[e.threadID] = e.timestamp;
  saveUnseenReactions(std::move(map));
  chatChanged(e.threadID);
}

void ChatStore::clearUnseenReactions(const std::string& threadID, int64_t upTo) {
  auto it = unseenReactions.find(threadID);
  if (it == unseenReactions.end() || upTo < it->second) return;
  auto map = unseenReactions;
  map.erase(threadID);
  saveUnseenReactions(std::move(map));
  chatChanged(threadID);
}

void ChatStore::saveUnseenReactions(std::map<std::string, int64_t> map) {
  unseenReactions = std::move(map);
  platform::IgnoreError(defaults_->SetJson(unseenReactionsKey_, model::Encode(unseenReactions).value_or("{}")),
              "an encoded map is always one JSON value");
}

void ChatStore::loadUnseenReactions() {
  auto text = defaults_->Json(unseenReactionsKey_);
  if (!text) return;
  auto map = model::Decode<std::map<std::string, int64_t>>(*text);
  if (map) unseenReactions = std::move(*map);  // one value of another type discards the whole map
}

void ChatStore::logFailure(std::string line) {
  standardOutput_(line);
  core_->log(std::move(line));
}

}  // namespace app::store
