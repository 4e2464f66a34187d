// A console host for the core: each line read from standard input is handed
// to VoRequest; each text the core delivers is printed on its own line.
// After the input ends it waits until every request has been answered (or the
// output has been quiet for a few seconds) and exits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/vo.h"

namespace {

std::mutex out_mu;
std::atomic<long> responses{0};
std::atomic<long long> last_output_ms{0};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnCoreText(const char* json) {
  std::lock_guard lock(out_mu);
  std::fputs(json, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (std::strncmp(json, "{\"type\":\"response\"", 18) == 0) ++responses;
  last_output_ms = NowMs();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  long quiet_ms = 3000;
  if (const char* q = std::getenv("ORVANE_CONSOLE_QUIET_MS")) quiet_ms = std::atol(q);
  last_output_ms = NowMs();
  VoStart(argv[1], OnCoreText);
  long requests = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    VoRequest(line.c_str());
    ++requests;
  }
  while (responses < requests && NowMs() - last_output_ms < quiet_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(out_mu);
    std::fflush(stdout);
  }
  return 0;  // the exit stops the core and waits for its threads
}
