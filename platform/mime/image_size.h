// Pixel size of an image read from its header (picture_header.h), for the
// three formats the core sends sizes of: PNG, GIF and JPEG.
#pragma once

#include <optional>
#include <string_view>

#include "platform/mime/picture_header.h"

namespace platform::mime {

using ImageSize = HeaderSize;

// The width and height a PNG (IHDR), GIF (logical screen) or JPEG (first
// start-of-frame segment) header states; none for any other data and for a
// header cut short or malformed. Reads only what the header needs.
std::optional<ImageSize> ImageSizeOf(std::string_view data);

}  // namespace platform::mime
