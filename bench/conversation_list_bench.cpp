// The sidebar's list model over 10,000 chats: a full rebuild (as a new filter
// or search text makes it; goal within 20 ms); and over 10,000 and 100,000
// chats the update after one chat changed (it moves to the top: its row
// alone moved in the model), 1,000 such updates in a row, goal within 1 ms,
// beside the same update made as a full rebuild of the rows planned by
// identity (what every change cost before).
//
// And a list of 100,000 chats where 10% of them move to the top at once (a
// burst of "thread" events delivered in one turn): the store's delivery and
// the list's update together. Goal: 150 ms.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/sidebar/conversation_list.h"
#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/mime/registry.h"
#include "platform/mainloop/env.h"
#include "platform/ui/row_changes.h"

namespace {

using app::sidebar::ConversationList;

// The table part of the view: the list model of row identities (GtkStringObject items).
struct ModelTable : app::sidebar::ListTable {
  ConversationList* list = nullptr;
  platform::ui::RowModel rows{GTK_TYPE_STRING_OBJECT, [this](size_t row) { return list->tableRowID(row); },
                              [](std::string_view id) -> gpointer { return gtk_string_object_new(std::string(id).c_str()); },
                              [this](size_t row) { return list->tableRowSlot(row); }};
  GListModel* model = rows.model();
  std::string search;
  bool inWindow = true;  // out of a window every rebuild reloads the model in full
  std::string searchText() const override { return search; }
  void clearSearchText() override { search.clear(); }
  void leaveSearchField() override {}
  void showRequestsHeader(bool, app::model::RequestList) override {}
  bool isInWindow() const override { return inWindow; }
  bool rowsLeaveRoom() const override { return false; }
  // As the sidebar's view does it, and as a view over it on screen asks for
  // the items of the rows it shows (the first 20) after each change.
  void reloadAll() override {
    rows.reset(list->tableRowCount());
    askForShownRows();
  }
  void rowsChanged(size_t first, size_t removed, size_t added) override {
    rows.changed(first, removed, added);
    askForShownRows();
  }
  void askForShownRows() {
    for (size_t i = 0; i < std::min<size_t>(20, rows.size()); ++i) benchmark::DoNotOptimize(rows.itemAt(i));
  }
  void reloadVisibleRows() override {}
  void reloadRowsOf(const std::set<std::string>&) override {}
  void reloadRow(size_t) override {}
  void selectRow(size_t) override {}
  void scrollToRow(size_t) override {}
};

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvane-list-bench";
  platform::mainloop::FakeEnv env;
  platform::defaults::Defaults defaults;
  app::store::MemoryHistoryImporter importer;
  std::unique_ptr<app::bridge::CoreBridge> bridge;
  std::unique_ptr<app::store::ChatStore> store;
  ModelTable table;
  std::unique_ptr<ConversationList> list;

  explicit World(int chats = 10'000) {
    app::bridge::CoreBridge::Options bo;
    bo.link = std::make_unique<app::bridge::ScriptedCore>();
    bridge = std::make_unique<app::bridge::CoreBridge>(env, std::move(bo));
    bridge->start(dir);
    app::store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &defaults;
    so.importer = &importer;
    so.fileTypes = &platform::mime::SystemRegistry();
    so.standardOutput = [](std::string_view) {};
    store = std::make_unique<app::store::ChatStore>(env, std::move(so));
    std::vector<app::model::Conversation> all;
    all.reserve(static_cast<size_t>(chats));
    for (int i = 0; i < chats; ++i) {
      app::model::Conversation c;
      c.id = std::to_string(100'000 + i);
      c.name = "Person " + std::to_string(i);
      c.snippet = "see you tomorrow";
      c.lastActivity = 1'700'000'000'000 - i;
      c.unreadCount = i % 7 == 0;
      c.isGroup = i % 5 == 0;
      all.push_back(std::move(c));
    }
    store->applyChatList(std::move(all));
    store->flushChanges();
    list = std::make_unique<ConversationList>(env, ConversationList::Options{store.get(), &defaults, nullptr});
    table.list = list.get();
    list->attach(&table);
  }
};

// The text of a "thread" event for `c`, now last active at `lastActivity`.
std::string ThreadEvent(const app::model::Conversation& c, int64_t lastActivity) {
  return R"({"type":"event","event":"thread","data":{"id":")" + c.id + R"(","name":")" + c.name +
         R"(","hasCustomName":false,"snippet":"a new message","lastActivity":)" + std::to_string(lastActivity) +
         R"(,"unreadCount":1,"isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false,)"
         R"("participants":[]}})";
}

// A full rebuild of all 10,000 rows: the model's items replaced in one splice.
void BM_FullRebuild(benchmark::State& state) {
  World w;
  w.table.inWindow = false;
  for (auto _ : state) w.list->reloadRows();
  state.counters["rows"] = static_cast<double>(g_list_model_get_n_items(w.table.model));
}
BENCHMARK(BM_FullRebuild)->Unit(benchmark::kMillisecond);

// One chat changed: a chat from further down gets a message and moves to the
// top. The event is applied untimed; its delivery (the store's order, the
// list's row moved in the model) is timed. With `fullRebuild` the change is
// posted as one the list cannot pin to chats, so it rebuilds every row.
void OneChatUpdate(benchmark::State& state, bool fullRebuild) {
  World w(static_cast<int>(state.range(0)));
  size_t step = 0;
  int64_t newest = 1'800'000'000'000;
  std::vector<const app::model::Conversation*> chats;
  for (const auto& [id, c] : w.store->conversationsByID) chats.push_back(&c);
  for (auto _ : state) {
    state.PauseTiming();
    const auto& c = *chats[1 + (step++ * 7919) % (chats.size() - 1)];
    w.store->handleEvent("thread", ThreadEvent(c, ++newest));
    if (fullRebuild) w.store->notify(app::store::ChatStore::Change::conversations());
    state.ResumeTiming();
    w.store->flushChanges();
  }
}
void BM_OneChatUpdate(benchmark::State& state) { OneChatUpdate(state, false); }
void BM_OneChatUpdateByFullRebuild(benchmark::State& state) { OneChatUpdate(state, true); }
BENCHMARK(BM_OneChatUpdate)->Unit(benchmark::kMicrosecond)->Iterations(1000)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_OneChatUpdateByFullRebuild)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(10'000)->Arg(100'000);

// 10% of 100,000 chats move to the top: the events are applied untimed, the
// delivery (the store's order and the list's rows and model) is timed.
void BM_TenPercentMove(benchmark::State& state) {
  World w(100'000);
  w.store->flushChanges();
  int64_t newest = 1'800'000'000'000;
  size_t step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<app::model::Conversation> moving;
    size_t n = 0, chats = w.store->conversationsByID.size();
    for (const auto& [id, c] : w.store->conversationsByID) {
      if ((n++ + step) % 10 == 0) moving.push_back(c);
    }
    ++step;
    for (const auto& c : moving) w.store->handleEvent("thread", ThreadEvent(c, ++newest));
    benchmark::DoNotOptimize(chats);
    state.ResumeTiming();
    w.store->flushChanges();
  }
  state.counters["rows"] = static_cast<double>(g_list_model_get_n_items(w.table.model));
}
BENCHMARK(BM_TenPercentMove)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
