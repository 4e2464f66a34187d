// Reading a file that is to be sent or shown, and decoding pictures through
// GdkPixbuf with the bound on the decoded size of app/images/decode.h. Any
// thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace app::compose {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// A directory, FIFO, device or socket offered as a file to send or show.
extern const platform::Error ErrNotRegularFile;

// The whole content of a regular file. Anything else (a directory, FIFO,
// device or socket) fails with ErrNotRegularFile without blocking on it.
platform::Result<std::string> readRegularFile(const std::filesystem::path& path);

// The picture in `bytes` with its embedded orientation applied; null when
// the bytes are no picture GdkPixbuf reads or state too many pixels. With
// `maxSide`, the longer side is at most that many pixels, and formats that
// can (JPEG) decode at the smaller size instead of decoding it all.
Pixbuf decodePicture(std::string_view bytes, std::optional<int> maxSide = std::nullopt);

// The orientation (1 to 8, as EXIF numbers them) stated by the content of a
// JPEG APP1 segment; 1 (upright) when it is no EXIF data or states none.
int exifOrientation(std::string_view app1);

}  // namespace app::compose
