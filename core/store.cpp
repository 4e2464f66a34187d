// The app database: its schema, opening it, transactions and wiping, and the
// helpers the store's files share. The operations of each group of tables are
// in their own files (store_threads.cpp, store_messages.cpp, store_kv.cpp,
// polls.cpp), the records for the app in store_conversations.cpp and
// store_json.cpp, and what the store keeps in memory in store_cache.cpp.
#include "core/store.h"

#include <mutex>

#include "core/store_cache.h"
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

// Indexes added after the first release, built when a file lacks them. They
// only speed reads up: a file where one cannot be built is still used.
constexpr std::string_view kIndexAdditions[] = {
    // The chat list's order (ListThreads), read without sorting the table.
    "CREATE INDEX IF NOT EXISTS threads_last_activity ON threads (last_activity)",
};

// Has one line for each table that kSchema creates; a table added there needs a line here, or its
// rows outlive Wipe. Emptying kv also removes kCallLogMarker, so the next open scans the messages
// for call-log links again.
constexpr std::string_view kWipeStatements[] = {
    "DELETE FROM kv",       "DELETE FROM contacts",  "DELETE FROM threads",      "DELETE FROM participants",
    "DELETE FROM messages", "DELETE FROM reactions", "DELETE FROM poll_options", "DELETE FROM poll_votes",
};

// Key in kv whose non-empty value means convertCallLogLinks ran to its end on this file.
constexpr std::string_view kCallLogMarker = "migration.callLogLinks";
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// ---- helpers shared with the other store files ----

namespace storeimpl {

// Parameter list for an SQL IN (...): 3 gives "?,?,?" and 0 gives an empty string. The caller must
// bind exactly n values.
std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// Makes the text match literally within a LIKE pattern: "5%_a" becomes "5\%\_a". SQLite's LIKE has
// no escape character by default, so the query must add ESCAPE '\' for this to work.
std::string LikeEscaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The IDs keep the stored order. A value that is not a readable list counts as no pins, just like
// an empty one.
std::vector<std::string> PinnedIDs(const std::string& value) {
  std::vector<pinnedEntry> entries;
  if (value.empty() || !platform::json::Unmarshal(value, entries)) return {};
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries) ids.push_back(std::move(e.id));
  return ids;
}

// Reads by position, so the query must select the twelve threads columns in the order kSchema
// declares them. A column inserted in the middle would shift every later field without an error.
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

// A reply that cannot be parsed leaves ReplyTo unset, and the rest of the message is still used.
void DecodeMessageColumns(messageRow& m, std::string_view reply, std::string_view attachments,
                          std::string_view mentions) {
  if (!reply.empty()) {
    apiReply r;
    if (platform::json::Unmarshal(reply, r)) m.ReplyTo = std::move(r);
  }
  m.Attachments = DecodeList<storedAttachment>(attachments);
  m.Mentions = DecodeList<apiMention>(mentions);
}

// Expects the fifteen messages columns in table order. The mentions column is last (14) both in a
// new file and in an older one, because ALTER TABLE ADD COLUMN appends at the end; a further
// column must likewise go last.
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

// Decodes the code point starting at byte i, which must be below s.size(). A malformed byte gives
// U+FFFD with length 1, so a loop that advances by *len always moves on and ends. Example: E2 82
// AC has length 3 and gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC, the euro sign.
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

// The zero-width space U+200B lies just past the range in the default branch and does not count as
// space. Neither does U+FFFD, so trimming stops at a malformed byte.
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
  // The end is found by scanning forward, since DecodeRune only reads from the start of a
  // character. It moves past each non-space, so inner spaces stay: for " a b " begin is 1, end
  // becomes 2 and then 4, and the result is "a b". Text of spaces alone leaves end at begin and
  // gives an empty string.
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

// The type is tested first, so types 6 and 17 stay hidden in whatever folder they are. The folders
// RequestList maps must also be listed here, or request chats would vanish from the list.
bool threadRow::Visible() const {
  if (Type == 6 || Type == 17) return false;
  return Folder.empty() || Folder == "inbox" || Folder == "e2ee_cutover" || Folder == "other" || Folder == "pending";
}

// The pointer refers into Attachments and is valid only until that list is changed or the row is
// moved or destroyed.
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
  opts.caller_serialises = true;  // every operation holds the connection's lock (see the header)
  auto db = platform::sql::Database::Open(path, opts);
  if (!db) return platform::Fail(platform::Error::Wrap(db.error(), "failed to create schema: %w"));
  // For a table that already exists this statement changes nothing, not even missing columns;
  // those come from kColumnAdditions, which therefore runs after it.
  if (auto st = (*db)->Exec(kSchema); !st) {
    return platform::Fail(platform::Error::Wrap(st.error(), "failed to create schema: %w"));
  }
  for (auto sql : kColumnAdditions) {
    platform::IgnoreError((*db)->Exec(sql), "adding a column that an older schema already has fails harmlessly");
  }
  for (auto sql : kIndexAdditions) {
    platform::IgnoreError((*db)->Exec(sql), "without the index the same reads give the same rows, more slowly");
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<Store> store(new Store(std::move(*db)));
  // Runs after the schema steps, as it reads messages and kv, and before the store is handed out,
  // so no other thread can be using it yet.
  store->convertCallLogLinks();
  return store;
}

// Members are initialised in the order the class declares them, so db_ is already set when the
// cache is given a reference to the database. Moving db_ below cache_ in the class would break
// this.
Store::Store(std::unique_ptr<platform::sql::Database> db)
    : db_(std::move(db)),
      clock_(platform::Clock::Real()),
      kept_(std::make_unique<keptWrites>()),
      cache_(std::make_unique<storeimpl::Cache>(*db_)) {}
// Defined here because the header only forward-declares keptWrites and Cache, and a unique_ptr
// needs the complete type to delete its object.
Store::~Store() = default;

void Store::SetClock(std::shared_ptr<platform::Clock> clock) {
  auto lock = db_->Lock();
  clock_ = std::move(clock);
}

// Takes no lock itself. SetClock may replace clock_ from another thread, so call this with the
// connection's lock held.
int64_t Store::nowMillis() { return clock_->NowMillis(); }

// Works in two passes: it collects the new JSON of the affected rows, then writes it once the
// query is closed, so the scan never runs over rows being changed. Get and Set take the
// connection's lock again while it is held here, so that lock must be re-entrant.
void Store::convertCallLogLinks() {
  auto lock = db_->Lock();
  if (!Get(std::string(kCallLogMarker)).empty()) return;
  std::vector<std::pair<std::string, std::string>> updates;
  {
    // Only a coarse filter on the JSON text, and LIKE ignores ASCII case; the loop below checks
    // the kind and the exact ID prefix of each attachment. The leading % rules out an index, so
    // the whole table is scanned, which the marker limits to once.
    auto st = Query(*db_, R"(SELECT id, attachments FROM messages WHERE attachments LIKE '%"id":"cl.%')");
    if (!st) return;
    for (;;) {
      auto r = st->Step();
      if (!r) return;  // the conversion runs again at the next open
      if (!*r) break;
      std::string id = st->ColumnText(0);
      std::vector<storedAttachment> atts;
      // A row whose JSON cannot be read is left as it is and does not stop the conversion of the
      // others.
      if (!platform::json::Unmarshal(st->ColumnView(1), atts)) continue;
      for (auto& a : atts) {
        if (a.kind != "link" || !a.id.starts_with("cl.")) continue;
        std::string title = platform::ToLowerASCII(a.title);
        apiCall call;
        call.isVideo = Contains(title, "video");
        // The call's details come from the link's title alone. "Missed video call" gives isVideo
        // true and outcome "missed"; a title with none of these words gives an ended audio call.
        call.outcome = Contains(title, "missed") || Contains(title, "nem fogadott") ? "missed" : "ended";
        a.kind = "call";
        a.call = call;
      }
      auto text = Encode(atts);
      if (!text) continue;
      updates.emplace_back(std::move(id), std::move(*text));
    }
  }
  // An interrupted run can be repeated: attachments already converted have the kind "call" and are
  // passed over by the loop above.
  for (const auto& [id, text] : updates) {
    Write(*db_, "UPDATE messages SET attachments = ? WHERE id = ?", text, id);
    cache_->MessageChanged(id);
  }
  // Set last, so a run that stopped earlier leaves no marker and is tried again at the next open.
  Set(std::string(kCallLogMarker), "1");
}


// ---- transactions and wiping ----

platform::Status Store::Wipe() {
  auto lock = db_->Lock();
  // The statements below bypass the cache. It is emptied before them so that it holds no deleted
  // rows even when one of them fails midway.
  cache_->Forget();
  for (auto sql : kWipeStatements) {
    // Stops at the first failure. Outside a transaction each DELETE commits on its own, so the
    // tables listed before the failing one are already empty.
    if (auto st = db_->Exec(sql); !st) return st;
  }
  return platform::Ok();
}

namespace storeimpl {

// Gives a reference to the thread's own pointer, so Atomically can both read and replace it. It is
// null while the thread runs no Atomically, and other threads never see this one's check.
writeCheck*& CurrentWriteCheck() {
  thread_local writeCheck* current = nullptr;
  return current;
}

}  // namespace storeimpl

// While `writes` runs, CurrentWriteCheck points at the local `check`, where the first failing
// write leaves its error. That error, or else the result of the commit, decides between keeping
// and rolling back.
platform::Status Store::Atomically(const std::function<void()>& writes) {
  auto lock = db_->Lock();
  auto tx = platform::sql::Transaction::Begin(*db_, platform::sql::Transaction::Mode::kImmediate);
  if (!tx) return platform::Fail(platform::Error::Wrap(tx.error(), "failed to begin a transaction: %w"));
  storeimpl::writeCheck check;
  {
    cache_->BeginBatch();
    // A destructor does the clean-up so that it also happens when `writes` throws; otherwise the
    // thread would keep a pointer to a `check` that no longer exists. Its scope closes before the
    // outcome is judged.
    struct endBatch {
      storeimpl::Cache& cache;
      storeimpl::writeCheck* outer;
      ~endBatch() {
        storeimpl::CurrentWriteCheck() = outer;
        cache.EndBatch();
      }
    } end{*cache_, std::exchange(storeimpl::CurrentWriteCheck(), &check)};
    writes();
  }
  platform::Status result = check.failure ? platform::Fail(platform::Error::Wrap(*check.failure, "failed to write: %w"))
                                          : tx->Commit();
  // Reached after a failed write and after a failed commit alike. SQLite can leave the transaction
  // open when a commit fails, so it has to be rolled back explicitly.
  if (!result) {
    platform::IgnoreError(tx->Rollback(), "the write's failure is what is reported");
    cache_->Forget();  // the batch's writes are gone
  }
  return result;
}

std::optional<platform::Error> Store::WriteFailure() const {
  const storeimpl::writeCheck* check = storeimpl::CurrentWriteCheck();
  return check ? check->failure : std::nullopt;
}

// Unlike Atomically, this does not look at failures of single writes: the others are still
// committed. An error result does not prove that nothing was stored, since the writes also run
// when no transaction could be begun.
platform::Status Store::InTransaction(const std::function<void()>& writes) {
  auto lock = db_->Lock();
  auto tx = platform::sql::Transaction::Begin(*db_);
  if (!tx) {
    writes();  // each statement then commits on its own
    return platform::Fail(tx.error());
  }
  cache_->BeginBatch();
  // Covers the case that `writes` throws. On the normal path EndBatch is called below and then
  // again by this guard on return, so it must accept a call when the batch has already ended.
  struct endBatch {
    storeimpl::Cache& cache;
    ~endBatch() { cache.EndBatch(); }
  } end{*cache_};
  writes();
  cache_->EndBatch();
  auto committed = tx->Commit();
  if (!committed) {
    platform::IgnoreError(tx->Rollback(), "the commit's failure is what is reported");
    cache_->Forget();  // the batch's writes are gone
  }
  return committed;
}

}  // namespace core

// ---- Base64 bytes in JSON ----

namespace platform::json {

// Absent bytes and present but empty bytes stay distinct: the first become null, the second "".
// The bytes "Man" become "TWFu".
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
  // Null leaves `out` as it was, so a fresh value stays absent, while one already filled keeps its
  // bytes.
  if (k == Kind::kNull) return Ok();
  if (k != Kind::kString) return Fail(TypeError(n, "string", field));
  auto decoded = platform::crypto::Base64Decode(GetString(n));
  // `out` is assigned only after the whole text has decoded, so malformed Base64 returns the error
  // and changes nothing.
  if (!decoded) return Fail(decoded.error());
  out.bytes = std::move(*decoded);
  return Ok();
}

}  // namespace platform::json
