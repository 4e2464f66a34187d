// The pixel size a picture's header states, read without decoding: PNG
// (IHDR), GIF (logical screen), WebP (lossy, lossless, extended) and JPEG
// (the first start-of-frame segment). The callers' entry points choose the
// formats they take (image_size.h, app/images/pixel_size.h). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::mime {

struct PictureFormats {
  bool png = true;
  bool gif = true;
  bool webp = true;
  bool jpeg = true;
};

struct HeaderSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const HeaderSize&) const = default;
};

// The width and height the header of one of `formats` states (a side may be
// 0 where the format allows it); none for any other data and for a header
// cut short or malformed. Reads only what the header needs.
std::optional<HeaderSize> ReadPictureHeader(std::string_view data, PictureFormats formats = {});

}  // namespace platform::mime
