// Incoming encrypted messages at scale: 10,000 decrypted text messages across
// 100 chats, each handed to the core as the transport's event (thread row
// ensured, ID checked, message stored, chat bumped, events emitted), beside
// bare SQLite writing the same rows one message at a time (the chat ensured,
// the message, the chat's latest message), each statement its own
// transaction as on the core's side. Both sides run WAL with
// synchronous=NORMAL; the wall and CPU ratios are printed at the end.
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
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/events/events.h"

namespace {

namespace oxev = kolvanic::events;

// With 100 chats taking turns, each chat receives 100 of the 10,000 messages.
constexpr int kMessages = 10'000;
constexpr int kChats = 100;
// Milliseconds since the Unix epoch. Message n is stamped kStart + n, so timestamps rise strictly,
// both over the whole run and within each chat.
constexpr int64_t kStart = 1'700'000'000'000;

std::filesystem::path TempDir() {
  // mkdtemp overwrites the six X's in place, hence the local writable string. The caller owns the
  // new directory and has to remove it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2eebench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Maps a message number to its chat in turn: 0 gives "100000", 250 gives "100050", and every
// hundredth message returns to the same chat. Neighbouring messages therefore touch different
// thread rows.
std::string ChatID(int n) { return std::to_string(100'000 + n % kChats); }

std::vector<oxev::Event> Events() {
  std::vector<oxev::Event> out;
  out.reserve(kMessages);
  for (int n = 0; n < kMessages; ++n) {
    oxev::DVMessage m;
    // Starting the count at 1,000,000 keeps every ID the same length and distinct, so no message
    // in a run takes a duplicate's path.
    m.Info.ID = "3EB0" + std::to_string(1'000'000 + n);
    m.Info.Chat = kolvanic::types::JID{ChatID(n), 0, 0, 0, "zdr"};
    m.Info.Sender = kolvanic::types::JID{ChatID(n), 0, 1, 0, "zdr"};
    m.Info.Timestamp = oxev::Time(std::chrono::milliseconds(kStart + n));
    auto app = std::make_shared<OXConsumerApplication::ConsumerApplication>();
    app->mutable_payload()->mutable_content()->mutable_messagetext()->set_text("Message number " + std::to_string(n));
    // The payload is filled through the mutable pointer first and only then handed over as a
    // pointer to const, which is what the event holds.
    m.Message = std::shared_ptr<const OXConsumerApplication::ConsumerApplication>(std::move(app));
    out.emplace_back(std::move(m));
  }
  return out;
}

// Built on the first call and kept until the process ends. Both benchmarks read this same list,
// and references into its events stay valid throughout.
const std::vector<oxev::Event>& AllEvents() {
  static const auto events = Events();
  return events;
}

void BM_HandleDVMessage(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets an empty database. On a reused one the same 10,000 IDs would be there
    // already, and the run would measure duplicates instead of new messages.
    auto dir = TempDir();
    auto c = core::Core::NewCore(dir.string(), [](std::string_view) {});
    platform::Event ready;
    c->Start(ready);
    core::CoreTestPeer peer(*c);
    state.ResumeTiming();
    for (const auto& e : AllEvents()) peer.handleOXEvent(e);
    state.PauseTiming();
    // The core is destroyed before its directory is deleted, so that it does not lose its files
    // while still in use.
    c.reset();
    std::filesystem::remove_all(dir);
    // The timer has to be running again when the loop comes round, because the library stops it
    // itself after the last iteration.
    state.ResumeTiming();
  }
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such
// as the result of String() may be passed.
void Text(sqlite3_stmt* st, int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }

// Runs a write that returns no rows. No BEGIN is issued, so each step commits by itself; the reset
// is needed before the statement can be bound again.
void Step(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_reset(st);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  return st;
}

void BM_Bare(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = TempDir();
    auto path = (dir / "app.db").string();
    {
      // The store is opened only to create the tables and goes out of scope before the bare
      // connection opens the same file.
      auto s = core::OpenStore(path);  // the same schema
      if (!s) std::abort();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    // The synchronous setting belongs to a connection and not to the file, so it has to be applied
    // to this one too.
    bench::ApplyStoreMode(db);
    // Only the first 100 messages of an iteration insert a thread; for the other 9,900 the row
    // exists and the statement changes nothing.
    sqlite3_stmt* thread = Prepare(db, "INSERT OR IGNORE INTO threads (id, thread_type, folder) VALUES (?, 15, 'inbox')");
    sqlite3_stmt* message = Prepare(
        db,
        "INSERT INTO messages (id, thread_id, sender_id, timestamp, text, is_system, reply_to, attachments, status, "
        "is_unsent, is_edited, otid, ox_chat, ox_sender, mentions) VALUES (?, ?, ?, ?, ?, 0, '', '[]', 'sent', 0, 0, "
        "'', ?, ?, '[]') ON CONFLICT(id) DO UPDATE SET text = excluded.text");
    // The guard on last_activity keeps an older message from replacing a newer snippet. Here each
    // chat's next message is 100 ms later than its last, so it passes.
    sqlite3_stmt* bump = Prepare(db,
                                 "UPDATE threads SET last_activity = ?2, snippet = ?3, snippet_sender_id = ?4 "
                                 "WHERE id = ?1 AND last_activity <= ?2");
    state.ResumeTiming();
    for (const auto& e : AllEvents()) {
      const auto& m = std::get<oxev::DVMessage>(e);
      const auto& text =
          std::get<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>>(*m.Message)->payload().content()
              .messagetext()
              .text();
      const std::string& chat = m.Info.Chat.User;
      // Turns the event's time back into the integer it was made from: message 5 gives
      // 1,700,000,000,005.
      const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(m.Info.Timestamp.time_since_epoch()).count();
      Text(thread, 1, chat);
      Step(thread);
      Text(message, 1, m.Info.ID);
      Text(message, 2, chat);
      Text(message, 3, m.Info.Sender.User);
      sqlite3_bind_int64(message, 4, ts);
      Text(message, 5, text);
      Text(message, 6, m.Info.Chat.String());
      Text(message, 7, m.Info.Sender.ToNonAD().String());
      Step(message);
      Text(bump, 1, chat);
      sqlite3_bind_int64(bump, 2, ts);
      Text(bump, 3, text);
      Text(bump, 4, m.Info.Sender.User);
      Step(bump);
    }
    state.PauseTiming();
    // The statements go first, since sqlite3_close refuses with SQLITE_BUSY while any is still
    // open.
    sqlite3_finalize(thread);
    sqlite3_finalize(message);
    sqlite3_finalize(bump);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// Process CPU time counts every thread, so work done off the calling thread is part of the CPU
// ratio.
BENCHMARK(BM_HandleDVMessage)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered benchmarks: the first is divided by the second. The
  // callback builds the events, so that their construction need not fall into a benchmark.
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"10,000 encrypted texts across 100 chats handleDVMessage/bare", "BM_HandleDVMessage", "BM_Bare"}},
                                 [] { (void)AllEvents(); });
}
