// Reads arbitrary text as the registration site's answers: the account's
// device-identity list (whose keys are then decoded) and the registration's
// answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parlox/e2ee.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parlox::ICDCFetchResponse fetched;
  if (platform::json::Unmarshal(text, fetched)) {
    if (auto keys = fetched.DeviceIdentityBytes()) {
      for (const auto& k : *keys) {
        if (k.size() != 32) __builtin_trap();
      }
      (void)parlox::calculateIdentitiesHash(*keys);
    }
  }
  parlox::ICDCRegisterResponse registered;
  (void)platform::json::Unmarshal(text, registered);
  return 0;
}
