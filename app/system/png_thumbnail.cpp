#include "app/system/png_thumbnail.h"

#include <cairo.h>
#include <gdk/gdk.h>

namespace app::system {

std::optional<std::string> encodePNG(cairo_surface_t* surface) {
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return png;
}

std::optional<std::string> pngThumbnail(const Glib::RefPtr<Gdk::Texture>& image) {
  if (!image) return std::nullopt;
  int iw = image->get_width(), ih = image->get_height();
  if (iw <= 0 || ih <= 0) return std::nullopt;
  cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kThumbnailSide, kThumbnailSide);
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  std::optional<std::string> out;
  if (cairo_surface_status(bitmap) == CAIRO_STATUS_SUCCESS && cairo_surface_status(pixels) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(pixels);
    gdk_texture_download(image->gobj(), cairo_image_surface_get_data(pixels),
                         static_cast<gsize>(cairo_image_surface_get_stride(pixels)));
    cairo_surface_mark_dirty(pixels);
    cairo_t* cr = cairo_create(bitmap);
    cairo_scale(cr, static_cast<double>(kThumbnailSide) / iw, static_cast<double>(kThumbnailSide) / ih);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded border
    cairo_paint(cr);
    bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(bitmap);
    if (drawn) out = encodePNG(bitmap);
  }
  cairo_surface_destroy(pixels);
  cairo_surface_destroy(bitmap);
  return out;
}

platform::mainloop::Task<std::string> pngBytes(images::JobQueue& jobs, Glib::RefPtr<Gdk::Texture> image) {
  if (!image) co_return std::string();
  images::OnJobQueue<std::string> encoding{&jobs, [image] {
    GBytes* bytes = gdk_texture_save_to_png_bytes(image->gobj());
    if (!bytes) return std::string();
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string png(data, size);
    g_bytes_unref(bytes);
    return png;
  }};
  co_return co_await encoding;
}

}  // namespace app::system
