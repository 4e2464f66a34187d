// The main loop of the app's window under bursts: the real sidebar and chat
// pane over the real chat store, on a scripted core that answers and sends
// its events from a thread of its own (as the core does), in a window on the
// display (a private Xvfb when there is none). Every turn of the default
// main context is timed in the main thread's CPU, through a wrapper of the
// context's poll function: a turn is the work between two polls.
//
// Worlds: a shown group chat of 10,000 or 50,000 messages among 10,000 or
// 100,000 chats. Scenarios in each, in this order:
// - open: the chat shown anew with an empty height cache, up to its first
//   frame; baseline buildRows of the chat;
// - burst-shown: 1,000 messages into the shown chat, each with the chat's
//   "thread" event, until the rows are merged, measured and drawn;
//   baseline the store's own apply of the same events (a store without views);
// - burst-others: 1,000 messages into 1,000 other chats, the same way;
// - search-refresh: the search index's first refresh (100,000 messages of
//   the core's stored ones, written by the index's own thread);
// - publication: the recent-chats publication, up to its landing;
// - scroll: scrolling up through the chat for 400 frames, paging in as it
//   goes.
// Goals: no turn over 16 ms of CPU; a burst's main-thread CPU at most twice
// the store's apply. Ends by printing one line per scenario and world:
// `<scenario> longest-turn-ms=… main-cpu-ms=… ratio=…` (ratio "n/a" where
// the scenario has no baseline).
//
// Arguments: `--quick` runs the smallest world alone; `--worlds=M:C,…`
// picks the worlds (M messages, C chats); `--scenarios=a,b,…` picks
// scenarios by name. Under callgrind (--collect-atstart=no) only the
// recorded turns and the bare store's apply are counted, each dumped apart
// under its scenario's name.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/testing/memory_services.h"
#include "app/chat/testing/plain_composer.h"
#include "app/compose/drafts.h"
#include "app/images/image_cache.h"
#include "app/model/events.h"
#include "app/model/json.h"
#include "app/model/params.h"
#include "app/sidebar/conversation_list_view.h"
#include "app/store/chat_store.h"
#include "app/store/testing/memory_history_importer.h"
#include "app/system/share_support.h"
#include "app/system/spotlight_index.h"
#include "app/text/date_texts.h"
#include "bench/frames.h"
#include "bench/group_chat.h"
#include "bench/widget_bench_main.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "platform/ui/input_activity.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using app::model::ChatMessage;
using app::model::Conversation;
using bench_frames::ThreadCPUMillis;
using bench_frames::WaitForFrame;
using Texture = Glib::RefPtr<Gdk::Texture>;

constexpr int kBurst = 1'000;
constexpr int kIndexedMessages = 100'000;
constexpr int kScrollFrames = 400;
constexpr double kScrollStep = 80;     // px a frame: a quick swipe
constexpr double kScrollStart = 12'000;  // px from the top where the scroll begins
constexpr int kPage = 50;
constexpr double kFrameBudgetMs = 16;

// ---- the turns of the main loop ----

// Times every turn of the default context on the main thread: the CPU from
// one poll's return to the next poll's call (dispatching the ready sources,
// then preparing and checking for the next poll). The driver's own calls
// between iterations count as part of the turn they fall into.
class TurnRecorder {
 public:
  static TurnRecorder& Get() {
    static TurnRecorder recorder;
    return recorder;
  }

  void install() {
    owner_ = pthread_self();
    original_ = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &TurnRecorder::Poll);
  }

  void begin() {
    longest_ = total_ = 0;
    turns_ = longTurns_ = 0;
    recording_ = true;
    CALLGRIND_TOGGLE_COLLECT;
    turnStart_ = ThreadCPUMillis();
  }
  void end() {
    closeTurn();
    CALLGRIND_TOGGLE_COLLECT;
    recording_ = false;
  }

  double longest() const { return longest_; }
  double total() const { return total_; }
  size_t turns() const { return turns_; }
  size_t longTurns() const { return longTurns_; }

 private:
  static gint Poll(GPollFD* fds, guint count, gint timeout) {
    TurnRecorder& r = Get();
    const bool mine = pthread_equal(pthread_self(), r.owner_) && r.recording_;
    if (mine) r.closeTurn();
    const gint ready = r.original_(fds, count, timeout);
    if (mine) r.turnStart_ = ThreadCPUMillis();
    return ready;
  }
  void closeTurn() {
    const double spent = ThreadCPUMillis() - turnStart_;
    longest_ = std::max(longest_, spent);
    total_ += spent;
    ++turns_;
    if (spent > kFrameBudgetMs) ++longTurns_;
  }

  GPollFunc original_ = nullptr;
  pthread_t owner_{};
  bool recording_ = false;
  double turnStart_ = 0, longest_ = 0, total_ = 0;
  size_t turns_ = 0, longTurns_ = 0;
};

// ---- the core ----

// The scripted core with a thread of its own: requests are answered there by
// the handlers given, and bursts of event texts are sent from there, so the
// main thread does only what it does with the real core.
class ThreadedCore : public app::bridge::ScriptedCore {
 public:
  ThreadedCore() : thread_([this] { run(); }) {}
  ~ThreadedCore() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Request(const char* json) override {
    post([this, text = std::string(json)] { ScriptedCore::Request(text.c_str()); });
  }

  // Sends `texts` in order from the core's thread; `done` is set after the
  // last, and the main context woken so that a loop waiting for it sees it.
  void EmitAll(std::vector<std::string> texts, std::atomic<bool>& done) {
    post([this, texts = std::move(texts), &done] {
      for (const auto& t : texts) Emit(t);
      done = true;
      g_main_context_wakeup(nullptr);
    });
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::thread thread_;                      // last: started once the rest is made
};

// ---- the data ----

Conversation OtherChat(int i) {
  Conversation c;
  c.id = std::to_string(200'000'000 + i);
  c.name = "Person " + std::to_string(i);
  c.snippet = "see you tomorrow";
  c.lastActivity = bench_chat::kStart - 1'000 - i;
  c.unreadCount = i % 7 == 0;
  c.isGroup = i % 5 == 0;
  app::model::Participant me;
  me.id = "me";
  me.name = "Person 0";
  app::model::Participant other;
  other.id = "u" + c.id;
  other.name = c.name;
  c.participants = {me, other};
  return c;
}

// The core's stored messages of a chat for the search index: `count` of them.
std::vector<ChatMessage> StoredMessages(const std::string& threadID, int count) {
  std::vector<ChatMessage> out;
  for (int k = 0; k < count; ++k) {
    ChatMessage m;
    m.id = "stored." + threadID + "." + std::to_string(k);
    m.threadID = threadID;
    m.senderID = "u" + threadID;
    m.text = bench_chat::TextOf(k + static_cast<int>(threadID.size()) * 13);
    m.timestamp = bench_chat::kStart - 10'000'000 + k * 60'000;
    out.push_back(std::move(m));
  }
  return out;
}

struct Event {
  std::string name;
  std::string text;  // the whole envelope
};

Event MessageEvent(const ChatMessage& m) {
  return {"message", app::bridge::ScriptedCore::EventText("message", app::model::Encode(m).value())};
}
Event ThreadEvent(const Conversation& c) {
  return {"thread", app::bridge::ScriptedCore::EventText("thread", app::model::Encode(c).value())};
}

// ---- the world ----

struct Figure {
  std::string scenario;
  double longest = 0, total = 0;
  std::optional<double> baseline;
  size_t turns = 0, longTurns = 0;
};

// A store with no views on the same chats, for the baseline of the bursts:
// the same events are applied to it in the same order, so it stays in step.
struct BareStore {
  platform::mainloop::FakeEnv env;
  platform::defaults::Defaults defaults;
  app::store::MemoryHistoryImporter importer;
  std::unique_ptr<app::bridge::CoreBridge> bridge;
  std::unique_ptr<app::store::ChatStore> store;

  BareStore(const std::vector<Conversation>& chats, const Conversation& shown, std::vector<ChatMessage> messages) {
    app::bridge::CoreBridge::Options bo;
    bo.link = std::make_unique<app::bridge::ScriptedCore>();
    bridge = std::make_unique<app::bridge::CoreBridge>(env, std::move(bo));
    app::store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &defaults;
    so.importer = &importer;
    so.standardOutput = [](std::string_view) {};
    store = std::make_unique<app::store::ChatStore>(env, std::move(so));
    store->applyChatList(chats);
    store->messagesByThread[shown.id] = std::move(messages);
    store->setShown(shown.id, true);
    store->flushChanges();
  }

  // The CPU ms of applying `events` and delivering the change once.
  double apply(const std::vector<Event>& events, const std::string& name) {
    CALLGRIND_TOGGLE_COLLECT;
    const double start = ThreadCPUMillis();
    for (const auto& e : events) store->handleEvent(e.name, e.text);
    store->flushChanges();
    const double spent = ThreadCPUMillis() - start;
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    return spent;
  }
};

struct World {
  const int size;   // messages of the shown chat
  const int chats;  // chats in the list, the shown one among them
  std::string label = std::to_string(size / 1000) + "k-messages/" + std::to_string(chats / 1000) + "k-chats";
  testkit::TempDir dir{"main-loop-bench"};
  platform::mainloop::LoopEnv env;
  platform::defaults::Defaults defaults;
  app::store::MemoryHistoryImporter importer;
  ThreadedCore* core = nullptr;
  std::unique_ptr<app::bridge::CoreBridge> bridge;
  std::unique_ptr<app::store::ChatStore> store;
  Conversation shown = bench_chat::GroupConversation();
  int newest = 0;  // index of the next message past the shown chat's newest
  std::atomic<int> oldest{0};  // index of the shown chat's oldest message, moved by the core's thread
  std::unique_ptr<BareStore> bare;

  app::text::DateTexts dates{"en_US", "UTC"};
  app::cells::MapSnapshots mapSnapshots{env, std::filesystem::path()};
  platform::ui::InputActivity input;
  app::chat::testing::MemoryChatWebServices web;
  app::chat::testing::MemoryNotifier notifier;
  app::compose::Drafts drafts;
  std::shared_ptr<app::sidebar::ConversationListView> sidebar;
  std::unique_ptr<app::chat::ChatViewController> pane;
  Gtk::Window window;
  Gtk::Paned paned{Gtk::Orientation::HORIZONTAL};

  World(int messages, int chatCount) : size(messages), chats(chatCount), newest(messages) {
    // No avatars to fetch: nothing may leave the machine.
    for (auto& p : shown.participants) p.avatarURL.reset();
    std::vector<ChatMessage> history = bench_chat::Messages(shown, 0, size);
    bench_chat::SetWatermarks(shown, history);
    shown.lastActivity = history.back().timestamp;
    shown.snippet = history.back().text;
    std::vector<Conversation> list{shown};
    for (int i = 1; i < chats; ++i) list.push_back(OtherChat(i));
    // First: the bridge made last takes the core's messages.
    bare = std::make_unique<BareStore>(list, shown, history);

    auto link = std::make_unique<ThreadedCore>();
    core = link.get();
    answerOnCoreThread();
    app::bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<app::bridge::CoreBridge>(env, std::move(bo));
    bridge->start(dir.path() / "core");
    app::store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &defaults;
    so.importer = &importer;
    so.standardOutput = [](std::string_view) {};
    // The shown chat keeps its messages while it is hidden to be opened anew.
    so.hiddenMessagesLimit = std::numeric_limits<size_t>::max();
    store = std::make_unique<app::store::ChatStore>(env, std::move(so));

    app::model::Account me;
    me.id = "me";
    me.name = "Person 0";
    store->account = me;
    store->connectionState = app::model::ConnectionState::connected;
    store->applyChatList(std::move(list));
    store->isChatListLoaded = true;
    store->messagesByThread[shown.id] = std::move(history);
    store->hasMoreHistoryByThread[shown.id] = true;
    store->flushChanges();

    app::sidebar::ConversationListView::Options lo;
    lo.store = store.get();
    lo.images = &app::images::sharedImageCache();
    lo.defaults = &defaults;
    sidebar = std::make_shared<app::sidebar::ConversationListView>(env, std::move(lo));
    app::chat::ChatViewController::Options o;
    o.store = store.get();
    o.composer = std::make_unique<app::chat::testing::PlainComposer>(drafts);
    o.web = &web;
    o.notifier = &notifier;
    o.input = &input;
    o.dateTexts = &dates;
    o.images = &app::images::sharedImageCache();
    o.imageCache = &app::images::sharedImageCache();
    o.linkPreviews = &app::cells::sharedLinkPreviews();
    o.mapSnapshots = &mapSnapshots;
    o.windowIsActive = [](GtkWindow*) { return false; };  // nothing is marked read
    pane = std::make_unique<app::chat::ChatViewController>(env, std::move(o));
    paned.set_start_child(sidebar->widget());
    paned.set_end_child(pane->widget());
    paned.set_position(320);
    window.set_default_size(1100, 900);
    window.set_child(paned);
    window.present();
    pane->showThread(shown.id);
    while (pane->scrollView().get_width() <= 0) g_main_context_iteration(nullptr, TRUE);
    settle();
  }

  ~World() {
    window.unset_child();
    window.hide();
    gtk_paned_set_start_child(paned.gobj(), nullptr);
    gtk_paned_set_end_child(paned.gobj(), nullptr);
    pane.reset();
    sidebar.reset();
    // Requests left unanswered fail, so every task waiting on one ends
    // before the store and the bridge go.
    testkit::Drain();
    for (int round = 0; round < 10 && bridge->pendingCount() > 0; ++round) {
      for (const auto& r : core->Requests()) core->RespondError(r.id, "bench over");
      testkit::Drain();
    }
    store.reset();
    bridge.reset();  // joins the core's thread
  }

  // The core's answers, made on its thread: pages of older messages of the
  // shown chat, and the stored messages of any chat for the search index.
  void answerOnCoreThread() {
    core->On("messages.list", [this, c = shown](const app::bridge::ScriptedCore::Sent&)
                                  -> platform::Result<std::string> {
      const int first = oldest.fetch_sub(kPage) - kPage;
      app::model::MessageBatch page{bench_chat::Messages(c, first, kPage), true};
      return app::model::Encode(page);
    });
    core->On("messages.storedMany", [this](const app::bridge::ScriptedCore::Sent& sent)
                                        -> platform::Result<std::string> {
      auto params = app::model::Decode<app::model::StoredManyMessagesParams>(sent.params);
      if (!params) return platform::Fail(params.error());
      app::model::MessageBatch batch;
      const int each = std::max(1, kIndexedMessages / chats);
      for (const auto& id : params->threadIDs) {
        auto some = StoredMessages(id, each);
        batch.messages.insert(batch.messages.end(), some.begin(), some.end());
      }
      return app::model::Encode(batch);
    });
  }

  // Runs until nothing is ready and the rows are measured.
  void settle() {
    bench_frames::Settle();
    while (pane->tableView().unmeasuredRows() > 0) g_main_context_iteration(nullptr, TRUE);
    bench_frames::Settle();
  }

  // Turns the loop until `done` holds, nothing is ready and a frame after
  // that has been drawn with every row measured.
  void runUntilQuiet(const std::function<bool()>& done) {
    // A scenario that never ends is a fault of the benchmark: it stops the program.
    // An hour leaves room for a run under callgrind.
    guint guard = g_timeout_add_seconds(3600, +[](gpointer) -> gboolean {
      std::fprintf(stderr, "a scenario did not end within an hour\n");
      std::abort();
    }, nullptr);
    struct Removed {
      guint source;
      ~Removed() { g_source_remove(source); }
    } removed{guard};
    while (true) {
      while (!done() || g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, TRUE);
      WaitForFrame(window);
      if (!g_main_context_pending(nullptr) && pane->tableView().unmeasuredRows() == 0) return;
    }
  }

  // The figures of the turns just recorded; dumped apart under callgrind.
  Figure finish(const std::string& scenario, std::optional<double> baseline = std::nullopt) {
    TurnRecorder& r = TurnRecorder::Get();
    const std::string name = scenario + "/" + label;
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    return {name, r.longest(), r.total(), baseline, r.turns(), r.longTurns()};
  }

  // Records the turns from `start` on until `done` holds and the loop is quiet.
  Figure recordUntil(const std::string& scenario, const std::function<void()>& start,
                     const std::function<bool()>& done) {
    TurnRecorder::Get().begin();
    start();
    runUntilQuiet(done);
    TurnRecorder::Get().end();
    return finish(scenario);
  }

  // ---- scenarios ----

  Figure open() {
    pane->showThread(std::nullopt);
    pane->rowHeights.clear();
    settle();
    TurnRecorder::Get().begin();
    pane->showThread(shown.id);
    WaitForFrame(window);
    TurnRecorder::Get().end();
    const double start = ThreadCPUMillis();
    auto built = pane->buildRows();
    benchmark::DoNotOptimize(built.data());
    Figure out = finish("open", ThreadCPUMillis() - start);
    settle();  // the rest measured in idle slices, untimed
    return out;
  }

  // Sends `events` from the core's thread and runs the loop until they are
  // applied and shown; the same events then go to the bare store.
  Figure burst(std::string scenario, std::vector<Event> events, size_t messages) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& e : events) texts.push_back(e.text);
    size_t seen = 0;
    auto counting = store->messageEvents.Subscribe([&](const ChatMessage&) { ++seen; });
    std::atomic<bool> sent{false};
    Figure out = recordUntil(
        scenario, [&] { core->EmitAll(std::move(texts), sent); }, [&] { return sent && seen == messages; });
    out.baseline = bare->apply(events, "baseline-" + out.scenario);
    settle();
    return out;
  }

  Figure burstShown() {
    std::vector<Event> events;
    Conversation c = *store->conversation(shown.id);
    for (const auto& m : bench_chat::Messages(shown, newest, kBurst)) {
      events.push_back(MessageEvent(m));
      c.lastActivity = m.timestamp;
      c.snippet = m.text;
      events.push_back(ThreadEvent(c));
    }
    newest += kBurst;
    return burst("burst-shown", std::move(events), kBurst);
  }

  Figure burstOthers() {
    std::vector<Event> events;
    int64_t at = store->conversations.front().lastActivity;
    for (int k = 0; k < kBurst; ++k) {
      const int i = 1 + static_cast<int>((static_cast<int64_t>(k) * 7919) % (chats - 1));
      Conversation c = *store->conversation(OtherChat(i).id);
      ChatMessage m;
      m.id = "mid.burst." + c.id + "." + std::to_string(newest + k);
      m.threadID = c.id;
      m.senderID = c.participants.back().id;
      m.text = bench_chat::TextOf(k);
      m.timestamp = ++at;
      events.push_back(MessageEvent(m));
      c.lastActivity = m.timestamp;
      c.snippet = m.text;
      c.unreadCount += 1;
      events.push_back(ThreadEvent(c));
    }
    return burst("burst-others", std::move(events), kBurst);
  }

  Figure searchRefresh() {
    app::system::SqliteIndexBackend backend(dir.path() / "index.db");
    app::system::SpotlightIndex::Options o;
    o.store = store.get();
    o.backend = &backend;
    o.memoryImage = [](const std::string&) { return Texture(); };
    o.coreLog = [](std::string_view) {};
    auto index = std::make_unique<app::system::SpotlightIndex>(env, std::move(o));
    bool ran = false;
    Figure out = recordUntil("search-refresh", [&] { index->start(); }, [&] {
      ran = ran || index->runsUnderWay() > 0;
      return ran && index->runsUnderWay() == 0;
    });
    index.reset();
    settle();
    return out;
  }

  Figure publication() {
    int landed = 0;
    app::system::ShareSupport::Options o;
    o.store = store.get();
    o.container = [this] { return std::optional(dir.path() / "shared"); };
    o.memoryImage = [](const std::string&) { return Texture(); };
    o.loadImage = [](std::string) -> platform::mainloop::Task<Texture> { co_return Texture(); };
    o.reloadAllTimelines = [&landed] { ++landed; };
    o.confirm = [](app::system::ShareConfirmationText) -> platform::mainloop::Task<app::system::ShareAnswer> {
      co_return app::system::ShareAnswer::later;
    };
    o.log = [](std::string_view) {};
    auto share = std::make_unique<app::system::ShareSupport>(env, std::move(o));
    Figure out = recordUntil("publication", [&] { share->start(); },
                             [&] { return landed > 0 && !share->isWriting(); });
    share.reset();
    settle();
    return out;
  }

  Figure scroll() {
    auto adjustment = pane->scrollView().get_vadjustment();
    adjustment->set_value(std::max(0.0, std::min(kScrollStart, adjustment->get_upper() - adjustment->get_page_size())));
    settle();
    WaitForFrame(window);
    TurnRecorder::Get().begin();
    for (int frame = 0; frame < kScrollFrames; ++frame) {
      adjustment->set_value(std::max(0.0, adjustment->get_value() - kScrollStep));
      WaitForFrame(window);
    }
    TurnRecorder::Get().end();
    Figure out = finish("scroll");
    settle();
    return out;
  }
};

// ---- the program ----

struct Choice {
  std::vector<std::pair<int, int>> worlds = {{10'000, 10'000}, {10'000, 100'000}, {50'000, 10'000}, {50'000, 100'000}};
  std::vector<std::string> scenarios = {"open", "burst-shown", "burst-others", "search-refresh", "publication",
                                        "scroll"};
  bool wants(const std::string& s) const { return std::find(scenarios.begin(), scenarios.end(), s) != scenarios.end(); }
};

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Choice> ParseArguments(int argc, char** argv) {
  Choice c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      c.worlds = {{10'000, 10'000}};
    } else if (arg.starts_with("--worlds=")) {
      c.worlds.clear();
      for (const auto& w : Split(arg.substr(9))) {
        const size_t colon = w.find(':');
        if (colon == std::string::npos) return std::nullopt;
        c.worlds.emplace_back(std::atoi(w.substr(0, colon).c_str()), std::atoi(w.substr(colon + 1).c_str()));
        if (c.worlds.back().first < 200 || c.worlds.back().second < 2) return std::nullopt;
      }
    } else if (arg.starts_with("--scenarios=")) {
      c.scenarios = Split(arg.substr(12));
    } else {
      return std::nullopt;
    }
  }
  return c;
}

std::string Millis(double ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", ms);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  auto choice = ParseArguments(argc, argv);
  if (!choice) {
    std::fprintf(stderr, "usage: %s [--quick] [--worlds=MESSAGES:CHATS,...] [--scenarios=NAME,...]\n", argv[0]);
    return 2;
  }
  if (!StartWidgetToolkit()) return 1;
  TurnRecorder::Get().install();
  std::vector<Figure> results;
  for (const auto& [messages, chats] : choice->worlds) {
    auto world = std::make_unique<World>(messages, chats);
    std::fprintf(stderr, "world %s ready\n", world->label.c_str());
    auto run = [&](const std::string& name, Figure (World::*scenario)()) {
      if (!choice->wants(name)) return;
      results.push_back((world.get()->*scenario)());
      const Figure& r = results.back();
      std::fprintf(stderr, "  %s: %zu turns, %zu over %.0f ms\n", r.scenario.c_str(), r.turns, r.longTurns,
                   kFrameBudgetMs);
    };
    run("open", &World::open);
    run("burst-shown", &World::burstShown);
    run("burst-others", &World::burstOthers);
    run("search-refresh", &World::searchRefresh);
    run("publication", &World::publication);
    run("scroll", &World::scroll);
  }
  for (const auto& r : results) {
    std::string ratio = "n/a";
    if (r.baseline && *r.baseline > 0) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.2f", r.total / *r.baseline);
      ratio = buffer;
    }
    std::printf("%s longest-turn-ms=%s main-cpu-ms=%s ratio=%s\n", r.scenario.c_str(), Millis(r.longest).c_str(),
                Millis(r.total).c_str(), ratio.c_str());
  }
  return 0;
}
