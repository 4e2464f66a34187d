// Reads the input as a demo folder's demo.json, then answers every read
// request of the demo core with the input as the request's parameters.
#include <cstdint>
#include <string_view>

#include "app/shell/demo_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  app::shell::DemoCore core(app::shell::DemoCore::Options{"/demo", nullptr, nullptr, [](std::string_view) {}});
  (void)core.load(text);
  for (std::string_view method : {"threads.list", "messages.list", "messages.stored", "messages.search",
                                  "messages.pinned", "contacts.search", "userAgent", "messages.send"}) {
    (void)core.handle(method, text);
  }
  (void)core.message("m1");
  return 0;
}
