// Change sets turned into events, read marks, edits and pending sends.
#include "core/changes.h"

#include <algorithm>
#include <charconv>

#include "core/core.h"
#include "core/store.h"

namespace core {

void Core::flush(const changeSet& cs) {
  if (!store_) return;
  auto records = readFlush(cs, false);
  sendFlush(cs, records, false);
}

void Core::flushWithPending(changeSet& cs) {
  if (!store_) return;
  auto records = readFlush(cs, true);
  sendFlush(cs, records, true);
}

flushRecords Core::readFlush(const changeSet& cs, bool pending) {
  flushRecords out;
  if (!store_) return out;
  const std::string self = selfID();
  // The chats are read together: a fixed number of queries per hundred.
  auto threads = store_->GetThreadsOf(cs.threads);
  // The listed chats' rows move into their records; the others only need their ID.
  std::vector<char> listed(threads.size());
  out.threads.reserve(threads.size());
  for (size_t i = 0; i < threads.size(); ++i) {
    listed[i] = threads[i].Visible();
    out.threads.push_back({threads[i].ID, std::nullopt});
  }
  if (std::find(listed.begin(), listed.end(), 0) != listed.end()) {
    std::erase_if(threads, [](const threadRow& t) { return !t.Visible(); });
  }
  auto convs = store_->Conversations(std::move(threads), self);
  size_t next = 0;
  for (size_t i = 0; i < out.threads.size(); ++i) {
    if (listed[i]) out.threads[i].conv = std::move(convs[next++]);
  }
  if (cs.messages.empty()) return out;
  // The batch's messages are built together: those it wrote from the rows
  // it wrote, the others read and projected with a fixed number of queries.
  std::vector<std::string> ids;
  ids.reserve(cs.messages.size());
  for (const auto& [id, pendingID] : cs.messages) ids.push_back(id);
  // The OTIDs only matter to sends still waiting: with none, they are not read.
  // A send is noted before it goes out, so its message cannot be in a batch
  // that began before it.
  if (pending && anyPending()) out.otids = store_->MessageOTIDs(ids);
  out.messages = store_->MessageEvents(ids, self);
  return out;
}

void Core::sendFlush(const changeSet& cs, flushRecords& records, bool pending) {
  // Message ID -> the pending ID of the send that made it.
  std::map<std::string, std::string> resolved;
  if (pending && !records.otids.empty()) {
    // No database access under the pending lock: a table batch holds the
    // database while it may take that lock.
    std::lock_guard lock(pendingLock_);
    for (const auto& [id, otid] : records.otids) {
      if (!cs.messages.contains(id)) continue;
      auto it = pending_.find(otid);
      if (it == pending_.end()) continue;
      resolved[id] = it->second.pendingID;
      pending_.erase(it);
    }
  }
  // Every chat event of a flush comes before its message events. The
  // members they lack names of are looked up by one background task.
  std::vector<std::string> lookUps;
  std::string buf;  // each event's text in turn
  for (auto& t : records.threads) {
    if (!t.conv) {
      forgetThreadEvent(t.id);
      emitEvent("threadRemoved", apiThreadRemovedEvent{t.id});
      continue;
    }
    emitThreadEvent(buf, *t.conv);
    queueNameLookUps(*t.conv, lookUps);
  }
  startNameLookUps(std::move(lookUps));
  for (auto& m : records.messages) {
    auto it = cs.messages.find(m.id);
    if (it == cs.messages.end()) continue;
    auto found = resolved.find(m.id);
    m.pendingID = found != resolved.end() ? std::move(found->second) : it->second;
    emitEvent(buf, "message", m);
  }
}

void Core::emitThread(const std::string& threadID) {
  changeSet cs;
  cs.thread(threadID);
  flush(cs);
}

void Core::emitMessage(const std::string& messageID) {
  changeSet cs;
  cs.message(messageID);
  flush(cs);
}

void Core::removeThread(const std::string& threadID) {
  if (store_) store_->DeleteThread(threadID);
  forgetThreadEvent(threadID);
  emitEvent("threadRemoved", apiThreadRemovedEvent{threadID});
}

void Core::applyEdit(changeSet& cs, const std::string& messageID, const std::string& text) {
  if (!store_) return;
  if (auto threadID = store_->EditMessage(messageID, text); !threadID.empty()) cs.thread(threadID);
  cs.message(messageID);
}

void Core::applyRead(changeSet& cs, const std::string& threadID, int64_t readTime) {
  if (!store_) return;
  storeRead(cs, threadID, readTime);
  emitEvent("threadRead", apiThreadReadEvent{threadID, readTime});
}

void Core::storeRead(changeSet& cs, const std::string& threadID, int64_t readTime) {
  store_->SetThreadLastRead(threadID, readTime);
  // A chat marked unread after this read stays marked.
  const std::string key = "unread:" + threadID;
  if (auto marked = store_->Get(key); !marked.empty()) {
    int64_t at = 0;
    auto [ptr, ec] = std::from_chars(marked.data(), marked.data() + marked.size(), at);
    bool numeric = ec == std::errc() && ptr == marked.data() + marked.size();
    if (!numeric || at <= readTime) store_->Delete(key);
  }
  cs.thread(threadID);
}

void Core::markThreadReadLocally(const std::string& threadID, int64_t readTime) {
  changeSet cs;
  applyRead(cs, threadID, readTime);
  flush(cs);
}

void Core::addPending(const std::string& otid, const std::string& threadID, const std::string& pendingID) {
  std::lock_guard lock(pendingLock_);
  pending_[otid] = pendingSend{threadID, pendingID};
}

bool Core::anyPending() {
  std::lock_guard lock(pendingLock_);
  return !pending_.empty();
}

void Core::resolvePending(const std::string& otid, const std::string& messageID, const std::string& errorText) {
  std::optional<pendingSend> entry;
  {
    std::lock_guard lock(pendingLock_);
    auto it = pending_.find(otid);
    if (it != pending_.end()) {
      entry = it->second;
      // A success keeps the entry so the message's own event still carries the pending ID.
      if (!errorText.empty()) pending_.erase(it);
    }
  }
  if (!entry) return;
  emitEvent("pendingResolved", apiPendingResolvedEvent{entry->threadID, entry->pendingID, messageID, errorText});
}

platform::Error Core::failPending(const std::string& threadID, const std::string& pendingID, const platform::Error& err) {
  emitEvent("pendingResolved", apiPendingResolvedEvent{threadID, pendingID, "", err.Text()});
  return err;
}

}  // namespace core
