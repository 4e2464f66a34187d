// The chat pane over a 10,000-message group chat (bench/group_chat.h) in a
// mapped window on the display (a private Xvfb when there is none):
// - opening the chat with an empty height cache up to the first drawn
//   frame (rows built, the rows in view measured, the rest estimated),
//   against buildRows alone (counters "in_view" and "unmeasured": the rows
//   seen and the rows left unmeasured);
// - paging: 50 older messages merged in front of the 10,000 shown (the
//   reload with its keys, appear set, reader positions and status keys, and
//   the 50 new rows measured), against buildRows of the 10,050; and the same
//   with the reload's snapshots and animations on, against it without them;
// - measuring every row through the sizing cells, against bare Pango
//   measuring of the same texts at the bubble's text width; and the longest
//   main-loop turn the table's idle measuring of a whole chat takes
//   (counter "longest_turn_ms", in the thread's CPU time).
// Goals: opening at most 2 times buildRows; paging at most 1.5 times, and
// with animations at most 1.1 times paging without them;
// measuring at most 2.5 times bare Pango, with no turn above 4 ms.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
// Under callgrind (--collect-atstart=no) only the timed parts of opening and
// paging and the bare page's rows and shaping are counted; elsewhere the
// toggles do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif
#include <gtkmm.h>
#include <pango/pangocairo.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/cells/message_layout.h"
#include "app/cells/message_text.h"
#include "app/chat/chat_rows.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/testing/memory_services.h"
#include "app/chat/testing/plain_composer.h"
#include "app/chat/testing/recording_viewer.h"
#include "app/compose/drafts.h"
#include "app/images/image_cache.h"
#include "app/model/events.h"
#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "app/text/date_texts.h"
#include "bench/frames.h"
#include "bench/group_chat.h"
#include "bench/widget_bench_main.h"
#include "platform/ui/input_activity.h"

namespace {

using app::chat::ChatViewController;
using app::chat::Row;
using bench_chat::ChatMessage;
using bench_frames::Settle;
using bench_frames::ThreadCPUMillis;
using bench_frames::WaitForFrame;

constexpr int kMessages = 10'000;
constexpr int kPage = 50;
constexpr int kWindowWidth = 700;

struct World : app::store::ScriptedChatStore {
  app::model::Conversation conversation = bench_chat::GroupConversation();
  const int size;
  std::vector<ChatMessage> shown = bench_chat::Messages(conversation, 0, size);
  std::vector<ChatMessage> paged = bench_chat::Messages(conversation, -kPage, size + kPage);
  app::text::DateTexts dates{"en_US", "UTC"};
  platform::ui::InputActivity input;
  app::chat::testing::MemoryChatWebServices web;
  app::chat::testing::MemoryNotifier notifier;
  app::chat::testing::RecordingMediaViewer mediaViewer;
  app::chat::testing::RecordingFilePreviewer filePreviewer;
  app::cells::MapSnapshots mapSnapshots{loopEnv, std::filesystem::path()};
  app::compose::Drafts drafts;
  std::unique_ptr<ChatViewController> pane;
  Gtk::Window window;

  explicit World(int messages) : size(messages) {
    // Started, so that the core answers the page requests of the paging benchmarks.
    Setup setup;
    setup.folder = std::filesystem::temp_directory_path() /
                   ("chat-reload-bench-" + std::to_string(getpid()) + "-" + std::to_string(messages));
    StartScriptedStore(setup);
    bench_chat::SetWatermarks(conversation, shown);
    app::model::Account me;
    me.id = "me";
    me.name = "Person 0";
    store->account = me;
    store->conversationsByID[conversation.id] = conversation;
    store->messagesByThread[conversation.id] = shown;
    store->hasMoreHistoryByThread[conversation.id] = true;
    ChatViewController::Options o;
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
    o.mediaViewer = &mediaViewer;
    o.filePreviewer = &filePreviewer;
    o.windowIsActive = [](GtkWindow*) { return false; };  // nothing is marked read
    pane = std::make_unique<ChatViewController>(loopEnv, std::move(o));
    window.set_default_size(kWindowWidth, 900);
    window.set_child(pane->widget());
    window.present();
    pane->showThread(bench_chat::kThreadID);
    while (pane->scrollView().get_width() <= 0) g_main_context_iteration(nullptr, TRUE);
    Settle();
  }

  // The rows the pane would build now.
  std::vector<Row> build() const { return pane->buildRows(); }

  // The rows whose message text is measured by the bare side.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& row : pane->rows()) {
      if (const auto* m = row.as<Row::Message>()) out.push_back(m->message.text);
    }
    return out;
  }

  // Measures every row the table has not measured yet, as its idle slices do.
  // The rest of the rows built (a long chat's in slices) and measured.
  void measureRest() {
    auto& table = pane->tableView();
    while (table.unmeasuredRows() > 0 || pane->buildsRows()) g_main_context_iteration(nullptr, TRUE);
  }
};

// The chat of `messages` messages in a window of its own, made once.
World& TheWorld(int messages = kMessages) {
  static std::map<int, World*> worlds;
  World*& world = worlds[messages];
  if (!world) world = new World(messages);
  return *world;
}

void BM_BuildRows(benchmark::State& state) {
  World& w = TheWorld();
  w.pane->showThread(bench_chat::kThreadID);
  Settle();
  for (auto _ : state) {
    auto rows = w.build();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = static_cast<double>(w.pane->rows().size());
}

void BM_OpenToFirstFrame(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.pane->showThread(std::nullopt);
    w.pane->rowHeights.clear();
    Settle();
    state.ResumeTiming();
    CALLGRIND_TOGGLE_COLLECT;
    w.pane->showThread(bench_chat::kThreadID);
    WaitForFrame(w.window);
    CALLGRIND_TOGGLE_COLLECT;
  }
  auto& table = w.pane->tableView();
  state.counters["unmeasured"] = static_cast<double>(table.unmeasuredRows());
  state.counters["in_view"] = static_cast<double>(table.rowsInRect(table.visibleRect()).count);
  w.measureRest();
}

void BM_BuildRowsPaged(benchmark::State& state) {
  World& w = TheWorld();
  w.store->messagesByThread[w.conversation.id] = w.paged;
  for (auto _ : state) {
    auto rows = w.build();
    benchmark::DoNotOptimize(rows.data());
  }
  w.store->messagesByThread[w.conversation.id] = w.shown;
}

// Paging with the reload's snapshots and animations off (`animated` false)
// or on, as the pane runs.
void PageIn(benchmark::State& state, bool animated) {
  World& w = TheWorld();
  w.pane->animatesReloads = animated;
  auto& messages = w.store->messagesByThread[w.conversation.id];
  for (auto _ : state) {
    state.PauseTiming();
    messages = w.shown;
    w.pane->reloadRows(false);
    w.measureRest();
    // The page's rows (those before the first of the 10,000) were never measured.
    messages = w.paged;
    const std::vector<Row> next = w.build();
    auto first = app::chat::rowIndex(next, bench_chat::MessageID(0));
    for (size_t i = 0; first && i < *first; ++i) w.pane->rowHeights.erase(next[i]);
    Settle();
    state.ResumeTiming();
    CALLGRIND_TOGGLE_COLLECT;
    w.pane->reloadRows(false);
    w.measureRest();
    CALLGRIND_TOGGLE_COLLECT;
  }
  messages = w.shown;
  w.pane->reloadRows(true);
  w.measureRest();
  w.pane->animatesReloads = true;
}

void BM_PageIn(benchmark::State& state) { PageIn(state, false); }
void BM_PageInAnimated(benchmark::State& state) { PageIn(state, true); }

// Paging as the app pages: the core's answer of 50 older messages read by
// the store and merged into its list, the pane's rows merged and the page's
// rows measured, in a chat of `size` messages. Each iteration pages further
// back (the chat grows by 50 messages an iteration, at both sizes).
void PageThroughStore(benchmark::State& state, int size) {
  World& w = TheWorld(size);
  w.pane->showThread(bench_chat::kThreadID);
  Settle();
  w.measureRest();
  int first = 0;
  // One page through the store, its reload and its rows measured.
  auto page = [&] {
    first -= kPage;
    app::model::MessageBatch batch{bench_chat::Messages(w.conversation, first, kPage), true};
    w.core->Answer("messages.list", *app::model::Encode(batch));
    const size_t reloads = w.pane->reloadCount;
    auto request = w.store->loadOlderMessages(bench_chat::kThreadID);
    return [&w, reloads, request = std::move(request)]() mutable {
      while (!request.Done() || w.pane->reloadCount == reloads) g_main_context_iteration(nullptr, TRUE);
    };
  };
  // The chat was put into the store whole, so the first page rebuilds its
  // rows (and measures those the store's list shows otherwise): it is not
  // timed, the pages after it are merged as in the app.
  page()();
  w.measureRest();
  const size_t mergedBefore = w.pane->mergedReloadCount;
  double unmeasured = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto wait = page();
    state.ResumeTiming();
    CALLGRIND_TOGGLE_COLLECT;
    wait();
    unmeasured += static_cast<double>(w.pane->tableView().unmeasuredRows());
    w.measureRest();
    CALLGRIND_TOGGLE_COLLECT;
  }
  state.counters["merged"] = static_cast<double>(w.pane->mergedReloadCount - mergedBefore);
  state.counters["unmeasured"] = unmeasured / static_cast<double>(state.iterations());  // rows left to measure after a reload
  state.counters["rows"] = static_cast<double>(w.pane->rows().size());
  // Back to the chat as it was, for the other benchmarks.
  w.store->messagesByThread[w.conversation.id] = w.shown;
  w.store->notify(app::store::ChatStore::Change::messages(w.conversation.id));
  Settle();
  w.measureRest();
}

void BM_PageAt10000(benchmark::State& state) { PageThroughStore(state, 10'000); }
void BM_PageAt50000(benchmark::State& state) { PageThroughStore(state, 50'000); }

// A Pango layout for bare shaping of message texts at the bubble's text
// width: no widget, no cell, only the text's lines.
struct BareLayout {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  explicit BareLayout(double bubbleWidth) {
    pango_layout_set_font_description(layout, app::cells::messageFont());
    pango_layout_set_width(layout, static_cast<int>((bubbleWidth - 24) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  ~BareLayout() {
    g_object_unref(layout);
    g_object_unref(context);
  }
  void shape(const std::string& text) {
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    benchmark::DoNotOptimize(width + height);
  }
};

// The least paging can cost: the rows of the page's 50 messages alone and
// bare Pango shaping of their texts.
void BM_PageRowsBare(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<ChatMessage> page = bench_chat::Messages(w.conversation, -kPage, kPage);
  app::store::ChatStore& store = *w.store;
  auto conversation = store.conversation(w.conversation.id);
  BareLayout bare(w.pane->bubbleWidth());
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    app::chat::RowInputs in;
    in.threadID = w.conversation.id;
    in.conversation = &*conversation;
    in.messages = page;
    in.accountID = "me";
    in.contentWidth = w.pane->contentWidth();
    in.dateTexts = &w.dates;
    auto rows = app::chat::buildRows(in);
    benchmark::DoNotOptimize(rows.data());
    for (const auto& m : page) bare.shape(m.text);
    CALLGRIND_TOGGLE_COLLECT;
  }
}

void BM_BarePangoMeasure(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<std::string> texts = w.texts();
  BareLayout bare(w.pane->bubbleWidth());
  for (auto _ : state) {
    for (const auto& text : texts) bare.shape(text);
  }
  state.counters["texts"] = static_cast<double>(texts.size());
}

void BM_MeasureAllRows(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<Row> rows = w.pane->rows();
  for (auto _ : state) {
    w.pane->rowHeights.clear();
    for (const auto& row : rows) benchmark::DoNotOptimize(w.pane->height(row));
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

// The table measuring a whole chat in idle slices: the longest turn that
// ran a slice, in the thread's CPU time ("longest_turn_ms") and in wall
// time ("longest_turn_wall_ms", which also counts the wait for the turn's
// sources and other programs holding the processor). The turns between
// slices lay out and draw the pane; the longest of them is "longest_other_ms".
void BM_IdleMeasuring(benchmark::State& state) {
  World& w = TheWorld();
  double longest = 0, longestWall = 0, longestOther = 0;
  for (auto _ : state) {
    w.pane->rowHeights.clear();
    w.pane->reloadRows(true);
    auto& table = w.pane->tableView();
    while (table.unmeasuredRows() > 0) {
      const size_t slices = table.idleSlicesRun();
      const double cpu = ThreadCPUMillis();
      auto start = std::chrono::steady_clock::now();
      g_main_context_iteration(nullptr, TRUE);
      const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const double spent = ThreadCPUMillis() - cpu;
      if (table.idleSlicesRun() != slices) {
        longestWall = std::max(longestWall, wall);
        longest = std::max(longest, spent);
      } else {
        longestOther = std::max(longestOther, spent);
      }
    }
  }
  state.counters["longest_turn_ms"] = longest;
  state.counters["longest_turn_wall_ms"] = longestWall;
  state.counters["longest_other_ms"] = longestOther;
}

BENCHMARK(BM_BuildRows)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(1.0);
BENCHMARK(BM_OpenToFirstFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BuildRowsPaged)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(1.0);
BENCHMARK(BM_PageIn)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageInAnimated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PageAt10000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageAt50000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PageRowsBare)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BarePangoMeasure)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MeasureAllRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_IdleMeasuring)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv,
                             {{"open / buildRows (goal <= 2)", "BM_OpenToFirstFrame", "BM_BuildRows"},
                              {"page in / buildRows (goal <= 1.5)", "BM_PageIn", "BM_BuildRowsPaged"},
                              {"page in animated / page in (goal <= 1.1)", "BM_PageInAnimated", "BM_PageIn"},
                              {"page at 50,000 / at 10,000 (goal <= 1.2)", "BM_PageAt50000", "BM_PageAt10000"},
                              {"page / its rows + bare Pango (goal <= 1.5)", "BM_PageAt10000", "BM_PageRowsBare"},
                              {"measure / bare Pango (goal <= 2.5)", "BM_MeasureAllRows", "BM_BarePangoMeasure"}});
}
