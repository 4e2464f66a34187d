// A console host for the core: each line read from standard input is handed
// to VoRequest; each text the core delivers is printed on its own line.
// It reads until the input ends, however long the input takes and however
// long its lines are, then waits until every request that gets a response has
// had it, and exits.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/vo.h"

namespace {

std::mutex out_mu;
std::condition_variable answered;
long responses = 0;  // guarded by out_mu

void OnCoreText(const char* json) {
  std::lock_guard lock(out_mu);
  std::fputs(json, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (std::strncmp(json, "{\"type\":\"response\"", 18) == 0) {
    ++responses;
    answered.notify_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  VoStart(argv[1], OnCoreText);
  long expected = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Texts that get no response (not JSON, a wrong id or method) are not waited for.
    if (core::ResponseID(line)) ++expected;
    VoRequest(line.c_str());
  }
  std::unique_lock lock(out_mu);
  answered.wait(lock, [&] { return responses >= expected; });
  std::fflush(stdout);
  return 0;  // the exit stops the core and waits for its threads
}
