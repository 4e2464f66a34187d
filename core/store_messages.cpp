// Messages and their reactions.
#include <algorithm>

#include "core/store.h"
#include "core/store_cache.h"
#include "core/store_internal.h"

namespace core {

using namespace storeimpl;

namespace {

// Stored in place of an empty Status. Being a std::string itself, it lets the conditionals below
// pick a reference to this or to the row's own text without copying either.
const std::string kSentStatus = "sent";
const platform::Error kEncodeFailed("failed to encode a message's JSON columns");

// 2^62: the bound used when a page has no upper time limit.
constexpr int64_t kNoTimeBound = int64_t{1} << 62;

// IDs read by one statement: one statement text for every chunk, its unused
// places padded with an ID no message has.
constexpr size_t kReadChunk = 100;

// `head` followed by kReadChunk places and the closing parenthesis.
std::string InChunkSQL(std::string_view head) {
  std::string q(head);
  // The first place goes in here without a comma, so the loop starts at 1 and adds 99 more, for
  // 100 in all. The head has to end with its opening parenthesis.
  q += '?';
  for (size_t i = 1; i < kReadChunk; ++i) q += ", ?";
  return q + ")";
}

}  // namespace

void Store::PutMessage(const messageRow& m) { putMessage(m); }

void Store::PutMessage(messageRow&& m) { putMessage(std::move(m)); }

// Serves both overloads: Row is a const reference for the copying one and a plain messageRow for
// the moving one. The JSON is built before the lock is taken, so a failed encoding returns before
// the INSERT is run.
template <class Row>
void Store::putMessage(Row&& m) {
  std::string reply;
  if (m.ReplyTo) {
    auto r = Encode(*m.ReplyTo);
    if (!r) {
      WriteFailed(kEncodeFailed);
      return;
    }
    reply = std::move(*r);
  }
  auto attachments = Encode(m.Attachments);
  auto mentions = Encode(m.Mentions);
  if (!attachments || !mentions) {
    WriteFailed(kEncodeFailed);
    return;
  }
  // Held across the statement and the cache update, so another thread that takes the lock cannot
  // find the row changed in one and not in the other.
  auto lock = db_->Lock();
  const std::string& status = m.Status.empty() ? kSentStatus : m.Status;
  // On a known ID the new values win, except that the edited flag can only rise: stored 1 and
  // incoming 0 give MAX(1, 0) = 1. The values have to follow the order of the column list.
  const bool ok = kept_->putMessage.Run(*db_,
                  "INSERT INTO messages (" ORVANE_MESSAGE_COLUMNS
                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                  "thread_id = excluded.thread_id, sender_id = excluded.sender_id, timestamp = excluded.timestamp, "
                  "text = excluded.text, is_system = excluded.is_system, reply_to = excluded.reply_to, "
                  "attachments = excluded.attachments, status = excluded.status, is_unsent = excluded.is_unsent, "
                  "is_edited = MAX(messages.is_edited, excluded.is_edited), otid = excluded.otid, "
                  "ox_chat = excluded.ox_chat, ox_sender = excluded.ox_sender, mentions = excluded.mentions",
                  m.ID, m.ThreadID, m.SenderID, m.Timestamp, m.Text, m.IsSystem, reply, *attachments, status,
                  m.IsUnsent, m.IsEdited, m.OTID, m.OXChat, m.OXSender, *mentions);
  // The cache is told of a failed write too, through ok. The JSON texts can be given away only
  // here, since the statement above still binds them.
  cache_->MessagePut(std::forward<Row>(m), status, std::move(reply), std::move(*attachments), std::move(*mentions),
                     ok);
}

// Returns false for an ID that is already stored and hands the old row back in `stored`, if it
// could be read; the row in the table stays unchanged. A failed INSERT takes the last path,
// passing ok as false to the cache.
bool Store::PutNewMessage(messageRow& m, std::optional<messageRow>& stored) {
  std::string reply;
  if (m.ReplyTo) {
    auto r = Encode(*m.ReplyTo);
    if (!r) return !WriteFailed(kEncodeFailed);
    reply = std::move(*r);
  }
  auto attachments = Encode(m.Attachments);
  auto mentions = Encode(m.Mentions);
  if (!attachments || !mentions) return !WriteFailed(kEncodeFailed);
  auto lock = db_->Lock();
  const std::string& status = m.Status.empty() ? kSentStatus : m.Status;
  const bool ok = kept_->putNewMessage.Run(*db_,
                  "INSERT INTO messages (" ORVANE_MESSAGE_COLUMNS
                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                  m.ID, m.ThreadID, m.SenderID, m.Timestamp, m.Text, m.IsSystem, reply, *attachments, status,
                  m.IsUnsent, m.IsEdited, m.OTID, m.OXChat, m.OXSender, *mentions);
  // DO NOTHING succeeds with zero changed rows, which is how a taken ID shows. The count is read
  // under the same lock and only after a successful run, so it belongs to this INSERT.
  if (ok && db_->Changes() == 0) {
    const std::vector<std::string> id{m.ID};
    // Only the columns named here are fetched, so text, reply, status and the others keep their
    // defaults in the row handed back.
    auto st = Query(*db_,
                    "SELECT id, thread_id, sender_id, timestamp, is_system, is_edited, ox_sender, attachments "
                    "FROM messages WHERE id = ?",
                    m.ID);
    std::vector<messageRow> rows;
    bool complete = false;
    // Only a Step that reports no further row marks the read complete. After an error `complete`
    // is false and `stored` remains as the caller passed it.
    while (st) {
      auto r = st->Step();
      if (!r) break;
      if (!*r) {
        complete = true;
        break;
      }
      messageRow& old = rows.emplace_back();
      old.ID = st->ColumnText(0);
      old.ThreadID = st->ColumnText(1);
      old.SenderID = st->ColumnText(2);
      old.Timestamp = st->ColumnInt64(3);
      old.IsSystem = st->ColumnInt64(4) != 0;
      old.IsEdited = st->ColumnInt64(5) != 0;
      old.OXSender = st->ColumnText(6);
      old.Attachments = DecodeList<storedAttachment>(st->ColumnView(7));
    }
    cache_->MessagesRead(id, 0, 1, rows, complete);
    if (complete && !rows.empty()) stored = std::move(rows.front());
    return false;
  }
  // Inserted: nothing was stored under its ID before.
  cache_->MessagePut(std::move(m), status, std::move(reply), std::move(*attachments), std::move(*mentions), ok,
                     /*inserted=*/true);
  return true;
}

std::optional<messageRow> Store::GetMessage(const std::string& id) {
  auto lock = db_->Lock();
  auto st = Query(*db_, "SELECT " ORVANE_MESSAGE_COLUMNS " FROM messages WHERE id = ?", id);
  if (!st || !Next(*st)) return std::nullopt;
  return ScanMessage(*st);
}

// Gives the head only if the message is by this sender. MessageHead takes the lock again while it
// is held here, so the lock has to allow nesting on one thread.
std::optional<Store::messageHead> Store::MessageHeadFrom(const std::string& id, const std::string& senderID) {
  auto lock = db_->Lock();
  // A row the transaction wrote answers without copying another sender's texts.
  if (const messageRow* r = cache_->WrittenRow(id)) {
    if (r->SenderID != senderID) return std::nullopt;
    return messageHead{r->ThreadID, r->SenderID, r->Text};
  }
  auto head = MessageHead(id);
  if (head && head->SenderID != senderID) return std::nullopt;
  return head;
}

std::optional<Store::messageHead> Store::MessageHead(const std::string& id) {
  auto lock = db_->Lock();
  if (const messageRow* r = cache_->WrittenRow(id)) return messageHead{r->ThreadID, r->SenderID, r->Text};
  auto st = Query(*db_, "SELECT thread_id, sender_id, text FROM messages WHERE id = ?", id);
  if (!st || !Next(*st)) return std::nullopt;
  return messageHead{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)};
}

// IDs that are not stored or have an empty OTID are missing from the result, so callers have to
// match by ID and not by position.
std::vector<std::pair<std::string, std::string>> Store::MessageOTIDs(const std::vector<std::string>& ids) {
  {
    // Messages the running transaction stored give their OTIDs from memory,
    // in ID order as the query gives them.
    auto lock = db_->Lock();
    if (auto known = cache_->OTIDs(ids)) return std::move(*known);
  }
  // One statement text for every chunk, as in GetMessages.
  constexpr size_t kChunk = 100;
  static const std::string sql = [] {
    std::string q = "SELECT id, otid FROM messages WHERE otid <> '' AND id IN (?";
    for (size_t i = 1; i < kChunk; ++i) q += ", ?";
    return q + ")";
  }();
  std::vector<std::pair<std::string, std::string>> out;
  auto lock = db_->Lock();
  // 250 IDs take three passes, starting at 0, 100 and 200; the last binds 50 IDs and 50 fillers.
  // Each place is bound on every pass, so none keeps an ID of an earlier one.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    auto st = db_->Cached(sql);
    if (!st) return out;
    for (size_t i = 0; i < kChunk; ++i) {
      static const std::string none;
      if (!st->Bind(static_cast<int>(i) + 1, at + i < ids.size() ? ids[at + i] : none)) return out;
    }
    while (Next(*st)) out.emplace_back(st->ColumnText(0), st->ColumnText(1));
  }
  return out;
}

std::vector<messageRow> Store::GetMessages(const std::vector<std::string>& ids) {
  {
    // Messages the running transaction stored are decoded from what it wrote.
    // The kept row moves into the result: a later read of it in the same
    // transaction goes to the file, which has it the same.
    auto lock = db_->Lock();
    std::vector<std::string> unknown;
    // Rows from memory come first and those read from the file follow, so the order need not be
    // the one asked for. If no ID is known, or the list is empty, the plain read below does all
    // the work.
    if (auto out = cache_->TakeWrittenMessages(ids, unknown); out && unknown.size() < ids.size()) {
      for (auto& m : readMessages(unknown)) out->push_back(std::move(m));
      return std::move(*out);
    }
  }
  return readMessages(ids);
}

std::vector<messageRow> Store::readMessages(const std::vector<std::string>& ids) {
  static const std::string sql = InChunkSQL("SELECT " ORVANE_MESSAGE_COLUMNS " FROM messages WHERE id IN (");
  return readMessagesWith(sql, ids, ScanMessage);
}

// Runs `sql` once per chunk and lets `scan` turn each result row into a messageRow. The text must
// have exactly kReadChunk places. A chunk counts whole or not at all, and after a failed one the
// next still runs.
template <class Scan>
std::vector<messageRow> Store::readMessagesWith(const std::string& sql, const std::vector<std::string>& ids,
                                                Scan&& scan) {
  auto lock = db_->Lock();
  static const std::string none;
  std::vector<messageRow> out;
  for (size_t at = 0; at < ids.size(); at += kReadChunk) {
    std::vector<messageRow> rows;
    bool complete = false;
    if (auto st = db_->Cached(sql)) {
      // The IDs outlive the statement's steps: bound without copies.
      bool bound = true;
      for (size_t i = 0; i < kReadChunk && bound; ++i) {
        // Both choices are lvalues, so the conditional makes no temporary; a borrowed text that
        // died at the end of this line would leave the statement pointing at freed memory.
        bound = st->BindBorrowed(static_cast<int>(i) + 1, at + i < ids.size() ? ids[at + i] : none).has_value();
      }
      complete = bound;
      while (complete) {
        auto r = st->Step();
        if (!r) {
          // The rows this chunk gave before the error are dropped, so neither the cache nor the
          // caller gets a part of it.
          rows.clear();
          complete = false;
        } else if (!*r) {
          break;
        } else {
          rows.push_back(scan(*st));
        }
      }
    }
    // The cache hears of failed chunks too. The range is cut at the list's end: with 250 IDs the
    // last one is 200 to 250, which leaves out the fillers.
    cache_->MessagesRead(ids, at, std::min(ids.size(), at + kReadChunk), rows, complete);
    for (auto& row : rows) {
      if (!row.ID.empty()) out.push_back(std::move(row));
    }
  }
  return out;
}

// Binds the arguments in order, from place 1 on. `complete` is set to true or left alone, so the
// caller has to start it at false to tell a failed read from an empty one.
std::vector<messageRow> Store::queryMessages(std::string_view sql,
                                             const std::vector<std::variant<int64_t, std::string>>& args,
                                             bool* complete) {
  auto lock = db_->Lock();
  std::vector<messageRow> out;
  auto st = db_->Cached(sql);
  if (!st) return out;
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    bool ok = std::visit([&](const auto& v) { return st->Bind(index, v).has_value(); }, args[i]);
    if (!ok) return out;
  }
  for (;;) {
    auto r = st->Step();
    if (!r) return {};
    if (!*r) break;
    out.push_back(ScanMessage(*st));
  }
  if (complete) *complete = true;
  return out;
}

// One page of a chat, oldest first, with times strictly below `before`; zero or less means no
// bound. A negative limit is no limit in SQLite.
std::vector<messageRow> Store::ListMessages(const std::string& threadID, int64_t before, int64_t limit) {
  if (before <= 0) before = kNoTimeBound;
  auto rows = queryMessages("SELECT " ORVANE_MESSAGE_COLUMNS
                            " FROM messages WHERE thread_id = ? AND timestamp < ? ORDER BY timestamp DESC LIMIT ?",
                            {threadID, before, limit});
  // The query sorts newest first so that LIMIT keeps the newest rows. With times 1, 2, 3 and limit
  // 2 it gives 3, 2, which turns into 2, 3 here.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<messageRow> Store::AllMessages(const std::string& threadID) {
  return queryMessages("SELECT " ORVANE_MESSAGE_COLUMNS " FROM messages WHERE thread_id = ? ORDER BY timestamp ASC",
                       {threadID});
}

int64_t Store::MessageCount(const std::string& threadID) {
  auto lock = db_->Lock();
  return QueryInt(*db_, "SELECT COUNT(*) FROM messages WHERE thread_id = ?", threadID).value_or(0);
}

std::pair<int64_t, std::string> Store::OldestMessage(const std::string& threadID) {
  auto lock = db_->Lock();
  auto st = Query(*db_, "SELECT timestamp, id FROM messages WHERE thread_id = ? ORDER BY timestamp ASC LIMIT 1",
                  threadID);
  if (!st || !Next(*st)) return {0, ""};
  return {st->ColumnInt64(0), st->ColumnText(1)};
}

int64_t Store::OldestEncryptedMessage(const std::string& threadID) {
  auto lock = db_->Lock();
  // substr keeps the prefix test case-sensitive, where LIKE in SQLite ignores the case of ASCII
  // letters by default. MIN over no rows is NULL, which COALESCE turns into 0.
  return QueryInt(*db_,
                  "SELECT COALESCE(MIN(timestamp), 0) FROM messages WHERE thread_id = ? AND timestamp > 0 "
                  "AND substr(id, 1, 4) <> 'mid.'",
                  threadID)
      .value_or(0);
}

// Returns the chat's ID if its snippet was to follow the edit, else an empty text. The lock covers
// reading the old text, saving it and the update, so two edits at once cannot both start from the
// same text.
std::string Store::EditMessage(const std::string& id, const std::string& text) {
  auto lock = db_->Lock();
  auto stored = QueryText(*db_, "SELECT text FROM messages WHERE id = ?", id);
  // An empty or unchanged old text adds no entry: going from "first" to "second", "second" again
  // and "third" leaves "first" and "second" as history.
  if (stored && !stored->empty() && *stored != text) {
    auto history = PreviousTexts(id);
    history.push_back(*stored);
    if (auto encoded = Encode(history)) Set("edits:" + id, *encoded);
  }
  Write(*db_, "UPDATE messages SET text = ?, is_edited = 1, mentions = '[]' WHERE id = ?", text, id);
  cache_->MessageChanged(id);
  // Compares with the chat's newest time, so a message that shares that time counts as newest too.
  // An unknown ID finds no row, and then no snippet is touched.
  auto threadID = QueryText(*db_,
                            "SELECT m.thread_id FROM messages m WHERE m.id = ? AND m.timestamp >= "
                            "(SELECT MAX(timestamp) FROM messages WHERE thread_id = m.thread_id)",
                            id);
  if (!threadID || text.empty()) return "";
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ? WHERE id = ?", text, *threadID);
  cache_->ThreadUpdated(*threadID, ok, [&](threadRow& t) { t.Snippet = text; });
  return *threadID;
}

std::vector<std::string> Store::PreviousTexts(const std::string& id) {
  auto lock = db_->Lock();
  std::string value = Get("edits:" + id);
  std::vector<std::string> out;
  // Text that does not parse counts as no history, and the next edit that saves an entry then
  // starts the list afresh.
  if (value.empty() || !platform::json::Unmarshal(value, out)) return {};
  return out;
}

// The row stays, with its reply and mentions, and so do its reactions and edit history.
void Store::UnsendMessage(const std::string& id) {
  auto lock = db_->Lock();
  Write(*db_, "UPDATE messages SET text = '', attachments = '[]', is_unsent = 1 WHERE id = ?", id);
  cache_->MessageChanged(id);
}

void Store::DeleteMessage(const std::string& id) {
  auto lock = db_->Lock();
  cache_->MessageDeleted(id, Wrote(*db_, "DELETE FROM messages WHERE id = ?", id));
  Write(*db_, "DELETE FROM reactions WHERE message_id = ?", id);
  Delete("edits:" + id);
}

void Store::DeleteThreadMessages(const std::string& threadID) {
  auto lock = db_->Lock();
  // Reactions go first: the subquery finds them through the messages, and once those are deleted
  // it would match nothing and leave the reactions behind.
  Write(*db_, "DELETE FROM reactions WHERE message_id IN (SELECT id FROM messages WHERE thread_id = ?)",
        threadID);
  Write(*db_, "DELETE FROM messages WHERE thread_id = ?", threadID);
  cache_->ThreadMessagesDeleted(threadID);
}

// Attachments are one JSON column, so changing a field means reading the list, changing one entry
// and writing all of it back under a single lock. A missing message writes nothing; an unknown
// attachment ID writes the list back unchanged.
void Store::setAttachmentField(const std::string& messageID, const std::string& attachmentID,
                               std::string apiAttachment::*field, const std::string& value) {
  auto lock = db_->Lock();
  auto m = GetMessage(messageID);
  if (!m) return;
  if (auto* a = m->attachment(attachmentID)) static_cast<apiAttachment&>(*a).*field = value;
  auto encoded = Encode(m->Attachments);
  if (!encoded) return;
  Write(*db_, "UPDATE messages SET attachments = ? WHERE id = ?", *encoded, messageID);
  cache_->MessageChanged(messageID);
}

void Store::SetAttachmentLocalPath(const std::string& messageID, const std::string& attachmentID,
                                   const std::string& path) {
  setAttachmentField(messageID, attachmentID, &apiAttachment::localPath, path);
}

void Store::SetAttachmentPreviewURL(const std::string& messageID, const std::string& attachmentID,
                                    const std::string& url) {
  setAttachmentField(messageID, attachmentID, &apiAttachment::previewURL, url);
}

// ---- reactions ----

std::string emojiPresentation(std::string_view emoji) {
  if (emoji.empty()) return std::string(emoji);
  size_t len;
  char32_t r = DecodeRune(emoji, 0, &len);
  // Only a text that is a single character within the range gets the variation selector. U+2764
  // does; U+1F44D and U+3300 lie outside; an emoji that already carries the selector is longer
  // than its first character and stays as it is.
  if (len == emoji.size() && platform::ValidUTF8At(emoji, 0) != 0 && r >= 0x2000 && r <= 0x32FF) {
    return std::string(emoji) + "\xEF\xB8\x8F";
  }
  return std::string(emoji);
}

// Gives the emoji as stored, without the selector that ReactionLists adds; no reaction and a
// failed read both give an empty text.
std::string Store::Reaction(const std::string& messageID, const std::string& senderID) {
  auto lock = db_->Lock();
  if (!cache_->MayHaveReactions(messageID)) return "";
  return QueryText(*db_, "SELECT emoji FROM reactions WHERE message_id = ? AND sender_id = ?", messageID, senderID)
      .value_or("");
}

void Store::SetReaction(const std::string& messageID, const std::string& senderID, const std::string& emoji,
                        int64_t ts) {
  auto lock = db_->Lock();
  batchReactions* known = cache_->ReactionWriting(messageID, !emoji.empty());
  bool ok;
  if (emoji.empty()) {
    ok = Wrote(*db_, "DELETE FROM reactions WHERE message_id = ? AND sender_id = ?", messageID, senderID);
  } else {
    // A time of 0 or less keeps the stored one on a repeat: time 100 followed by a write with 0
    // stays 100, while the emoji changes.
    ok = kept_->putReaction.Run(*db_,
               "INSERT INTO reactions (message_id, sender_id, emoji, timestamp) VALUES (?, ?, ?, ?) "
               "ON CONFLICT(message_id, sender_id) DO UPDATE SET emoji = excluded.emoji, "
               "timestamp = CASE WHEN excluded.timestamp > 0 THEN excluded.timestamp ELSE reactions.timestamp END",
               messageID, senderID, emoji, ts);
  }
  cache_->ReactionWritten(known, senderID, emoji, ts, ok);
}

// The lock spans both calls, so the emoji returned is the one this write found in place.
std::string Store::ReplaceReaction(const std::string& messageID, const std::string& senderID,
                                   const std::string& emoji, int64_t ts) {
  auto lock = db_->Lock();
  std::string before = Reaction(messageID, senderID);
  SetReaction(messageID, senderID, emoji, ts);
  return before;
}

std::map<std::string, std::vector<apiReaction>> Store::Reactions(const std::vector<std::string>& ids) {
  auto lists = ReactionLists(ids);
  std::map<std::string, std::vector<apiReaction>> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!lists[i].empty()) out.try_emplace(ids[i], std::move(lists[i]));
  }
  return out;
}

// out[i] belongs to ids[i], and the result has as many lists as there are IDs, also on failure.
std::vector<std::vector<apiReaction>> Store::ReactionLists(const std::vector<std::string>& ids) {
  std::vector<std::vector<apiReaction>> out(ids.size());
  auto lock = db_->Lock();
  // Reactions the running transaction knows in full come from memory, in
  // sender order as the table's key gives them; the rest are read.
  std::vector<size_t> unknown;  // positions in `ids`
  for (size_t i = 0; i < ids.size(); ++i) {
    const batchReactions* known = cache_->KnownReactions(ids[i]);
    if (!known) {
      unknown.push_back(i);
      continue;
    }
    out[i].reserve(known->size());
    for (const auto& [sender, value] : *known) {
      apiReaction& reaction = out[i].emplace_back();
      reaction.senderID = sender;
      reaction.emoji = emojiPresentation(value.first);
      reaction.timestamp = value.second;
    }
  }
  if (unknown.empty()) return out;
  std::unordered_map<std::string, std::vector<apiReaction>> read;
  // One failed step empties the whole answer, including lists already filled from memory, so no
  // caller gets a part of it.
  auto failed = [&] { return std::vector<std::vector<apiReaction>>(ids.size()); };
  // IN lists are bounded so that long lists stay under the database's parameter limit.
  for (size_t begin = 0; begin < unknown.size(); begin += kMaxInList) {
    size_t n = std::min(kMaxInList, unknown.size() - begin);
    auto st = db_->Cached("SELECT message_id, sender_id, emoji, timestamp FROM reactions WHERE message_id IN (" +
                          Placeholders(n) + ")");
    if (!st) return failed();
    for (size_t i = 0; i < n; ++i) {
      if (!st->Bind(static_cast<int>(i) + 1, ids[unknown[begin + i]])) return failed();
    }
    for (;;) {
      auto r = st->Step();
      if (!r) return failed();
      if (!*r) break;
      apiReaction reaction;
      reaction.senderID = st->ColumnText(1);
      reaction.emoji = emojiPresentation(st->ColumnView(2));
      reaction.timestamp = st->ColumnInt64(3);
      read[st->ColumnText(0)].push_back(std::move(reaction));
    }
  }
  for (size_t i : unknown) {
    if (auto it = read.find(ids[i]); it != read.end()) out[i] = it->second;  // copied: an ID may be asked twice
  }
  return out;
}

}  // namespace core
