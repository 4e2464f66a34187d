/*
 * Asks the shared header reader for a size with WebP switched off.
 */
#include "platform/mime/image_size.h"

namespace platform::mime {

std::optional<ImageSize> ImageSizeOf(std::string_view data) {
  return ReadPictureHeader(data, {.png = true, .gif = true, .webp = false, .jpeg = true});
}

}  // namespace platform::mime
