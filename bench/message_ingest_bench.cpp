// Message ingestion at scale: 10,000 new messages, each with an image and a
// reaction, in batches of 100 through handleTable of a core, beside bare
// SQLite writing the same rows (message, reaction, the chat's latest
// message) in the same batches, one transaction per batch. Both sides run
// WAL with synchronous=NORMAL; the wall and CPU ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/sqlite_mode.h"
#include "core/core.h"
#include "core/core_test_peer.h"
#include "core/store.h"
#include "parlox/table/table.h"

namespace {

// Feeds one shared set of made-up tables first to a core and then to hand-written SQL, so that
// both sides do their work on identical input. Each iteration makes a new temporary directory,
// lets the store create its database and threads there, runs the batches and deletes the
// directory. The timer runs only around the batches. The row order inside a table ties a message
// to its image and reaction, and the thread ids made here must match those FillThreads creates.
constexpr int kMessages = 10'000;
// The number of tables is 10,000 / 100 = 100 by integer division, so kMessages has to stay a
// multiple of this or the remainder is not built.
constexpr int kBatch = 100;
constexpr int kThreads = 50;

// mkdtemp writes the chosen suffix over the X characters in place, so the template has to be a
// mutable string and holds the real path afterwards.
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "msgbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Index i of the three vectors in a table belongs to one message, which BareBatch relies on. For b
// = 3 and i = 7, n is 307: message mid.307 in thread 1007, with attachment att.307 and a reaction
// one millisecond after the message.
std::vector<std::shared_ptr<parlox::table::KSTable>> Batches() {
  std::vector<std::shared_ptr<parlox::table::KSTable>> out;
  for (int b = 0; b < kMessages / kBatch; ++b) {
    auto t = std::make_shared<parlox::table::KSTable>();
    for (int i = 0; i < kBatch; ++i) {
      int n = b * kBatch + i;
      std::string id = "mid." + std::to_string(n);
      auto m = std::make_shared<parlox::table::KSInsertMessage>();
      m->MessageId = id;
      // Keys run from 1000 to 1049, the same range FillThreads creates, so a batch of 100 touches
      // each thread twice.
      m->ThreadKey = 1000 + n % kThreads;
      m->TimestampMs = 1'700'000'000'000 + n;
      m->SenderId = 42;
      m->Text = "Message number " + std::to_string(n);
      t->KSInsertMessage.push_back(m);
      auto blob = std::make_shared<parlox::table::KSInsertBlobAttachment>();
      blob->MessageId = id;
      blob->AttachmentDvid = "att." + std::to_string(n);
      blob->AttachmentType = 2;
      blob->PlayableUrl = "https://cdn.example/" + std::to_string(n) + ".jpg";
      blob->PreviewUrl = blob->PlayableUrl;
      blob->PreviewWidth = 640;
      blob->PreviewHeight = 480;
      blob->AttachmentMimeType = "image/jpeg";
      t->KSInsertBlobAttachment.push_back(blob);
      auto reaction = std::make_shared<parlox::table::KSUpsertReaction>();
      reaction->MessageId = id;
      reaction->ThreadKey = m->ThreadKey;
      reaction->ActorId = 7;
      reaction->Reaction = "\U0001F44D";
      reaction->TimestampMs = m->TimestampMs + 1;
      t->KSUpsertReaction.push_back(reaction);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Built at the first call and kept. main makes that call before the benchmarks run, which keeps
// the string building out of the timings.
const std::vector<std::shared_ptr<parlox::table::KSTable>>& AllBatches() {
  static const auto batches = Batches();
  return batches;
}

void FillThreads(core::Store& s) {
  for (int i = 0; i < kThreads; ++i) s.EnsureThread(std::to_string(1000 + i), 1, "inbox");
}

void BM_HandleTable(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = TempDir();
    {
      // The block destroys this store before the core is created on the same directory.
      auto s = core::OpenStore((dir / "app.db").string());
      if (!s) std::abort();
      FillThreads(**s);
    }
    auto c = core::Core::NewCore(dir.string(), [](std::string_view) {});
    platform::Event ready;
    c->Start(ready);
    core::CoreTestPeer peer(*c);
    state.ResumeTiming();
    for (const auto& t : AllBatches()) peer.handleTable(t);
    state.PauseTiming();
    // The core has to be gone before its directory is deleted.
    c.reset();
    std::filesystem::remove_all(dir);
    // The library expects a running timer when the next iteration pauses it or the loop ends.
    state.ResumeTiming();
  }
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  return st;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as
// std::to_string(r.ActorId) may be passed. The length -1 means the text ends at its first NUL.
void Text(sqlite3_stmt* st, int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }

// Takes only statements that return no rows. The reset makes the statement ready for the next row
// but keeps its bindings, so BareBatch binds every parameter again each time.
void Step(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_reset(st);
}

// One batch of the bare side; a function of its own so that an instruction
// count can be taken of the batches alone (callgrind --toggle-collect).
[[gnu::noinline]] void BareBatch(sqlite3* db, sqlite3_stmt* message, sqlite3_stmt* reaction, sqlite3_stmt* bump,
                                 const parlox::table::KSTable& table) {
  // Without the explicit transaction each of the 300 statements of a batch would commit by itself.
  Exec(db, "BEGIN");
  for (size_t i = 0; i < table.KSInsertMessage.size(); ++i) {
    // The loop counts messages only, so the other two vectors must be at least as long.
    const auto& m = *table.KSInsertMessage[i];
    const auto& b = *table.KSInsertBlobAttachment[i];
    const auto& r = *table.KSUpsertReaction[i];
    std::string thread = std::to_string(m.ThreadKey), sender = std::to_string(m.SenderId);
    // Values are spliced in without escaping, so test data must stay free of quotes and
    // backslashes. Message 307 starts [{"id":"att.307","kind":"image".
    std::string attachments = R"([{"id":")" + b.AttachmentDvid + R"(","kind":"image","url":")" + b.PlayableUrl +
                              R"(","previewURL":")" + b.PreviewUrl + R"(","width":640,"height":480,"mimeType":")" +
                              b.AttachmentMimeType + R"("}])";
    Text(message, 1, m.MessageId);
    Text(message, 2, thread);
    Text(message, 3, sender);
    sqlite3_bind_int64(message, 4, m.TimestampMs);
    Text(message, 5, m.Text);
    Text(message, 6, attachments);
    Step(message);
    Text(reaction, 1, r.MessageId);
    Text(reaction, 2, std::to_string(r.ActorId));
    Text(reaction, 3, r.Reaction);
    sqlite3_bind_int64(reaction, 4, r.TimestampMs);
    Step(reaction);
    Text(bump, 1, thread);
    sqlite3_bind_int64(bump, 2, m.TimestampMs);
    Text(bump, 3, m.Text);
    Text(bump, 4, sender);
    Step(bump);
  }
  Exec(db, "COMMIT");
}

void BM_Bare(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = TempDir();
    auto path = (dir / "app.db").string();
    {
      auto s = core::OpenStore(path);  // the same schema
      if (!s) std::abort();
      FillThreads(**s);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    bench::ApplyStoreMode(db);  // the store's journal mode and synchronous setting
    // Six of the fifteen columns are bound and the rest are constants, so attachments is parameter
    // 6 although it is the eighth column. Ids are unique and the database is new, so the conflict
    // branch is not taken here.
    sqlite3_stmt* message = Prepare(
        db,
        "INSERT INTO messages (id, thread_id, sender_id, timestamp, text, is_system, reply_to, attachments, status, "
        "is_unsent, is_edited, otid, ox_chat, ox_sender, mentions) VALUES (?, ?, ?, ?, ?, 0, '', ?, 'sent', 0, 0, "
        "'', '', '', '[]') ON CONFLICT(id) DO UPDATE SET text = excluded.text, attachments = excluded.attachments");
    sqlite3_stmt* reaction = Prepare(db,
                                     "INSERT INTO reactions (message_id, sender_id, emoji, timestamp) VALUES (?, ?, ?, ?) "
                                     "ON CONFLICT(message_id, sender_id) DO UPDATE SET emoji = excluded.emoji");
    // The numbered ?2 is bound once and used both as the new value and as the guard that keeps an
    // older message from replacing a newer snippet. An update that matches no row still ends in
    // SQLITE_DONE, so Step accepts it.
    sqlite3_stmt* bump = Prepare(db,
                                 "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 "
                                 "WHERE id = ?1 AND last_activity <= ?2");
    state.ResumeTiming();
    for (const auto& t : AllBatches()) BareBatch(db, message, reaction, bump, *t);
    state.PauseTiming();
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(message);
    sqlite3_finalize(reaction);
    sqlite3_finalize(bump);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// Process CPU time also counts work done on other threads, which the default main-thread clock
// would miss. The fixed count of three limits how often the costly untimed setup is repeated.
BENCHMARK(BM_HandleTable)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

}  // namespace

// The pair names must equal the benchmark function names, without the suffixes the options add, or
// the reporter finds no times and prints no ratio.
int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"10,000 messages in batches of 100 handleTable/bare", "BM_HandleTable", "BM_Bare"}},
                                 [] { (void)AllBatches(); });
}
