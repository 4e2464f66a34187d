// Cold start of the demo application: each iteration runs the `orvane`
// program in demo mode on a fresh copy of the shipped demo folder until its
// first window has drawn its first frame (the program then quits by itself,
// --quit-after-first-frame). Timed from the fork to the process's end; the
// peak resident memory of each run is reported as well. Goals on this
// machine's Xvfb: 300 ms and 150 MB.
//
// Two runs: GTK as it starts by default, and with GDK's OpenGL turned off
// (GDK_DEBUG=gl-disable). On Xvfb there is no GPU: GDK's GL set-up then
// starts Mesa's software renderer, which costs about a second and 60 MB
// although the drawing itself goes through cairo.
//
// Runs on the developer's display, or a private Xvfb when there is none.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "testkit/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  bool ok = false;
  double seconds = 0;
  double peakMB = 0;
};

Run StartOnce(const fs::path& folder) {
  std::vector<std::string> args = {ORVANE_APP_BINARY, "--demo", folder.string(), "--quit-after-first-frame"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  std::string why;
  if (!testkit::UseTestDisplay(&why)) {
    state.SkipWithError(("no display: " + why).c_str());
    return;
  }
  testkit::TempDir dir{"orvane-coldstart"};
  // The program's own folders (defaults, data) stay inside the benchmark's folder.
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  bool withoutGL = state.range(0) == 1;
  if (withoutGL) {
    setenv("GDK_DEBUG", "gl-disable", 1);
  } else {
    unsetenv("GDK_DEBUG");
  }
  state.SetLabel(withoutGL ? "GL disabled" : "default");
  double peak = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path folder = dir.path() / ("demo-" + std::to_string(n++));
    fs::copy(ORVANE_DEMO_DIR, folder, fs::copy_options::recursive);
    state.ResumeTiming();
    Run r = StartOnce(folder);
    if (!r.ok) {
      state.SkipWithError("the application did not start and quit cleanly");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peakMB);
  }
  state.counters["peak_MB"] = peak;
  unsetenv("GDK_DEBUG");
}
BENCHMARK(BM_ColdStartToFirstFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
