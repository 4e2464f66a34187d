// Linked into a package's test binary that is not run under ThreadSanitizer
// when the package has a threaded one beside it (see orvane_package in
// cmake/orvane.cmake): a test there that starts a thread of our code
// (std::thread and what is built on it, or a direct pthread_create) stops the
// binary at once, naming the test, so its file is found and named in the
// package's THREADED_TESTS. Threads the system libraries start for themselves
// (GLib's, GTK's, WebKit's) are left alone.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Whether a thread that starts in `start` is one of our code's: the start
// routine lies in this program or in the C++ library (std::thread's).
bool StartsOwnThread(void* (*start)(void*)) {
  Dl_info here{};
  Dl_info there{};
  if (dladdr(reinterpret_cast<void*>(&StartsOwnThread), &here) == 0 ||
      dladdr(reinterpret_cast<void*>(start), &there) == 0 || there.dli_fname == nullptr) {
    return false;
  }
  return there.dli_fbase == here.dli_fbase || std::strstr(there.dli_fname, "libstdc++") != nullptr;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (StartsOwnThread(start)) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr,
                 "%s%s%s started a thread, but this test binary is not run under ThreadSanitizer: "
                 "name its file in THREADED_TESTS of its package (see orvane_package in cmake/orvane.cmake)\n",
                 test != nullptr ? test->test_suite_name() : "A test", test != nullptr ? "." : "",
                 test != nullptr ? test->name() : "");
    std::abort();
  }
  return create(thread, attr, start, arg);
}
