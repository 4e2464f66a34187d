// Projection of one chat's 10,000 stored messages to the JSON text the core
// sends (APIMessages, then the JSON writer), timed beside parsing that same
// text with nlohmann::json; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/api.h"
#include "core/store.h"
#include "platform/json/json.h"

namespace {

// Stores a varied chat in a temporary database once, reads its rows back and keeps one projected
// page as text. One benchmark then repeats the projection from those rows, and the other parses
// the kept text, so both handle the same page. Loading the rows from the store is not part of
// either timing. The shared fixture lives until the program exits and then removes its directory.
constexpr int kMessages = 10000;
const std::string kThread = "thread-1";
const std::string kSelf = "me";

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<core::Store> store;
  std::vector<core::messageRow> rows;
  std::string text;  // the projected page, for the parse benchmark

  // The steps depend on each other: participants and messages are stored first, rows are read back
  // after the edits and pins, and Project runs last because it needs both store and rows.
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "projbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto s = core::OpenStore((dir / "app.db").string());
    if (!s) std::abort();
    store = std::move(*s);
    for (const char* u : {"me", "u2", "u3"}) store->EnsureParticipant(kThread, u);
    for (int i = 0; i < kMessages; ++i) {
      core::messageRow m;
      m.ID = "mid.$" + std::to_string(i);
      m.ThreadID = kThread;
      m.SenderID = i % 3 == 0 ? kSelf : "u2";
      m.Timestamp = 1'700'000'000'000 + int64_t{i} * 1000;
      m.Text = "Message " + std::to_string(i) + ": see you at the usual place around seven? \u2615";
      // Gives 1,000 messages an attachment, 200 of them links (0, 50, 100 and so on) and 800
      // images.
      if (i % 10 == 0) {
        core::storedAttachment a;
        a.id = "att." + std::to_string(i);
        a.kind = i % 50 == 0 ? "link" : "image";
        a.url = i % 50 == 0 ? "https://maps.example.invalid/?q=47.4979,19.0402"
                            : "https://media.example.invalid/p/" + std::to_string(i) + ".jpg";
        a.title = i % 50 == 0 ? "Meeting point" : "";
        a.width = 1280;
        a.height = 960;
        m.Attachments.push_back(a);
      }
      // Message 26 replies to message 25, which an earlier pass has already stored.
      if (i % 25 == 1) m.ReplyTo = core::apiReply{"mid.$" + std::to_string(i - 1), "u2", "earlier words"};
      // Offset 0 and length 7 cover the word "Message" at the start of the text.
      if (i % 40 == 3) m.Mentions.push_back(core::apiMention{0, 7, "u3"});
      // The reaction and the edit below refer to the message by id, so it is stored before them.
      store->PutMessage(m);
      if (i % 7 == 0) store->SetReaction(m.ID, "u3", "\u2764", m.Timestamp + 5);
      if (i % 100 == 5) store->EditMessage(m.ID, m.Text + " (edited)");
    }
    // Pins messages 0, 997, 1994, 2991 and 3988, spread over the first part of the chat.
    for (int i = 0; i < 5; ++i) store->SetPinned(kThread, "mid.$" + std::to_string(i * 997), true, i + 1);
    rows = store->AllMessages(kThread);
    if (rows.size() != kMessages) std::abort();
    text = Project();
  }
  // Members are destroyed only after this body, so the store is reset by hand to close it before
  // its directory is deleted.
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // Works from the rows already in memory, and marks the page as having more although it holds the
  // whole chat.
  std::string Project() {
    core::apiMessagesPage page;
    page.messages = store->APIMessages(rows, kSelf);
    page.hasMore = true;
    return platform::json::Marshal(page).value();
  }
};

// Built at the first call, which main makes before any timing, so storing 10,000 messages is not
// measured.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Project(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    std::string out = f.Project();
    benchmark::DoNotOptimize(out);
  }
  // Both benchmarks count the length of the kept page per iteration, which makes their throughput
  // figures directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_Parse(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f.text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

BENCHMARK(BM_Project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"project/parse", "BM_Project", "BM_Parse"}},
                                 [] { F(); });
}
