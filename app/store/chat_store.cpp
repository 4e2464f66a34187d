/*
 * Holds the account's chats, messages, typing, presence and unseen reactions in memory and keeps
 * them in step with the core's events. An event enters through handleEvent, is decoded and applied
 * to the raw maps, and the resulting changes wait in one queue. An idle callback then brings the
 * derived chat lists up to date and publishes the batch, so subscribers read finished state.
 * Beside each message list run an index from id to time and a log of edits. Code that alters a
 * list must record the edit before the alteration, with the old length, and call reindexed after
 * one that changes its length or storage.
 */
#include "app/store/chat_store.h"

#include <algorithm>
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

// The core and the defaults must be there, since both are used before the constructor ends.
// Contacts may be null, and a null media gets the fallback below.
ChatStore::ChatStore(platform::mainloop::Env& env, Options o)
    : core_(o.core),
      env_(env),
      contacts_(o.contacts),
      importer_(o.importer),
      media_(o.media),
      fileTypes_(o.fileTypes),
      defaults_(o.defaults),
      demoFolder_(std::move(o.demoFolder)),
      standardOutput_(std::move(o.standardOutput)),
      hiddenMessagesLimit_(o.hiddenMessagesLimit) {
  // Here media_ is a plain pointer in both cases; ownMedia_ holds the object only when the caller
  // passed none.
  if (!media_) {
    ownMedia_ = std::make_unique<CoreOutgoingFolder>(*core_);
    media_ = ownMedia_.get();
  }
  // Each account has its own entry: the key "a1" gives "UnseenReactions.a1", an empty key the bare
  // name.
  unseenReactionsKey_ = o.activeAccountKey.empty() ? "UnseenReactions" : "UnseenReactions." + o.activeAccountKey;
  loadUnseenReactions();
  // Set last, so the stored reactions are loaded before an event can change them. The callback
  // holds `this`, which is why the destructor takes it away.
  core_->onEvent = [this](const bridge::CoreEvent& event) { handleEvent(event); };
}

ChatStore::~ChatStore() {
  tasks_.CancelAll();
  fileWork_.Close();
  core_->onEvent = nullptr;
  // The idle callbacks and timers capture `this`, so one still pending would run on a destroyed
  // store.
  if (flushSource_) env_.cancel(*flushSource_);
  for (auto& [key, id] : typingTimers_) env_.cancel(id);
  for (auto& [thread, id] : indexIdles_) env_.cancel(id);
}

// ---------------------------------------------------------------- changes

void ChatStore::notify(Change change) {
  // Whoever changed a chat's list from outside said so here: its index is made anew.
  if (change.kind == Change::Kind::messages) {
    // The index recognises its list by address and length only. A list altered in place from
    // outside can keep both, so the index has to be dropped by hand.
    messageIndex_.erase(change.id);
    // Where the change lies is unknown, so the edit counts as touching the whole list and
    // messagesChangedSince answers nothing across it.
    openEdit(change.id, 0).whole = true;
    if (shownChats_.contains(change.id)) indexInSlices(change.id);
  }
  // A change told from outside names no chat, so the next flush reports all chats as changed.
  // chatChanged and allChatsChanged call queue directly and do not pass here.
  if (change.kind == Change::Kind::conversations) unpinnedChatsChange_ = true;
  queue(std::move(change));
}

// Finds or starts the chat's log. `known` is the oldest version from which the log can still tell
// what changed.
ChatStore::EditLog& ChatStore::editLog(const std::string& threadID) {
  auto [it, made] = editLogs_.try_emplace(threadID);
  if (made) {
    it->second.known = editVersion_;  // what happened before is not known
    it->second.size = messages(threadID).size();
  }
  return it->second;
}

// Changes gather in one open edit until messagesVersion seals the log; the next change then opens
// an edit with a new version. A fresh edit has front and back equal to the full length, meaning
// nothing touched yet, and its callers narrow them.
ChatStore::MessagesEdit& ChatStore::openEdit(const std::string& threadID, size_t size) {
  EditLog& log = editLog(threadID);
  if (log.sealed || log.edits.empty()) {
    log.edits.push_back({++editVersion_, false, size, size});
    log.sealed = false;
    if (log.edits.size() > kEditLogLength) {
      // A reader at the dropped edit's version has already seen that edit and can still be
      // answered; an older reader cannot.
      log.known = log.edits.front().version;
      log.edits.pop_front();
    }
  }
  return log.edits.back();
}

// Takes the length before the change. In a list of 10, removing the message at 3 keeps 3 in front
// and 6 behind; inserting at 3 removes none and keeps 3 and 7.
void ChatStore::recordEdit(const std::string& threadID, size_t size, size_t at, size_t removed) {
  recordKept(threadID, size, at, size - at - removed);
}

void ChatStore::recordKept(const std::string& threadID, size_t size, size_t front, size_t back) {
  const bool outside = size != editLog(threadID).size;  // the list changed meanwhile, unannounced
  MessagesEdit& edit = openEdit(threadID, size);
  edit.whole = edit.whole || outside;
  // Several changes in one edit keep only what none of them touched, hence the smaller count at
  // either end.
  edit.front = std::min(edit.front, front);
  edit.back = std::min(edit.back, back);
}

// Counts how many times a chat is shown, so it becomes hidden only when the last showing ends.
// Ending one that was not begun does nothing.
void ChatStore::setShown(const std::string& threadID, bool shown) {
  if (shown) {
    ++shownChats_[threadID];
    indexInSlices(threadID);
    return;
  }
  auto it = shownChats_.find(threadID);
  if (it == shownChats_.end()) return;
  if (--it->second > 0) return;
  shownChats_.erase(it);
  keepHiddenChatsWithinLimit();
}

// Drops the messages of hidden chats, the longest unopened first, until the rest fit the limit.
// With a limit of 1,000 and hidden chats of 600, 500 and 300 messages, opened in that order, the
// total of 1,400 falls to 800 after the first and the others stay. The chat in `loading`, which
// may be null, counts towards the total but is not dropped.
void ChatStore::keepHiddenChatsWithinLimit(const std::string* loading) {
  size_t hidden = 0;
  std::vector<std::pair<uint64_t, std::string>> candidates;  // by opening, oldest first
  for (const auto& [id, list] : messagesByThread) {
    if (shownChats_.contains(id)) continue;
    hidden += list.size();
    if (loading && id == *loading) continue;
    auto opened = openedAt_.find(id);
    // A chat with no recorded opening gets 0 and so sorts among the first to go.
    candidates.emplace_back(opened == openedAt_.end() ? 0 : opened->second, id);
  }
  if (hidden <= hiddenMessagesLimit_) return;
  std::sort(candidates.begin(), candidates.end());
  // The account's messages the service has not taken (sending, or failed
  // until sent again) are nowhere but here: their chat keeps its messages.
  auto holdsUnsent = [](const MessageList& list) {
    return std::any_of(list.rbegin(), list.rend(), [](const ChatMessage& m) {
      return m.isFromMe && m.status != ChatMessage::Status::sent;
    });
  };
  for (const auto& [opened, id] : candidates) {
    if (hidden <= hiddenMessagesLimit_) break;
    auto it = messagesByThread.find(id);
    if (holdsUnsent(it->second)) continue;
    hidden -= it->second.size();
    messagesByThread.erase(it);
    hasMoreHistoryByThread.erase(id);  // paged anew from the newest page when shown again
    messageIndex_.erase(id);
    openedAt_.erase(id);
    forgetEdits(id);
    messagesChanged(id);
  }
}

void ChatStore::forgetEdits(const std::string& threadID) {
  editLogs_.erase(threadID);
  ++editVersion_;  // a version read before is older than any new log knows
}

// Reading the version seals the open edit, so a later change gets a higher number and the reader
// can tell it apart. The present length becomes the one later changes are checked against.
uint64_t ChatStore::messagesVersion(const std::string& threadID) {
  EditLog& log = editLog(threadID);
  log.sealed = true;
  log.size = messages(threadID).size();
  return log.edits.empty() ? log.known : log.edits.back().version;
}

// Tells how many messages at the front and at the back are the same as at `version`; nothing means
// the reader must take the whole list anew. If a list of 10 lost the message at 3 since then, the
// answer is 3 and 6 for the 9 left.
std::optional<ChatStore::MessagesKept> ChatStore::messagesChangedSince(const std::string& threadID,
                                                                      uint64_t version) const {
  auto it = editLogs_.find(threadID);
  if (it == editLogs_.end() || version < it->second.known) return std::nullopt;
  const size_t size = messages(threadID).size();
  if (size != it->second.size) return std::nullopt;  // changed from outside, not announced yet
  size_t front = size, back = size;
  for (const auto& edit : it->second.edits) {
    if (edit.version <= version) continue;
    if (edit.whole) return std::nullopt;
    front = std::min(front, edit.front);
    back = std::min(back, edit.back);
  }
  front = std::min(front, size);
  // The two kept parts must not overlap. With no edit since `version` both counts equal the
  // length, and the answer is the whole list in front and 0 behind.
  return MessagesKept{front, std::min(back, size - front)};
}

// For the store's own changes: unlike notify it leaves the index and the edit log alone, because
// the caller has kept them in step.
void ChatStore::messagesChanged(const std::string& threadID) { queue(Change::messages(threadID)); }

void ChatStore::queue(Change change) {
  if (queuedChanges_.empty() && !flushSource_) {
    // Before GTK draws (its redraw runs at G_PRIORITY_HIGH_IDLE + 20) and after the
    // current burst of core messages at the default priority.
    flushSource_ = env_.idle(G_PRIORITY_HIGH_IDLE, [this] {
      // Cleared before the flush, so that a change queued by a subscriber during it can arrange
      // the next one.
      flushSource_.reset();
      flushChanges();
    });
  }
  // An equal change already waiting is enough, since subscribers read the state at the flush and
  // not at the time of queueing.
  if (std::find(queuedChanges_.begin(), queuedChanges_.end(), change) != queuedChanges_.end()) return;
  queuedChanges_.push_back(std::move(change));
}

void ChatStore::flushChanges() {
  // Has to be read before updateDerivedChats, which clears allChatsChanged_.
  deliveredChats_.all = allChatsChanged_ || std::exchange(unpinnedChatsChange_, false);
  deliveredChats_.ids.clear();
  updateDerivedChats();
  // The batch is taken out first, because a subscriber may queue further changes while this loop
  // publishes.
  auto batch = std::move(queuedChanges_);
  queuedChanges_.clear();
  for (const auto& c : batch) changes.Publish(c);
}

void ChatStore::chatChanged(const std::string& threadID) {
  // Once all chats are due for rebuilding, single ids add nothing.
  if (!allChatsChanged_) changedChats_.insert(threadID);
  queue(Change::conversations());
}

void ChatStore::allChatsChanged() {
  allChatsChanged_ = true;
  changedChats_.clear();
  queue(Change::conversations());
}

// Rebuilds or patches the two lists from conversationsByID, which keeps the chats under their own
// names. Nicknames go only into the copies put in the lists, so turning them off needs no more
// than a rebuild.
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
  // A moved-from set has no guaranteed content, so it is emptied explicitly.
  changedChats_.clear();
}

namespace {
// A stable sort by time that moves each message about once: the times and
// places are sorted, then the messages follow the permutation's cycles (a
// sort of the messages themselves moved each of 50,000 about 16 times).
template <class List>
void SortByTime(List& list) {
  auto byTime = [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; };
  if (std::is_sorted(list.begin(), list.end(), byTime)) return;
  std::vector<std::pair<int64_t, size_t>> order;  // time, place
  order.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) order.emplace_back(list[i].timestamp, i);
  // The place is the second part of the pair, so equal times keep their old order although
  // std::sort itself is not stable.
  std::sort(order.begin(), order.end());
  std::vector<bool> placed(list.size(), false);
  for (size_t start = 0; start < list.size(); ++start) {
    if (placed[start] || order[start].second == start) continue;
    // Follows one cycle with a single message held aside. For times 30, 10, 20 the sources are
    // places 1, 2, 0: 30 is held, 10 moves to place 0, 20 to place 1, and 30 goes into place 2.
    ChatMessage held = std::move(list[start]);
    size_t at = start;
    while (order[at].second != start) {
      list[at] = std::move(list[order[at].second]);
      placed[at] = true;
      at = order[at].second;
    }
    list[at] = std::move(held);
    placed[at] = true;
  }
}
}  // namespace

void ChatStore::sortMessages(std::vector<ChatMessage>& list) { SortByTime(list); }
void ChatStore::sortMessages(MessageList& list) { SortByTime(list); }

// ---------------------------------------------------------------- lookups

std::optional<Conversation> ChatStore::conversation(const std::string& id) const {
  auto it = conversationsByID.find(id);
  if (it == conversationsByID.end()) return std::nullopt;
  return applyingNicknames(it->second);
}

namespace {

// Orders messages by time, and times against messages, for the binary searches.
struct ByTime {
  bool operator()(const ChatMessage& a, int64_t t) const { return a.timestamp < t; }
  bool operator()(int64_t t, const ChatMessage& a) const { return t < a.timestamp; }
};

}  // namespace

// Extends the index from where it stopped up to `end`. The order check looks back one message, so
// it also covers the seam between two slices.
void ChatStore::indexMessages(MessageIndex& index, const MessageList& list, size_t end) {
  for (size_t i = index.built; i < end; ++i) {
    index.times.insert_or_assign(list[i].id, list[i].timestamp);
    if (i > 0 && list[i].timestamp < list[i - 1].timestamp) index.inOrder = false;
  }
  index.built = end;
}

void ChatStore::startIndex(MessageIndex& index, const MessageList& list) {
  index.times.clear();
  index.times.reserve(list.size());
  index.inOrder = true;
  index.built = 0;
  // Address and length identify the list this index belongs to; the look-ups compare them to
  // notice a list that was replaced or moved.
  index.data = list.data();
  index.size = list.size();
}

// Returns a complete index: it starts again if the list is not the one indexed, and finishes at
// once one that was still being built in slices.
ChatStore::MessageIndex& ChatStore::messageIndex(const std::string& threadID, const MessageList& list) {
  MessageIndex& index = messageIndex_[threadID];
  if (index.data != list.data() || index.size != list.size()) {
    startIndex(index, list);
    index.partial = true;
  }
  if (index.partial) {
    indexMessages(index, list, list.size());
    index.partial = false;
  }
  return index;
}

// Arranges one low-priority step of indexing, unless the list is empty, a step is already waiting,
// or the index is complete for this very list.
void ChatStore::indexInSlices(const std::string& threadID) {
  auto list = messagesByThread.find(threadID);
  if (list == messagesByThread.end() || list->second.empty() || indexIdles_.contains(threadID)) return;
  auto index = messageIndex_.find(threadID);
  if (index != messageIndex_.end() && !index->second.partial && index->second.data == list->second.data() &&
      index->second.size == list->second.size()) {
    return;
  }
  indexIdles_[threadID] = env_.idle(G_PRIORITY_LOW, [this, threadID] {
    // Removed first, because the slice may arrange the next one and indexInSlices refuses while an
    // entry is present.
    indexIdles_.erase(threadID);
    indexMessagesSlice(threadID);
  });
}

void ChatStore::indexMessagesSlice(const std::string& threadID) {
  auto it = messagesByThread.find(threadID);
  // The chat may have been dropped since this step was arranged.
  if (it == messagesByThread.end()) return;
  MessageList& list = it->second;
  MessageIndex& index = messageIndex_[threadID];
  if (index.data != list.data() || index.size != list.size()) {
    // The first slice: room behind the messages and in front of them (a list
    // put in from outside is full, and the next message or page would move
    // every one), then the index.
    const size_t size = list.size();
    // For 8,000 messages, a capacity under 9,000 or fewer than 1,000 free places in front makes it
    // reserve 2,000 on both sides. This must come before startIndex, which notes the list's
    // address.
    if (list.capacity() < size + size / 8 || list.roomInFront() < size / 8) list.reserveAround(size / 4, size / 4);
    startIndex(index, list);
    index.partial = true;
  } else if (index.partial) {
    indexMessages(index, list, std::min(list.size(), index.built + indexSlice));
    index.partial = index.built < list.size();
  }
  if (index.partial) indexInSlices(threadID);
}

// The index gives the message's time, a binary search finds the messages of that time, and the id
// picks one of them. The iterator holds only until the list next changes.
MessageList::iterator ChatStore::findMessage(const std::string& threadID, MessageList& list, const std::string& id) {
  const MessageIndex& index = messageIndex(threadID, list);
  auto time = index.times.find(id);
  if (time == index.times.end()) return list.end();
  auto sameID = [&](const ChatMessage& m) { return m.id == id; };
  auto [first, last] = std::equal_range(list.begin(), list.end(), time->second, ByTime{});
  if (auto it = std::find_if(first, last, sameID); it != last) return it;
  return std::find_if(list.begin(), list.end(), sameID);  // its time was changed in place
}

// Called after the store's own change to a list, so that the index and the log accept the new
// address and length instead of taking them for a change from outside.
void ChatStore::reindexed(const std::string& threadID, const MessageList& list) {
  MessageIndex& index = messageIndex_[threadID];
  // (An index still in slices no longer knows where it was: made anew.)
  index.data = index.partial ? nullptr : list.data();
  index.size = list.size();
  editLog(threadID).size = list.size();
}

// The order matters: the edit needs the old length, the id must be read while the iterator is
// still valid, and reindexed needs the list as it is afterwards.
void ChatStore::eraseMessage(const std::string& threadID, MessageList& list, MessageList::iterator message) {
  recordEdit(threadID, list.size(), message - list.begin(), 1);
  messageIndex_[threadID].times.erase(message->id);
  list.erase(message);
  reindexed(threadID, list);
}

const MessageList& ChatStore::messages(const std::string& threadID) const {
  // Shared by all chats without messages in memory, so that a reference can be returned for them
  // too.
  static const MessageList kNone;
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
  // The name from the service stays available in realName when the nickname takes its place.
  p.realName = p.name;
  p.name = *nick;
  return p;
}

static void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Searching goes on behind the inserted text. Otherwise replacing "Ann" with "Anna" would find
  // "Ann" again in its own result and never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Puts nicknames on a copy of the chat. In a group without a custom name they replace the members'
// names inside the title: "Ann, Bob" becomes "Ann, Bobby" and realName keeps the former. A chat
// that is not a group takes the nickname of the other participant as its title.
Conversation ChatStore::applyingNicknames(Conversation c) const {
  if (!contacts_ || !contacts_->prefersNicknames()) return c;
  std::string title = c.name;
  std::optional<std::string> remembered;
  for (auto& p : c.participants) {
    std::string oldName = p.name;
    p = applyingNickname(std::move(p));
    if (p.name == oldName) continue;
    // The account's own nickname must not become the title of a chat with someone else.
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
  // The store is passed as an argument and not captured: arguments live in the coroutine's frame,
  // while the captures of this temporary lambda would be gone after the first suspension.
  tasks_.Spawn([](ChatStore* self) -> Task<> {
    platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
    co_await nextTurn;
    self->allChatsChanged();
    // notify only queues and touches the index and edit logs, so the map walked here does not
    // change under the loop.
    for (const auto& [id, list] : self->messagesByThread) self->notify(Change::messages(id));
  }(this));
}

// Looks every half second, so 3 seconds mean 6 looks. It ends early only with both an account and
// a chat in the list; when the time is up the account alone decides, so an account without chats
// still counts as loaded.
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
    // `op` is a parameter, so it stays in this coroutine's frame until the task it made has
    // finished; a task made by a lambda may still use that lambda's captures.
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
  messageIndex_.clear();
  for (auto& [thread, id] : indexIdles_) env_.cancel(id);
  indexIdles_.clear();
  openedAt_.clear();
  editLogs_.clear();
  // Versions handed out before the reset are now older than any log made later, so their readers
  // start anew.
  ++editVersion_;
  hasMoreHistoryByThread.clear();
  typing.clear();
  presence.clear();
  for (auto& [key, id] : typingTimers_) env_.cancel(id);
  typingTimers_.clear();
  themesRefreshed.clear();
  markedUnread.clear();
  downloadedFiles.clear();
  sendFailures.clear();
  // Empties the stored copy as well as the one in memory.
  saveUnseenReactions({});
  notify(Change::conversations());
}

// ---------------------------------------------------------------- events

template <class T>
std::optional<T> ChatStore::decodePayload(const bridge::CoreEvent& event, std::string_view typeName) {
  // An event that cannot be decoded is logged and dropped; the state stays as it was.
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

// Events with a name not listed here are ignored.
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
      // While a list request is counted in listRequests_, an empty value notes a removed chat;
      // applyThread notes the new copy of a changed one.
      if (listRequests_ > 0) changedDuringList_[e->threadID] = std::nullopt;
      bool had = conversationsByID.erase(e->threadID) > 0;
      // The erase stands before `|| had`, since the other way round it would be skipped whenever
      // the chat itself had been found.
      had = messagesByThread.erase(e->threadID) > 0 || had;
      messageIndex_.erase(e->threadID);
      openedAt_.erase(e->threadID);
      forgetEdits(e->threadID);
      if (had) chatChanged(e->threadID);
    }
  } else if (name == "message") {
    if (auto e = decodePayload<ChatMessage>(event, "ChatMessage")) {
      // Inserted before it is published, so a subscriber finds the message in the list if the
      // chat's messages are in memory.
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
      if (auto it = messagesByThread.find(e->threadID); it != messagesByThread.end()) {
        auto& list = it->second;
        if (auto gone = findMessage(e->threadID, list, e->messageID); gone != list.end()) {
          eraseMessage(e->threadID, list, gone);
          messagesChanged(e->threadID);
        }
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
    // Must be worked out before reset, which clears the account.
    changed = changed || account.has_value();
    reset();
  } else if (e.account && account != e.account) {
    account = e.account;
    changed = true;
  }
  if (changed) notify(Change::connection());
}

void ChatStore::applyThread(Conversation c) {
  // Noted even when the chat turns out to be equal to the one already held.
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

// Adds a message or replaces the one with the same id; a chat whose messages are not in memory is
// left alone. When the sent message arrives, it takes the place of the pending one it names.
void ChatStore::insert(ChatMessage message) {
  auto it = messagesByThread.find(message.threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  // Copied because `message` is moved into the list before these are used.
  const std::string threadID = message.threadID;
  const std::string senderID = message.senderID;
  const bool fromMe = message.isFromMe;
  auto same = findMessage(threadID, list, message.id);
  auto& times = messageIndex_[threadID].times;
  if (same != list.end()) {
    // A later copy may come without the pending id; keeping the known one also lets an otherwise
    // equal copy compare as equal.
    if (!message.pendingID) message.pendingID = same->pendingID;
    if (*same == message) {
      if (!fromMe) clearTyping(senderID, threadID);
      return;  // already shown as it is
    }
    times.insert_or_assign(message.id, message.timestamp);
    recordEdit(threadID, list.size(), same - list.begin(), 1);
    *same = std::move(message);
    // A new time may take it out of order with its neighbours.
    const bool afterPrevious = same == list.begin() || std::prev(same)->timestamp <= same->timestamp;
    const bool beforeNext = std::next(same) == list.end() || same->timestamp <= std::next(same)->timestamp;
    if (!afterPrevious || !beforeNext) messageIndex_[threadID].inOrder = false;
  } else {
    if (message.pendingID && *message.pendingID != message.id) {
      // If p1 is last of 5 and the message sent from it arrives, removing p1 keeps 4 in front and
      // 0 behind. Adding the new one at the end of the remaining 4 keeps the same, so a reader
      // redraws one row. The position for the insert is searched only afterwards, as the removal
      // invalidates iterators.
      const std::string& pid = *message.pendingID;
      // Its edit recorded with the edit log in step, so the insert's below reads as the store's own.
      if (auto pending = findMessage(threadID, list, pid); pending != list.end()) eraseMessage(threadID, list, pending);
      sendFailures.erase(pid);
    }
    // After the last message of the same time or earlier (the list is in time order).
    auto pos = std::upper_bound(list.begin(), list.end(), message.timestamp, ByTime{});
    times.insert_or_assign(message.id, message.timestamp);
    recordEdit(threadID, list.size(), pos - list.begin(), 0);
    list.insert(pos, std::move(message));
  }
  reindexed(threadID, list);
  if (!fromMe) clearTyping(senderID, threadID);
  messagesChanged(threadID);
}

// With an error the pending message stays and is marked as failed, with the reason in
// sendFailures. Without one it goes only if the sent message is already in the list; otherwise
// insert removes it when that message comes.
void ChatStore::applyPendingResolved(const model::PendingResolvedEvent& e) {
  auto it = messagesByThread.find(e.threadID);
  if (it == messagesByThread.end()) return;
  auto& list = it->second;
  auto pending = findMessage(e.threadID, list, e.pendingID);
  if (pending == list.end()) return;
  if (e.error) {
    auto failure = sendFailures.find(e.pendingID);
    if (pending->status == ChatMessage::Status::failed && failure != sendFailures.end() && failure->second == *e.error) {
      return;  // already shown as failed for this reason
    }
    // The length stays the same, but the message looks different, so it counts as one replaced.
    recordEdit(e.threadID, list.size(), pending - list.begin(), 1);
    pending->status = ChatMessage::Status::failed;
    sendFailures[e.pendingID] = *e.error;
  } else if (e.messageID && findMessage(e.threadID, list, *e.messageID) != list.end()) {
    // (The look-up above leaves `pending` valid: the list did not change.)
    eraseMessage(e.threadID, list, pending);
  } else {
    return;  // the sent message has not arrived yet: the pending one stays as it is
  }
  messagesChanged(e.threadID);
}

void ChatStore::applyTyping(const model::TypingEvent& e) {
  std::string key = e.threadID + "|" + e.senderID;
  // Every typing event stops the earlier timer, so the 8 seconds run from the latest one.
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
  // A repeated event only prolongs the timer and is not announced.
  if (added) notify(Change::typing(e.threadID));
}

void ChatStore::clearTyping(const std::string& senderID, const std::string& threadID) {
  if (auto t = typingTimers_.find(threadID + "|" + senderID); t != typingTimers_.end()) {
    env_.cancel(t->second);
    typingTimers_.erase(t);
  }
  auto it = typing.find(threadID);
  if (it == typing.end()) return;
  // Announced only if the sender was shown as typing; insert calls this for each message from
  // others, typing or not.
  if (it->second.erase(senderID)) notify(Change::typing(threadID));
}

void ChatStore::applyPresence(const model::PresenceEvent& e) {
  auto it = presence.find(e.userID);
  model::PresenceEvent next = e;
  // Going offline without a time: someone seen online until now gets the present time, someone
  // already offline keeps the earlier one, and an unknown user gets 0. A repeated event then
  // yields an equal value and stops at the comparison below.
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
    // Delivery only moves forward, and a first mark must be above 0.
    bool newer = p->deliveredWatermark ? ts > *p->deliveredWatermark : ts > 0;
    if (!newer) return;
    p->deliveredWatermark = ts;
  } else {
    if (p->readWatermark == ts) return;
    p->readWatermark = ts;  // also when older: the core's word holds
  }
  messagesChanged(threadID);
}

void ChatStore::recordUnseenReaction(const model::ReactionEvent& e) {
  int64_t now = env_.nowMillis();
  // A day has 86,400,000 ms: a reaction exactly that old is ignored, one a millisecond younger is
  // kept.
  if (now - e.timestamp > 86'399'999) return;
  // Only the newest reaction time of a chat is kept, so an equal or older one changes nothing.
  if (auto it = unseenReactions.find(e.threadID); it != unseenReactions.end() && it->second >= e.timestamp) return;
  auto map = unseenReactions;
  map[e.threadID] = e.timestamp;
  saveUnseenReactions(std::move(map));
  chatChanged(e.threadID);
}

void ChatStore::clearUnseenReactions(const std::string& threadID, int64_t upTo) {
  auto it = unseenReactions.find(threadID);
  // Reading up to exactly the reaction's time clears it; reading up to a millisecond before leaves
  // it unseen.
  if (it == unseenReactions.end() || upTo < it->second) return;
  auto map = unseenReactions;
  map.erase(threadID);
  saveUnseenReactions(std::move(map));
  chatChanged(threadID);
}

// Replaces the map in memory and writes it out in one step, which is why callers edit a copy and
// hand it over.
void ChatStore::saveUnseenReactions(std::map<std::string, int64_t> map) {
  unseenReactions = std::move(map);
  platform::IgnoreError(defaults_->SetJson(unseenReactionsKey_, model::Encode(unseenReactions).value_or("{}")),
              "an encoded map is always one JSON value");
}

void ChatStore::loadUnseenReactions() {
  auto text = defaults_->Json(unseenReactionsKey_);
  // With nothing stored the map stays empty.
  if (!text) return;
  auto map = model::Decode<std::map<std::string, int64_t>>(*text);
  if (map) unseenReactions = std::move(*map);  // one value of another type discards the whole map
}

void ChatStore::logFailure(std::string line) {
  // Written here first, because the next line moves the text away.
  standardOutput_(line);
  core_->log(std::move(line));
}

}  // namespace app::store
