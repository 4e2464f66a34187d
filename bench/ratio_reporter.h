// A console reporter that keeps one wall time and one CPU time per benchmark
// (the median when the runs are repeated, else the single run) and, after the
// usual table, prints both ratios of each pair it was given.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string label;
    std::string numerator;
    std::string denominator;
  };
  explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& p : pairs_) {
      auto a = times_.find(p.numerator);
      auto b = times_.find(p.denominator);
      if (a == times_.end() || b == times_.end() || b->second.wall <= 0 || b->second.cpu <= 0) continue;
      std::printf("ratio %-28s = %.2f wall, %.2f cpu\n", p.label.c_str(), a->second.wall / b->second.wall,
                  a->second.cpu / b->second.cpu);
    }
  }

 private:
  struct Times {
    double wall = 0;
    double cpu = 0;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, Times> times_;
  std::set<std::string> medians_;
};

// The main() of a benchmark program: parses the flags, runs `prepare` (fixtures
// built before any timing), runs the benchmarks and prints the pairs' ratios.
inline int RunBenchmarksWithRatios(int argc, char** argv, std::vector<RatioReporter::Pair> ratios,
                                   const std::function<void()>& prepare = {}) {
  benchmark::Initialize(&argc, argv);
  if (prepare) prepare();
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
