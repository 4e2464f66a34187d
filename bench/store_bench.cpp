// Reads of the app database at scale: a store of 1,000 chats and 1,000,000
// messages, made once per run in a temporary file. Each store read is timed
// beside the same indexed query run directly through sqlite3 on that file,
// building the same rows; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/store.h"
#include "platform/json/json.h"

namespace {

// Also the row count that both ListThreads benchmarks demand, and the width of the gap that
// MessageTime leaves between two messages of one chat.
constexpr int kThreads = 1000;
constexpr int kPerThread = 1000;
// Added to each generated time, which keeps last_activity above 0 as kBareThreads requires.
constexpr int64_t kBaseTime = 1'700'000'000'000;

// Owns the temporary directory, the Store under test and a second connection to the same file.
// Construction order matters: schema, rows, flush, and then the two long-lived connections.
struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<core::Store> store;
  // Closed by hand in the destructor, since it is a raw handle. Statements prepared on it must be
  // finalized before that.
  sqlite3* bare = nullptr;
  // Must name a generated chat, so the number has to stay below kThreads.
  std::string thread = "thread-500";
  int64_t middleBefore = 0;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storebench-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so it needs a writable string, and
    // dir can be set only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = (dir / "app.db").string();
    { auto s = core::OpenStore(path); if (!s) std::abort(); }  // schema only
    // The Store that made the schema is already destroyed by the end of its block, so the rows are
    // written through one plain connection.
    Generate();
    // Flush the new file so that write-back does not run during the timings.
    if (int fd = ::open(path.c_str(), O_RDONLY); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    auto s = core::OpenStore(path);
    if (!s) std::abort();
    store = std::move(*s);
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    // The middle page of the chosen chat: messages below its 500th timestamp.
    middleBefore = MessageTime(500, kPerThread / 2);
  }
  // Both connections must be gone before the directory that holds their file is removed.
  ~Fixture() {
    store.reset();
    sqlite3_close(bare);
    std::filesystem::remove_all(dir);
  }

  // Gives each message its own time: the step between messages is 1,000,000 and the chat number
  // stays below 1,000. MessageTime(500, 500) is 1,700,500,000,500. Widening i first matters, as an
  // int product would overflow from i = 2148 on.
  static int64_t MessageTime(int thread, int i) { return kBaseTime + int64_t{i} * 1000 * kThreads + thread; }

  void Generate() {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // synchronous must be set before BEGIN, because SQLite does not change it inside a
    // transaction. One transaction for all rows spares a commit per insert.
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* th = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO threads (id, thread_type, name, snippet, snippet_sender_id, last_activity, "
                       "last_read, folder) VALUES (?, ?, ?, ?, ?, ?, ?, 'inbox')",
                       -1, &th, nullptr);
    sqlite3_stmt* msg = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, thread_id, sender_id, timestamp, text, reply_to, attachments, "
                       "otid, mentions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &msg, nullptr);
    // The messages of a chat go in oldest first, followed by the chat's own row. Both statements
    // are prepared once and reused through reset.
    for (int t = 0; t < kThreads; ++t) {
      std::string id = "thread-" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        std::string mid = "mid.$" + std::to_string(t) + "_" + std::to_string(i);
        std::string text = "Message " + std::to_string(i) + " in chat " + std::to_string(t) +
                           ": see you at the usual place around seven?";
        std::string reply, attachments = "[]", mentions = "[]";
        // This and the next two conditions give both timed pages the same mix. Rows 950 to 999 and
        // rows 450 to 499 each hold two attachments (960 and 980, 460 and 480), one reply (951,
        // 451) and one mention (963, 483).
        if (i % 20 == 0) {
          attachments = R"([{"id":"att.)" + std::to_string(i) +
                        R"(","kind":"image","url":"https://media.example.invalid/p/)" + std::to_string(i) +
                        R"(.jpg","width":1280,"height":960,"mimeType":"image/jpeg"}])";
        }
        if (i % 50 == 1) reply = R"({"messageID":"mid.$x","senderID":"u2","text":"earlier words"})";
        if (i % 40 == 3) mentions = R"([{"offset":0,"length":5,"userID":"u2"}])";
        sqlite3_bind_text(msg, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 3, i % 2 ? "u1" : "u2", -1, SQLITE_STATIC);
        sqlite3_bind_int64(msg, 4, MessageTime(t, i));
        sqlite3_bind_text(msg, 5, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 6, reply.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 7, attachments.c_str(), -1, SQLITE_TRANSIENT);
        // The temporary string dies at the end of this statement, so SQLITE_TRANSIENT, which makes
        // SQLite copy the text, is required.
        sqlite3_bind_text(msg, 8, ("otid" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 9, mentions.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(msg) != SQLITE_DONE) std::abort();
        // Reset keeps the old bindings, but all nine are bound again on the next round.
        sqlite3_reset(msg);
      }
      std::string name = "Chat " + std::to_string(t);
      sqlite3_bind_text(th, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // Chats 0, 3, 6 and so on get type 2, which makes 334 of the 1,000.
      sqlite3_bind_int(th, 2, t % 3 == 0 ? 2 : 1);
      sqlite3_bind_text(th, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(th, 4, "see you at the usual place", -1, SQLITE_STATIC);
      sqlite3_bind_text(th, 5, "u2", -1, SQLITE_STATIC);
      // The chat's activity is the time of its last message and last_read that of the one before,
      // so one message is newer than last_read.
      sqlite3_bind_int64(th, 6, MessageTime(t, kPerThread - 1));
      sqlite3_bind_int64(th, 7, MessageTime(t, kPerThread - 2));
      if (sqlite3_step(th) != SQLITE_DONE) std::abort();
      sqlite3_reset(th);
    }
    // sqlite3_close refuses a connection that still has statements, so both are finalized first.
    sqlite3_finalize(th);
    sqlite3_finalize(msg);
    // The checkpoint has to follow COMMIT, as it cannot run inside the transaction. In WAL mode it
    // moves the rows into the main file, the one that the constructor then flushes.
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// The first call builds the database, which takes far longer than a read. Main therefore also
// passes a callback that makes this call.
Fixture& F() {
  static Fixture f;
  return f;
}

// A NULL column becomes an empty string. The text is fetched before its byte count, so that the
// count belongs to the UTF-8 form.
std::string Text(sqlite3_stmt* st, int c) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c))) : std::string();
}

// Borrows SQLite's buffer, which lasts until the statement is stepped, reset or finalized. Callers
// here parse it before the next step.
std::string_view View(sqlite3_stmt* st, int c) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, c))) : std::string_view();
}

template <class T>
std::vector<T> List(std::string_view text) {
  std::vector<T> out;
  // Most generated rows hold "[]", so this check spares them the JSON parser.
  if (text.empty() || text == "[]") return out;
  // Text that fails to parse gives an empty list, not the part read before the error.
  if (!platform::json::Unmarshal(text, out)) out.clear();
  return out;
}

// The same rows the Store gives, built straight from sqlite3: the timed
// difference is the Store's own overhead, not different work.
std::vector<core::messageRow> BareMessageRows(sqlite3_stmt* st) {
  std::vector<core::messageRow> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    core::messageRow m;
    m.ID = Text(st, 0);
    m.ThreadID = Text(st, 1);
    m.SenderID = Text(st, 2);
    m.Timestamp = sqlite3_column_int64(st, 3);
    m.Text = Text(st, 4);
    m.IsSystem = sqlite3_column_int64(st, 5) != 0;
    if (auto reply = View(st, 6); !reply.empty()) {
      core::apiReply r;
      // A reply that does not parse leaves ReplyTo unset and the row is still returned.
      if (platform::json::Unmarshal(reply, r)) m.ReplyTo = std::move(r);
    }
    m.Attachments = List<core::storedAttachment>(View(st, 7));
    m.Status = Text(st, 8);
    m.IsUnsent = sqlite3_column_int64(st, 9) != 0;
    m.IsEdited = sqlite3_column_int64(st, 10) != 0;
    m.OTID = Text(st, 11);
    m.OXChat = Text(st, 12);
    m.OXSender = Text(st, 13);
    m.Mentions = List<core::apiMention>(View(st, 14));
    out.push_back(std::move(m));
  }
  // A statement must be reset before it can be bound again, which BarePage does on its next
  // iteration.
  sqlite3_reset(st);
  std::reverse(out.begin(), out.end());  // oldest first, as the Store gives them
  return out;
}

std::vector<core::threadRow> BareThreadRows(sqlite3_stmt* st) {
  std::vector<core::threadRow> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    core::threadRow t;
    t.ID = Text(st, 0);
    t.DVKey = Text(st, 1);
    t.Type = sqlite3_column_int64(st, 2);
    t.Name = Text(st, 3);
    t.AvatarURL = Text(st, 4);
    t.Snippet = Text(st, 5);
    t.SnippetSenderID = Text(st, 6);
    t.LastActivity = sqlite3_column_int64(st, 7);
    t.LastRead = sqlite3_column_int64(st, 8);
    t.Folder = Text(st, 9);
    t.MuteUntil = sqlite3_column_int64(st, 10);
    t.HasMoreBefore = sqlite3_column_int64(st, 11) != 0;
    // The filter runs after the whole row is built. The benchmark expects all generated chats to
    // pass it.
    if (t.Visible()) out.push_back(std::move(t));
  }
  sqlite3_reset(st);
  return out;
}

// BareMessageRows reads these columns by position, so the two must change together. Descending
// order makes LIMIT keep the newest rows below the bound.
constexpr const char* kBarePage =
    "SELECT id, thread_id, sender_id, timestamp, text, is_system, reply_to, attachments, status, is_unsent, "
    "is_edited, otid, ox_chat, ox_sender, mentions FROM messages WHERE thread_id = ? AND timestamp < ? "
    "ORDER BY timestamp DESC LIMIT ?";
constexpr const char* kBareThreads =
    "SELECT id, dv_key, thread_type, name, avatar_url, snippet, snippet_sender_id, last_activity, last_read, "
    "folder, mute_until, has_more_before FROM threads WHERE last_activity > 0 ORDER BY last_activity DESC";

void StorePage(benchmark::State& state, bool middle) {
  auto& f = F();
  int64_t before = middle ? f.middleBefore : 0;
  for (auto _ : state) {
    auto rows = f.store->ListMessages(f.thread, before, 50);
    if (rows.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(rows);
  }
}

void BarePage(benchmark::State& state, bool middle) {
  auto& f = F();
  // For the newest page the SQL needs a bound above all generated times, where StorePage passes 0
  // to the Store.
  int64_t before = middle ? f.middleBefore : (int64_t{1} << 62);
  sqlite3_stmt* st = nullptr;
  // Prepared outside the loop, so compiling the SQL is not part of the timing.
  sqlite3_prepare_v2(f.bare, kBarePage, -1, &st, nullptr);
  for (auto _ : state) {
    // SQLITE_STATIC avoids a copy and holds because the fixture's string outlives the statement.
    sqlite3_bind_text(st, 1, f.thread.c_str(), static_cast<int>(f.thread.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, before);
    sqlite3_bind_int64(st, 3, 50);
    auto rows = BareMessageRows(st);
    if (rows.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
}

void BM_Store_ListMessages_Newest(benchmark::State& s) { StorePage(s, false); }
void BM_Bare_ListMessages_Newest(benchmark::State& s) { BarePage(s, false); }
void BM_Store_ListMessages_Middle(benchmark::State& s) { StorePage(s, true); }
void BM_Bare_ListMessages_Middle(benchmark::State& s) { BarePage(s, true); }

void BM_Store_ListThreads(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto rows = f.store->ListThreads();
    if (rows.size() != kThreads) state.SkipWithError("wrong thread count");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Bare_ListThreads(benchmark::State& state) {
  auto& f = F();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.bare, kBareThreads, -1, &st, nullptr);
  for (auto _ : state) {
    auto rows = BareThreadRows(st);
    if (rows.size() != kThreads) state.SkipWithError("wrong thread count");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
}

// Main finds the pairs by these function names, so a rename must be made in both places.
BENCHMARK(BM_Store_ListMessages_Newest);
BENCHMARK(BM_Bare_ListMessages_Newest);
BENCHMARK(BM_Store_ListMessages_Middle);
BENCHMARK(BM_Bare_ListMessages_Middle);
BENCHMARK(BM_Store_ListThreads);
BENCHMARK(BM_Bare_ListThreads);


}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"ListMessages_Newest store/bare", "BM_Store_ListMessages_Newest", "BM_Bare_ListMessages_Newest"},
                                  {"ListMessages_Middle store/bare", "BM_Store_ListMessages_Middle", "BM_Bare_ListMessages_Middle"},
                                  {"ListThreads store/bare", "BM_Store_ListThreads", "BM_Bare_ListThreads"}},
                                 [] { F(); });
}
