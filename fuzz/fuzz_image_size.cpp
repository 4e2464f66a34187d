// Reads arbitrary bytes as an image header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mime/image_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)platform::mime::ImageSizeOf(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
