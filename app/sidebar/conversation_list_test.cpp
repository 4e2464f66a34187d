// The list's controller on the real chat store over the scripted core, with
// a stand-in table that keeps the row identities as a list model would.
#include "app/sidebar/conversation_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "app/sidebar/web_importers_test.h"
#include "app/store/scripted_store_test.h"
#include "app/store/services.h"
#include "platform/base/clock.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::sidebar {
namespace {

using bridge::ScriptedCore;
using testkit::Drain;
using testkit::RunUntil;
using ::testing::ElementsAre;
using F = ConversationFilter;

struct FakeTable : ListTable {
  std::string search;
  bool inWindow = true;
  bool leavesRoom = false;
  bool headerShown = false;
  RequestList headerTab = RequestList::mayKnow;
  const ConversationList* list = nullptr;  // whose rows the table reads
  std::vector<std::string> ids;  // what the list model holds
  std::optional<size_t> selected;
  // Full reloads, and changes of a span of rows (each one items-changed signal of the model).
  int fullReloads = 0, changes = 0, visibleReloads = 0, focusLeft = 0;
  std::vector<size_t> reloadedRows, scrolledTo;
  std::vector<std::set<std::string>> reloadedChats;  // the chats of each delivery's refill

  std::string searchText() const override { return search; }
  void clearSearchText() override { search.clear(); }
  void leaveSearchField() override { ++focusLeft; }
  void showRequestsHeader(bool shown, RequestList tab) override {
    headerShown = shown;
    headerTab = tab;
  }
  bool isInWindow() const override { return inWindow; }
  bool rowsLeaveRoom() const override { return leavesRoom; }
  void reloadAll() override {
    ++fullReloads;
    ids = list->rowIDs();
    selected.reset();
  }
  // As a list model does: the rows outside the span stay as they were, the
  // span's rows are read anew.
  void rowsChanged(size_t first, size_t removed, size_t added) override {
    ++changes;
    ASSERT_LE(first + removed, ids.size());
    ids.erase(ids.begin() + static_cast<ptrdiff_t>(first), ids.begin() + static_cast<ptrdiff_t>(first + removed));
    for (size_t i = 0; i < added; ++i) {
      ids.insert(ids.begin() + static_cast<ptrdiff_t>(first + i), std::string(list->tableRowID(first + i)));
    }
  }
  void reloadVisibleRows() override { ++visibleReloads; }
  void reloadRowsOf(const std::set<std::string>& ids) override { reloadedChats.push_back(ids); }
  void reloadRow(size_t row) override { reloadedRows.push_back(row); }
  void selectRow(size_t row) override { selected = row; }
  void scrollToRow(size_t row) override { scrolledTo.push_back(row); }
};

model::Conversation Chat(std::string id, int64_t lastActivity, std::string name = "") {
  model::Conversation c;
  c.id = std::move(id);
  c.name = name.empty() ? "Chat " + c.id : std::move(name);
  c.lastActivity = lastActivity;
  return c;
}

struct ListFixture : ::testing::Test, store::ScriptedChatStore {
  ListFixture() {
    StartScriptedStore({.folder = dir.path(),
                        .bridge = {},
                        .store = {},
                        .env = &storeEnv});
    core->Answer("requests.load", "{}");
    core->Answer("threads.loadMore", "{}");
  }
  ~ListFixture() override {
    list.reset();
    StopScriptedStore();
  }

  // Replaces the store's chats as a chat-list reply does, and delivers the change.
  void SetChats(std::vector<model::Conversation> list) {
    store->applyChatList(std::move(list));
    store->flushChanges();
    Drain();
  }
  void Make() {
    list = std::make_unique<ConversationList>(listEnv, ConversationList::Options{store.get(), &listDefaults, &importers});
    table.list = list.get();
    list->onSelect = [this](const std::optional<std::string>& id) { selections.push_back(id.value_or("(none)")); };
    list->attach(&table);
  }
  // The table rows a full rebuild makes of the store's chats now.
  std::vector<std::string> FullRebuild() const {
    ListInputs in;
    in.filter = list->filter();
    in.requestTab = list->requestTab();
    in.selectedID = list->selectedID();
    in.searchText = trimSearchText(table.search);
    in.listedChats = importers.listed;
    in.unseenReactions = &store->unseenReactions;
    const auto& source = in.filter == F::requests ? store->requests : store->conversations;
    bool searching = !in.searchText.empty();
    return makeRowIDs(buildRows(source, in), !searching && importers.restoreNeeded && in.filter != F::requests,
                      importers.loadingMore && !searching);
  }
  // Makes the list and shows it under a filter, a search and a cut, the chat of `selectedRow` chosen.
  void ShowList(F filter, const std::string& search, int64_t listed, size_t selectedRow) {
    Make();
    list->setFilter(filter);
    table.search = search;
    list->searchChanged();
    importers.listed = listed;
    list->listedChatsChanged();
    if (list->rowCount() > selectedRow) list->tableSelectionChanged(list->tableRow(selectedRow));
  }
  // Puts a chat as a "thread" event does.
  void Put(const model::Conversation& c) {
    store->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  }
  testkit::TempDir dir{"orvane-sidebar"};
  platform::mainloop::FakeEnv listEnv;  // the list's pauses
  platform::mainloop::FakeEnv storeEnv{std::chrono::system_clock::time_point(std::chrono::milliseconds(1000))};
  platform::defaults::Defaults listDefaults;
  MemoryWebImporters importers;
  FakeTable table;
  std::unique_ptr<ConversationList> list;
  std::vector<std::string> selections;
};

TEST_F(ListFixture, FilterIsKeptInTheDefaults) {
  struct Case {
    std::optional<std::string> stored;
    F want;
  };
  const Case cases[] = {{std::nullopt, F::all}, {"4", F::requests}, {"5", F::unread}, {"6", F::all}, {"-1", F::all}};
  for (const auto& c : cases) {
    listDefaults.Remove("ConversationFilter");
    if (c.stored) {
      ASSERT_TRUE(listDefaults.SetJson("ConversationFilter", *c.stored));
    }
    Make();
    EXPECT_EQ(list->filter(), c.want) << c.stored.value_or("(missing)");
  }
  list->setFilter(F::groups);
  EXPECT_EQ(listDefaults.Json("ConversationFilter"), "3");
}

TEST_F(ListFixture, RowsFollowTheStoreByIdentity) {
  SetChats({Chat("a", 5), Chat("b", 4), Chat("c", 3), Chat("d", 2)});
  Make();
  EXPECT_EQ(table.fullReloads, 1);
  EXPECT_THAT(table.ids, ElementsAre("a", "b", "c", "d"));
  // The first chat is chosen once, as the chat list is loaded.
  EXPECT_THAT(selections, ElementsAre("a"));
  EXPECT_EQ(table.selected, 0u);

  // c gets a message (moves to the top), b is removed, e is new: one change of the rows, no full reload.
  table.selected = 2;  // the person chose c
  list->tableSelectionChanged(2);
  EXPECT_THAT(selections, ElementsAre("a", "c"));
  SetChats({Chat("e", 9), Chat("c", 8), Chat("a", 5), Chat("d", 2)});
  EXPECT_EQ(table.fullReloads, 1);
  EXPECT_EQ(table.changes, 1);
  EXPECT_GE(table.visibleReloads, 1);
  EXPECT_THAT(table.ids, ElementsAre("e", "c", "a", "d"));
  // The selection survives the reload: c stays selected at its new row, no new report.
  EXPECT_EQ(table.selected, 1u);
  EXPECT_THAT(selections, ElementsAre("a", "c"));
  // The same list again changes no rows.
  store->notify(store::ChatStore::Change::conversations());
  store->flushChanges();
  EXPECT_EQ(table.changes, 1);

  // Typing reloads one row.
  store->typing["a"] = {"u2"};
  store->notify(store::ChatStore::Change::typing("a"));
  store->flushChanges();
  EXPECT_THAT(table.reloadedRows, ElementsAre(2u));
  EXPECT_TRUE(list->isTyping(store->conversations[2]));

  // A search is a new list: reloaded in full, accents folded.
  SetChats({Chat("e", 9, "Zoé"), Chat("c", 8), Chat("a", 5), Chat("d", 2)});
  table.search = "  zoe ";
  list->searchChanged();
  EXPECT_EQ(table.fullReloads, 2);
  EXPECT_THAT(table.ids, ElementsAre("e"));
  // Escape clears it, restores the list and leaves the field.
  list->searchCancelled();
  EXPECT_EQ(table.search, "");
  EXPECT_EQ(table.focusLeft, 1);
  EXPECT_THAT(table.ids, ElementsAre("e", "c", "a", "d"));

  // Out of a window the list reloads in full instead of animating.
  table.inWindow = false;
  SetChats({Chat("d", 10), Chat("e", 9), Chat("c", 8), Chat("a", 5)});
  EXPECT_EQ(table.fullReloads, 4);
  EXPECT_THAT(table.ids, ElementsAre("d", "e", "c", "a"));
}

// The first rows reload the table in full; the changes of a few chats move
// their rows one by one, of more chats by one merge, each delivery one change
// of the table's rows.
TEST_F(ListFixture, FirstRowsReloadInFullAndManyChangesMerge) {
  Make();
  EXPECT_EQ(table.fullReloads, 1);  // attached with no chats
  std::vector<model::Conversation> all;
  for (int i = 0; i < 300; ++i) all.push_back(Chat("c" + std::to_string(i), 1000 - i));
  SetChats(all);
  EXPECT_EQ(table.fullReloads, 2);
  EXPECT_EQ(table.changes, 0);
  EXPECT_EQ(table.ids, list->rowIDs());
  ASSERT_EQ(selections.size(), 1u);  // the first chat, chosen as the list arrived
  list->selectRow(150);
  list->tableSelectionChanged(150);

  struct Case {
    const char* what;
    size_t moving;  // chats from the bottom up that get a message (move to the top)
    int fullReloads, changes;
  } cases[] = {
      {"a few move: moved by identity", 3, 2, 1},
      {"as many as the limit: still moved", ConversationList::kMaxRowSteps, 2, 2},
      {"one more than the limit: merged", ConversationList::kMaxRowSteps + 1, 2, 3},
      {"a third of the list: merged", 100, 2, 4},
  };
  int64_t newest = 10'000;
  for (const auto& c : cases) {
    // The oldest chats, oldest first; each moved one becomes the newest.
    std::vector<model::Conversation> oldest;
    for (size_t k = 0; k < c.moving; ++k) oldest.push_back(store->conversations[store->conversations.size() - 1 - k]);
    for (auto& chat : oldest) {
      chat.lastActivity = ++newest;
      store->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(chat).value() + "}");
    }
    store->flushChanges();
    EXPECT_EQ(table.fullReloads, c.fullReloads) << c.what;
    EXPECT_EQ(table.changes, c.changes) << c.what;
    EXPECT_EQ(table.ids, list->rowIDs()) << c.what;
    // The chosen chat stays chosen at its new row.
    ASSERT_TRUE(list->selectedID()) << c.what;
    EXPECT_EQ(table.selected, list->indexOf(*list->selectedID())) << c.what;
  }
  EXPECT_EQ(selections.size(), 2u);
}

// A few chats' changes move, add and take out their rows alone, and the rows
// end as the full rebuild makes them, under every kind of list: filters,
// a search, the cut to what the web chat list has listed, the banner.
TEST_F(ListFixture, ChangedChatsUpdateTheirRowsAsAFullRebuildWould) {
  std::vector<model::Conversation> initial;
  for (int i = 0; i < 12; ++i) {
    auto c = Chat("c" + std::to_string(i), 1000 - i);
    c.unreadCount = i % 3 == 0 ? 1 : 0;
    c.isGroup = i % 4 == 0;
    initial.push_back(c);
  }
  auto request = Chat("r1", 500);
  request.requestList = RequestList::mayKnow;
  initial.push_back(request);

  int64_t newest = 2000;
  auto put = [&](const model::Conversation& c) { Put(c); };
  auto chat = [&](const std::string& id) { return *store->conversation(id); };
  auto fullRebuild = [&] { return FullRebuild(); };

  struct Setting {
    const char* what;
    F filter;
    std::string search;
    int64_t listed;
    bool banner;
  } settings[] = {
      {"all", F::all, "", 0, false},          {"unread", F::unread, "", 0, false},
      {"groups", F::groups, "", 0, false},    {"requests", F::requests, "", 0, false},
      {"a search", F::all, "chat c1", 0, false}, {"cut to 5 listed", F::all, "", 5, false},
      {"the banner", F::messages, "", 0, true},
  };
  struct Event {
    const char* what;
    std::function<void()> apply;
  } events[] = {
      {"a chat from below gets a message", [&] {
         auto c = chat("c9");
         c.lastActivity = ++newest;
         c.unreadCount = 1;
         put(c);
       }},
      {"a new chat", [&] {
         ++newest;
         auto c = Chat("n" + std::to_string(newest), newest);
         c.unreadCount = 1;
         put(c);
       }},
      {"a chat renamed", [&] {
         auto c = chat("c1");
         c.name = "Zoé";
         put(c);
       }},
      {"a chat muted", [&] {
         auto c = chat("c8");
         c.isMuted = true;
         put(c);
       }},
      {"a message pinned in a chat, then the pin taken off", [&] {
         auto c = chat("c10");
         c.pinnedMessageIDs = std::vector<std::string>{"m1"};
         put(c);
         c.pinnedMessageIDs.reset();
         put(c);
       }},
      {"the selected chat is read", [&] {
         if (list->selectedID()) store->markRead(*list->selectedID());
       }},
      {"another chat is chosen, then one changes", [&] {
         list->tableSelectionChanged(list->tableRow(0));
         auto c = chat("c5");
         c.snippet = "new";
         put(c);
       }},
      {"a reaction not yet seen", [&] {
         model::ReactionEvent e{"c4", "m1", "u1", "x", 1000, ""};
         store->handleEvent("reaction", R"({"type":"event","event":"reaction","data":)" + model::Encode(e).value() + "}");
       }},
      {"a chat becomes a request", [&] {
         auto c = chat("c3");
         c.requestList = RequestList::mayKnow;
         c.lastActivity = ++newest;
         put(c);
       }},
      {"a chat goes (archived or removed)", [&] { store->handleEvent("threadRemoved", R"({"type":"event","event":"threadRemoved","data":{"threadID":"c2"}})"); }},
      {"three at once, the last to the top", [&] {
         auto last = chat(store->conversations[store->conversations.size() - 1].id);
         last.lastActivity = ++newest;
         put(last);
         auto c = chat("c6");
         c.unreadCount = 2;
         c.lastActivity = ++newest;
         put(c);
         auto d = chat("c7");
         d.lastActivity = 1;
         put(d);
       }},
  };

  for (const auto& setting : settings) {
    list.reset();
    table = FakeTable();
    importers.listed = 0;
    importers.restoreNeeded = setting.banner;
    SetChats(initial);
    store->markRead("c4");  // the reaction of the setting before
    store->flushChanges();
    ShowList(setting.filter, setting.search, setting.listed, 2);
    ASSERT_EQ(table.ids, fullRebuild()) << setting.what;
    const int fullReloads = table.fullReloads;
    // What each listed chat's row shows, as far as the store tells it.
    auto shown = [&] {
      std::map<std::string, std::string> out;
      for (const auto& id : list->rows()) {
        auto c = store->conversation(id);
        out[id] = model::Encode(*c).value() + (list->isUnread(*c) ? "+unread" : "");
      }
      return out;
    };
    for (const auto& event : events) {
      const int changesBefore = table.changes;
      const int visibleBefore = table.visibleReloads;
      table.reloadedChats.clear();
      const auto before = shown();
      event.apply();
      store->flushChanges();
      Drain();
      // A row listed before and after whose contents changed is filled again.
      if (table.visibleReloads == visibleBefore) {
        std::set<std::string> refilled;
        for (const auto& ids : table.reloadedChats) refilled.insert(ids.begin(), ids.end());
        for (const auto& [id, what] : shown()) {
          if (auto it = before.find(id); it != before.end() && it->second != what) {
            EXPECT_TRUE(refilled.contains(id)) << setting.what << ", " << event.what << ": " << id;
          }
        }
      }
      EXPECT_EQ(table.ids, fullRebuild()) << setting.what << ", " << event.what;
      EXPECT_EQ(list->rowIDs(), table.ids) << setting.what << ", " << event.what;
      // One change of the rows at most, however many chats it moves.
      EXPECT_LE(table.changes - changesBefore, 1) << setting.what << ", " << event.what;
      if (auto id = list->selectedID(); id && list->indexOf(*id)) {
        EXPECT_EQ(table.selected, list->tableRow(*list->indexOf(*id))) << setting.what << ", " << event.what;
      }
    }
    EXPECT_EQ(table.fullReloads, fullReloads) << setting.what << ": a change of a few chats never reloads in full";
  }
}

// A tenth of a long list changing in one delivery (most chats get a message
// and move to the top, some fall back, go or come) is one merge into the
// rows: one change of the table's rows, no full reload, the rows as the full
// rebuild makes them, under the plain list, a filter, a search and the cut.
TEST_F(ListFixture, ATenthOfALongListChangingIsOneMerge) {
  std::vector<model::Conversation> initial;
  for (int i = 0; i < 1000; ++i) {
    auto c = Chat("c" + std::to_string(i), 100'000 - 10 * i, i % 9 == 0 ? "Zoé " + std::to_string(i) : "");
    c.unreadCount = i % 3 == 0 ? 1 : 0;
    initial.push_back(c);
  }
  struct Setting {
    const char* what;
    F filter;
    std::string search;
    int64_t listed;
  } settings[] = {
      {"all", F::all, "", 0}, {"unread", F::unread, "", 0}, {"a search", F::all, "zoe", 0}, {"cut to 400 listed", F::all, "", 400},
  };
  std::mt19937 rng(7);
  int64_t newest = 200'000;
  int added = 0;
  for (const auto& setting : settings) {
    list.reset();
    table = FakeTable();
    importers.listed = 0;
    SetChats(initial);
    ShowList(setting.filter, setting.search, setting.listed, 5);
    ASSERT_EQ(table.ids, FullRebuild()) << setting.what;
    const int fullReloads = table.fullReloads;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> ids;
      for (const auto& c : store->conversations) ids.push_back(c.id);
      std::shuffle(ids.begin(), ids.end(), rng);
      ids.resize(ids.size() / 10);
      for (size_t k = 0; k < ids.size(); ++k) {
        auto c = *store->conversation(ids[k]);
        if (k % 10 == 0) {
          store->handleEvent("threadRemoved",
                             R"({"type":"event","event":"threadRemoved","data":{"threadID":")" + c.id + R"("}})");
          continue;
        }
        c.lastActivity = k % 10 == 1 ? c.lastActivity - 5 : ++newest;  // a few fall back a little
        c.unreadCount = k % 2;
        Put(c);
      }
      for (int n = 0; n < 10; ++n) Put(Chat("n" + std::to_string(++added), ++newest, "Zoe new"));
      const int changesBefore = table.changes;
      store->flushChanges();
      Drain();
      EXPECT_EQ(table.ids, FullRebuild()) << setting.what << ", round " << round;
      EXPECT_EQ(table.changes - changesBefore, 1) << setting.what << ", round " << round;
      if (auto id = list->selectedID(); id && list->indexOf(*id)) {
        EXPECT_EQ(table.selected, list->tableRow(*list->indexOf(*id))) << setting.what << ", round " << round;
      }
    }
    EXPECT_EQ(table.fullReloads, fullReloads) << setting.what;
  }
}

// After a rebuild of a long list the rows' index is made in low-priority
// idle slices, each of at most kIndexSlice rows, so the first delivery after
// it finds every row indexed (it used to make the whole index itself); a
// delivery before the slices end finishes it; a new search rebuilds the
// rows and the slices start again.
TEST_F(ListFixture, TheRowsIndexIsMadeInIdleSlicesAfterARebuild) {
  std::vector<model::Conversation> all;
  const size_t count = 2 * ConversationList::kIndexSlice + 100;
  for (size_t i = 0; i < count; ++i) all.push_back(Chat("c" + std::to_string(i), 1'000'000 - static_cast<int64_t>(i)));
  SetChats(all);
  int64_t newest = 2'000'000;
  auto deliverTo = [&](size_t place) {
    auto c = store->conversations[place];
    c.lastActivity = ++newest;
    Put(c);
    store->flushChanges();
  };
  struct Case {
    const char* what;
    bool slicesFirst;  // the idle slices run before the delivery
  } cases[] = {{"the slices, then a delivery", true}, {"a delivery before the slices", false}};
  for (const auto& c : cases) {
    list.reset();
    table = FakeTable();
    Make();
    ASSERT_EQ(list->rowCount(), count) << c.what;
    EXPECT_FALSE(list->rowsIndexed()) << c.what << ": the rebuild makes no index";
    if (c.slicesFirst) {
      size_t turns = 0;
      for (int i = 0; i < 1000 && !list->rowsIndexed(); ++i) {
        const size_t before = list->indexedRows();
        g_main_context_iteration(nullptr, FALSE);
        EXPECT_LE(list->indexedRows() - before, ConversationList::kIndexSlice) << c.what;
        if (list->indexedRows() > before) ++turns;
      }
      EXPECT_TRUE(list->rowsIndexed()) << c.what;
      EXPECT_EQ(turns, 3u) << c.what;
    }
    deliverTo(count - 1);
    EXPECT_TRUE(list->rowsIndexed()) << c.what;
    EXPECT_EQ(table.ids, FullRebuild()) << c.what;
    Drain();
  }
  table.search = "chat c1";
  list->searchChanged();
  EXPECT_FALSE(list->rowsIndexed()) << "a search rebuilds the rows";
  ASSERT_TRUE(RunUntil([&] { return list->rowsIndexed(); }));
  deliverTo(store->conversations.size() - 2);
  EXPECT_EQ(table.ids, FullRebuild());
}

TEST_F(ListFixture, SelectionFromOutsideAndByKeys) {
  auto request = Chat("r", 7);
  request.requestList = RequestList::spam;
  auto group = Chat("g", 6);
  group.isGroup = true;
  SetChats({Chat("a", 5), group, request});
  ASSERT_TRUE(listDefaults.SetJson("ConversationFilter", "1"));  // messages
  Make();
  EXPECT_THAT(table.ids, ElementsAre("a"));

  // A group while Messages is chosen switches to All.
  table.search = "x";
  list->selectConversation("g");
  EXPECT_EQ(table.search, "");
  EXPECT_EQ(list->filter(), F::all);
  EXPECT_THAT(table.ids, ElementsAre("g", "a"));
  EXPECT_EQ(table.selected, 0u);
  EXPECT_THAT(table.scrolledTo, ElementsAre(0u));
  EXPECT_EQ(selections.back(), "g");

  // A message request switches to Requests and its tab, and loads that tab.
  list->selectConversation("r");
  EXPECT_EQ(list->filter(), F::requests);
  EXPECT_EQ(list->requestTab(), RequestList::spam);
  EXPECT_TRUE(table.headerShown);
  EXPECT_EQ(table.headerTab, RequestList::spam);
  EXPECT_THAT(table.ids, ElementsAre("r"));
  Drain();
  auto loads = core->RequestsFor("requests.load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back().params, R"({"requestList":"spam","more":false})");

  // An unknown chat changes neither filter nor tab.
  list->selectConversation("nope");
  EXPECT_EQ(list->filter(), F::requests);
  EXPECT_EQ(selections.back(), "nope");

  // Keys: nothing past the end; a move from no listed selection goes to the first row.
  list->setFilter(F::all);
  table.selected.reset();
  list->selectRow(5);
  EXPECT_FALSE(table.selected);
  list->moveSelection(1);  // "nope" is not listed
  EXPECT_EQ(table.selected, 0u);

  // A click on the banner (or nothing) clears the selection once.
  importers.restoreNeeded = true;
  list->updateRestoreBanner();
  EXPECT_EQ(table.ids.front(), "restore banner");
  list->tableSelectionChanged(1);  // g, below the banner
  EXPECT_EQ(selections.back(), "g");
  size_t reports = selections.size();
  list->tableSelectionChanged(0);
  EXPECT_EQ(selections.back(), "(none)");
  list->tableSelectionChanged(std::nullopt);
  EXPECT_EQ(selections.size(), reports + 1);
}

TEST_F(ListFixture, UnreadKeepsTheSelectedChatUntilAnotherIsChosen) {
  auto u1 = Chat("u1", 5);
  u1.unreadCount = 1;
  auto u2 = Chat("u2", 4);
  u2.unreadCount = 1;
  SetChats({u1, u2, Chat("read", 3)});
  ASSERT_TRUE(listDefaults.SetJson("ConversationFilter", "5"));
  Make();
  EXPECT_THAT(table.ids, ElementsAre("u1", "u2"));
  u1.unreadCount = 0;  // read while selected
  SetChats({u1, u2, Chat("read", 3)});
  EXPECT_THAT(table.ids, ElementsAre("u1", "u2"));
  list->tableSelectionChanged(1);
  SetChats({u1, u2, Chat("read", 3)});
  EXPECT_THAT(table.ids, ElementsAre("u2"));
}

TEST_F(ListFixture, RequestsTabLoadsItsList) {
  auto mayKnow = Chat("m", 5);
  mayKnow.requestList = RequestList::mayKnow;
  SetChats({Chat("a", 6), mayKnow});
  Make();
  list->setFilter(F::requests);
  Drain();
  EXPECT_THAT(core->RequestsFor("requests.load").size(), 1u);
  EXPECT_EQ(core->RequestsFor("requests.load")[0].params, R"({"requestList":"mayKnow","more":false})");
  EXPECT_TRUE(table.headerShown);
  EXPECT_THAT(table.ids, ElementsAre("m"));
  // The tab already chosen loads nothing; the other one loads its list.
  list->setRequestTab(RequestList::mayKnow);
  list->setRequestTab(RequestList::spam);
  Drain();
  auto loads = core->RequestsFor("requests.load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].params, R"({"requestList":"spam","more":false})");
  EXPECT_TRUE(table.ids.empty());

  // Loading more that brings nothing marks the tab exhausted until Requests is chosen again.
  list->scrolled(1000, 900);
  EXPECT_TRUE(list->isLoadingMore());
  list->scrolled(1000, 900);  // one load at a time
  Drain();
  ASSERT_EQ(core->RequestsFor("requests.load").size(), 3u);
  EXPECT_EQ(core->RequestsFor("requests.load")[2].params, R"({"requestList":"spam","more":true})");
  listEnv.advance(ConversationList::kLoadPause);
  EXPECT_FALSE(list->isLoadingMore());
  EXPECT_TRUE(list->requestsExhausted().contains(RequestList::spam));
  list->scrolled(1000, 900);
  Drain();
  EXPECT_EQ(core->RequestsFor("requests.load").size(), 3u);
  list->setFilter(F::requests);
  EXPECT_TRUE(list->requestsExhausted().empty());
}

TEST_F(ListFixture, LoadingMoreChats) {
  std::vector<model::Conversation> many;
  for (int i = 0; i < 40; ++i) many.push_back(Chat("c" + std::to_string(i), 100 - i));
  SetChats({many.begin(), many.begin() + 10});
  Make();
  // Fewer than 11 rows: scrolling to the end asks for nothing.
  list->scrolled(1000, 900);
  Drain();
  EXPECT_TRUE(core->RequestsFor("threads.loadMore").empty());
  SetChats(many);
  list->scrolled(100, 2000);  // far from the end
  Drain();
  EXPECT_TRUE(core->RequestsFor("threads.loadMore").empty());
  list->scrolled(1700, 2000);  // within 400 of the end
  list->scrolled(1800, 2000);
  Drain();
  EXPECT_EQ(core->RequestsFor("threads.loadMore").size(), 1u);
  EXPECT_EQ(importers.loadMoreCalls, 1);
  listEnv.advance(ConversationList::kLoadPause);
  list->scrolled(1900, 2000);
  Drain();
  EXPECT_EQ(core->RequestsFor("threads.loadMore").size(), 2u);

  // The web chat list cuts the list, and a sidebar the rows do not fill asks it for more on every rebuild.
  importers.listed = 20;
  table.leavesRoom = true;
  list->listedChatsChanged();
  EXPECT_EQ(list->rows().size(), 20u);
  EXPECT_EQ(importers.loadMoreCalls, 3);

  // The loading row comes and goes with the importer; its removal checks for more at once.
  listEnv.advance(ConversationList::kLoadPause);
  importers.loadingMore = true;
  list->updateLoadingRow();
  EXPECT_EQ(table.ids.back(), "loading row");
  EXPECT_EQ(table.ids.size(), 21u);
  importers.loadingMore = false;
  list->updateLoadingRow();
  EXPECT_EQ(table.ids.size(), 20u);
  EXPECT_EQ(list->rowIDs(), table.ids);
  Drain();
  EXPECT_EQ(core->RequestsFor("threads.loadMore").size(), 3u);
}

TEST_F(ListFixture, ThreadActions) {
  auto group = Chat("g", 6, "Hikers");
  group.isGroup = true;
  SetChats({group, Chat("a", 5, "Ann")});
  Make();
  core->Answer("threads.delete", "{}");
  core->On("users.block", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("not allowed");
  });
  auto del = list->run(MenuAction::deleteChat, group);
  ASSERT_TRUE(RunUntil([&] { return del.Done(); }));
  EXPECT_TRUE(del.Get().has_value());
  auto block = list->run(MenuAction::block, store->conversations[1]);
  ASSERT_TRUE(RunUntil([&] { return block.Done(); }));
  ASSERT_FALSE(block.Get().has_value());
  EXPECT_EQ(block.Get().error().Text(), "not allowed");

  EXPECT_FALSE(list->rename(group, "  Hikers\n"));
  EXPECT_FALSE(list->rename(group, "   "));
  EXPECT_TRUE(list->rename(group, " Climbers \n"));
  list->toggleMute(group);
  Drain();
  EXPECT_THAT(Methods(), ElementsAre(R"(threads.delete {"threadID":"g"})", R"(users.block {"userID":"a"})",
                                     R"(threads.rename {"threadID":"g","text":"Climbers"})",
                                     R"(threads.mute {"threadID":"g","enabled":true})"));
}

}  // namespace
}  // namespace app::sidebar
