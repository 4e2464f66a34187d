// The history run's handling of a large script answer: 400 messages with
// 200 MiB of base64 pictures decoded as the script's result (the answer's
// text handed over, as the page hands it to the run) and cut into
// "web.importMessages" requests of at most 8 MiB of JSON each (every
// request's messages moved into it, written, and moved back), beside a
// baseline of one plain JSON parse and one writing of the same record.
// Goal: at most 1.5 times the baseline, and no more than two copies of the
// picture data alive at once. Beside it, the decoding alone and the cutting
// and writing of the requests alone, each on the calling thread (where the
// run did it before) and on the run's worker thread (the main thread's share).
//
// Under callgrind (--collect-atstart=no) only the measured calls are counted,
// not the copy of the answer that the run receives ready-made. A counting
// operator new gives each side's peak of live heap above what was live before
// its call, as a multiple of the answer's size ("copies").
#include <benchmark/benchmark.h>
#include <glib.h>
#include <malloc.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/model/json.h"
#include "app/images/job_queue.h"
#include "app/model/params.h"
#include "app/web/history_import_run.h"
#include "bench/ratio_reporter.h"
#include "platform/json/json.h"

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void Count(void* p) {
  if (!p) return;
  size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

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

// The peak of live heap since `base`, in copies of the answer.
double Copies(size_t base) {
  return static_cast<double>(peak.load() - base) / static_cast<double>(Answer().size());
}

// Cuts the messages into requests and writes each on the calling thread, as
// the run did before (every request's messages moved into it and back); the
// number of requests.
size_t WriteRequestsHere(std::vector<Importer::Message>& messages) {
  size_t requests = 0;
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
  return requests;
}

void BM_DecodeAndCutIntoRequests(benchmark::State& state) {
  const std::string& text = Answer();
  size_t requests = 0;
  double copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t base = live.load();
    std::string handed = text;  // the page's answer, which the run receives
    peak.store(live.load());
    state.ResumeTiming();
    CALLGRIND_TOGGLE_COLLECT;
    auto result = app::web::DecodeImportResult(std::move(handed));
    if (!result) {
      CALLGRIND_TOGGLE_COLLECT;
      state.SkipWithError("decode failed");
      break;
    }
    requests += WriteRequestsHere(result->messages);
    CALLGRIND_TOGGLE_COLLECT;
    copies = std::max(copies, Copies(base));
  }
  state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.counters["copies"] = copies;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndWriteOnce(benchmark::State& state) {
  const std::string& text = Answer();
  static const Importer::Result decoded = *app::model::Decode<Importer::Result>(Answer());
  double copies = 0;
  for (auto _ : state) {
    const size_t base = live.load();
    peak.store(base);
    CALLGRIND_TOGGLE_COLLECT;
    auto doc = platform::json::Document::Parse(text);
    benchmark::DoNotOptimize(doc);
    auto json = app::model::Encode(decoded);
    benchmark::DoNotOptimize(json);
    CALLGRIND_TOGGLE_COLLECT;
    copies = std::max(copies, Copies(base));
  }
  state.counters["copies"] = copies;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The decoding alone, on the calling thread (where the run decoded before)
// and handed to the run's decoder thread with the caller waiting on the main
// loop: the CPU column of the second is the main thread's share.
void BM_DecodeOnTheCallingThread(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string handed = Answer();
    state.ResumeTiming();
    auto result = app::web::DecodeImportResult(std::move(handed));
    if (!result) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_DecodeOnTheDecoderThread(benchmark::State& state) {
  app::images::JobQueue decoder("history decode", 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string handed = Answer();
    state.ResumeTiming();
    auto decode = [](app::images::JobQueue* jobs, std::string text) -> platform::mainloop::Task<bool> {
      app::images::OnJobQueue<bool> job{jobs, [text = std::move(text)]() mutable {
                                          return app::web::DecodeImportResult(std::move(text)).has_value();
                                        }};
      auto ok = co_await job;
      co_return ok;
    }(&decoder, std::move(handed));
    while (!decode.Done()) g_main_context_iteration(nullptr, TRUE);
    if (!decode.Get()) state.SkipWithError("decode failed");
  }
}

// The answer's messages, decoded once; the requests move them out and back.
std::vector<Importer::Message>& Decoded() {
  static std::vector<Importer::Message> messages = std::move(app::web::DecodeImportResult(Answer())->messages);
  return messages;
}

// The cutting and writing of the requests on the calling thread (where the
// run did it before) and on the run's worker thread with the caller waiting
// on the main loop: the CPU column of the second is the main thread's share.
void BM_WriteRequestsOnTheCallingThread(benchmark::State& state) {
  auto& messages = Decoded();
  for (auto _ : state) WriteRequestsHere(messages);
}

void BM_WriteRequestsOnTheWorkerThread(benchmark::State& state) {
  app::images::JobQueue worker("history json", 1);
  auto& messages = Decoded();
  for (auto _ : state) {
    auto write = [](app::images::JobQueue& jobs, std::vector<Importer::Message>& all) -> platform::mainloop::Task<bool> {
      auto cutting = app::web::ImportBatchesOn(jobs, all, "t1", app::web::WebHistoryRun::kRequestLimit);
      auto batches = co_await cutting;
      if (!batches) co_return false;
      for (const auto& batch : *batches) {
        auto encoding = app::web::EncodeImportRequest(jobs, "t1", all, batch);
        auto json = co_await encoding;
        if (!json) co_return false;
        benchmark::DoNotOptimize(json);
      }
      co_return true;
    }(worker, messages);
    while (!write.Done()) g_main_context_iteration(nullptr, TRUE);
    if (!write.Get()) state.SkipWithError("writing failed");
  }
}

BENCHMARK(BM_DecodeAndCutIntoRequests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnTheCallingThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnTheDecoderThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequestsOnTheCallingThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequestsOnTheWorkerThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndWriteOnce)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"requests/parse+write (goal <= 1.5)", "BM_DecodeAndCutIntoRequests",
                                   "BM_ParseAndWriteOnce"},
                                  {"decoder thread/calling thread", "BM_DecodeOnTheDecoderThread",
                                   "BM_DecodeOnTheCallingThread"},
                                  {"requests: worker thread/calling thread", "BM_WriteRequestsOnTheWorkerThread",
                                   "BM_WriteRequestsOnTheCallingThread"}},
                                 [] { (void)Decoded(); });
}
