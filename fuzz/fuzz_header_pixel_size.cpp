// Reads arbitrary bytes as the start of a PNG, WebP or JPEG picture.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/images/pixel_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)app::images::headerPixelSize(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
