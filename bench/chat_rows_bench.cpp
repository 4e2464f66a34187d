// A chat's rows from 10,000 loaded messages of a 12-person group (read and
// delivery watermarks set, a reply every 20 messages, a poll update every
// 500, reactions on some): buildRows against wrapping the same messages into
// message rows with a default layout and no look-ups, and the animation keys
// of a reload (row keys, status keys, reader positions, the reaction
// snapshot and the appear set) over the built rows against the same wrapping.
// Both sides free what they built inside the time, as a reload does.
// Goals: buildRows at most 3 times the wrapping and within 8 ms; the keys at
// most once the wrapping.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "app/chat/chat_rows.h"
#include "app/chat/read_receipts.h"
#include "app/chat/row_keys.h"
#include "app/text/date_texts.h"
#include "bench/group_chat.h"
#include "bench/ratio_reporter.h"

namespace {

using app::chat::ChatMessage;
using app::chat::Row;


struct World {
  app::model::Conversation conversation;
  std::vector<ChatMessage> messages;
  std::set<std::string> typing, expanded;
  app::text::DateTexts dates{"en_US", "UTC"};
  app::chat::RowInputs in;

  World() {
    conversation = bench_chat::GroupConversation();
    messages = bench_chat::Messages(conversation, 0, 10'000);
    bench_chat::SetWatermarks(conversation, messages);
    in.threadID = conversation.id;
    in.conversation = &conversation;
    in.messages = messages;
    in.accountID = "me";
    in.typing = &typing;
    in.expandedEdits = &expanded;
    in.now = messages.back().timestamp + 60'000;
    in.contentWidth = 700;
    in.hasMoreHistory = true;
    in.dateTexts = &dates;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_WrapMessages(benchmark::State& state) {
  const auto& w = TheWorld();
  for (auto _ : state) {
    std::vector<Row> rows;
    rows.reserve(w.messages.size());
    for (const auto& m : w.messages) rows.emplace_back(std::in_place_type<Row::Message>, m, app::cells::Layout{});
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_BuildRows(benchmark::State& state) {
  auto& w = TheWorld();
  size_t count = 0;
  for (auto _ : state) {
    auto rows = app::chat::buildRows(w.in);
    count = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = static_cast<double>(count);
}

void BM_Keys(benchmark::State& state) {
  auto& w = TheWorld();
  const auto rows = app::chat::buildRows(w.in);
  // Shown before this reload: the rows without the last two message rows.
  std::vector<Row> shown = rows;
  for (int dropped = 0; dropped < 2 && !shown.empty();) {
    if (shown.back().as<Row::Message>()) ++dropped;
    shown.pop_back();
  }
  for (auto _ : state) {
    auto keys = app::chat::rowKeys(rows);
    auto status = app::chat::statusKeys(rows);
    auto readers = app::chat::readerPositions(rows);
    auto reactions = app::chat::reactionSnapshot(rows);
    auto appearing = app::chat::appearingKeys(rows, shown, true);
    benchmark::DoNotOptimize(keys.size());
    benchmark::DoNotOptimize(status.size() + readers.size() + reactions.size() + appearing.size());
  }
}

BENCHMARK(BM_WrapMessages)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(1.0);
BENCHMARK(BM_BuildRows)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(1.0);
BENCHMARK(BM_Keys)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv, {{"buildRows / wrapping (goal <= 3)", "BM_BuildRows", "BM_WrapMessages"},
                                              {"keys / wrapping (goal <= 1)", "BM_Keys", "BM_WrapMessages"}});
}
