#include "app/images/pixel_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace app::images {
namespace {

uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Big16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Little16(const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t Little24(const unsigned char* p) { return Little16(p) | (uint32_t{p[2]} << 16); }
uint32_t Little32(const unsigned char* p) { return Little24(p) | (uint32_t{p[3]} << 24); }

std::optional<PixelSize> Sized(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return PixelSize{w, h};
}

}  // namespace

std::optional<PixelSize> headerPixelSize(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = std::min<size_t>(bytes.size(), 65536);
  if (n < 5) return std::nullopt;
  if (n >= 24 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return Sized(Big32(b + 16), Big32(b + 20));
  if (n >= 30 && bytes.substr(0, 4) == "RIFF") {
    if (bytes.substr(8, 7) != "WEBPVP8") return std::nullopt;
    switch (b[15]) {
      case 'X':
        return PixelSize{1 + int64_t{Little24(b + 24)}, 1 + int64_t{Little24(b + 27)}};
      case 'L': {
        uint32_t v = Little32(b + 21);
        return PixelSize{1 + int64_t{v & 0x3FFF}, 1 + int64_t{(v >> 14) & 0x3FFF}};
      }
      case ' ':
        return Sized(Little16(b + 26) & 0x3FFF, Little16(b + 28) & 0x3FFF);
      default:
        return std::nullopt;
    }
  }
  if (b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 9 < n) {
    if (b[i] != 0xFF) return std::nullopt;
    unsigned char m = b[i + 1];
    if (m == 0xFF) {
      i += 1;
    } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      return Sized(Big16(b + i + 7), Big16(b + i + 5));
    } else {
      i += 2 + Big16(b + i + 2);
    }
  }
  return std::nullopt;
}

std::optional<PixelSize> imagePixelSize(std::string_view bytes) {
  struct Probe {
    int width = 0, height = 0;
  } probe;
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), &g_object_unref);
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* p = static_cast<Probe*>(data);
                     p->width = w;
                     p->height = h;
                     // Only the size is wanted: decode a thumbnail, so that a
                     // header stating a huge size allocates nothing large.
                     gdk_pixbuf_loader_set_size(l, std::min(w, 16), std::min(h, 16));
                   }),
                   &probe);
  gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  auto size = Sized(static_cast<uint32_t>(std::max(probe.width, 0)), static_cast<uint32_t>(std::max(probe.height, 0)));
  if (!size) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (const char* orientation = pixbuf ? gdk_pixbuf_get_option(pixbuf, "orientation") : nullptr) {
    if (std::atoi(orientation) > 4) std::swap(size->width, size->height);
  }
  return size;
}

}  // namespace app::images
