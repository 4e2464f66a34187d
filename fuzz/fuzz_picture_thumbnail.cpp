// Reads arbitrary bytes as an attached picture decoded small (a JPEG straight
// through libjpeg with its EXIF orientation, anything else through the
// loader), and as the content of an EXIF segment. Checks the bound and the
// orientation's range.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/compose/picture_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int orientation = app::compose::exifOrientation(bytes);
  if (orientation < 1 || orientation > 8) std::abort();
  if (auto picture = app::compose::decodePicture(bytes, 64)) {
    if (std::max(gdk_pixbuf_get_width(picture.get()), gdk_pixbuf_get_height(picture.get())) > 64) std::abort();
  }
  return 0;
}
