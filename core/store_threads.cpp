// Contacts, chats (threads) and their members (participants).
#include <algorithm>

#include "core/store.h"
#include "core/store_cache.h"
#include "core/store_internal.h"

namespace core {

using namespace storeimpl;

namespace {

// A named string, not a literal, so EnsureThread can hold a reference to either this or its
// argument without a copy.
const std::string kInboxFolder = "inbox";

}  // namespace

// ---- contacts ----

void Store::UpsertContact(const std::string& id, const std::string& name, const std::string& avatarURL) {
  // The lock covers both the SQL write and the cache update, so no other caller that takes it sees
  // one without the other. The same pattern runs through the methods below.
  auto lock = db_->Lock();
  // An empty argument means "not known" and keeps the stored value: "Ann" followed by an upsert
  // with an empty name stays "Ann". A name or avatar therefore can't be cleared through this
  // method.
  bool ok = kept_->upsertContact.Run(*db_,
                  "INSERT INTO contacts (id, name, avatar_url) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                  "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE contacts.name END, "
                  "avatar_url = CASE WHEN excluded.avatar_url <> '' THEN excluded.avatar_url ELSE contacts.avatar_url END",
                  id, name, avatarURL);
  cache_->ContactUpserted(id, name, avatarURL, ok);
}

std::vector<apiParticipant> Store::SearchContacts(const std::string& text, const std::string& selfID, int64_t limit) {
  auto lock = db_->Lock();
  std::vector<apiParticipant> out;
  // Contacts without a name and the user's own entry are left out. The typed text is escaped so
  // its wildcards count as plain characters, and an empty text becomes "%%", which matches every
  // named contact up to the limit.
  auto st = Query(*db_,
                  "SELECT id, name, avatar_url FROM contacts WHERE name <> '' AND id <> ? AND name LIKE ? ESCAPE '\\' "
                  "ORDER BY name COLLATE NOCASE LIMIT ?",
                  selfID, "%" + LikeEscaped(text) + "%", limit);
  if (!st) return out;
  while (Next(*st)) {
    apiParticipant p;
    p.id = st->ColumnText(0);
    p.name = st->ColumnText(1);
    p.avatarURL = st->ColumnText(2);
    out.push_back(std::move(p));
  }
  return out;
}

std::string Store::ContactName(const std::string& id) {
  auto lock = db_->Lock();
  // An unknown id and a contact stored without a name both give "", so callers can't tell them
  // apart here.
  return QueryText(*db_, "SELECT name FROM contacts WHERE id = ?", id).value_or("");
}

std::string Store::ContactAvatarURL(const std::string& id) {
  auto lock = db_->Lock();
  return QueryText(*db_, "SELECT avatar_url FROM contacts WHERE id = ?", id).value_or("");
}

std::string Store::ContactByAvatarKey(const std::string& key) {
  // Without this check an empty key would turn into the pattern "%%" and return some arbitrary
  // contact.
  if (key.empty()) return "";
  // The key comes from a web page: its "_" (and any "%" or "\") match only themselves.
  auto lock = db_->Lock();
  return QueryText(*db_, "SELECT id FROM contacts WHERE avatar_url LIKE ? ESCAPE '\\' LIMIT 1",
                   "%" + LikeEscaped(key) + "%")
      .value_or("");
}

// ---- threads ----

void Store::PutThread(threadRow t) {
  auto lock = db_->Lock();
  // Activity and read time only move forward: a stored last_activity of 500 survives a row
  // carrying 300, while name, snippet, folder and the other listed columns take the new values.
  // The final column is not bound but starts at 1 for a new chat. has_more_before is missing from
  // the update list, so an existing chat keeps its value.
  bool ok = kept_->putThread.Run(*db_,
        "INSERT INTO threads (" ORVANE_THREAD_COLUMNS
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) ON CONFLICT(id) DO UPDATE SET "
        "dv_key = excluded.dv_key, thread_type = excluded.thread_type, name = excluded.name, "
        "avatar_url = excluded.avatar_url, snippet = excluded.snippet, "
        "snippet_sender_id = excluded.snippet_sender_id, "
        "last_activity = MAX(threads.last_activity, excluded.last_activity), "
        "last_read = MAX(threads.last_read, excluded.last_read), "
        "folder = excluded.folder, mute_until = excluded.mute_until",
        t.ID, t.DVKey, t.Type, t.Name, t.AvatarURL, t.Snippet, t.SnippetSenderID, t.LastActivity, t.LastRead,
        t.Folder, t.MuteUntil);
  // The row is moved away only here, after its fields have been bound for the statement above.
  cache_->ThreadPut(std::move(t), ok);
}

void Store::EnsureThread(const std::string& id, int64_t type, const std::string& folder) {
  auto lock = db_->Lock();
  const std::string& where = folder.empty() ? kInboxFolder : folder;
  // An existing chat is left exactly as it is, so the type and folder passed here count only when
  // the row is new.
  bool ok = Wrote(*db_, "INSERT OR IGNORE INTO threads (id, thread_type, folder) VALUES (?, ?, ?)", id, type, where);
  cache_->ThreadEnsured(id, type, where, ok);
}

std::optional<threadRow> Store::GetThread(const std::string& id) {
  auto lock = db_->Lock();
  cache_->LoadThreads();
  // Two levels of "nothing" meet here. A null pointer means the cache has no answer and the
  // database must be asked; a pointer to an empty optional means the chat is known not to exist,
  // and that is returned without a query.
  if (auto* known = cache_->KnownThread(id)) return *known;
  auto st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads WHERE id = ?", id);
  if (!st) return std::nullopt;
  auto r = st->Step();
  // A failed read leaves before ThreadRead, so an error is not remembered as a missing chat.
  if (!r) return std::nullopt;
  std::optional<threadRow> out;
  if (*r) out = ScanThread(*st);
  // An empty result is handed over too, so the cache learns about absence as well as presence.
  cache_->ThreadRead(id, out);
  return out;
}

std::optional<Store::threadIdentity> Store::GetThreadIdentity(const std::string& id) {
  auto lock = db_->Lock();
  cache_->LoadThreads();
  // Takes just the two fields from the cached row instead of copying all of it. When the cache has
  // no answer, GetThread below reads the row and passes it to the cache.
  if (auto* known = cache_->KnownThread(id)) {
    if (!*known) return std::nullopt;
    return threadIdentity{(*known)->Type, (*known)->DVKey};
  }
  auto row = GetThread(id);
  if (!row) return std::nullopt;
  return threadIdentity{row->Type, std::move(row->DVKey)};
}

std::vector<threadRow> Store::GetThreads(const std::vector<std::string>& ids) { return threadsOf(ids); }

std::vector<threadRow> Store::GetThreadsOf(const std::set<std::string>& ids) { return threadsOf(ids); }

// Works with any container of ids that has size() and can be iterated. Chats come back in the
// order of the ids, missing ones are dropped without a gap, and an id listed twice in a vector
// gives its chat twice. Callers must match results by ID, not by position.
template <class Ids>
std::vector<threadRow> Store::threadsOf(const Ids& ids) {
  auto lock = db_->Lock();
  cache_->LoadThreads();
  std::vector<threadRow> out;
  out.reserve(ids.size());
  // Known chats come from memory; the rest are read with one compiled
  // statement and kept.
  std::vector<std::string> unknown;
  // These point into the cache and are used only when nothing has to be read. Once ThreadRead has
  // added entries, the last loop looks every id up again instead of relying on them.
  std::vector<const std::optional<threadRow>*> known;
  known.reserve(ids.size());
  for (const auto& id : ids) {
    known.push_back(cache_->KnownThread(id));
    if (!known.back()) unknown.push_back(id);
  }
  if (unknown.empty()) {
    // All known: copied from where the first look-up found them.
    for (const auto* k : known) {
      if (*k) out.push_back(**k);
    }
    return out;
  }
  // Only a read that ran to its end is kept: a failed one is not "no chat".
  std::optional<Statement> st;
  // Query already binds the first unknown id. The loop binds it again, which lets all ids take the
  // same path through one statement.
  if (!unknown.empty()) st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads WHERE id = ?1", unknown.front());
  for (const auto& id : unknown) {
    // Stops reading but does not give up the call: chats already known or read so far are still
    // returned.
    if (!st || !st->Bind(1, id)) break;
    auto r = st->Step();
    if (!r) break;
    std::optional<threadRow> t;
    if (*r) t = ScanThread(*st);
    // SQLite refuses new bindings on a stepped statement until it is reset. The row has to be
    // scanned before this, since its columns are gone afterwards.
    st->Reset();
    cache_->ThreadRead(id, std::move(t));
  }
  for (const auto& id : ids) {
    // An id whose read failed is still unknown here and is skipped just like a chat that doesn't
    // exist.
    if (auto* known = cache_->KnownThread(id); known && *known) out.push_back(**known);
  }
  return out;
}

std::vector<threadRow> Store::ListThreads() {
  auto lock = db_->Lock();
  std::vector<threadRow> out;
  // The list comes from the database, not the cache, because SQL does the ordering. Chats with no
  // activity are filtered here, and Visible() then drops further rows in code.
  auto st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS
                        " FROM threads WHERE last_activity > 0 ORDER BY last_activity DESC");
  if (!st) return out;
  while (Next(*st)) {
    threadRow t = ScanThread(*st);
    if (t.Visible()) out.push_back(std::move(t));
  }
  return out;
}

std::pair<std::string, int64_t> Store::OldestRequest(const std::string& list, bool encrypted) {
  auto lock = db_->Lock();
  // "spam" selects the folder "other", and any other list name selects "pending". The IN test
  // yields 0 or 1 and is compared with the flag, so encrypted = false finds chats whose type is
  // neither 15 nor 16.
  auto st = Query(*db_,
                  "SELECT id, last_activity FROM threads WHERE folder = ? AND last_activity > 0 "
                  "AND (thread_type IN (15, 16)) = ? ORDER BY last_activity ASC LIMIT 1",
                  std::string(list == "spam" ? "other" : "pending"), encrypted);
  // A time of 0 can't belong to a found chat, because the query asks for last_activity > 0. It
  // marks "none" without doubt.
  if (!st || !Next(*st)) return {"", 0};
  return {st->ColumnText(0), st->ColumnInt64(1)};
}

std::vector<std::string> Store::ThreadsWithoutPreview(int64_t type) {
  auto lock = db_->Lock();
  std::vector<std::string> out;
  // Both conditions must hold: the snippet is empty and no message of the chat is stored. A chat
  // with messages but an empty snippet is not returned.
  auto st = Query(*db_,
                  "SELECT id FROM threads t WHERE thread_type = ? AND snippet = '' "
                  "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.thread_id = t.id) ORDER BY last_activity DESC",
                  type);
  if (!st) return out;
  while (Next(*st)) out.push_back(st->ColumnText(0));
  return out;
}

void Store::DeleteThread(const std::string& id) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "DELETE FROM threads WHERE id = ?", id);
  // Members go with the chat, so one created later under the same id doesn't inherit them. Stored
  // messages are not touched here, and the cache is told only how the first delete went.
  Write(*db_, "DELETE FROM participants WHERE thread_id = ?", id);
  cache_->ThreadDeleted(id, ok);
}

void Store::BumpThread(const std::string& id, int64_t ts, const std::string& snippet, const std::string& senderID) {
  auto lock = db_->Lock();
  // Applies only if the stored activity is not newer. With 500 stored, a message at 400 changes
  // nothing, while one at 500 replaces the snippet and sender.
  bool ok = kept_->bumpThread.Run(*db_,
                  "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 "
                  "WHERE id = ?1 AND last_activity <= ?2",
                  id, ts, snippet, senderID);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) {
    // Repeats the WHERE condition of the statement. The two must change together, or memory and
    // database would show different previews.
    if (t.LastActivity > ts) return;
    t.LastActivity = ts;
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadLatest(const std::string& id, int64_t ts, const std::string& snippet,
                            const std::string& senderID) {
  auto lock = db_->Lock();
  // Unlike BumpThread this has no time check, so it can move a chat back: 500 stored and 400 given
  // leaves 400.
  bool ok = Wrote(*db_, "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 WHERE id = ?1",
                  id, ts, snippet, senderID);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) {
    t.LastActivity = ts;
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadSnippetIfEmpty(const std::string& id, const std::string& snippet) {
  auto lock = db_->Lock();
  // The sender is cleared along with the change, so an old sender id is never shown beside the new
  // text. A chat that already has a snippet keeps both.
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ?2, snippet_sender_id = '' WHERE id = ?1 AND snippet = ''", id,
                  snippet);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) {
    if (!t.Snippet.empty()) return;
    t.Snippet = snippet;
    t.SnippetSenderID.clear();
  });
}

void Store::SetThreadLastRead(const std::string& id, int64_t ts) {
  auto lock = db_->Lock();
  // A late or repeated call can't make read messages unread: with 700 stored, 600 leaves 700. The
  // cached row uses the same maximum.
  bool ok = Wrote(*db_, "UPDATE threads SET last_read = MAX(last_read, ?2) WHERE id = ?1", id, ts);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.LastRead = std::max(t.LastRead, ts); });
}

void Store::SetThreadType(const std::string& id, int64_t type) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET thread_type = ?2 WHERE id = ?1", id, type);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.Type = type; });
}

void Store::SetThreadFolder(const std::string& id, const std::string& folder) {
  auto lock = db_->Lock();
  // An empty folder is stored as given. The fallback to the inbox exists only in EnsureThread.
  bool ok = Wrote(*db_, "UPDATE threads SET folder = ?2 WHERE id = ?1", id, folder);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.Folder = folder; });
}

void Store::SetThreadDVKey(const std::string& id, const std::string& key) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET dv_key = ?2 WHERE id = ?1", id, key);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.DVKey = key; });
}

void Store::SetThreadName(const std::string& id, const std::string& name) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET name = ?2 WHERE id = ?1", id, name);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.Name = name; });
}

void Store::SetThreadAvatar(const std::string& id, const std::string& url) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET avatar_url = ?2 WHERE id = ?1", id, url);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.AvatarURL = url; });
}

void Store::SetThreadMute(const std::string& id, int64_t until) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET mute_until = ?2 WHERE id = ?1", id, until);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.MuteUntil = until; });
}

void Store::SetThreadSnippet(const std::string& id, const std::string& snippet, const std::string& senderID) {
  auto lock = db_->Lock();
  // Leaves last_activity alone, so the chat keeps its place in ListThreads.
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ?2, snippet_sender_id = ?3 WHERE id = ?1", id, snippet, senderID);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) {
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadHasMoreBefore(const std::string& id, bool more) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET has_more_before = ?2 WHERE id = ?1", id, more);
  cache_->ThreadUpdated(id, ok, [&](threadRow& t) { t.HasMoreBefore = more; });
}

// ---- participants ----

void Store::AddParticipant(const std::string& threadID, const std::string& userID, const std::string& nickname,
                           int64_t readWatermark) {
  auto lock = db_->Lock();
  // ParticipantsOf skips chats the cache believes to be empty, so any method that may insert a
  // member must call this, or the new member would stay hidden. Coming before the write is
  // harmless: if the write fails, the cost is one needless query.
  cache_->MembersAdded(threadID);
  // For an existing member the nickname is replaced even by an empty one, while the read watermark
  // can only rise.
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, nickname, read_watermark) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET nickname = excluded.nickname, "
        "read_watermark = MAX(participants.read_watermark, excluded.read_watermark)",
        threadID, userID, nickname, readWatermark);
}

void Store::EnsureParticipant(const std::string& threadID, const std::string& userID) {
  auto lock = db_->Lock();
  cache_->MembersAdded(threadID);
  // A member already present keeps nickname and watermarks.
  Write(*db_, "INSERT OR IGNORE INTO participants (thread_id, user_id) VALUES (?, ?)", threadID, userID);
}

void Store::EnsureEncryptedDirectThread(const std::string& otherID, const std::string& selfID) {
  auto lock = db_->Lock();
  // The chat's id is the other person's user id, which is why otherID appears as both thread and
  // member below. The calls take the lock again while it is held, so it must allow nesting. A chat
  // that already exists keeps its own type.
  EnsureThread(otherID, 15, "inbox");
  EnsureParticipant(otherID, selfID);
  EnsureParticipant(otherID, otherID);
}

void Store::RemoveParticipant(const std::string& threadID, const std::string& userID) {
  auto lock = db_->Lock();
  // The cache needs no notice. It only says whether a chat may have members, and an outdated yes
  // merely leads to a query that finds nobody.
  Write(*db_, "DELETE FROM participants WHERE thread_id = ? AND user_id = ?", threadID, userID);
}

bool Store::KeepParticipants(const std::string& threadID, const std::vector<std::string>& userIDs) {
  // An empty list would match every member and clear the chat, so it is treated as "nothing to
  // do".
  if (userIDs.empty()) return false;
  auto lock = db_->Lock();
  // The ids must all go into one statement. Split into batches, NOT IN would delete in each batch
  // the members named in the others.
  std::string sql =
      "DELETE FROM participants WHERE thread_id = ? AND user_id NOT IN (" + Placeholders(userIDs.size()) + ")";
  auto st = db_->Prepare(sql);
  if (!st || !st->Bind(1, threadID)) return false;
  for (size_t i = 0; i < userIDs.size(); ++i) {
    // Parameter 1 is the thread id, so userIDs[0] goes to parameter 2, userIDs[1] to 3, and so on.
    if (!st->Bind(static_cast<int>(i) + 2, userIDs[i])) return false;
  }
  if (!st->Run()) return false;
  // True only if someone was actually removed. The count belongs to the last write on the
  // connection, so it has to be read while the lock is still held.
  return db_->Changes() > 0;
}

std::vector<std::string> Store::ThreadsWithParticipant(const std::string& userID) {
  auto lock = db_->Lock();
  std::vector<std::string> out;
  auto st = Query(*db_, "SELECT thread_id FROM participants WHERE user_id = ?", userID);
  if (!st) return out;
  while (Next(*st)) out.push_back(st->ColumnText(0));
  return out;
}

void Store::SetReadWatermark(const std::string& threadID, const std::string& userID, int64_t ts) {
  auto lock = db_->Lock();
  cache_->MembersAdded(threadID);
  // Creates the member if there is none yet. SetReadReceipt depends on this for one-to-one chats
  // and avoids it for groups.
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, read_watermark) VALUES (?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET "
        "read_watermark = MAX(participants.read_watermark, excluded.read_watermark)",
        threadID, userID, ts);
}

void Store::SetDeliveredWatermark(const std::string& threadID, const std::string& userID, int64_t ts) {
  auto lock = db_->Lock();
  cache_->MembersAdded(threadID);
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, delivered_watermark) VALUES (?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET "
        "delivered_watermark = MAX(participants.delivered_watermark, excluded.delivered_watermark)",
        threadID, userID, ts);
}

bool Store::isGroupThread(const std::string& threadID) {
  auto t = GetThread(threadID);
  // An unknown chat, or one that couldn't be read, counts as not a group, so its receipts take the
  // path that may create a member.
  return t && !IsOneToOneType(t->Type);
}

void Store::SetReadReceipt(const std::string& threadID, const std::string& userID, int64_t ts) {
  auto lock = db_->Lock();
  // In a group only an existing member's mark is raised, so a receipt from someone who has left
  // doesn't bring them back as a member. Elsewhere the row is created if needed.
  if (!isGroupThread(threadID)) return SetReadWatermark(threadID, userID, ts);
  Write(*db_,
        "UPDATE participants SET read_watermark = MAX(read_watermark, ?3) WHERE thread_id = ?1 AND user_id = ?2",
        threadID, userID, ts);
}

void Store::SetDeliveryReceipt(const std::string& threadID, const std::string& userID, int64_t ts) {
  auto lock = db_->Lock();
  // Same split as in SetReadReceipt, applied to the delivered mark.
  if (!isGroupThread(threadID)) return SetDeliveredWatermark(threadID, userID, ts);
  Write(*db_,
        "UPDATE participants SET delivered_watermark = MAX(delivered_watermark, ?3) "
        "WHERE thread_id = ?1 AND user_id = ?2",
        threadID, userID, ts);
}

int64_t Store::NewestMessageTimestamp(const std::string& threadID, const std::vector<std::string>& messageIDs) {
  auto lock = db_->Lock();
  int64_t newest = 0;
  // Long lists are asked in batches of at most kMaxInList ids. If that were 2, five ids would run
  // as 2, 2 and 1. Batching is fine here because the maximum of the batch maximums is the overall
  // one.
  for (size_t begin = 0; begin < messageIDs.size(); begin += kMaxInList) {
    size_t n = std::min(kMaxInList, messageIDs.size() - begin);
    auto st = db_->Prepare("SELECT MAX(timestamp) FROM messages WHERE thread_id = ? AND id IN (" + Placeholders(n) + ")");
    // A failure in any batch gives 0 for the whole call, dropping what earlier batches found, so a
    // partial maximum is not passed off as the newest time.
    if (!st) return 0;
    if (!st->Bind(1, threadID)) return 0;
    for (size_t i = 0; i < n; ++i) {
      if (!st->Bind(static_cast<int>(i) + 2, messageIDs[begin + i])) return 0;
    }
    auto r = st->Step();
    if (!r) return 0;
    // MAX over no matching rows still returns one row, holding NULL, so a row alone doesn't prove
    // a match.
    if (*r && !st->ColumnIsNull(0)) newest = std::max(newest, st->ColumnInt64(0));
  }
  return newest;
}

std::vector<participantRow> Store::Participants(const std::string& threadID) {
  auto members = ParticipantsOf({threadID});
  auto it = members.find(threadID);
  // A chat without members has no entry in the map and becomes an empty list here.
  return it != members.end() ? std::move(it->second) : std::vector<participantRow>{};
}

std::unordered_map<std::string, std::vector<participantRow>> Store::ParticipantsOf(const std::vector<std::string>& threadIDs) {
  auto lock = db_->Lock();
  std::unordered_map<std::string, std::vector<participantRow>> out;
  // Chats known to have no members are not asked for.
  std::vector<std::string> asked;
  asked.reserve(threadIDs.size());
  for (const auto& id : threadIDs) {
    if (cache_->MayHaveMembers(id)) asked.push_back(id);
  }
  // The shown name is the nickname, else the contact's name, else "". NULLIF turns an empty
  // nickname into NULL so COALESCE moves on: '' with contact "Ann" gives "Ann". The LEFT JOIN
  // keeps members who have no contact row, with an empty avatar.
  ForEachValue(*db_,
               "SELECT p.thread_id, p.user_id, COALESCE(NULLIF(p.nickname, ''), c.name, ''), COALESCE(c.avatar_url, ''), "
               "p.read_watermark, p.delivered_watermark FROM participants p "
               "LEFT JOIN contacts c ON c.id = p.user_id WHERE p.thread_id = ?1",
               asked, [&](const Statement& st) {
    participantRow p;
    p.UserID = st.ColumnText(1);
    p.Name = st.ColumnText(2);
    p.AvatarURL = st.ColumnText(3);
    p.ReadWatermark = st.ColumnInt64(4);
    p.DeliveredWatermark = st.ColumnInt64(5);
    // Entries appear only when a first member is found, so callers must use find and not expect a
    // key for each id they passed.
    out[st.ColumnText(0)].push_back(std::move(p));
  });
  return out;
}

}  // namespace core
