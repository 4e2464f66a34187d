// Reading one JSON object with many keys into a record, beside nlohmann::json
// parsing the same text. Reading is linear in the number of keys: the 40,000
// keys case takes about ten times the 4,000 keys case.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/json/json.h"

namespace {

// Names just two of the keys in the text, so nearly all the input is keys the record has no field
// for, and Unmarshal has to accept those for the benchmark to run.
struct Envelope {
  int64_t id = 0;
  std::string method;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &Envelope::id), Field("method", &Envelope::method)};
  }
};

// `n` counts the extra keys: ManyKeys(2) gives {"id":1,"method":"userAgent","key0":0,"key1":1}.
// Each pair brings its own leading comma, which is valid because two members always precede it.
std::string ManyKeys(int n) {
  std::string text = R"({"id":1,"method":"userAgent")";
  for (int i = 0; i < n; ++i) text += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  return text;
}

void Read(benchmark::State& state, int keys) {
  const std::string text = ManyKeys(keys);
  for (auto _ : state) {
    // Made anew each pass, so no read reuses the string storage of the one before.
    Envelope e;
    if (!platform::json::Unmarshal(text, e)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Nlohmann(benchmark::State& state, int keys) {
  const std::string text = ManyKeys(keys);
  for (auto _ : state) {
    // The whole tree is built and, as `doc` dies at the end of the pass, freed within the timing.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadObject4k(benchmark::State& state) { Read(state, 4'000); }
void BM_ReadObject40k(benchmark::State& state) { Read(state, 40'000); }
void BM_NlohmannObject40k(benchmark::State& state) { Nlohmann(state, 40'000); }

BENCHMARK(BM_ReadObject4k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadObject40k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannObject40k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the functions registered above. In the second ratio, quadratic reading
  // would show near 100 instead of 10.
  return RunBenchmarksWithRatios(argc, argv, {{"read 40k keys/nlohmann", "BM_ReadObject40k", "BM_NlohmannObject40k"},
                                              {"read 40k keys/4k keys", "BM_ReadObject40k", "BM_ReadObject4k"}});
}
