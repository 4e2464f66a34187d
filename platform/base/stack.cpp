/*
 * Turns the calling thread's return addresses into text, using symbol names where the lookup works
 * and raw addresses otherwise.
 */
#include "platform/base/stack.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

std::string CurrentStack(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (names != nullptr) {
      out += names[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
  }
  // All names share one allocation, so one free releases them.
  std::free(names);
  return out;
}

}  // namespace platform
