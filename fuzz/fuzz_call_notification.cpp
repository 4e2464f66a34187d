// Decodes the input as the logged XML text of a call notification, as the
// call-log hook does, and works out the call's ID and start. Seeds:
// fuzz/seeds/fuzz_call_notification (the notifications of the call-log tests).
#include <cstdint>
#include <string_view>

#include "core/calls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)core::isCallNotificationRecord(0, input);
  if (auto n = core::parseCallNotification(input)) {
    (void)n->CallID();
    (void)core::callStart(*n);
  }
  return 0;
}
