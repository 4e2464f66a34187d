#include "app/images/decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace app::images {
namespace {

using Loader = std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)>;

struct Stated {
  int width = 0, height = 0;
  bool seen = false;
};

void OnStatedSize(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* s = static_cast<Stated*>(data);
  s->width = width;
  s->height = height;
  s->seen = true;
  gdk_pixbuf_loader_set_size(loader, 1, 1);
}

// The size a picture's header states, reading no further than the header.
Stated StatedSize(std::string_view bytes) {
  Stated s;
  Loader loader(gdk_pixbuf_loader_new(), &g_object_unref);
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnStatedSize), &s);
  constexpr size_t kChunk = 4096;
  for (size_t at = 0; at < bytes.size() && !s.seen; at += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - at);
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, nullptr)) break;
  }
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  return s;
}

// Whether a PNG's chunks run whole from the signature to its IEND chunk.
bool PngComplete(std::string_view b) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!b.starts_with(kSignature)) return false;
  size_t at = kSignature.size();
  while (b.size() - at >= 12) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > b.size() - at - 12) return false;
    if (b.substr(at + 4, 4) == "IEND") return true;
    at += 12 + size_t{length};
  }
  return false;
}

// GTK 4.8's own PNG and TIFF loaders leak their buffers when a file breaks
// off, so a PNG goes to GDK only when its chunks are whole and TIFF goes
// through GdkPixbuf, which frees everything on a failure.
bool GdkReads(std::string_view b) { return PngComplete(b) || b.starts_with("\xFF\xD8"); }

bool IsPng(std::string_view b) { return b.starts_with("\x89PNG"); }

}  // namespace

Glib::RefPtr<Gdk::Texture> decodeImage(std::string_view bytes, int64_t maxPixels) {
  if (bytes.empty()) return {};
  Stated stated = StatedSize(bytes);
  if (!stated.seen || stated.width <= 0 || stated.height <= 0) return {};
  if (int64_t{stated.width} * stated.height > maxPixels) return {};
  GdkTexture* texture = nullptr;
  if (IsPng(bytes) && !PngComplete(bytes)) return {};
  if (GdkReads(bytes)) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    texture = gdk_texture_new_from_bytes(data, nullptr);
    g_bytes_unref(data);
  } else {
    Loader loader(gdk_pixbuf_loader_new(), &g_object_unref);
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                      nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf) texture = gdk_texture_new_for_pixbuf(pixbuf);
  }
  if (!texture) return {};
  return Glib::wrap(texture);  // takes the reference
}

Glib::RefPtr<Gdk::Texture> decodeImageFile(const std::filesystem::path& file, int64_t maxPixels) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return {};
  auto texture = decodeImage(std::string_view(contents, length), maxPixels);
  g_free(contents);
  return texture;
}

}  // namespace app::images
