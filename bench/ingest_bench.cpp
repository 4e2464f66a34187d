// Table ingestion at scale: 10,000 thread and contact rows (5,000 of each) in
// batches of 100 go through handleTable of a core, beside bare SQLite writing
// the same rows with the same upserts in the same batches, one transaction
// per batch. Both sides run WAL with synchronous=NORMAL; the wall and CPU
// ratios are printed at the end.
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

// kRows counts threads and contacts together: 10,000 / 100 gives 100 batches of 50 rows of each
// kind. Both divisions are integer ones, so a kRows that is no multiple of kBatch, or an odd
// kBatch, would silently drop rows. The label in main repeats both numbers as text.
constexpr int kRows = 10'000;
constexpr int kBatch = 100;

std::filesystem::path TempDir() {
  // mkdtemp overwrites the X's in place, so tmpl itself holds the finished path afterwards. The
  // caller has to remove the directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ingestbench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The batches: each holds 50 thread rows and 50 contact rows.
std::vector<std::shared_ptr<parlox::table::KSTable>> Batches() {
  std::vector<std::shared_ptr<parlox::table::KSTable>> out;
  for (int b = 0; b < kRows / kBatch; ++b) {
    auto t = std::make_shared<parlox::table::KSTable>();
    for (int i = 0; i < kBatch / 2; ++i) {
      // Batch 0 covers 1,000,000 to 1,000,049 and batch 1 starts at 1,000,100, so no key comes
      // twice within a table. The contact built beside each thread has id n + 1, the same id the
      // thread names as its snippet's sender.
      int64_t n = 1'000'000 + b * kBatch + i;
      auto thread = std::make_shared<parlox::table::KSDeleteThenInsertThread>();
      thread->ThreadKey = n;
      thread->ThreadType.value = 1;
      thread->ThreadName = "Chat " + std::to_string(n);
      thread->Snippet = "Last words";
      thread->SnippetSenderContactId = n + 1;
      thread->LastActivityTimestampMs = 1'700'000'000'000 + n;
      thread->FolderName = "inbox";
      t->KSDeleteThenInsertThread.push_back(thread);
      auto contact = std::make_shared<parlox::table::KSDeleteThenInsertContact>();
      contact->Id = n + 1;
      contact->Name = "Person " + std::to_string(n + 1);
      contact->ProfilePictureUrl = "https://cdn.example/" + std::to_string(n + 1) + ".jpg";
      t->KSDeleteThenInsertContact.push_back(contact);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Built on the first call and shared from then on, so both sides write the same rows. Both
// benchmarks call this while the clock runs; the callback at the end of main makes the same call,
// to have the building done outside a measurement.
const std::vector<std::shared_ptr<parlox::table::KSTable>>& AllBatches() {
  static const auto batches = Batches();
  return batches;
}

// Each iteration gets a new directory and a new core, so rows of an earlier pass can't turn
// inserts into updates. Only the peer's construction and the handleTable calls are timed.
void BM_HandleTable(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = TempDir();
    auto c = core::Core::NewCore(dir.string(), [](std::string_view) {});
    platform::Event ready;
    c->Start(ready);
    state.ResumeTiming();
    core::CoreTestPeer peer(*c);
    for (const auto& t : AllBatches()) peer.handleTable(t);
    state.PauseTiming();
    // The core goes before the directory its data lives in is deleted.
    c.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// Aborting on an error keeps a failed BEGIN or COMMIT from passing as a fast batch.
void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// One batch of the bare side; a function of its own so that an instruction
// count can be taken of the batches alone (callgrind --toggle-collect).
[[gnu::noinline]] void BareBatch(sqlite3* db, sqlite3_stmt* thread, sqlite3_stmt* contact,
                                 const parlox::table::KSTable& table) {
  // Without the explicit transaction SQLite would commit after every step, 100 times a batch
  // instead of once.
  Exec(db, "BEGIN");
  for (const auto& r : table.KSDeleteThenInsertThread) {
    std::string id = std::to_string(r->ThreadKey), sender = std::to_string(r->SnippetSenderContactId);
    // SQLITE_TRANSIENT has SQLite copy the text during the bind. The numbers count the question
    // marks of the statement prepared in BM_Bare, not its columns: dv_key and has_more_before are
    // literals there, so ten parameters fill twelve columns.
    sqlite3_bind_text(thread, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(thread, 2, r->ThreadType.value);
    sqlite3_bind_text(thread, 3, r->ThreadName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(thread, 4, r->ThreadPictureUrl.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(thread, 5, r->Snippet.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(thread, 6, sender.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(thread, 7, r->LastActivityTimestampMs);
    sqlite3_bind_int64(thread, 8, r->LastReadWatermarkTimestampMs);
    sqlite3_bind_text(thread, 9, r->FolderName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(thread, 10, r->MuteExpireTimeMs);
    if (sqlite3_step(thread) != SQLITE_DONE) std::abort();
    // A stepped statement must be reset before it can be bound again. Reset keeps the old
    // bindings, but the next row overwrites each of them.
    sqlite3_reset(thread);
  }
  for (const auto& r : table.KSDeleteThenInsertContact) {
    std::string id = std::to_string(r->Id);
    sqlite3_bind_text(contact, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(contact, 2, r->Name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(contact, 3, r->ProfilePictureUrl.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(contact) != SQLITE_DONE) std::abort();
    sqlite3_reset(contact);
  }
  Exec(db, "COMMIT");
}

void BM_Bare(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = TempDir();
    auto path = (dir / "app.db").string();
    { auto s = core::OpenStore(path); if (!s) std::abort(); }  // the same schema
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    bench::ApplyStoreMode(db);  // the store's journal mode and synchronous setting
    sqlite3_stmt* thread = nullptr;
    sqlite3_stmt* contact = nullptr;
    // On a conflict MAX keeps the later time: a stored last_activity of 200 stays when 150 comes
    // in. The batches repeat no key, so this branch is compiled but not taken between them.
    sqlite3_prepare_v2(db,
                       "INSERT INTO threads (id, dv_key, thread_type, name, avatar_url, snippet, snippet_sender_id, "
                       "last_activity, last_read, folder, mute_until, has_more_before) "
                       "VALUES (?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) ON CONFLICT(id) DO UPDATE SET "
                       "thread_type = excluded.thread_type, name = excluded.name, avatar_url = excluded.avatar_url, "
                       "snippet = excluded.snippet, snippet_sender_id = excluded.snippet_sender_id, "
                       "last_activity = MAX(threads.last_activity, excluded.last_activity), "
                       "last_read = MAX(threads.last_read, excluded.last_read), folder = excluded.folder, "
                       "mute_until = excluded.mute_until",
                       -1, &thread, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO contacts (id, name, avatar_url) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                       "name = excluded.name, avatar_url = excluded.avatar_url",
                       -1, &contact, nullptr);
    // A failed prepare leaves its statement null, so this catches SQL that doesn't fit the store's
    // schema.
    if (!thread || !contact) std::abort();
    state.ResumeTiming();
    for (const auto& t : AllBatches()) BareBatch(db, thread, contact, *t);
    state.PauseTiming();
    // Statements are finalized first, because sqlite3_close refuses with SQLITE_BUSY while any
    // remain.
    sqlite3_finalize(thread);
    sqlite3_finalize(contact);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// Process CPU time includes every thread, so work done off the calling thread still counts in the
// CPU ratio.
BENCHMARK(BM_HandleTable)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"10,000 rows in batches of 100 handleTable/bare", "BM_HandleTable", "BM_Bare"}},
                                 [] { (void)AllBatches(); });
}
