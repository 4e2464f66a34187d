// Under AddressSanitizer, a test process that has loaded WebKit skips the leak
// check at exit: LeakSanitizer's tracer, which stops every thread to scan
// their stacks, crashes on the threads of WebKit's JavaScript engine (not
// instrumented). Every test runs in a process of its own, so only the tests
// that load WebKit are left out; the other tests of a binary are still
// checked. Include this header in one source file of a test binary and call
// NoteWebKitLoaded() before loading WebKit.
#pragma once

#include <atomic>

namespace testkit {

inline std::atomic<bool>& WebKitLoaded() {
  static std::atomic<bool> loaded{false};
  return loaded;
}
inline void NoteWebKitLoaded() { WebKitLoaded() = true; }

}  // namespace testkit

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return testkit::WebKitLoaded().load() ? 1 : 0; }
#endif
