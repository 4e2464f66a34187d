// Cold start of the demo application: each iteration runs the `orvane`
// program in demo mode on a fresh copy of the shipped demo folder until its
// first window has drawn its first frame (the program then quits by itself,
// --quit-after-first-frame). Timed from the fork to the process's end; the
// peak resident memory and the program's mean CPU time are reported as
// well. Goals on this machine's Xvfb: 300 ms and 150 MB.
//
// Two runs: GTK as it starts by default, and with GDK's OpenGL turned off
// (GDK_DEBUG=gl-disable). On Xvfb there is no GPU: GDK's GL set-up then
// starts Mesa's software renderer, which costs about a second and 60 MB
// although the drawing itself goes through cairo.
//
// Runs on the developer's display, or a private Xvfb when there is none, and
// on the desktop's session bus, or a private one when there is none: without
// a session bus GLib forks twice at start trying to launch one, which no
// desktop session pays.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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
  double cpuSeconds = 0;  // the program's own user and system time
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
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// A private session bus for the benchmark's runs, when there is none and dbus-daemon is installed.
struct PrivateSessionBus {
  PrivateSessionBus() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    FILE* out = popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char address[512] = {}, pidText[32] = {};
    bool ok = fgets(address, sizeof address, out) && fgets(pidText, sizeof pidText, out);
    pclose(out);
    if (!ok) return;
    std::string a(address);
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    pid = std::atoi(pidText);
    setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  pid_t pid = 0;
};

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  PrivateSessionBus bus;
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
  double peak = 0, cpu = 0;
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
    cpu += r.cpuSeconds;
  }
  state.counters["peak_MB"] = peak;
  // On a loaded machine the wall time mostly waits for a CPU; the program's own CPU time does not.
  state.counters["cpu_ms"] = n ? cpu * 1000 / n : 0;
  unsetenv("GDK_DEBUG");
}
BENCHMARK(BM_ColdStartToFirstFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
