// Finds links in arbitrary text; every match must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text/link_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = 0;
  for (const auto& m : platform::text::LinkDetector::shared().find(text)) {
    if (m.offset < end || m.length == 0 || m.offset + m.length > text.size() || m.url.empty()) std::abort();
    end = m.offset + m.length;
  }
  return 0;
}
