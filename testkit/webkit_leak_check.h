// Under AddressSanitizer, a test process that has loaded WebKit skips the leak
// check at exit: LeakSanitizer's tracer, which stops every thread to scan
// their stacks, crashes on the threads of WebKit's JavaScript engine (not
// instrumented). Every test runs in a process of its own, so only the tests
// that load WebKit are left out; the other tests of a binary are still
// checked. Call NoteWebKitLoaded() before loading WebKit; a binary that calls
// it links webkit_leak_check.cpp, which answers LeakSanitizer's question.
#pragma once

namespace testkit {

void NoteWebKitLoaded();
// Whether NoteWebKitLoaded() has been called in this process.
bool WebKitLoaded();

}  // namespace testkit
