// The search index over 2,000 chats and 100,000 indexed messages, and over
// 1,000,000 messages for the search alone.
// Search: the provider's answer to a two-term query that few messages hold,
// through the trigram index (goal <= 5 ms at 100,000 messages, <= 20 ms at
// 1,000,000), beside one plain LIKE scan of the same message table. First
// refresh: the index writes of a first run (emptying, 2,000 chat items,
// 100,000 message entities in batches of 500 through the application's index
// backend, written on its own thread) into a fresh file, against bare
// inserts of the same rows into tables without folded copies or index; the
// CPU column of the refresh is the main thread's share. Fetching the messages
// from the core is not part of it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/system/spotlight_index.h"
#include "bench/ratio_reporter.h"
#include "platform/sql/sql.h"
#include "search_provider/search_index.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using app::system::ChatItem;
using app::system::MessageEntity;

// Messages are dealt to the chats in turn, so each chat holds 50 messages in the smaller index and
// 500 in the larger one.
constexpr int kChats = 2000;
constexpr int kMessages = 100'000;
constexpr int kManyMessages = 1'000'000;
// WriteIndex and both refresh comparisons step by this size, so all of them split 100,000 messages
// into 200 batches; a different step in one would skew the ratios.
constexpr size_t kBatch = 500;

// The accented words put non-ASCII text into the bodies. Neither word of the query is in this
// list, so only the suffix added in Body can match it.
const char* const kWords[] = {"see",    "you",   "tomorrow", "at",    "the",     "station", "bring",  "café",
                              "photos", "from",  "weekend",  "lunch", "meeting", "moved",   "to",     "three",
                              "thanks", "again", "Ünïcode",  "río",   "call",    "me",      "later",  "ok"};

// Builds the same text for the same number in every run, 6 to 14 words long. The step of 13 shares
// no factor with the 24 words, so none repeats within a body: message 0 takes entries 0, 13, 2,
// 15, 4 and 17, "see moved tomorrow three the again".
std::string Body(int i) {
  std::string s;
  int words = 6 + i % 9;
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[(i * 7 + w * 13) % std::size(kWords)];
  }
  // Holds for 17, 5017, 10017 and so on: 20 messages of 100,000 and 200 of 1,000,000.
  if (i % 5000 == 17) s += " kumquat lantern";  // the rare hits of the query
  return s;
}

std::vector<ChatItem> Chats() {
  std::vector<ChatItem> out;
  for (int c = 0; c < kChats; ++c) {
    // Ids run from 100000 to 101999, and each chat is one unit less recent than the one before it,
    // so no two share a last activity. The 900 bytes fill the place of a picture and are not a
    // valid image.
    out.push_back({std::to_string(100000 + c), "Chat " + std::to_string(c) + " Zoë", 1'700'000'000'000 - c,
                   std::string(900, 'p')});
  }
  return out;
}

std::vector<MessageEntity> Entities(int count = kMessages) {
  std::vector<MessageEntity> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    MessageEntity e;
    // Must give the same id and name as Chats() does for that chat: message 2001 belongs to chat
    // 100001, "Chat 1 Zoë".
    e.conversation.id = std::to_string(100000 + i % kChats);
    e.conversation.displayName = "Chat " + std::to_string(i % kChats) + " Zoë";
    // The running number keeps identifiers unique, which the primary key of the bare table needs.
    e.id = e.conversation.id + "|mid." + std::to_string(i);
    e.body = Body(i);
    // Seconds here; the row-writing benchmarks multiply by 1000 to store whole milliseconds.
    e.date = 1'600'000'000.0 + i;
    out.push_back(std::move(e));
  }
  return out;
}

// Waits for a backend call (written on the backend's thread) to finish.
void Await(platform::mainloop::Task<platform::Status> task) {
  // Runs the main loop until the task is done, then reads its status. A timeout or a failed write
  // ends the program, so no figure comes from a partly written index.
  if (!testkit::RunUntil([&] { return task.Done(); }) || !task.Get()) std::abort();
}

// Writes one step at a time: each call is awaited before the next is made, so batches never queue
// up. The emptying calls come before the inserts they make room for, even though the file is new.
void WriteIndex(const std::filesystem::path& file, const std::vector<ChatItem>& chats,
                const std::vector<MessageEntity>& entities) {
  app::system::SqliteIndexBackend backend(file);
  Await(backend.deleteAllChatItems());
  Await(backend.indexItems(chats));
  Await(backend.deleteAllEntities());
  for (size_t i = 0; i < entities.size(); i += kBatch) {
    // The end is clamped so that a last batch shorter than kBatch stays within the vector. The
    // copy is made on the calling thread and so counts towards its CPU time.
    std::vector<MessageEntity> batch(entities.begin() + static_cast<ptrdiff_t>(i),
                                     entities.begin() + static_cast<ptrdiff_t>(std::min(i + kBatch, entities.size())));
    Await(backend.indexEntities(std::move(batch)));
  }
}

// The directory is declared before the path because the path is derived from it, and it has to
// live as long as the index file is read.
struct Fixture {
  testkit::TempDir dir{"search-index-bench"};
  std::filesystem::path file = dir.path() / search_provider::kIndexFileName;
  explicit Fixture(int messages) { WriteIndex(file, Chats(), Entities(messages)); }
};
// Built on the first call and kept until exit, so repeated runs of a benchmark read the same file.
Fixture& Shared() {
  static Fixture f(kMessages);
  return f;
}
// Separate from Shared() so that the million messages are only generated and written when a
// benchmark asks for them.
Fixture& Many() {
  static Fixture f(kManyMessages);
  return f;
}

// The reader is opened before the loop, so only the query is timed. The terms differ in case from
// the stored "kumquat lantern", so a match depends on case folding.
void Search(benchmark::State& state, const std::filesystem::path& file) {
  auto reader = search_provider::IndexReader::Open(file);
  if (!reader) std::abort();
  size_t found = 0;
  for (auto _ : state) {
    auto r = (*reader)->search({"Kumquat", "LANTERN"});
    if (!r) std::abort();
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["results"] = static_cast<double>(found);
}
// The fixture is built while the argument is evaluated, before the timed loop starts.
void BM_ProviderSearch(benchmark::State& state) { Search(state, Shared().file); }
void BM_ProviderSearchMillion(benchmark::State& state) { Search(state, Many().file); }

// Opens the index file read-only and without creating it, so a missing file aborts instead of
// timing an empty database.
void LikeScan(benchmark::State& state, const std::filesystem::path& file) {
  platform::sql::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.wal = false;
  auto db = platform::sql::Database::Open(file.string(), options);
  if (!db) std::abort();
  size_t found = 0;
  for (auto _ : state) {
    // The leading wildcard keeps SQLite from using an ordinary index, so every body is read. One
    // term is enough: "kumquat" only occurs together with "lantern".
    auto stmt = (*db)->Cached("SELECT identifier FROM messages WHERE body LIKE ?1");
    if (!stmt || !stmt->BindAll(std::string("%kumquat%"))) std::abort();
    // Reset each round, so the counter reports the rows of one scan and not a sum.
    found = 0;
    while (true) {
      auto row = stmt->Step();
      // An empty result is an error; a result holding false is the end of the rows.
      if (!row) std::abort();
      if (!*row) break;
      ++found;
    }
  }
  state.counters["results"] = static_cast<double>(found);
}
void BM_BaselineLikeScan(benchmark::State& state) { LikeScan(state, Shared().file); }
void BM_BaselineLikeScanMillion(benchmark::State& state) { LikeScan(state, Many().file); }

// The rows are generated outside the loop. Making and removing the directory is timed, as it is in
// the two benchmarks it is compared with.
void BM_FirstRefreshWrites(benchmark::State& state) {
  auto chats = Chats();
  auto entities = Entities();
  for (auto _ : state) {
    testkit::TempDir dir{"search-index-bench"};
    WriteIndex(dir.path() / search_provider::kIndexFileName, chats, entities);
  }
}

// The same writes made on the calling thread, as the backend made them
// before it had a thread of its own: what the main thread paid then.
void BM_FirstRefreshOnTheCallingThread(benchmark::State& state) {
  auto chats = Chats();
  auto entities = Entities();
  for (auto _ : state) {
    testkit::TempDir dir{"search-index-bench"};
    // Declared after the directory, so the writer is destroyed before the directory is.
    auto writer = search_provider::IndexWriter::Open(dir.path() / search_provider::kIndexFileName);
    if (!writer || !(*writer)->deleteAllChats()) std::abort();
    std::vector<search_provider::ChatRow> chatRows;
    for (const auto& c : chats) chatRows.push_back({c.threadID, c.name, c.lastActivity, c.thumbnail});
    if (!(*writer)->putChats(chatRows) || !(*writer)->deleteAllMessages()) std::abort();
    // Same order and batch size as WriteIndex; turning entities into rows is part of the timed
    // work.
    for (size_t i = 0; i < entities.size(); i += kBatch) {
      std::vector<search_provider::MessageRow> rows;
      for (size_t j = i; j < std::min(i + kBatch, entities.size()); ++j) {
        const auto& e = entities[j];
        // The body is optional in the entity; Entities() sets it for each message, so it can be
        // dereferenced.
        rows.push_back({e.id, e.conversation.id, e.conversation.displayName, *e.body,
                        static_cast<int64_t>(e.date * 1000)});
      }
      if (!(*writer)->putMessages(rows)) std::abort();
    }
  }
}

void BM_BaselineBareInserts(benchmark::State& state) {
  auto chats = Chats();
  auto entities = Entities();
  for (auto _ : state) {
    testkit::TempDir dir{"search-index-bench"};
    platform::sql::OpenOptions options;
    options.wal = false;
    auto db = platform::sql::Database::Open((dir.path() / "bare.db").string(), options);
    if (!db) std::abort();
    auto& d = **db;
    // TEXT PRIMARY KEY still makes SQLite keep a unique index per table, so the baseline pays for
    // key lookups too.
    if (!d.Exec("CREATE TABLE chats (thread_id TEXT PRIMARY KEY, name TEXT, last_activity INTEGER, thumbnail BLOB);"
                "CREATE TABLE messages (identifier TEXT PRIMARY KEY, thread_id TEXT, chat_name TEXT, body TEXT,"
                " date INTEGER);")) {
      std::abort();
    }
    // Runs the given inserts in one transaction: one for all chats, then one per message batch,
    // 201 commits in a round.
    auto insertAll = [&](auto&& each) {
      auto txn = platform::sql::Transaction::Begin(d);
      if (!txn) std::abort();
      each();
      if (!txn->Commit()) std::abort();
    };
    insertAll([&] {
      for (const auto& c : chats) {
        auto stmt = d.Cached("INSERT INTO chats VALUES (?1, ?2, ?3, ?4)");
        if (!stmt || !stmt->BindAll(c.threadID, c.name, c.lastActivity, platform::sql::Blob{*c.thumbnail}) ||
            !stmt->Run()) {
          std::abort();
        }
      }
    });
    for (size_t i = 0; i < entities.size(); i += kBatch) {
      insertAll([&] {
        for (size_t j = i; j < std::min(i + kBatch, entities.size()); ++j) {
          const auto& e = entities[j];
          auto stmt = d.Cached("INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5)");
          if (!stmt ||
              !stmt->BindAll(e.id, e.conversation.id, e.conversation.displayName, *e.body,
                             static_cast<int64_t>(e.date * 1000)) ||
              !stmt->Run()) {
            std::abort();
          }
        }
      });
    }
  }
}

BENCHMARK(BM_ProviderSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLikeScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderSearchMillion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLikeScanMillion)->Unit(benchmark::kMillisecond);
// Each round writes 2,000 chats and 100,000 messages, so the count is fixed at three rather than
// left to the library.
BENCHMARK(BM_FirstRefreshWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstRefreshOnTheCallingThread)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineBareInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each entry is a label, the measured benchmark and the one it is divided by. They are matched
  // as text, so renaming a benchmark function means changing its name here too.
  RatioReporter reporter({{"search / LIKE scan", "BM_ProviderSearch", "BM_BaselineLikeScan"},
                          {"search / LIKE scan, 1M", "BM_ProviderSearchMillion", "BM_BaselineLikeScanMillion"},
                          {"first refresh / inserts", "BM_FirstRefreshWrites", "BM_BaselineBareInserts"},
                          {"first refresh / on the calling thread", "BM_FirstRefreshWrites",
                           "BM_FirstRefreshOnTheCallingThread"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
