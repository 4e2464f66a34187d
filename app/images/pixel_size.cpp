/*
 * Two ways to learn a picture's size: a parse of the stated header, and a GdkPixbuf loader fed the
 * whole data, which also gives access to the EXIF orientation. Both pass their numbers through one
 * check that turns a zero side into no size.
 */
#include "app/images/pixel_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/mime/picture_header.h"

namespace app::images {
namespace {

std::optional<PixelSize> Sized(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return PixelSize{w, h};
}

}  // namespace

std::optional<PixelSize> headerPixelSize(std::string_view bytes) {
  auto size = platform::mime::ReadPictureHeader(bytes.substr(0, std::min<size_t>(bytes.size(), 65536)),
                                                {.png = true, .gif = false, .webp = true, .jpeg = true});
  if (!size) return std::nullopt;
  return Sized(size->width, size->height);
}

std::optional<PixelSize> imagePixelSize(std::string_view bytes) {
  struct Probe {
    int width = 0, height = 0;
  } probe;
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), &g_object_unref);
  // The handler gets the stated size before any scaling, so the probe holds the full size while
  // the pixbuf is at most 16 by 16.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* p = static_cast<Probe*>(data);
                     p->width = w;
                     p->height = h;
                     // Only the size is wanted: decode a thumbnail, so that a
                     // header stating a huge size allocates nothing large.
                     gdk_pixbuf_loader_set_size(l, std::min(w, 16), std::min(h, 16));
                   }),
                   &probe);
  // Errors are ignored here: data cut short may still have announced its size. If it did not, the
  // probe stays 0 by 0 and Sized gives none.
  gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  auto size = Sized(static_cast<uint32_t>(std::max(probe.width, 0)), static_cast<uint32_t>(std::max(probe.height, 0)));
  if (!size) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (const char* orientation = pixbuf ? gdk_pixbuf_get_option(pixbuf, "orientation") : nullptr) {
    // With orientation 6, a stored 4000 by 3000 is returned as 3000 by 4000.
    if (std::atoi(orientation) > 4) std::swap(size->width, size->height);
  }
  return size;
}

}  // namespace app::images
