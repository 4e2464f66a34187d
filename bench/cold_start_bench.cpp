// Cold start of the demo application: each iteration runs the `orvane`
// program in demo mode on a fresh copy of the shipped demo folder until its
// first window has drawn its first frame (the program then quits by itself,
// --quit-after-first-frame). Timed from the fork to the process's end; the
// peak resident memory and the program's mean CPU time are reported as
// well, and apart from the end the first frame: the wall time until the
// program reports it (frame_ms) and the main thread's CPU time up to it as
// the program reports it (frame_main_cpu_ms; exit_main_cpu_ms counts to the
// process's end, the quit's tear-down included). Goals on this machine's
// Xvfb: 300 ms of main-thread CPU to the first frame and 150 MB.
//
// Two runs: GTK as it starts by default, and with GDK's OpenGL turned off
// (GDK_DEBUG=gl-disable). On Xvfb there is no GPU: GDK's GL set-up then
// starts Mesa's software renderer, which costs about a second and 60 MB
// although the drawing itself goes through cairo.
//
// A third run starts on a demo folder of 10,000 chats (the shipped chats
// repeated, ten messages each). Goals: main-thread CPU to the first frame
// within 1 s, peak within 200 MB.
//
// Runs on the developer's display, or a private Xvfb when there is none, and
// on the desktop's session bus, or a private one when there is none: without
// a session bus GLib forks twice at start trying to launch one, which no
// desktop session pays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  double mainThreadSeconds = 0;  // the main thread's own user and system time
  double firstFrameSeconds = 0;  // from the fork to the first frame's report
  double firstFrameMainSeconds = 0;  // the main thread's CPU time up to its first frame
};

// Reads the program's standard output up to its first-frame line (or its
// end); the main thread's CPU milliseconds it reports, or a negative number.
double ReadFirstFrame(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    auto line = text.find("first-frame main-cpu-ms=");
    if (line != std::string::npos) {
      auto end = text.find('\n', line);
      if (end != std::string::npos) return std::atof(text.c_str() + line + 24);
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The main thread's user and system time of an exited, not yet reaped
// process (its thread entry outlives the other threads until the reaping).
double MainThreadSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Run StartOnce(const fs::path& folder) {
  std::vector<std::string> args = {ORVANE_APP_BINARY, "--demo", folder.string(), "--quit-after-first-frame"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];  // the program's standard output; only its copy on fd 1 stays open in it
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {};
  }
  double firstFrameMs = ReadFirstFrame(out[0]);
  auto firstFrame = std::chrono::steady_clock::now();
  // The rest of its output is drained so that the program never blocks on a full pipe.
  char sink[512];
  for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = read(out[0], sink, sizeof sink);
  close(out[0]);
  siginfo_t exited{};
  if (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) != 0) return {};
  double mainThread = MainThreadSeconds(pid);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.mainThreadSeconds = mainThread;
  r.firstFrameSeconds = std::chrono::duration<double>(firstFrame - start).count();
  r.firstFrameMainSeconds = firstFrameMs / 1000;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && firstFrameMs >= 0;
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

// The shipped demo folder with its chats repeated up to `chats`, each with
// its base chat's messages repeated up to ten.
void WriteLargeDemo(const fs::path& folder, int chats) {
  std::ifstream in(fs::path(ORVANE_DEMO_DIR) / "demo.json");
  auto demo = nlohmann::json::parse(in);
  auto baseChats = demo["conversations"];
  auto baseMessages = demo["messages"];
  nlohmann::json conversations = nlohmann::json::array(), messages = nlohmann::json::object();
  for (int i = 0; i < chats; ++i) {
    const auto& base = baseChats[static_cast<size_t>(i) % baseChats.size()];
    std::string id = std::to_string(700'000'000 + i);
    auto c = base;
    c["id"] = id;
    c["lastActivity"] = base["lastActivity"].get<int64_t>() - int64_t{60'000} * i;
    conversations.push_back(c);
    auto from = baseMessages.find(base["id"].get<std::string>());
    if (from == baseMessages.end() || from->empty()) continue;
    nlohmann::json list = nlohmann::json::array();
    for (int m = 0; m < 10; ++m) {
      auto msg = (*from)[static_cast<size_t>(m) % from->size()];
      msg["id"] = id + "-" + std::to_string(m);
      msg["threadID"] = id;
      msg["timestamp"] = c["lastActivity"].get<int64_t>() - int64_t{1'000} * (10 - m);
      list.push_back(msg);
    }
    messages[id] = list;
  }
  demo["conversations"] = conversations;
  demo["messages"] = messages;
  std::ofstream(folder / "demo.json") << demo.dump();
}

// WriteLargeDemo in a child process of its own: its document of the whole
// demo takes hundreds of megabytes, and the peak resident memory reported
// for a started program includes this process's own peak (posix_spawn shares
// this process's memory until the program is executed, and the kernel
// counts that memory's high-water mark for the child). Returns whether it worked.
bool MakeLargeDemo(const fs::path& folder, int chats) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int code = 1;
    try {
      WriteLargeDemo(folder, chats);
      code = 0;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  bool withoutGL = state.range(0) >= 1;
  bool large = state.range(0) == 2;
  if (withoutGL) {
    setenv("GDK_DEBUG", "gl-disable", 1);
  } else {
    unsetenv("GDK_DEBUG");
  }
  state.SetLabel(large ? "GL disabled, 10,000 chats" : withoutGL ? "GL disabled" : "default");
  double peak = 0, cpu = 0, mainThread = 0, firstFrame = 0, firstFrameMain = 0;
  fs::path source = ORVANE_DEMO_DIR;
  if (large) {
    source = dir.path() / "large-demo";
    fs::copy(ORVANE_DEMO_DIR, source, fs::copy_options::recursive);
    if (!MakeLargeDemo(source, 10'000)) {
      state.SkipWithError("the large demo could not be written");
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path folder = dir.path() / ("demo-" + std::to_string(n++));
    fs::copy(source, folder, fs::copy_options::recursive);
    state.ResumeTiming();
    Run r = StartOnce(folder);
    if (!r.ok) {
      state.SkipWithError("the application did not start and quit cleanly");
      return;
    }
    state.SetIterationTime(r.seconds);
    peak = std::max(peak, r.peakMB);
    cpu += r.cpuSeconds;
    mainThread += r.mainThreadSeconds;
    firstFrame += r.firstFrameSeconds;
    firstFrameMain += r.firstFrameMainSeconds;
  }
  state.counters["peak_MB"] = peak;
  // On a loaded machine the wall time mostly waits for a CPU; the program's own CPU time does not.
  state.counters["cpu_ms"] = n ? cpu * 1000 / n : 0;
  // To the first frame and to the process's end (the quit's tear-down included) apart.
  state.counters["frame_ms"] = n ? firstFrame * 1000 / n : 0;
  state.counters["frame_main_cpu_ms"] = n ? firstFrameMain * 1000 / n : 0;
  state.counters["exit_main_cpu_ms"] = n ? mainThread * 1000 / n : 0;
  unsetenv("GDK_DEBUG");
}
BENCHMARK(BM_ColdStartToFirstFrame)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
