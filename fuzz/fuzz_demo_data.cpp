// Reads the input as a demo folder's demo.json, then answers every read
// request of the demo core with the input as the request's parameters.
#include <cstdint>
#include <string_view>

#include "app/shell/demo_mode.h"
#include "platform/mainloop/env.h"

namespace {

// Time stands still and the log lines are dropped: a fuzz run is millions of
// inputs, most of which the load refuses with a line.
struct QuietEnv : platform::mainloop::FakeEnv {
  void log(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static QuietEnv env;
  app::shell::DemoCore core(env, app::shell::DemoCore::Options{"/demo", nullptr});
  (void)core.load(text);
  for (std::string_view method : {"threads.list", "messages.list", "messages.stored", "messages.search",
                                  "messages.pinned", "contacts.search", "userAgent", "messages.send"}) {
    (void)core.handle(method, text);
  }
  (void)core.message("m1");
  return 0;
}
