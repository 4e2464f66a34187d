// Pixel size of an image read from its header, for the three formats whose
// headers state it plainly: PNG, GIF and JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::mime {

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The width and height a PNG (IHDR), GIF (logical screen) or JPEG (first
// start-of-frame segment) header states; none for any other data and for a
// header cut short or malformed. Reads only what the header needs.
std::optional<ImageSize> ImageSizeOf(std::string_view data);

}  // namespace platform::mime
