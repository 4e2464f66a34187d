#include "core/store_cache.h"

#include <algorithm>

#include "core/store_internal.h"

namespace core::storeimpl {

// ---- transactions ----

void Cache::BeginBatch() {
  inTransaction_ = true;
  batch_.emplace();
}

void Cache::EndBatch() {
  checkRollback();
  inTransaction_ = false;
  batch_.reset();
}

void Cache::Forget() {
  forgetKeyValues();
  forgetRows();
}

void Cache::forgetRows() {
  threads_.clear();
  contacts_.clear();
  unread_.clear();
  threadsComplete_ = false;
  withMembers_.forget();
  withMessages_.forget();
  withReactions_.forget();
  batch_.reset();
}

// ---- key-value table ----

void Cache::forgetKeyValues() {
  kv_.clear();
  kvKinds_.clear();
  kvLoaded_ = false;
}

void Cache::countKind(const std::string& key, int delta) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return;
  const std::string_view kind = std::string_view(key).substr(0, colon + 1);
  auto it = std::find_if(kvKinds_.begin(), kvKinds_.end(), [&](const auto& k) { return k.first == kind; });
  if (delta > 0) {
    if (it == kvKinds_.end()) it = kvKinds_.insert(it, {std::string(kind), 0});
    ++it->second;
  } else if (it != kvKinds_.end() && --it->second == 0) {
    kvKinds_.erase(it);
  }
}

bool Cache::AnyKeyOfKind(std::string_view kind) {
  if (!KeyValues()) return true;  // not known
  return std::any_of(kvKinds_.begin(), kvKinds_.end(), [&](const auto& k) { return k.first == kind; });
}

const std::unordered_map<std::string, std::string>* Cache::KeyValues() {
  if (kvLoaded_) return &kv_;
  auto st = Query(db_, "SELECT key, value FROM kv");
  if (!st) return nullptr;
  std::unordered_map<std::string, std::string> all;
  for (;;) {
    auto row = st->Step();
    if (!row) return nullptr;  // tried again at the next read
    if (!*row) break;
    all.emplace(st->ColumnText(0), st->ColumnText(1));
  }
  kv_ = std::move(all);
  kvKinds_.clear();
  for (const auto& [key, value] : kv_) countKind(key, 1);
  kvLoaded_ = true;
  return &kv_;
}

void Cache::KeyValueSet(const std::string& key, const std::string& value, bool ok) {
  if (!ok) {
    forgetKeyValues();  // read from the file again
    return;
  }
  if (kvLoaded_ && kv_.insert_or_assign(key, value).second) countKind(key, 1);
}

void Cache::KeyValueDeleted(const std::string& key, bool ok) {
  if (!ok) {
    forgetKeyValues();
    return;
  }
  if (kv_.erase(key) != 0) countKind(key, -1);
}

// ---- chats ----

void Cache::loadThreads() {
  auto st = Query(db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads");
  if (!st) return;
  std::unordered_map<std::string, std::optional<threadRow>> all;
  for (;;) {
    auto r = st->Step();
    if (!r) return;  // tried again at the next read
    if (!*r) break;
    threadRow t = ScanThread(*st);
    all.insert_or_assign(t.ID, std::move(t));
  }
  threads_ = std::move(all);
  threadsComplete_ = true;
}

void Cache::ThreadRead(const std::string& id, std::optional<threadRow> row) {
  checkRollback();
  threads_.insert_or_assign(id, std::move(row));
}

void Cache::ThreadPut(threadRow&& t, bool ok) {
  checkRollback();
  if (!ok) {
    forgetRows();
    return;
  }
  auto* known = KnownThread(t.ID);
  if (!known) return;
  if (const auto& before = *known) {
    t.LastActivity = std::max(before->LastActivity, t.LastActivity);
    t.LastRead = std::max(before->LastRead, t.LastRead);
    t.HasMoreBefore = before->HasMoreBefore;
  } else {
    t.HasMoreBefore = true;
  }
  *known = std::move(t);
}

void Cache::ThreadEnsured(const std::string& id, int64_t type, const std::string& folder, bool ok) {
  checkRollback();
  if (!ok) {
    forgetRows();
    return;
  }
  // A known missing chat is now stored with the columns' defaults.
  auto* known = KnownThread(id);
  if (!known || *known) return;
  threadRow t;
  t.ID = id;
  t.Type = type;
  t.Folder = folder;
  t.HasMoreBefore = true;
  *known = std::move(t);
}

void Cache::ThreadDeleted(const std::string& id, bool ok) {
  checkRollback();
  if (!ok) {
    forgetRows();
    return;
  }
  threads_.insert_or_assign(id, std::nullopt);
}

// ---- contacts ----

const contactFields* Cache::ContactRead(const std::string& id, std::optional<contactFields> c) {
  checkRollback();
  auto& kept = contacts_.insert_or_assign(id, std::move(c)).first->second;
  return kept ? &*kept : nullptr;
}

void Cache::ContactUpserted(const std::string& id, const std::string& name, const std::string& avatarURL, bool ok) {
  checkRollback();
  if (!ok) {
    forgetRows();
    return;
  }
  // The stored contact follows from the one before when that is known, or
  // from the new values alone when neither is empty.
  auto it = contacts_.find(id);
  if (it != contacts_.end() && it->second) {
    if (!name.empty()) it->second->name = name;
    if (!avatarURL.empty()) it->second->avatarURL = avatarURL;
  } else if (it != contacts_.end() || (!name.empty() && !avatarURL.empty())) {
    contacts_.insert_or_assign(id, contactFields{name, avatarURL});
  } else {
    contacts_.erase(id);
  }
}

// ---- which chats and messages have rows ----

bool Cache::load(presentIDs& set, std::string_view loadSQL, const std::string& id) {
  auto st = Query(db_, loadSQL);
  if (!st) return true;
  std::unordered_set<std::string> all;
  for (;;) {
    auto r = st->Step();
    if (!r) return true;  // loaded again at the next question
    if (!*r) break;
    all.insert(st->ColumnText(0));
  }
  set.ids = std::move(all);
  set.loaded = true;
  return set.ids.contains(id);
}

// ---- messages ----

Cache::unreadKey Cache::unreadKeyOf(const messageRow& m) {
  return unreadKey{m.ThreadID, m.SenderID, m.Timestamp, m.IsSystem, !m.OXSender.empty()};
}

void Cache::unreadAfterWrite(const std::optional<unreadKey>* before, const std::optional<unreadKey>& now) {
  if (unread_.empty()) return;
  if (!before) {
    unread_.clear();  // the row may have left any chat
    return;
  }
  if (*before == now) return;
  // A chat that lost a row may have lost its newest of a kind: read again.
  if (*before) unread_.erase((*before)->threadID);
  if (!now) return;
  auto it = unread_.find(now->threadID);
  if (it == unread_.end()) return;
  // A new row only moves the newest messages forward.
  const int64_t ts = now->timestamp;
  const bool own = now->senderID == unreadSelf_;
  for (bool encrypted : {false, true}) {
    unreadView& v = it->second.views[encrypted];
    if (!v.known) continue;
    if (!own && !now->isSystem && (!encrypted || now->encryptedSender)) {
      if (!v.othersNewest || ts > *v.othersNewest) {
        // Own messages at or after the new newest are those of the old range that are.
        if (v.ownKnown && !(v.ownNewest && *v.ownNewest >= ts)) v.ownNewest.reset();
        v.othersNewest = ts;
      }
    } else if (own && v.ownKnown && (!v.othersNewest || ts >= *v.othersNewest)) {
      v.ownNewest = std::max(v.ownNewest.value_or(ts), ts);
    }
  }
}

template <class Row>
void Cache::MessagePut(Row&& m, const std::string& status, std::string reply, std::string attachments,
                       std::string mentions, bool ok, bool inserted) {
  // A chat with no message before this one has nothing unread from before.
  checkRollback();
  const bool firstOfChat = withMessages_.loaded && !withMessages_.ids.contains(m.ThreadID);
  withMessages_.note(m.ThreadID);
  if (!ok) {
    unread_.clear();
    batch_.reset();
    return;
  }
  if (firstOfChat) {
    unreadFacts none;
    for (auto& v : none.views) v.known = v.ownKnown = true;
    unread_.try_emplace(m.ThreadID, none);
  }
  batchMessage* entry = batch_ ? &batch_->messages.try_emplace(m.ID).first->second : nullptr;
  if (entry && inserted) {  // no row before: no edited flag and no unread key
    if (!entry->edited) entry->edited.emplace();
    entry->head.emplace();
  }
  unreadKey head = unreadKeyOf(m);
  unreadAfterWrite(entry && entry->head ? &*entry->head : nullptr, head);
  if (!entry) return;
  entry->head = std::move(head);
  entry->otid = m.OTID;
  // is_edited keeps its maximum: the row is known only when the flag stored
  // before is (read earlier in the batch), or when this one sets it.
  std::optional<bool> edited;
  if (m.IsEdited) {
    edited = true;
  } else if (entry->edited) {
    edited = entry->edited->value_or(false);
  }
  if (!edited) {
    entry->written.reset();
    return;
  }
  entry->edited = std::optional<bool>(*edited);
  // The row as the file now has it, with its JSON columns as stored.
  writtenMessage& w = entry->written.emplace();
  // The texts and attachments of a row given as an rvalue are taken, not copied.
  w.row.ID = std::forward<Row>(m).ID;
  w.row.ThreadID = std::forward<Row>(m).ThreadID;
  w.row.SenderID = std::forward<Row>(m).SenderID;
  w.row.Timestamp = m.Timestamp;
  w.row.Text = std::forward<Row>(m).Text;
  w.row.IsSystem = m.IsSystem;
  w.row.Status = status;
  w.row.IsUnsent = m.IsUnsent;
  w.row.IsEdited = *edited;
  w.row.OTID = std::forward<Row>(m).OTID;
  w.row.OXChat = std::forward<Row>(m).OXChat;
  w.row.OXSender = std::forward<Row>(m).OXSender;
  w.reply = std::move(reply);
  w.attachments = std::move(attachments);
  if (ReadsBackAsIs(m.Attachments)) {
    w.attachmentsAsRead = std::forward<Row>(m).Attachments;
    for (auto& a : *w.attachmentsAsRead) a.embeddedThumbnail.clear();  // kept in memory only, never stored
  }
  w.replyAndMentionsAsIs = ReadsBackAsIs(m.ReplyTo) && ReadsBackAsIs(m.Mentions);
  w.mentions = std::move(mentions);
  batch_->anyWritten = true;
}

template void Cache::MessagePut<const messageRow&>(const messageRow&, const std::string&, std::string, std::string,
                                                   std::string, bool, bool);
template void Cache::MessagePut<messageRow>(messageRow&&, const std::string&, std::string, std::string, std::string,
                                            bool, bool);

void Cache::MessageChanged(const std::string& id) {
  if (!batch_) return;
  if (batchMessage* e = batch_->find(id)) {
    e->otid.reset();
    e->written.reset();
    e->edited.reset();
  }
}

void Cache::MessageDeleted(const std::string& id, bool ok) {
  checkRollback();
  if (!ok) {
    unread_.clear();
  } else {
    batchMessage* entry = batch_ ? &batch_->messages[id] : nullptr;
    unreadAfterWrite(entry && entry->head ? &*entry->head : nullptr, std::nullopt);
    if (entry) entry->head.emplace();
  }
  MessageChanged(id);
  // Its reactions are deleted with it: no longer known in full.
  if (batch_) {
    if (batchMessage* e = batch_->find(id)) e->reactions.reset();
  }
}

void Cache::ThreadMessagesDeleted(const std::string& threadID) {
  checkRollback();
  unread_.erase(threadID);
  batch_.reset();
}

void Cache::MessagesRead(const std::vector<std::string>& ids, size_t begin, size_t end,
                         const std::vector<messageRow>& rows, bool complete) {
  // A complete read tells the running transaction each message's edited
  // flag and unread key, or that it has none yet.
  checkRollback();
  if (!complete || !batch_) return;
  for (size_t i = begin; i < end; ++i) {
    batchMessage& e = batch_->messages[ids[i]];
    if (!e.edited) e.edited.emplace();
    e.head.emplace();
  }
  for (const auto& row : rows) {
    if (batchMessage* e = batch_->find(row.ID)) {
      e->edited = std::optional<bool>(row.IsEdited);
      e->head = std::optional<unreadKey>(unreadKeyOf(row));
    }
  }
}

const messageRow* Cache::WrittenRow(const std::string& id) {
  checkRollback();
  if (!batch_) return nullptr;
  const batchMessage* e = batch_->find(id);
  return e && e->written ? &e->written->row : nullptr;
}

std::optional<std::vector<std::pair<std::string, std::string>>> Cache::OTIDs(const std::vector<std::string>& ids) {
  checkRollback();
  if (!batch_ || !std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        const batchMessage* e = batch_->find(id);
        return e && e->otid;
      })) {
    return std::nullopt;
  }
  std::vector<std::string> sorted;
  if (!std::is_sorted(ids.begin(), ids.end())) {
    sorted = ids;
    std::sort(sorted.begin(), sorted.end());
  }
  const auto& inOrder = sorted.empty() ? ids : sorted;
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < inOrder.size(); ++i) {
    if (i > 0 && inOrder[i] == inOrder[i - 1]) continue;
    const std::string& id = inOrder[i];
    if (const auto& otid = *batch_->find(id)->otid; !otid.empty()) out.emplace_back(id, otid);
  }
  return out;
}

std::optional<std::vector<messageRow>> Cache::TakeWrittenMessages(const std::vector<std::string>& ids,
                                                                  std::vector<std::string>& unknown) {
  checkRollback();
  if (!batch_ || !batch_->anyWritten) return std::nullopt;
  std::vector<messageRow> out;
  out.reserve(ids.size());
  // Each ID is taken once. Sorted IDs (as change sets give them) have
  // their repeats next to each other; others are remembered.
  const bool sorted = std::is_sorted(ids.begin(), ids.end());
  std::unordered_set<std::string_view> taken;
  if (!sorted) taken.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (sorted ? i > 0 && ids[i - 1] == id : !taken.insert(id).second) continue;
    batchMessage* e = batch_->find(id);
    if (!e || !e->written) {
      unknown.push_back(id);
      continue;
    }
    writtenMessage& w = *e->written;
    messageRow& m = out.emplace_back(std::move(w.row));
    if (w.attachmentsAsRead) {
      DecodeMessageColumns(m, w.reply, "", w.mentions);
      m.Attachments = std::move(*w.attachmentsAsRead);
    } else {
      DecodeMessageColumns(m, w.reply, w.attachments, w.mentions);
    }
    e->written.reset();
  }
  return out;
}

// ---- reactions ----

batchReactions* Cache::ReactionWriting(const std::string& messageID, bool adds) {
  // Within a transaction, the reactions of a message that had none before
  // its first reaction there are known in full.
  batchReactions* known = nullptr;
  checkRollback();
  if (batch_) {
    batchMessage* e = batch_->find(messageID);
    if ((!e || !e->reactions) && !MayHaveReactions(messageID)) {
      if (!e) e = &batch_->messages[messageID];
      e->reactions.emplace();
      batch_->anyReactions = true;
    }
    if (e && e->reactions) known = &*e->reactions;
  }
  if (adds) withReactions_.note(messageID);
  return known;
}

void Cache::ReactionWritten(batchReactions* known, const std::string& senderID, const std::string& emoji, int64_t ts,
                            bool ok) {
  checkRollback();
  if (!batch_) return;
  if (!ok) {
    batch_.reset();
    return;
  }
  if (!known) return;
  if (emoji.empty()) {
    known->erase(senderID);
    return;
  }
  auto [it, added] = known->try_emplace(senderID, emoji, ts);
  if (!added) {
    it->second.first = emoji;
    if (ts > 0) it->second.second = ts;
  }
}

// ---- unread state of chats ----

void Cache::UnreadFor(const std::string& selfID) {
  checkRollback();
  if (unreadSelf_ == selfID) return;
  unread_.clear();
  unreadSelf_ = selfID;
}

unreadView& Cache::UnreadRead(const std::string& threadID, bool encrypted, std::optional<int64_t> othersNewest) {
  checkRollback();
  unreadView& kept = unread_[threadID].views[encrypted];
  kept = unreadView{};
  kept.known = true;
  kept.othersNewest = othersNewest;
  return kept;
}

}  // namespace core::storeimpl
