// Runs arbitrary text as a banner reply and looks for a listing in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/listing.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::log::SetDefault(platform::log::Logger::Discard());
    return true;
  }();
  (void)quiet;
  auto rows = core::decodeBanners(std::string_view(reinterpret_cast<const char*>(data), size));
  if (rows) (void)core::listingItemID(*rows, 555);
  return 0;
}
