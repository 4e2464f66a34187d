// What the store keeps in memory of its file, and the rules that keep it true.
//
// The store runs every statement; after each write it tells the cache what it
// wrote and whether the write ran, and the cache applies that write's rule.
// The rules, for every kind of kept state:
// - A write whose outcome on a kept row is known exactly updates the row.
// - A write whose outcome is not known drops what it may have touched.
// - A failed write drops the kept rows (the key-value copy on a failed
//   key-value write), a failed commit drops everything, and so does a
//   transaction that SQLite rolled back on its own (noticed at the next use).
// - Reads keep only what they read to the end: a failed read is not "no row".
//
// Everything here is used under the store's connection lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store.h"
#include "platform/sql/sql.h"

namespace core::storeimpl {

// A contact's name and picture.
struct contactFields {
  std::string name;
  std::string avatarURL;
};

// What the unread state of a chat needs from its messages, as one kind of
// chat counts them (encrypted chats count only others' messages with an
// encrypted sender).
struct unreadView {
  bool known = false;
  std::optional<int64_t> othersNewest;  // the others' newest non-system message
  bool ownKnown = false;
  // The newest own message at or after othersNewest (of all own messages when there is none).
  std::optional<int64_t> ownNewest;
};

// The reactions of one message: sender -> (emoji, time).
using batchReactions = std::map<std::string, std::pair<std::string, int64_t>>;

// A message as the running transaction stored it, as the file has it.
struct writtenMessage {
  messageRow row;  // without the JSON columns
  std::string reply, attachments, mentions;
  // The attachments as their stored text reads, when they read back as written.
  std::optional<std::vector<storedAttachment>> attachmentsAsRead;
  // The reply and mentions read back as written: their stored text is what
  // writing them again after a read would give.
  bool replyAndMentionsAsIs = false;
};

class Cache {
 public:
  explicit Cache(platform::sql::Database& db) : db_(db) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // ---- transactions ----
  // A transaction began: its messages are kept for its own reads.
  void BeginBatch();
  // Its writes are done (before the commit); may run twice.
  void EndBatch();
  // Drops everything: after a failed commit and a wipe.
  void Forget();

  // ---- key-value table ----
  // The whole table, loaded by the first call; null when it cannot be read.
  const std::unordered_map<std::string, std::string>* KeyValues();
  void KeyValueSet(const std::string& key, const std::string& value, bool ok);
  void KeyValueDeleted(const std::string& key, bool ok);
  // False only when no key begins with `kind`, a prefix ending in ':' ("colors:"):
  // per-chat settings of a kind no chat has need no look-up per chat.
  bool AnyKeyOfKind(std::string_view kind);

  // ---- chats ----
  // Loads every chat once, so that a chat not known is known to be missing.
  void LoadThreads() {
    checkRollback();
    if (!threadsComplete_) loadThreads();
  }
  // The known state of a chat (a row, or none when missing); null when unknown.
  std::optional<threadRow>* KnownThread(const std::string& id) {
    checkRollback();
    if (auto it = threads_.find(id); it != threads_.end()) return &it->second;
    if (!threadsComplete_) return nullptr;
    return &threads_.try_emplace(id).first->second;  // every stored chat is known: this one is missing
  }
  // A chat read to the end from the file (none: no such chat).
  void ThreadRead(const std::string& id, std::optional<threadRow> row);
  // The upsert of a full row: the times keep their maximum and the history flag stays.
  void ThreadPut(threadRow&& t, bool ok);
  // An insert of a chat with the columns' defaults where none was stored.
  void ThreadEnsured(const std::string& id, int64_t type, const std::string& folder, bool ok);
  void ThreadDeleted(const std::string& id, bool ok);
  // An UPDATE of one chat: `change` applies it to the known row; a failed write
  // drops every known row, and an update of a chat known missing changes nothing.
  template <class F>
  void ThreadUpdated(const std::string& id, bool ok, F&& change) {
    if (!ok) {
      forgetRows();
      return;
    }
    if (auto* known = KnownThread(id); known && *known) change(**known);
  }

  // ---- contacts ----
  // The known state of a contact (fields, or none when missing); null when unknown.
  std::optional<contactFields>* KnownContact(const std::string& id) {
    checkRollback();
    auto it = contacts_.find(id);
    return it != contacts_.end() ? &it->second : nullptr;
  }
  // A contact read to the end from the file; gives its kept fields (null: none).
  const contactFields* ContactRead(const std::string& id, std::optional<contactFields> c);
  // The upsert that keeps a stored name or picture where the new one is empty.
  void ContactUpserted(const std::string& id, const std::string& name, const std::string& avatarURL, bool ok);

  // ---- members ----
  // A write that may insert members of the chat (noted before it runs).
  void MembersAdded(const std::string& threadID) { withMembers_.note(threadID); }
  // False only when the chat is known to have no members.
  bool MayHaveMembers(const std::string& threadID) {
    checkRollback();
    return mayHave(withMembers_, "SELECT DISTINCT thread_id FROM participants", threadID);
  }

  // ---- messages ----
  // False only when the chat is known to have no messages.
  bool MayHaveMessages(const std::string& threadID) {
    checkRollback();
    return mayHave(withMessages_, "SELECT DISTINCT thread_id FROM messages", threadID);
  }
  // The upsert of a message row, with its JSON columns as stored and its
  // status as written; a row given as an rvalue has its contents taken.
  // `inserted`: the write inserted the row, so nothing was stored under its
  // ID before (as a complete read that found no row would tell).
  template <class Row>
  void MessagePut(Row&& m, const std::string& status, std::string reply, std::string attachments,
                  std::string mentions, bool ok, bool inserted = false);
  // A write of the message's columns other than those the batch keeps of it
  // (its text, attachments, unsent flag): what the batch knew of the row goes.
  void MessageChanged(const std::string& id);
  // The delete of a message with its reactions.
  void MessageDeleted(const std::string& id, bool ok);
  // The delete of a chat's messages and their reactions.
  void ThreadMessagesDeleted(const std::string& threadID);
  // A read of ids[begin, end) from the file, giving `rows` (`complete`: it ran to its end).
  void MessagesRead(const std::vector<std::string>& ids, size_t begin, size_t end, const std::vector<messageRow>& rows,
                    bool complete);
  // The row as the running transaction stored it (without the JSON columns); null when not kept.
  const messageRow* WrittenRow(const std::string& id);
  // (message ID, OTID) of the messages among `ids` with an OTID, in ID order,
  // when the running transaction stored every one of them; none otherwise.
  std::optional<std::vector<std::pair<std::string, std::string>>> OTIDs(const std::vector<std::string>& ids);
  // The rows the running transaction stored among `ids`, each ID once, moved
  // out (a later read of them goes to the file, which has them the same);
  // the other IDs go to `unknown`. None when the transaction kept no row.
  std::optional<std::vector<messageRow>> TakeWrittenMessages(const std::vector<std::string>& ids,
                                                             std::vector<std::string>& unknown);
  // The row the running transaction stored, to be taken whole; null when not kept.
  writtenMessage* Written(const std::string& id) {
    checkRollback();
    if (!batch_ || !batch_->anyWritten) return nullptr;
    batchMessage* e = batch_->find(id);
    return e && e->written ? &*e->written : nullptr;
  }
  // Ends what the transaction keeps of a row taken through Written.
  void WrittenTaken(const std::string& id) {
    if (batchMessage* e = batch_ ? batch_->find(id) : nullptr) e->written.reset();
  }

  // ---- reactions ----
  // False only when the message is known to have no reactions.
  bool MayHaveReactions(const std::string& messageID) {
    checkRollback();
    return mayHave(withReactions_, "SELECT DISTINCT message_id FROM reactions", messageID);
  }
  // Before a reaction of the message is written (`adds`: an insert or update):
  // the message's reactions when the running transaction knows them in full.
  batchReactions* ReactionWriting(const std::string& messageID, bool adds);
  // After it: `known` is what ReactionWriting gave.
  void ReactionWritten(batchReactions* known, const std::string& senderID, const std::string& emoji, int64_t ts,
                       bool ok);
  // The message's reactions when the running transaction knows them in full; null otherwise.
  const batchReactions* KnownReactions(const std::string& messageID) {
    checkRollback();
    if (!batch_ || !batch_->anyReactions) return nullptr;
    const batchMessage* e = batch_->find(messageID);
    return e && e->reactions ? &*e->reactions : nullptr;
  }

  // ---- unread state of chats ----
  // The unread state is kept for one self ID: another drops it.
  void UnreadFor(const std::string& selfID);
  // The kept view of the chat for its kind; null when none is kept.
  unreadView* KnownUnread(const std::string& threadID, bool encrypted) {
    checkRollback();
    auto it = unread_.find(threadID);
    return it != unread_.end() ? &it->second.views[encrypted] : nullptr;
  }
  // The others' newest message of the chat, read from the file: a new view.
  unreadView& UnreadRead(const std::string& threadID, bool encrypted, std::optional<int64_t> othersNewest);

 private:
  // IDs that may have rows in a table: every ID that has any is in `ids`
  // once loaded (by the first question), and every insert adds its ID;
  // removals leave them, so the set may hold more. An ID not in it has none.
  struct presentIDs {
    bool loaded = false;
    std::unordered_set<std::string> ids;
    void note(const std::string& id) {
      if (loaded) ids.insert(id);
    }
    void forget() {
      loaded = false;
      ids.clear();
    }
  };
  bool mayHave(presentIDs& set, std::string_view loadSQL, const std::string& id) {
    return set.loaded ? set.ids.contains(id) : load(set, loadSQL, id);
  }
  // Loads the set, then answers; true when it cannot be loaded.
  bool load(presentIDs& set, std::string_view loadSQL, const std::string& id);

  // What decides a message's part in its chat's unread state.
  struct unreadKey {
    std::string threadID;
    std::string senderID;
    int64_t timestamp = 0;
    bool isSystem = false;
    bool encryptedSender = false;
    bool operator==(const unreadKey&) const = default;
  };
  static unreadKey unreadKeyOf(const messageRow& m);
  // Applies a write that replaced the row `before` (none: there was none) by
  // `now` (none: deleted); `before` null: the row before is not known.
  void unreadAfterWrite(const std::optional<unreadKey>* before, const std::optional<unreadKey>& now);
  struct unreadFacts {
    unreadView views[2];  // [encrypted]
  };

  // What the running transaction knows of one message it read or wrote.
  // Kept only while it runs; none after a failed write.
  struct batchMessage {
    // Stored by the transaction: its OTID.
    std::optional<std::string> otid;
    // The row as the transaction stored it (the JSON columns as their stored
    // text), for one read of it; a later write of the message replaces or drops it.
    std::optional<writtenMessage> written;
    // The stored edited flag, once read or written; inner none: no such message.
    std::optional<std::optional<bool>> edited;
    // The unread key, once read or written; inner none: no such message.
    std::optional<std::optional<unreadKey>> head;
    // All its reactions, when it had none before the transaction's first reaction to it.
    std::optional<batchReactions> reactions;
  };
  struct batchWrites {
    std::unordered_map<std::string, batchMessage> messages;
    // Whether any entry has held a written row / its reactions: reads skip the look-ups otherwise.
    bool anyWritten = false;
    bool anyReactions = false;
    batchMessage* find(const std::string& id) {
      auto it = messages.find(id);
      return it == messages.end() ? nullptr : &it->second;
    }
  };

  // Drops the kept rows (not the key-value copy) when SQLite rolled the
  // running transaction back on its own: the rows its writes left are gone.
  void checkRollback() {
    if (inTransaction_ && !db_.InTransaction()) {
      inTransaction_ = false;
      forgetRows();
    }
  }
  void forgetRows();
  void forgetKeyValues();
  void loadThreads();

  platform::sql::Database& db_;

  // The key-value table, loaded by the first read.
  std::unordered_map<std::string, std::string> kv_;
  bool kvLoaded_ = false;
  // The number of keys of kv_ by kind: the key up to and including its first
  // ':'. The kinds are the few the system writes, so a list is searched.
  std::vector<std::pair<std::string, size_t>> kvKinds_;
  void countKind(const std::string& key, int delta);

  // Chats and contacts as last read or written, so that a batch's events
  // need not read back the rows it just wrote.
  std::unordered_map<std::string, std::optional<threadRow>> threads_;  // none: no such chat
  bool threadsComplete_ = false;  // every stored chat is in threads_
  std::unordered_map<std::string, std::optional<contactFields>> contacts_;  // none: no such contact
  // By chat, for the self ID `unreadSelf_`. Every write of a message keeps an
  // entry in step where the outcome is exact (a new row, or a row whose
  // chat, sender, time, system flag and encrypted sender stay); any other
  // write drops the entry of the chat, or all of them when the row's chat
  // before the write is not known.
  std::string unreadSelf_;
  std::unordered_map<std::string, unreadFacts> unread_;
  presentIDs withMembers_;    // chat IDs of the participants table
  presentIDs withMessages_;   // chat IDs of the messages table
  presentIDs withReactions_;  // message IDs of the reactions table

  std::optional<batchWrites> batch_;  // while a transaction runs
  bool inTransaction_ = false;        // the store's transaction is open
};

}  // namespace core::storeimpl
