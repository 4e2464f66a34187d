// Pixel sizes of pictures without decoding them: the size PNG, WebP and JPEG
// headers state (platform/mime/picture_header.h), and the size of a whole
// picture honouring its EXIF orientation. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app::images {

struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size stated in the header of a PNG, WebP (lossy, lossless, extended)
// or JPEG picture, read from at most its first 64 KiB; none for other data,
// a zero side or a header cut short. The EXIF orientation is not applied.
std::optional<PixelSize> headerPixelSize(std::string_view bytes);

// The size of a whole picture in any format the image loaders read; width and
// height swapped when its EXIF orientation turns it by a quarter (5 to 8).
// None when it does not decode far enough to tell.
std::optional<PixelSize> imagePixelSize(std::string_view bytes);

}  // namespace app::images
