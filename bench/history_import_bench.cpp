// The history run's handling of a large script answer: 400 messages with
// 200 MiB of base64 pictures decoded as the script's result and cut into
// "web.importMessages" requests of at most 8 MiB of JSON each (every
// request's messages moved into it, written, and moved back), beside a
// baseline of one plain JSON parse and one writing of the same record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/model/json.h"
#include "app/model/params.h"
#include "app/web/history_import_run.h"
#include "bench/ratio_reporter.h"
#include "platform/json/json.h"

namespace {

using Importer = app::web::WebHistoryImporter;

constexpr int kMessages = 400;
constexpr size_t kPictureBytes = 200u * 1024 * 1024;

const std::string& Answer() {
  static const std::string text = [] {
    Importer::Result r;
    const size_t each = kPictureBytes / kMessages;
    std::string data(each, 'A');
    for (size_t i = 0; i < each; ++i) data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    for (int i = 0; i < kMessages; ++i) {
      Importer::Message m;
      m.domID = "t1@mid." + std::to_string((uint64_t{1750000000000 + uint64_t(i) * 1000} << 22) + 7);
      m.fromMe = i % 2 == 0;
      m.text = "message " + std::to_string(i) + " with a picture";
      m.images.push_back({data, "image/jpeg", 1280, 960});
      m.reactions.push_back({{"\u2764"}, 2});
      r.messages.push_back(std::move(m));
    }
    r.reachedStart = false;
    r.overlap = true;
    r.reacted = std::vector<Importer::Reacted>{};
    return *app::model::Encode(r);
  }();
  return text;
}

void BM_DecodeAndCutIntoRequests(benchmark::State& state) {
  const std::string& text = Answer();
  size_t requests = 0;
  for (auto _ : state) {
    auto result = app::model::Decode<Importer::Result>(text);
    if (!result) {
      state.SkipWithError("decode failed");
      break;
    }
    auto& messages = result->messages;
    for (auto [begin, end] : app::web::ImportBatches(messages, "t1", app::web::WebHistoryRun::kRequestLimit)) {
      auto first = messages.begin() + static_cast<std::ptrdiff_t>(begin);
      auto last = messages.begin() + static_cast<std::ptrdiff_t>(end);
      app::model::WebImportMessagesParams params{"t1", {}};
      params.messages.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      auto json = app::model::Encode(params);
      benchmark::DoNotOptimize(json);
      std::move(params.messages.begin(), params.messages.end(), first);
      ++requests;
    }
  }
  state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndWriteOnce(benchmark::State& state) {
  const std::string& text = Answer();
  static const Importer::Result decoded = *app::model::Decode<Importer::Result>(Answer());
  for (auto _ : state) {
    auto doc = platform::json::Document::Parse(text);
    benchmark::DoNotOptimize(doc);
    auto json = app::model::Encode(decoded);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_DecodeAndCutIntoRequests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteOnce)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"requests/parse+write", "BM_DecodeAndCutIntoRequests", "BM_ParseAndWriteOnce"}},
                                 [] { (void)Answer(); });
}
