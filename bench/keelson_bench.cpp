// Step-program interpreter cost against the cost of parsing the program text,
// both with nlohmann and with the project's own step-value parser. All three
// benchmarks use the same text: 10,000 insertMessage calls in one block.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_reporter.h"
#include "parlox/keelson/keelson.h"
#include "parlox/table/table.h"

namespace {

using parlox::keelson::FieldKind;

constexpr int kCalls = 10000;

// One call with an argument of the row's own kind at every position: 64-bit
// integers through I64_FROM_STRING as the service sends them, strings, booleans,
// NULL_VALUE steps for any-kind fields, and nulls for unnamed positions.
std::string Call(int n) {
  const auto& type = parlox::table::RowTypeOf<parlox::table::KSInsertMessage>();
  int last = 0;
  for (const auto& f : type.fields) last = std::max(last, f.position);
  std::vector<std::string> args(last + 1, "null");
  for (const auto& f : type.fields) {
    std::string p = std::to_string(f.position);
    switch (f.kind) {
      case FieldKind::kInt64: args[f.position] = "[19,\"" + std::to_string(1700000000000LL + n * 97 + f.position) + "\"]"; break;
      case FieldKind::kString:
        if (f.position % 3 == 0) args[f.position] = "\"value " + p + " of message " + std::to_string(n) + "\"";
        break;
      case FieldKind::kBool: args[f.position] = f.position % 2 ? "true" : "false"; break;
      case FieldKind::kAny: args[f.position] = "[9]"; break;
      default: break;
    }
  }
  std::string out = "[5,\"insertMessage\"";
  for (const auto& a : args) out += "," + a;
  return out + "]";
}

const std::string& Program() {
  static const std::string text = [] {
    std::string s = "[1";
    for (int i = 0; i < kCalls; ++i) s += "," + Call(i);
    return s + "]";
  }();
  return text;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Program();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseStepValue(benchmark::State& state) {
  const std::string& text = Program();
  for (auto _ : state) {
    auto v = parlox::keelson::ParseStepValue(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The interpreter alone: the program is parsed once; the filled table is freed outside the timing.
void BM_Decode(benchmark::State& state) {
  auto program = parlox::keelson::ParseStepValue(Program());
  if (!program) {
    state.SkipWithError("program does not parse");
    return;
  }
  const auto deps = parlox::table::SPToDepMap(std::vector<std::string>{"insertMessage"});
  for (auto _ : state) {
    auto table = std::make_unique<parlox::table::KSTable>();
    parlox::keelson::NewKeelsonDecoder(deps, table.get())->Decode(*program);
    if (table->KSInsertMessage.size() != kCalls) state.SkipWithError("rows missing");
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCalls);
}

}  // namespace

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStepValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv, {{"decode/nlohmann parse", "BM_Decode", "BM_NlohmannParse"},
                                              {"decode/own parse", "BM_Decode", "BM_ParseStepValue"},
                                              {"own parse/nlohmann parse", "BM_ParseStepValue", "BM_NlohmannParse"}});
}
