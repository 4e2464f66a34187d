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
#include "bench/ratio_reporter.h"

namespace {

using app::chat::ChatMessage;
using app::chat::Row;

constexpr int64_t kStart = 1'690'000'000'000;

struct World {
  app::model::Conversation conversation;
  std::vector<ChatMessage> messages;
  std::set<std::string> typing, expanded;
  app::text::DateTexts dates{"en_US", "UTC"};
  app::chat::RowInputs in;

  World() {
    conversation.id = "100200300400500";
    conversation.name = "Weekend trip";
    conversation.isGroup = true;
    for (int p = 0; p < 12; ++p) {
      app::model::Participant person;
      person.id = p == 0 ? "me" : "1000000000" + std::to_string(p);
      person.name = "Person " + std::to_string(p);
      person.avatarURL = "https://cdn.example.test/avatars/" + person.id + "/picture-256x256.jpg";
      conversation.participants.push_back(person);
    }
    int64_t t = kStart;
    int sender = 1;
    for (int i = 0; i < 10'000; ++i) {
      // Runs of one to four messages, mostly a minute or two apart, with a
      // pause of more than an hour now and then.
      if (i % 3 == 0) sender = (sender * 7 + i) % 12;
      t += i % 97 == 0 ? 4 * 3'600'000 : 20'000 + (i * 7919) % 150'000;
      ChatMessage m;
      m.id = "mid.$gABCDEFGHIJKLMNOP" + std::to_string(1'000'000 + i);
      m.threadID = conversation.id;
      m.senderID = conversation.participants[sender].id;
      m.isFromMe = sender == 0;
      m.text = "message number " + std::to_string(i) + " about the plans for saturday";
      m.timestamp = t;
      if (i % 20 == 19) m.replyTo = app::model::ReplyPreview{"mid.$gABCDEFGHIJKLMNOP" + std::to_string(1'000'000 + i - 5),
                                                              conversation.participants[(sender + 1) % 12].id,
                                                              "the message replied to"};
      if (i % 7 == 0) m.reactions.push_back({conversation.participants[(i / 7) % 12].id, "👍", t + 1000});
      if (i % 500 == 250) {
        // An update of the chat's one poll: only the newest shows.
        m.isSystem = true;
        m.isFromMe = false;
        m.text = "Person 3 voted for \"Saturday\" in the poll";
        app::model::Attachment a;
        a.id = "poll-update-" + std::to_string(i);
        a.kind = app::model::Attachment::Kind::poll;
        a.poll = app::model::Poll{};
        a.poll->id = "poll-1";
        m.attachments.push_back(a);
      }
      messages.push_back(std::move(m));
    }
    // Everyone has read and received up to somewhere in the last hundred messages.
    for (size_t p = 1; p < conversation.participants.size(); ++p) {
      auto& person = conversation.participants[p];
      person.readWatermark = messages[messages.size() - 1 - p * 8].timestamp;
      person.deliveredWatermark = messages.back().timestamp;
    }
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
  // Shown before this reload: every message row but the last two.
  app::chat::KeySet shown;
  size_t skip = 2;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (const auto* m = it->as<Row::Message>()) {
      if (skip > 0) {
        --skip;
      } else {
        shown.insert(app::chat::messageKey(m->message));
      }
    }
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
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"buildRows / wrapping (goal <= 3)", "BM_BuildRows", "BM_WrapMessages"},
                          {"keys / wrapping (goal <= 1)", "BM_Keys", "BM_WrapMessages"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
