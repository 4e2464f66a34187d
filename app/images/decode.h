// Decoding downloaded or stored picture bytes into textures, with a limit
// on the decoded size so that a crafted header cannot exhaust memory. Any
// thread.
#pragma once

#include <gdkmm/texture.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace app::images {

// Pictures stating more pixels than this are not decoded, wherever they come from.
inline constexpr int64_t kMaxDecodedPixels = 100'000'000;

// PNG and JPEG through GDK's own loaders, other formats (TIFF, GIF, WebP …)
// through the GdkPixbuf loaders; null for bytes that are no picture, a PNG
// that breaks off, or whose stated size exceeds `maxPixels`.
Glib::RefPtr<Gdk::Texture> decodeImage(std::string_view bytes, int64_t maxPixels = kMaxDecodedPixels);
// The same for the content of a file; null when it cannot be read.
Glib::RefPtr<Gdk::Texture> decodeImageFile(const std::filesystem::path& file, int64_t maxPixels = kMaxDecodedPixels);

}  // namespace app::images
