// The chat store's application of core events against decoding the same JSON
// alone: a "threads.list" reply of 10,000 chats followed by 1,000 "message"
// events for loaded chats. Goal: applying costs at most twice the decoding.
//
// And one "thread" event (a chat from further down gets a message and moves
// to the top) applied and delivered by a store that holds 10,000 or 100,000
// chats. Goals: 0.2 ms and 1 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/model/events.h"
#include "app/store/chat_store.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/mime/registry.h"
#include "platform/mainloop/env.h"
#include "bench/ratio_reporter.h"

namespace {

// Feeds the same JSON text to a bare decoder and to a whole chat store, so that the ratio shows
// what the store adds to the decoding. TheInput() builds that text once and both sides only read
// it. BM_StoreApply starts each iteration with a fresh store, applies the list, then the events,
// and flushes once at the end. BM_OneThreadEvent is separate: it fills one store untimed, then
// applies and flushes a single event per iteration.
struct Input {
  std::string list;                   // the whole response of "threads.list"
  std::vector<std::string> messages;  // whole "message" event envelopes
};

const Input& TheInput() {
  static const Input in = [] {
    Input in;
    in.list = R"({"type":"response","id":1,"result":[)";
    for (int i = 0; i < 10'000; ++i) {
      // A comma goes before each chat but the first, which keeps the array valid JSON.
      if (i) in.list += ',';
      // 997 shares no factor with 10,000, so the remainders are all different and the chats arrive
      // out of time order: chat 1 gets offset 997, chat 10 gets 9,970 and chat 11 drops back to
      // 967.
      in.list += R"({"id":")" + std::to_string(i) + R"(","name":"Chat )" + std::to_string(i) +
                 R"(","hasCustomName":false,"snippet":"see you tomorrow","snippetSenderID":"u)" + std::to_string(i) +
                 R"(","lastActivity":)" + std::to_string(1'700'000'000'000 + i * 997 % 10'000) +
                 R"(,"unreadCount":1,"isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false,)"
                 R"("participants":[{"id":"u1","name":"Ada Lind","readWatermark":1700000000000},)"
                 R"({"id":"u)" + std::to_string(i) + R"(","name":"Person )" + std::to_string(i) + R"("}]})";
    }
    in.list += "]}";
    for (int i = 0; i < 1'000; ++i) {
      // Spreads the events over chats 0 to 19, fifty to each, with timestamps one millisecond
      // apart. BM_StoreApply prepares exactly these twenty chats, so the 20 here and the one there
      // must change together.
      in.messages.push_back(
          R"({"type":"event","event":"message","data":{"id":"m)" + std::to_string(i) + R"(","threadID":")" +
          std::to_string(i % 20) + R"(","senderID":"u2","isFromMe":false,"isSystem":false,"text":"message number )" +
          std::to_string(i) + R"(","timestamp":)" + std::to_string(1'700'000'000'000 + i) +
          R"(,"attachments":[],"reactions":[{"senderID":"u1","emoji":"👍"}],"status":"sent","isUnsent":false,"isEdited":false}})");
    }
    return in;
  }();
  return in;
}

// Both sides leave freeing what they built out of the time.
void BM_DecodeOnly(benchmark::State& state) {
  const auto& in = TheInput();
  for (auto _ : state) {
    auto list = app::bridge::DecodeResult<std::vector<app::model::Conversation>>(in.list);
    benchmark::DoNotOptimize(list);
    std::vector<app::model::ChatMessage> messages;
    messages.reserve(in.messages.size());
    for (const auto& m : in.messages) {
      auto msg = app::bridge::DecodeEvent<app::model::ChatMessage>(m);
      // Takes the decoded value without a check, so each envelope made in TheInput() has to
      // decode.
      messages.push_back(std::move(*msg));
    }
    benchmark::DoNotOptimize(messages);
    state.PauseTiming();
    list = {};
    messages = {};
    state.ResumeTiming();
  }
}

void BM_StoreApply(benchmark::State& state) {
  const auto& in = TheInput();
  app::bridge::CoreBridge::Options bo;
  bo.link = std::make_unique<app::bridge::ScriptedCore>();
  platform::mainloop::FakeEnv env;
  // The bridge, defaults and importer serve all iterations. The store gets pointers to them, so
  // they are declared outside the loop and outlive each store.
  app::bridge::CoreBridge bridge(env, std::move(bo));
  platform::defaults::Defaults defaults;
  app::store::MemoryHistoryImporter importer;
  for (auto _ : state) {
    state.PauseTiming();
    // Filled anew each time because the options are moved into the store below.
    app::store::ChatStore::Options o;
    o.core = &bridge;
    o.defaults = &defaults;
    o.importer = &importer;
    o.fileTypes = &platform::mime::SystemRegistry();
    o.standardOutput = [](std::string_view) {};
    auto store = std::make_unique<app::store::ChatStore>(env, std::move(o));
    // Indexing creates an empty message list for each of the chats 0 to 19, which is what makes
    // them loaded chats when the events arrive.
    for (int t = 0; t < 20; ++t) store->messagesByThread[std::to_string(t)];
    state.ResumeTiming();
    // The reply of "threads.list" as loadChatList reads and applies it, then the events, then one delivery.
    auto list = app::bridge::DecodeResult<std::vector<app::model::Conversation>>(in.list);
    store->applyChatList(std::move(*list));
    // Passes the whole envelope as text, so decoding the event is part of this side's time too.
    for (const auto& m : in.messages) store->handleEvent("message", m);
    store->flushChanges();
    benchmark::DoNotOptimize(store->conversations.size());
    state.PauseTiming();
    // Destroys the store while the clock is stopped and before the next iteration makes another on
    // the same bridge.
    store.reset();
    state.ResumeTiming();
  }
}

// The text of a "thread" event: chat `id`, last active at `lastActivity`.
std::string ThreadEvent(int id, int64_t lastActivity) {
  // Has the same fields as a chat in TheInput(), but wrapped as an event; the last two braces
  // close the data and the envelope.
  return R"({"type":"event","event":"thread","data":{"id":")" + std::to_string(id) + R"(","name":"Chat )" +
         std::to_string(id) + R"(","hasCustomName":false,"snippet":"a new message","snippetSenderID":"u)" +
         std::to_string(id) + R"(","lastActivity":)" + std::to_string(lastActivity) +
         R"(,"unreadCount":2,"isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false,)"
         R"("participants":[{"id":"u1","name":"Ada Lind","readWatermark":1700000000000},)"
         R"({"id":"u)" + std::to_string(id) + R"(","name":"Person )" + std::to_string(id) + R"("}]}})";
}

void BM_OneThreadEvent(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  app::bridge::CoreBridge::Options bo;
  bo.link = std::make_unique<app::bridge::ScriptedCore>();
  platform::mainloop::FakeEnv env;
  app::bridge::CoreBridge bridge(env, std::move(bo));
  platform::defaults::Defaults defaults;
  app::store::ChatStore::Options o;
  app::store::MemoryHistoryImporter importer;
  o.core = &bridge;
  o.defaults = &defaults;
  o.importer = &importer;
  o.fileTypes = &platform::mime::SystemRegistry();
  o.standardOutput = [](std::string_view) {};
  app::store::ChatStore store(env, std::move(o));
  std::vector<app::model::Conversation> list;
  list.reserve(static_cast<size_t>(chats));
  for (int i = 0; i < chats; ++i) {
    app::model::Conversation c;
    c.id = std::to_string(i);
    c.name = "Chat " + std::to_string(i);
    c.snippet = "see you tomorrow";
    // Counts down, so the list is already newest first: chat 0 has the latest time and chat 1 is a
    // millisecond older.
    c.lastActivity = 1'700'000'000'000 - i;
    c.participants.resize(2);
    c.participants[0].id = "u1";
    c.participants[0].name = "Ada Lind";
    c.participants[1].id = "u" + std::to_string(i);
    c.participants[1].name = "Person " + std::to_string(i);
    list.push_back(std::move(c));
  }
  store.applyChatList(std::move(list));
  // Delivers the changes of the initial list now; otherwise the first timed flush would carry them
  // as well.
  store.flushChanges();
  // The events, made before timing: each moves a chat from further down to the top.
  std::vector<std::string> events;
  int64_t newest = 1'700'000'000'000;
  // Picks chats 1 and up, never chat 0. With 10,000 chats the first events go to chats 1, 7,920
  // and 5,840, and the 1,000 picks are all different at both sizes. Each time is one above the
  // last, starting above chat 0's, so every event is the newest so far. The remainder needs at
  // least two chats.
  for (int i = 0; i < 1'000; ++i) events.push_back(ThreadEvent(1 + (i * 7919) % (chats - 1), ++newest));
  size_t next = 0;
  for (auto _ : state) {
    const auto& text = events[next++ % events.size()];
    store.handleEvent("thread", text);
    // Flushes after each event, so an iteration includes a full delivery and nothing piles up for
    // the next one.
    store.flushChanges();
  }
  benchmark::DoNotOptimize(store.conversations.size());
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
BENCHMARK(BM_StoreApply)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
// 200 iterations stay within the 1,000 prepared events, so none is replayed with a time the store
// has already seen. In the microseconds reported here the goals read 200 and 1,000.
BENCHMARK(BM_OneThreadEvent)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // The strings repeat the names of the functions registered above, so renaming one means changing
  // it here too. BM_OneThreadEvent has no entry, as its goals are absolute times.
  return RunBenchmarksWithRatios(argc, argv, {{"store application / decoding alone (goal <= 2)", "BM_StoreApply", "BM_DecodeOnly"}});
}
