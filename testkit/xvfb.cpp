#include "testkit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {
namespace {

// The Xvfb child of this process; stopped by the static destructor at exit.
class XvfbServer {
 public:
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!runtimeDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtimeDir_, ec);
    }
  }

  bool Start(std::string* why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(why, "pipe failed");
    // The write end must survive exec in the child: hand it a copy without CLOEXEC.
    int childFd = ::fcntl(fds[1], F_DUPFD, 3);
    ::close(fds[1]);
    if (childFd < 0) {
      ::close(fds[0]);
      return Fail(why, "dup failed");
    }
    std::string fdText = std::to_string(childFd);
    std::vector<std::string> args = {"Xvfb",       "-displayfd", fdText, "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls here. Xvfb ends with this process even
      // when it dies without running destructors (a crash, a sanitizer's
      // halt); its output never reaches the test's pipes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    ::close(childFd);
    if (pid < 0) {
      ::close(fds[0]);
      return Fail(why, "fork failed");
    }
    pid_ = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 15000) <= 0) break;
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return Fail(why, "Xvfb did not report a display (is the xvfb package installed?)");
    number.resize(number.find('\n'));
    Use(number);
    return true;
  }

  // Sets the environment for the Xvfb server on display `number`, started
  // here or by the test command.
  void Use(const std::string& number) {
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 0);
    if (::getenv("XDG_RUNTIME_DIR") == nullptr) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-xdg-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) {
        runtimeDir_ = tmpl;
        ::setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
      }
    }
  }

 private:
  static bool Fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
  }
  pid_t pid_ = -1;
  std::string runtimeDir_;
};

// The display number of the Xvfb server that the test command lent this
// test (scripts/test starts one per test slot, and ctest hands each running
// test a slot of its own through its resource "displays": the variable holds
// "id:<display number>,slots:1"), or "" when none was lent.
std::string LentDisplay() {
  const char* lent = ::getenv("CTEST_RESOURCE_GROUP_0_DISPLAYS");
  if (lent == nullptr) return "";
  std::string text = lent;
  if (text.rfind("id:", 0) != 0) return "";
  std::string number = text.substr(3, text.find(',') - 3);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
  return number;
}

}  // namespace

bool UseTestDisplay(std::string* why) {
  static std::mutex mu;
  static XvfbServer server;
  static bool ready = false;
  static std::string failure;
  std::lock_guard lock(mu);
  // GTK's in-process accessibility context: no bus, and the accessible
  // roles, names and states that tests check are really kept.
  ::setenv("GTK_A11Y", "test", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  if (!ready && failure.empty()) {
    const char* x = ::getenv("DISPLAY");
    const char* wl = ::getenv("WAYLAND_DISPLAY");
    std::string lent = LentDisplay();
    if ((x && *x) || (wl && *wl)) {
      ready = true;
    } else if (!lent.empty()) {
      server.Use(lent);
      ready = true;
    } else if (server.Start(&failure)) {
      ready = true;
    }
  }
  if (!ready && why) *why = failure;
  return ready;
}

}  // namespace testkit
