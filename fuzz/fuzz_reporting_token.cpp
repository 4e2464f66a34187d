// Selects the reporting-token content of the input as a serialised message,
// with the whole field list and with a one-level list. Seeds:
// fuzz/seeds/fuzz_reporting_token (messages of the reporting-token tests).
#include <cstdint>
#include <string_view>

#include "kolvanic/message_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string content = kolvanic::getReportingToken(input);
  // What is kept is made of whole fields of the input, so it is never longer.
  if (content.size() > input.size()) __builtin_trap();
  static const std::vector<kolvanic::reportingField> flat = {{1, false, {}}, {2, false, {}}};
  (void)kolvanic::extractReportingTokenContent(input, flat);
  return 0;
}
