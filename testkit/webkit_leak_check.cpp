#include "testkit/webkit_leak_check.h"

#include <atomic>

namespace testkit {

namespace {
std::atomic<bool> webkit_loaded{false};
}  // namespace

void NoteWebKitLoaded() { webkit_loaded = true; }
bool WebKitLoaded() { return webkit_loaded.load(); }

}  // namespace testkit

// One definition per program, here, beside the function whose call links it:
// LeakSanitizer asks at exit whether to check, and a process that loaded
// WebKit answers no.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return testkit::WebKitLoaded() ? 1 : 0; }
#endif
