#include "core/store.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/store_internal.h"
#include "platform/base/strings.h"
#include "platform/crypto/base64.h"

namespace core {

using namespace storeimpl;

namespace {

// Created in this order, each only when missing.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  avatar_url TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY,
  dv_key TEXT NOT NULL DEFAULT '',
  thread_type INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL DEFAULT '',
  avatar_url TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  snippet_sender_id TEXT NOT NULL DEFAULT '',
  last_activity INTEGER NOT NULL DEFAULT 0,
  last_read INTEGER NOT NULL DEFAULT 0,
  folder TEXT NOT NULL DEFAULT 'inbox',
  mute_until INTEGER NOT NULL DEFAULT 0,
  has_more_before INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS participants (
  thread_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  read_watermark INTEGER NOT NULL DEFAULT 0,
  delivered_watermark INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (thread_id, user_id)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  is_system INTEGER NOT NULL DEFAULT 0,
  reply_to TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'sent',
  is_unsent INTEGER NOT NULL DEFAULT 0,
  is_edited INTEGER NOT NULL DEFAULT 0,
  otid TEXT NOT NULL DEFAULT '',
  ox_chat TEXT NOT NULL DEFAULT '',
  ox_sender TEXT NOT NULL DEFAULT '',
  mentions TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS messages_thread_ts ON messages (thread_id, timestamp);
CREATE TABLE IF NOT EXISTS reactions (
  message_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  emoji TEXT NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_id, sender_id)
);
CREATE TABLE IF NOT EXISTS poll_options (
  poll_id TEXT NOT NULL,
  option_id TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  voting_ts INTEGER NOT NULL DEFAULT 0,
  creation_ts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (poll_id, option_id)
);
CREATE TABLE IF NOT EXISTS poll_votes (
  poll_id TEXT NOT NULL,
  option_id TEXT NOT NULL,
  voter_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (poll_id, option_id, voter_id)
);
)sql";

// Columns added after the first release; each fails harmlessly when present.
constexpr std::string_view kColumnAdditions[] = {
    "ALTER TABLE messages ADD COLUMN mentions TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE reactions ADD COLUMN timestamp INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE participants ADD COLUMN delivered_watermark INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kWipeStatements[] = {
    "DELETE FROM kv",       "DELETE FROM contacts",  "DELETE FROM threads",      "DELETE FROM participants",
    "DELETE FROM messages", "DELETE FROM reactions", "DELETE FROM poll_options", "DELETE FROM poll_votes",
};

constexpr std::string_view kCallLogMarker = "migration.callLogLinks";


const std::string kInbox = "inbox";
const std::string kSent = "sent";

// 2^62: the bound used when a page has no upper time limit.
constexpr int64_t kNoTimeBound = int64_t{1} << 62;

template <class T>
std::optional<std::string> Encode(const T& v) {
  std::string out;
  // Room for a short list's text, so that it is not moved while it grows.
  if constexpr (platform::json::IsVector<T>::value) {
    constexpr size_t kUsualList = 256;
    if (!v.empty()) out.reserve(kUsualList);
  }
  platform::json::Writer w(out);
  platform::json::Write(w, v);
  if (!w.ok()) return std::nullopt;
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// ---- helpers shared with the other store files ----

namespace storeimpl {

std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

std::vector<std::string> PinnedIDs(const std::string& value) {
  std::vector<pinnedEntry> entries;
  if (value.empty() || !platform::json::Unmarshal(value, entries)) return {};
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries) ids.push_back(std::move(e.id));
  return ids;
}

threadRow ScanThread(const Statement& st) {
  threadRow t;
  t.ID = st.ColumnText(0);
  t.DVKey = st.ColumnText(1);
  t.Type = st.ColumnInt64(2);
  t.Name = st.ColumnText(3);
  t.AvatarURL = st.ColumnText(4);
  t.Snippet = st.ColumnText(5);
  t.SnippetSenderID = st.ColumnText(6);
  t.LastActivity = st.ColumnInt64(7);
  t.LastRead = st.ColumnInt64(8);
  t.Folder = st.ColumnText(9);
  t.MuteUntil = st.ColumnInt64(10);
  t.HasMoreBefore = st.ColumnInt64(11) != 0;
  return t;
}

void DecodeMessageColumns(messageRow& m, std::string_view reply, std::string_view attachments,
                          std::string_view mentions) {
  if (!reply.empty()) {
    apiReply r;
    if (platform::json::Unmarshal(reply, r)) m.ReplyTo = std::move(r);
  }
  m.Attachments = DecodeList<storedAttachment>(attachments);
  m.Mentions = DecodeList<apiMention>(mentions);
}

messageRow ScanMessage(const Statement& st) {
  messageRow m;
  m.ID = st.ColumnText(0);
  m.ThreadID = st.ColumnText(1);
  m.SenderID = st.ColumnText(2);
  m.Timestamp = st.ColumnInt64(3);
  m.Text = st.ColumnText(4);
  m.IsSystem = st.ColumnInt64(5) != 0;
  DecodeMessageColumns(m, st.ColumnView(6), st.ColumnView(7), st.ColumnView(14));
  m.Status = st.ColumnText(8);
  m.IsUnsent = st.ColumnInt64(9) != 0;
  m.IsEdited = st.ColumnInt64(10) != 0;
  m.OTID = st.ColumnText(11);
  m.OXChat = st.ColumnText(12);
  m.OXSender = st.ColumnText(13);
  return m;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  size_t n = platform::ValidUTF8At(s, i);
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void AppendRune(std::string& out, char32_t r) { platform::AppendUTF8(out, r); }

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(DecodeRune(s, begin, &len))) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len;
    bool space = IsUnicodeSpace(DecodeRune(s, i, &len));
    i += len;
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace storeimpl

// ---- records ----

bool IsOneToOneType(int64_t type) {
  return type == 1 || type == 7 || type == 10 || type == 13 || type == 15 || type == 201;
}

bool IsEncryptedType(int64_t type) { return IsEncryptedOneToOneType(type) || IsEncryptedGroupType(type); }

std::string threadRow::RequestList() const {
  if (Folder == "other") return "spam";
  if (Folder == "pending") return "mayKnow";
  return "";
}

bool threadRow::Visible() const {
  if (Type == 6 || Type == 17) return false;
  return Folder.empty() || Folder == "inbox" || Folder == "e2ee_cutover" || Folder == "other" || Folder == "pending";
}

storedAttachment* messageRow::attachment(std::string_view id) {
  for (auto& a : Attachments) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// ---- opening ----

platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  platform::sql::OpenOptions opts;
  opts.wal = true;
  opts.busy_timeout_ms = 5000;
  opts.file_mode = 0600;
  opts.pragmas = {{"synchronous", "NORMAL"}};  // see the header: no fsync per statement under WAL
  auto db = platform::sql::Database::Open(path, opts);
  if (!db) return platform::Fail(platform::Error::Wrap(db.error(), "failed to create schema: %w"));
  if (auto st = (*db)->Exec(kSchema); !st) {
    return platform::Fail(platform::Error::Wrap(st.error(), "failed to create schema: %w"));
  }
  for (auto sql : kColumnAdditions) {
    platform::IgnoreError((*db)->Exec(sql), "adding a column that an older schema already has fails harmlessly");
  }
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  store->convertCallLogLinks();
  return store;
}

struct Store::keptWrites {
  KeptWrite putThread, upsertContact, putMessage, bumpThread, putReaction;
};

Store::Store(std::unique_ptr<platform::sql::Database> db)
    : db_(std::move(db)), clock_(platform::Clock::Real()), kept_(std::make_unique<keptWrites>()) {}
Store::~Store() = default;

void Store::SetClock(std::shared_ptr<platform::Clock> clock) {
  auto lock = db_->Lock();
  clock_ = std::move(clock);
}

int64_t Store::nowMillis() { return clock_->NowMillis(); }

void Store::convertCallLogLinks() {
  auto lock = db_->Lock();
  if (!Get(std::string(kCallLogMarker)).empty()) return;
  std::vector<std::pair<std::string, std::string>> updates;
  {
    auto st = Query(*db_, R"(SELECT id, attachments FROM messages WHERE attachments LIKE '%"id":"cl.%')");
    if (!st) return;
    for (;;) {
      auto r = st->Step();
      if (!r) return;  // the conversion runs again at the next open
      if (!*r) break;
      std::string id = st->ColumnText(0);
      std::vector<storedAttachment> atts;
      if (!platform::json::Unmarshal(st->ColumnView(1), atts)) continue;
      for (auto& a : atts) {
        if (a.kind != "link" || !a.id.starts_with("cl.")) continue;
        std::string title = platform::ToLowerASCII(a.title);
        apiCall call;
        call.isVideo = Contains(title, "video");
        call.outcome = Contains(title, "missed") || Contains(title, "nem fogadott") ? "missed" : "ended";
        a.kind = "call";
        a.call = call;
      }
      auto text = Encode(atts);
      if (!text) continue;
      updates.emplace_back(std::move(id), std::move(*text));
    }
  }
  for (const auto& [id, text] : updates) {
    Write(*db_, "UPDATE messages SET attachments = ? WHERE id = ?", text, id);
    forgetBatchMessage(id);
  }
  Set(std::string(kCallLogMarker), "1");
}

// ---- key-value table ----

platform::Status Store::Wipe() {
  auto lock = db_->Lock();
  forgetKeyValues();
  forgetKnownRows();
  for (auto sql : kWipeStatements) {
    if (auto st = db_->Exec(sql); !st) return st;
  }
  return platform::Ok();
}

platform::Status Store::InTransaction(const std::function<void()>& writes) {
  auto lock = db_->Lock();
  auto tx = platform::sql::Transaction::Begin(*db_);
  if (!tx) {
    writes();  // each statement then commits on its own
    return platform::Fail(tx.error());
  }
  inTransaction_ = true;
  batchWrites_.emplace();
  struct endTransaction {
    Store& store;
    ~endTransaction() {
      store.inTransaction_ = false;
      store.batchWrites_.reset();
    }
  } end{*this};
  writes();
  (void)knownRowsNow();  // drops the known rows if SQLite rolled back meanwhile
  inTransaction_ = false;
  batchWrites_.reset();
  auto committed = tx->Commit();
  if (!committed) {
    platform::IgnoreError(tx->Rollback(), "the commit's failure is what is reported");
    forgetKeyValues();  // the key-value writes of the batch are gone
    forgetKnownRows();
  }
  return committed;
}

bool Store::loadKeyValues() {
  if (kvLoaded_) return true;
  auto st = Query(*db_, "SELECT key, value FROM kv");
  if (!st) return false;
  std::unordered_map<std::string, std::string> all;
  for (;;) {
    auto row = st->Step();
    if (!row) return false;  // tried again at the next read
    if (!*row) break;
    all.emplace(st->ColumnText(0), st->ColumnText(1));
  }
  kv_ = std::move(all);
  kvLoaded_ = true;
  return true;
}

Store::knownRows& Store::knownRowsNow() {
  // SQLite rolls a transaction back on its own after some errors; the rows
  // its writes left are then no longer stored.
  if (inTransaction_ && !db_->InTransaction()) {
    inTransaction_ = false;
    forgetKnownRows();
  }
  return known_;
}

void Store::forgetKnownRows() {
  known_.threads.clear();
  known_.contacts.clear();
  known_.unread.clear();
  threadsComplete_ = false;
  withMembers_.forget();
  withMessages_.forget();
  withReactions_.forget();
  batchWrites_.reset();
}

void Store::loadThreads() {
  if (threadsComplete_) return;
  auto st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads");
  if (!st) return;
  std::unordered_map<std::string, std::optional<threadRow>> all;
  for (;;) {
    auto r = st->Step();
    if (!r) return;  // tried again at the next read
    if (!*r) break;
    threadRow t = ScanThread(*st);
    all.insert_or_assign(t.ID, std::move(t));
  }
  known_.threads = std::move(all);
  threadsComplete_ = true;
}

std::optional<threadRow>* Store::knownThread(const std::string& id) {
  auto& threads = knownRowsNow().threads;
  if (auto it = threads.find(id); it != threads.end()) return &it->second;
  if (!threadsComplete_) return nullptr;
  return &threads.try_emplace(id).first->second;  // every stored chat is known: this one is missing
}

void Store::forgetBatchMessage(const std::string& id) {
  if (!batchWrites_) return;
  if (batchMessage* e = batchWrites_->find(id)) {
    e->otid.reset();
    e->written.reset();
    e->edited.reset();
  }
}

void Store::presentIDs::note(const std::string& id) {
  if (loaded) ids.insert(id);
}

void Store::presentIDs::forget() {
  loaded = false;
  ids.clear();
}

bool Store::mayHave(presentIDs& set, std::string_view loadSQL, const std::string& id) {
  if (!set.loaded) {
    auto st = Query(*db_, loadSQL);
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
  }
  return set.ids.contains(id);
}

bool Store::mayHaveMembers(const std::string& threadID) {
  return mayHave(withMembers_, "SELECT DISTINCT thread_id FROM participants", threadID);
}

bool Store::mayHaveMessages(const std::string& threadID) {
  return mayHave(withMessages_, "SELECT DISTINCT thread_id FROM messages", threadID);
}

bool Store::mayHaveReactions(const std::string& messageID) {
  return mayHave(withReactions_, "SELECT DISTINCT message_id FROM reactions", messageID);
}

Store::unreadKey Store::unreadKeyOf(const messageRow& m) {
  return unreadKey{m.ThreadID, m.SenderID, m.Timestamp, m.IsSystem, !m.OXSender.empty()};
}

void Store::unreadAfterWrite(const std::optional<unreadKey>* before, const std::optional<unreadKey>& now) {
  auto& unread = known_.unread;
  if (unread.empty()) return;
  if (!before) {
    unread.clear();  // the row may have left any chat
    return;
  }
  if (*before == now) return;
  // A chat that lost a row may have lost its newest of a kind: read again.
  if (*before) unread.erase((*before)->threadID);
  if (!now) return;
  auto it = unread.find(now->threadID);
  if (it == unread.end()) return;
  // A new row only moves the newest messages forward.
  const int64_t ts = now->timestamp;
  const bool own = now->senderID == known_.unreadSelf;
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

void Store::forgetKeyValues() {
  kv_.clear();
  kvLoaded_ = false;
}

std::string Store::Get(const std::string& key) {
  auto lock = db_->Lock();
  if (loadKeyValues()) {
    auto it = kv_.find(key);
    return it != kv_.end() ? it->second : std::string();
  }
  return QueryText(*db_, "SELECT value FROM kv WHERE key = ?", key).value_or("");
}

void Store::Set(const std::string& key, const std::string& value) {
  auto lock = db_->Lock();
  auto st = Query(*db_, "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value);
  if (!st || !st->Run()) {
    forgetKeyValues();  // read from the file again
    return;
  }
  if (kvLoaded_) kv_.insert_or_assign(key, value);
}

void Store::Delete(const std::string& key) {
  auto lock = db_->Lock();
  auto st = Query(*db_, "DELETE FROM kv WHERE key = ?", key);
  if (!st || !st->Run()) {
    forgetKeyValues();
    return;
  }
  kv_.erase(key);
}

void Store::ForgetThreadSettings(const std::string& threadID) {
  auto lock = db_->Lock();
  Delete("colors:" + threadID);
  Delete("emoji:" + threadID);
  Delete("unread:" + threadID);
}

// ---- contacts ----

void Store::UpsertContact(const std::string& id, const std::string& name, const std::string& avatarURL) {
  auto lock = db_->Lock();
  bool ok = kept_->upsertContact.Run(*db_,
                  "INSERT INTO contacts (id, name, avatar_url) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                  "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE contacts.name END, "
                  "avatar_url = CASE WHEN excluded.avatar_url <> '' THEN excluded.avatar_url ELSE contacts.avatar_url END",
                  id, name, avatarURL);
  auto* rows = &knownRowsNow();
  if (!ok) {
    forgetKnownRows();
    return;
  }
  // The stored contact follows from the one before when that is known, or
  // from the new values alone when neither is empty.
  auto it = rows->contacts.find(id);
  if (it != rows->contacts.end() && it->second) {
    if (!name.empty()) it->second->name = name;
    if (!avatarURL.empty()) it->second->avatarURL = avatarURL;
  } else if (it != rows->contacts.end() || (!name.empty() && !avatarURL.empty())) {
    rows->contacts.insert_or_assign(id, contactFields{name, avatarURL});
  } else {
    rows->contacts.erase(id);
  }
}

std::vector<apiParticipant> Store::SearchContacts(const std::string& text, const std::string& selfID, int64_t limit) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  auto lock = db_->Lock();
  std::vector<apiParticipant> out;
  auto st = Query(*db_,
                  "SELECT id, name, avatar_url FROM contacts WHERE name <> '' AND id <> ? AND name LIKE ? ESCAPE '\\' "
                  "ORDER BY name COLLATE NOCASE LIMIT ?",
                  selfID, "%" + escaped + "%", limit);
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
  return QueryText(*db_, "SELECT name FROM contacts WHERE id = ?", id).value_or("");
}

std::string Store::ContactAvatarURL(const std::string& id) {
  auto lock = db_->Lock();
  return QueryText(*db_, "SELECT avatar_url FROM contacts WHERE id = ?", id).value_or("");
}

// ---- threads ----

void Store::PutThread(threadRow t) {
  auto lock = db_->Lock();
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
  if (!ok) {
    forgetKnownRows();
    return;
  }
  // The stored row follows from the one before, when that is known: the
  // times keep their maximum and has_more_before stays.
  auto* known = knownThread(t.ID);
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

void Store::EnsureThread(const std::string& id, int64_t type, const std::string& folder) {
  auto lock = db_->Lock();
  const std::string& where = folder.empty() ? kInbox : folder;
  bool ok = Wrote(*db_, "INSERT OR IGNORE INTO threads (id, thread_type, folder) VALUES (?, ?, ?)", id, type, where);
  if (!ok) {
    forgetKnownRows();
    return;
  }
  // A known missing chat is now stored with the columns' defaults.
  auto* known = knownThread(id);
  if (!known || *known) return;
  threadRow t;
  t.ID = id;
  t.Type = type;
  t.Folder = where;
  t.HasMoreBefore = true;
  *known = std::move(t);
}

std::optional<threadRow> Store::GetThread(const std::string& id) {
  auto lock = db_->Lock();
  loadThreads();
  if (auto* known = knownThread(id)) return *known;
  auto st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads WHERE id = ?", id);
  if (!st) return std::nullopt;
  auto r = st->Step();
  if (!r) return std::nullopt;
  std::optional<threadRow> out;
  if (*r) out = ScanThread(*st);
  knownRowsNow().threads.insert_or_assign(id, out);
  return out;
}

std::vector<threadRow> Store::GetThreads(const std::vector<std::string>& ids) {
  auto lock = db_->Lock();
  loadThreads();
  auto* rows = &knownRowsNow();
  std::vector<threadRow> out;
  out.reserve(ids.size());
  // Known chats come from memory; the rest are read with one compiled
  // statement and kept.
  std::vector<std::string> unknown;
  for (const auto& id : ids) {
    if (!knownThread(id)) unknown.push_back(id);
  }
  // Only a read that ran to its end is kept: a failed one is not "no chat".
  std::optional<Statement> st;
  if (!unknown.empty()) st = Query(*db_, "SELECT " ORVANE_THREAD_COLUMNS " FROM threads WHERE id = ?1", unknown.front());
  for (const auto& id : unknown) {
    if (!st || !st->Bind(1, id)) break;
    auto r = st->Step();
    if (!r) break;
    std::optional<threadRow> t;
    if (*r) t = ScanThread(*st);
    st->Reset();
    rows->threads.insert_or_assign(id, std::move(t));
  }
  for (const auto& id : ids) {
    auto it = rows->threads.find(id);
    if (it != rows->threads.end() && it->second) out.push_back(*it->second);
  }
  return out;
}

std::vector<threadRow> Store::ListThreads() {
  auto lock = db_->Lock();
  std::vector<threadRow> out;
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
  auto st = Query(*db_,
                  "SELECT id, last_activity FROM threads WHERE folder = ? AND last_activity > 0 "
                  "AND (thread_type IN (15, 16)) = ? ORDER BY last_activity ASC LIMIT 1",
                  std::string(list == "spam" ? "other" : "pending"), encrypted);
  if (!st || !Next(*st)) return {"", 0};
  return {st->ColumnText(0), st->ColumnInt64(1)};
}

std::vector<std::string> Store::ThreadsWithoutPreview(int64_t type) {
  auto lock = db_->Lock();
  std::vector<std::string> out;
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
  Write(*db_, "DELETE FROM participants WHERE thread_id = ?", id);
  knownRowsNow();
  if (!ok) {
    forgetKnownRows();
    return;
  }
  known_.threads.insert_or_assign(id, std::nullopt);
}

void Store::updateKnownThread(const std::string& id, bool ok, const std::function<void(threadRow&)>& change) {
  if (!ok) {
    forgetKnownRows();
    return;
  }
  // An update of a chat known to be missing changes nothing.
  if (auto* known = knownThread(id); known && *known) change(**known);
}

void Store::BumpThread(const std::string& id, int64_t ts, const std::string& snippet, const std::string& senderID) {
  auto lock = db_->Lock();
  bool ok = kept_->bumpThread.Run(*db_,
                  "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 "
                  "WHERE id = ?1 AND last_activity <= ?2",
                  id, ts, snippet, senderID);
  updateKnownThread(id, ok, [&](threadRow& t) {
    if (t.LastActivity > ts) return;
    t.LastActivity = ts;
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadLatest(const std::string& id, int64_t ts, const std::string& snippet,
                            const std::string& senderID) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 WHERE id = ?1",
                  id, ts, snippet, senderID);
  updateKnownThread(id, ok, [&](threadRow& t) {
    t.LastActivity = ts;
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadSnippetIfEmpty(const std::string& id, const std::string& snippet) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ?2, snippet_sender_id = '' WHERE id = ?1 AND snippet = ''", id,
                  snippet);
  updateKnownThread(id, ok, [&](threadRow& t) {
    if (!t.Snippet.empty()) return;
    t.Snippet = snippet;
    t.SnippetSenderID.clear();
  });
}

void Store::SetThreadLastRead(const std::string& id, int64_t ts) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET last_read = MAX(last_read, ?2) WHERE id = ?1", id, ts);
  updateKnownThread(id, ok, [&](threadRow& t) { t.LastRead = std::max(t.LastRead, ts); });
}

void Store::SetThreadType(const std::string& id, int64_t type) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET thread_type = ?2 WHERE id = ?1", id, type);
  updateKnownThread(id, ok, [&](threadRow& t) { t.Type = type; });
}

void Store::SetThreadFolder(const std::string& id, const std::string& folder) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET folder = ?2 WHERE id = ?1", id, folder);
  updateKnownThread(id, ok, [&](threadRow& t) { t.Folder = folder; });
}

void Store::SetThreadDVKey(const std::string& id, const std::string& key) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET dv_key = ?2 WHERE id = ?1", id, key);
  updateKnownThread(id, ok, [&](threadRow& t) { t.DVKey = key; });
}

void Store::SetThreadName(const std::string& id, const std::string& name) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET name = ?2 WHERE id = ?1", id, name);
  updateKnownThread(id, ok, [&](threadRow& t) { t.Name = name; });
}

void Store::SetThreadAvatar(const std::string& id, const std::string& url) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET avatar_url = ?2 WHERE id = ?1", id, url);
  updateKnownThread(id, ok, [&](threadRow& t) { t.AvatarURL = url; });
}

void Store::SetThreadMute(const std::string& id, int64_t until) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET mute_until = ?2 WHERE id = ?1", id, until);
  updateKnownThread(id, ok, [&](threadRow& t) { t.MuteUntil = until; });
}

void Store::SetThreadSnippet(const std::string& id, const std::string& snippet, const std::string& senderID) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ?2, snippet_sender_id = ?3 WHERE id = ?1", id, snippet, senderID);
  updateKnownThread(id, ok, [&](threadRow& t) {
    t.Snippet = snippet;
    t.SnippetSenderID = senderID;
  });
}

void Store::SetThreadHasMoreBefore(const std::string& id, bool more) {
  auto lock = db_->Lock();
  bool ok = Wrote(*db_, "UPDATE threads SET has_more_before = ?2 WHERE id = ?1", id, more);
  updateKnownThread(id, ok, [&](threadRow& t) { t.HasMoreBefore = more; });
}

// ---- participants ----

void Store::AddParticipant(const std::string& threadID, const std::string& userID, const std::string& nickname,
                           int64_t readWatermark) {
  auto lock = db_->Lock();
  withMembers_.note(threadID);
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, nickname, read_watermark) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET nickname = excluded.nickname, "
        "read_watermark = MAX(participants.read_watermark, excluded.read_watermark)",
        threadID, userID, nickname, readWatermark);
}

void Store::EnsureParticipant(const std::string& threadID, const std::string& userID) {
  auto lock = db_->Lock();
  withMembers_.note(threadID);
  Write(*db_, "INSERT OR IGNORE INTO participants (thread_id, user_id) VALUES (?, ?)", threadID, userID);
}

void Store::EnsureEncryptedDirectThread(const std::string& otherID, const std::string& selfID) {
  auto lock = db_->Lock();
  EnsureThread(otherID, 15, "inbox");
  EnsureParticipant(otherID, selfID);
  EnsureParticipant(otherID, otherID);
}

void Store::RemoveParticipant(const std::string& threadID, const std::string& userID) {
  auto lock = db_->Lock();
  Write(*db_, "DELETE FROM participants WHERE thread_id = ? AND user_id = ?", threadID, userID);
}

bool Store::KeepParticipants(const std::string& threadID, const std::vector<std::string>& userIDs) {
  if (userIDs.empty()) return false;
  auto lock = db_->Lock();
  std::string sql =
      "DELETE FROM participants WHERE thread_id = ? AND user_id NOT IN (" + Placeholders(userIDs.size()) + ")";
  auto st = db_->Prepare(sql);
  if (!st || !st->Bind(1, threadID)) return false;
  for (size_t i = 0; i < userIDs.size(); ++i) {
    if (!st->Bind(static_cast<int>(i) + 2, userIDs[i])) return false;
  }
  if (!st->Run()) return false;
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
  withMembers_.note(threadID);
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, read_watermark) VALUES (?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET "
        "read_watermark = MAX(participants.read_watermark, excluded.read_watermark)",
        threadID, userID, ts);
}

void Store::SetDeliveredWatermark(const std::string& threadID, const std::string& userID, int64_t ts) {
  auto lock = db_->Lock();
  withMembers_.note(threadID);
  Write(*db_,
        "INSERT INTO participants (thread_id, user_id, delivered_watermark) VALUES (?, ?, ?) "
        "ON CONFLICT(thread_id, user_id) DO UPDATE SET "
        "delivered_watermark = MAX(participants.delivered_watermark, excluded.delivered_watermark)",
        threadID, userID, ts);
}

int64_t Store::NewestMessageTimestamp(const std::vector<std::string>& messageIDs) {
  auto lock = db_->Lock();
  int64_t newest = 0;
  for (size_t begin = 0; begin < messageIDs.size(); begin += kMaxInList) {
    size_t n = std::min(kMaxInList, messageIDs.size() - begin);
    auto st = db_->Prepare("SELECT MAX(timestamp) FROM messages WHERE id IN (" + Placeholders(n) + ")");
    if (!st) return 0;
    for (size_t i = 0; i < n; ++i) {
      if (!st->Bind(static_cast<int>(i) + 1, messageIDs[begin + i])) return 0;
    }
    auto r = st->Step();
    if (!r) return 0;
    if (*r && !st->ColumnIsNull(0)) newest = std::max(newest, st->ColumnInt64(0));
  }
  return newest;
}

std::vector<participantRow> Store::Participants(const std::string& threadID) {
  auto lock = db_->Lock();
  std::vector<participantRow> out;
  auto st = Query(*db_,
                  "SELECT p.user_id, COALESCE(NULLIF(p.nickname, ''), c.name, ''), COALESCE(c.avatar_url, ''), "
                  "p.read_watermark, p.delivered_watermark FROM participants p "
                  "LEFT JOIN contacts c ON c.id = p.user_id WHERE p.thread_id = ?",
                  threadID);
  if (!st) return out;
  while (Next(*st)) {
    participantRow p;
    p.UserID = st->ColumnText(0);
    p.Name = st->ColumnText(1);
    p.AvatarURL = st->ColumnText(2);
    p.ReadWatermark = st->ColumnInt64(3);
    p.DeliveredWatermark = st->ColumnInt64(4);
    out.push_back(std::move(p));
  }
  return out;
}

std::unordered_map<std::string, std::vector<participantRow>> Store::ParticipantsOf(const std::vector<std::string>& threadIDs) {
  auto lock = db_->Lock();
  std::unordered_map<std::string, std::vector<participantRow>> out;
  // Chats known to have no members are not asked for.
  std::vector<std::string> asked;
  asked.reserve(threadIDs.size());
  for (const auto& id : threadIDs) {
    if (mayHaveMembers(id)) asked.push_back(id);
  }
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
    out[st.ColumnText(0)].push_back(std::move(p));
  });
  return out;
}

// ---- messages ----

void Store::PutMessage(const messageRow& m) { putMessage(m); }

void Store::PutMessage(messageRow&& m) { putMessage(std::move(m)); }

template <class Row>
void Store::putMessage(Row&& m) {
  std::string reply;
  if (m.ReplyTo) {
    auto r = Encode(*m.ReplyTo);
    if (!r) return;
    reply = std::move(*r);
  }
  auto attachments = Encode(m.Attachments);
  auto mentions = Encode(m.Mentions);
  if (!attachments || !mentions) return;
  auto lock = db_->Lock();
  // A chat with no message before this one has nothing unread from before.
  const bool firstOfChat = withMessages_.loaded && !withMessages_.ids.contains(m.ThreadID);
  withMessages_.note(m.ThreadID);
  const std::string& status = m.Status.empty() ? kSent : m.Status;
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
  knownRowsNow();
  if (!ok) {
    known_.unread.clear();
    batchWrites_.reset();
    return;
  }
  if (firstOfChat && withMessages_.loaded) {
    unreadFacts none;
    for (auto& v : none.views) v.known = v.ownKnown = true;
    known_.unread.try_emplace(m.ThreadID, none);
  }
  batchMessage* entry = batchWrites_ ? &batchWrites_->messages.try_emplace(m.ID).first->second : nullptr;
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
  w.attachments = std::move(*attachments);
  if (ReadsBackAsIs(m.Attachments)) {
    w.attachmentsAsRead = std::forward<Row>(m).Attachments;
    for (auto& a : *w.attachmentsAsRead) a.embeddedThumbnail.clear();  // kept in memory only, never stored
  }
  w.mentions = std::move(*mentions);
  batchWrites_->anyWritten = true;
}

std::optional<messageRow> Store::GetMessage(const std::string& id) {
  auto lock = db_->Lock();
  auto st = Query(*db_, "SELECT " ORVANE_MESSAGE_COLUMNS " FROM messages WHERE id = ?", id);
  if (!st || !Next(*st)) return std::nullopt;
  return ScanMessage(*st);
}

std::optional<Store::messageHead> Store::MessageHead(const std::string& id) {
  auto lock = db_->Lock();
  knownRowsNow();
  if (batchWrites_) {
    if (const batchMessage* e = batchWrites_->find(id); e && e->written) {
      const messageRow& r = e->written->row;
      return messageHead{r.ThreadID, r.SenderID, r.Text};
    }
  }
  auto st = Query(*db_, "SELECT thread_id, sender_id, text FROM messages WHERE id = ?", id);
  if (!st || !Next(*st)) return std::nullopt;
  return messageHead{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)};
}

std::vector<std::pair<std::string, std::string>> Store::MessageOTIDs(const std::vector<std::string>& ids) {
  {
    // Messages the running transaction stored give their OTIDs from memory,
    // in ID order as the query gives them.
    auto lock = db_->Lock();
    knownRowsNow();
    if (batchWrites_ && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          const batchMessage* e = batchWrites_->find(id);
          return e && e->otid;
        })) {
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
        if (const auto& otid = *batchWrites_->find(id)->otid; !otid.empty()) out.emplace_back(id, otid);
      }
      return out;
    }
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
    knownRowsNow();
    if (batchWrites_ && batchWrites_->anyWritten) {
      std::vector<messageRow> out;
      out.reserve(ids.size());
      std::vector<std::string> unknown;
      // Each ID is taken once. Sorted IDs (as change sets give them) have
      // their repeats next to each other; others are remembered.
      const bool sorted = std::is_sorted(ids.begin(), ids.end());
      std::unordered_set<std::string_view> taken;
      if (!sorted) taken.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        if (sorted ? i > 0 && ids[i - 1] == id : !taken.insert(id).second) continue;
        batchMessage* e = batchWrites_->find(id);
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
      if (unknown.size() < ids.size()) {
        for (auto& m : readMessages(unknown)) out.push_back(std::move(m));
        return out;
      }
    }
  }
  return readMessages(ids);
}

std::vector<messageRow> Store::readMessages(const std::vector<std::string>& ids) {
  auto lock = db_->Lock();
  // One statement text for every chunk: unused places are padded with an ID no message has.
  constexpr size_t kChunk = 100;
  static const std::string sql = [] {
    std::string q = "SELECT " ORVANE_MESSAGE_COLUMNS " FROM messages WHERE id IN (?";
    for (size_t i = 1; i < kChunk; ++i) q += ", ?";
    return q + ")";
  }();
  static const std::string none;
  std::vector<messageRow> out;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    std::vector<messageRow> rows;
    bool complete = false;
    if (auto st = db_->Cached(sql)) {
      // The IDs outlive the statement's steps: bound without copies.
      bool bound = true;
      for (size_t i = 0; i < kChunk && bound; ++i) {
        bound = st->BindBorrowed(static_cast<int>(i) + 1, at + i < ids.size() ? ids[at + i] : none).has_value();
      }
      complete = bound;
      while (complete) {
        auto r = st->Step();
        if (!r) {
          rows.clear();
          complete = false;
        } else if (!*r) {
          break;
        } else {
          rows.push_back(ScanMessage(*st));
        }
      }
    }
    // A complete read tells the running transaction each message's edited
    // flag and unread key, or that it has none yet.
    knownRowsNow();
    if (complete && batchWrites_) {
      for (size_t i = at; i < std::min(ids.size(), at + kChunk); ++i) {
        batchMessage& e = batchWrites_->messages[ids[i]];
        if (!e.edited) e.edited.emplace();
        e.head.emplace();
      }
      for (const auto& row : rows) {
        if (batchMessage* e = batchWrites_->find(row.ID)) {
          e->edited = std::optional<bool>(row.IsEdited);
          e->head = std::optional<unreadKey>(unreadKeyOf(row));
        }
      }
    }
    for (auto& row : rows) {
      if (!row.ID.empty()) out.push_back(std::move(row));
    }
  }
  return out;
}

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

std::vector<messageRow> Store::ListMessages(const std::string& threadID, int64_t before, int64_t limit) {
  if (before <= 0) before = kNoTimeBound;
  auto rows = queryMessages("SELECT " ORVANE_MESSAGE_COLUMNS
                            " FROM messages WHERE thread_id = ? AND timestamp < ? ORDER BY timestamp DESC LIMIT ?",
                            {threadID, before, limit});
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
  return QueryInt(*db_,
                  "SELECT COALESCE(MIN(timestamp), 0) FROM messages WHERE thread_id = ? AND timestamp > 0 "
                  "AND substr(id, 1, 4) <> 'mid.'",
                  threadID)
      .value_or(0);
}

std::string Store::EditMessage(const std::string& id, const std::string& text) {
  auto lock = db_->Lock();
  auto stored = QueryText(*db_, "SELECT text FROM messages WHERE id = ?", id);
  if (stored && !stored->empty() && *stored != text) {
    auto history = PreviousTexts(id);
    history.push_back(*stored);
    if (auto encoded = Encode(history)) Set("edits:" + id, *encoded);
  }
  Write(*db_, "UPDATE messages SET text = ?, is_edited = 1, mentions = '[]' WHERE id = ?", text, id);
  forgetBatchMessage(id);
  auto threadID = QueryText(*db_,
                            "SELECT m.thread_id FROM messages m WHERE m.id = ? AND m.timestamp >= "
                            "(SELECT MAX(timestamp) FROM messages WHERE thread_id = m.thread_id)",
                            id);
  if (!threadID || text.empty()) return "";
  bool ok = Wrote(*db_, "UPDATE threads SET snippet = ? WHERE id = ?", text, *threadID);
  updateKnownThread(*threadID, ok, [&](threadRow& t) { t.Snippet = text; });
  return *threadID;
}

std::vector<std::string> Store::PreviousTexts(const std::string& id) {
  auto lock = db_->Lock();
  std::string value = Get("edits:" + id);
  std::vector<std::string> out;
  if (value.empty() || !platform::json::Unmarshal(value, out)) return {};
  return out;
}

void Store::UnsendMessage(const std::string& id) {
  auto lock = db_->Lock();
  Write(*db_, "UPDATE messages SET text = '', attachments = '[]', is_unsent = 1 WHERE id = ?", id);
  forgetBatchMessage(id);
}

void Store::DeleteMessage(const std::string& id) {
  auto lock = db_->Lock();
  const bool ok = Wrote(*db_, "DELETE FROM messages WHERE id = ?", id);
  knownRowsNow();
  if (!ok) {
    known_.unread.clear();
  } else {
    batchMessage* entry = batchWrites_ ? &batchWrites_->messages[id] : nullptr;
    unreadAfterWrite(entry && entry->head ? &*entry->head : nullptr, std::nullopt);
    if (entry) entry->head.emplace();
  }
  forgetBatchMessage(id);
  Write(*db_, "DELETE FROM reactions WHERE message_id = ?", id);
  Delete("edits:" + id);
  if (batchWrites_) {
    if (batchMessage* e = batchWrites_->find(id)) e->reactions.reset();
  }
}

void Store::DeleteThreadMessages(const std::string& threadID) {
  auto lock = db_->Lock();
  Write(*db_, "DELETE FROM reactions WHERE message_id IN (SELECT id FROM messages WHERE thread_id = ?)",
        threadID);
  Write(*db_, "DELETE FROM messages WHERE thread_id = ?", threadID);
  knownRowsNow().unread.erase(threadID);
  batchWrites_.reset();
}

void Store::setAttachmentField(const std::string& messageID, const std::string& attachmentID,
                               std::string apiAttachment::*field, const std::string& value) {
  auto lock = db_->Lock();
  auto m = GetMessage(messageID);
  if (!m) return;
  if (auto* a = m->attachment(attachmentID)) static_cast<apiAttachment&>(*a).*field = value;
  auto encoded = Encode(m->Attachments);
  if (!encoded) return;
  Write(*db_, "UPDATE messages SET attachments = ? WHERE id = ?", *encoded, messageID);
  forgetBatchMessage(messageID);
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
  if (len == emoji.size() && platform::ValidUTF8At(emoji, 0) != 0 && r >= 0x2000 && r <= 0x32FF) {
    return std::string(emoji) + "\xEF\xB8\x8F";
  }
  return std::string(emoji);
}

std::string Store::Reaction(const std::string& messageID, const std::string& senderID) {
  auto lock = db_->Lock();
  if (!mayHaveReactions(messageID)) return "";
  return QueryText(*db_, "SELECT emoji FROM reactions WHERE message_id = ? AND sender_id = ?", messageID, senderID)
      .value_or("");
}

void Store::SetReaction(const std::string& messageID, const std::string& senderID, const std::string& emoji,
                        int64_t ts) {
  auto lock = db_->Lock();
  // Within a transaction, the reactions of a message that had none before
  // its first reaction there are known in full.
  batchReactions* known = nullptr;
  knownRowsNow();
  if (batchWrites_) {
    batchMessage* e = batchWrites_->find(messageID);
    if ((!e || !e->reactions) && !mayHaveReactions(messageID)) {
      if (!e) e = &batchWrites_->messages[messageID];
      e->reactions.emplace();
      batchWrites_->anyReactions = true;
    }
    if (e && e->reactions) known = &*e->reactions;
  }
  bool ok;
  if (emoji.empty()) {
    ok = Wrote(*db_, "DELETE FROM reactions WHERE message_id = ? AND sender_id = ?", messageID, senderID);
  } else {
    withReactions_.note(messageID);
    ok = kept_->putReaction.Run(*db_,
               "INSERT INTO reactions (message_id, sender_id, emoji, timestamp) VALUES (?, ?, ?, ?) "
               "ON CONFLICT(message_id, sender_id) DO UPDATE SET emoji = excluded.emoji, "
               "timestamp = CASE WHEN excluded.timestamp > 0 THEN excluded.timestamp ELSE reactions.timestamp END",
               messageID, senderID, emoji, ts);
  }
  knownRowsNow();
  if (!batchWrites_) return;
  if (!ok) {
    batchWrites_.reset();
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

std::vector<std::vector<apiReaction>> Store::ReactionLists(const std::vector<std::string>& ids) {
  std::vector<std::vector<apiReaction>> out(ids.size());
  auto lock = db_->Lock();
  // Reactions the running transaction knows in full come from memory, in
  // sender order as the table's key gives them; the rest are read.
  std::vector<size_t> unknown;  // positions in `ids`
  knownRowsNow();
  const bool inMemory = batchWrites_ && batchWrites_->anyReactions;
  for (size_t i = 0; i < ids.size(); ++i) {
    const batchMessage* e = inMemory ? batchWrites_->find(ids[i]) : nullptr;
    if (!e || !e->reactions) {
      unknown.push_back(i);
      continue;
    }
    out[i].reserve(e->reactions->size());
    for (const auto& [sender, value] : *e->reactions) {
      apiReaction& reaction = out[i].emplace_back();
      reaction.senderID = sender;
      reaction.emoji = emojiPresentation(value.first);
      reaction.timestamp = value.second;
    }
  }
  if (unknown.empty()) return out;
  std::unordered_map<std::string, std::vector<apiReaction>> read;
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

// ---- pins ----

std::vector<pinnedEntry> Store::pinnedEntries(const std::string& threadID) {
  std::string value = Get("pinned:" + threadID);
  std::vector<pinnedEntry> out;
  if (value.empty() || !platform::json::Unmarshal(value, out)) return {};
  return out;
}

std::vector<std::string> Store::PinnedMessageIDs(const std::string& threadID) { return PinnedIDs(Get("pinned:" + threadID)); }

void Store::savePinned(const std::string& threadID, const std::vector<pinnedEntry>& entries) {
  if (entries.empty()) {
    Delete("pinned:" + threadID);
    return;
  }
  if (auto encoded = Encode(entries)) Set("pinned:" + threadID, *encoded);
}

void Store::SetPinned(const std::string& threadID, const std::string& messageID, bool pinned, int64_t ts) {
  auto lock = db_->Lock();
  auto entries = pinnedEntries(threadID);
  std::erase_if(entries, [&](const pinnedEntry& e) { return e.id == messageID; });
  if (pinned) entries.push_back({messageID, ts == 0 ? nowMillis() : ts});
  std::stable_sort(entries.begin(), entries.end(), [](const pinnedEntry& a, const pinnedEntry& b) { return a.ts > b.ts; });
  savePinned(threadID, entries);
}

std::vector<std::string> Store::ClearPinned(const std::string& threadID) {
  auto lock = db_->Lock();
  auto ids = PinnedMessageIDs(threadID);
  Delete("pinned:" + threadID);
  return ids;
}

}  // namespace core

// ---- Base64 bytes in JSON ----

namespace platform::json {

template <>
void Write<core::Base64Bytes>(Writer& w, const core::Base64Bytes& v) {
  if (!v.bytes) {
    w.Null();
    return;
  }
  w.String(platform::crypto::Base64Encode(*v.bytes));
}

template <>
Status Read<core::Base64Bytes>(const Node* n, core::Base64Bytes& out, std::string_view field) {
  Kind k = KindOf(n);
  if (k == Kind::kNull) return Ok();
  if (k != Kind::kString) return Fail(TypeError(n, "string", field));
  auto decoded = platform::crypto::Base64Decode(GetString(n));
  if (!decoded) return Fail(decoded.error());
  out.bytes = std::move(*decoded);
  return Ok();
}

}  // namespace platform::json
