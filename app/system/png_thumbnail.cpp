#include "app/system/png_thumbnail.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace app::system {
namespace {

// How the pictures are compressed: zlib's run-length matches alone over rows
// filtered by the row above. At cairo's defaults (level 6, every filter tried
// on every row) encoding a 128 x 128 photo took most of a publication's
// time; these files are a few per chat, rewritten as pictures change, and
// read back whole by the widget, so speed counts more than the last bytes.
// Filtered by the row above, a drawn disc's flat colour and a photo's smooth
// areas both become runs, which Z_RLE finds without searching for matches:
// fewer instructions than the fastest level's search and smaller files than
// rows filtered by their left neighbour.
constexpr int kZlibLevel = 1;
constexpr int kZlibStrategy = Z_RLE;
constexpr int kRowFilters = PNG_FILTER_UP;

// One image surface's pixels, and a row's worth of room for them as PNG bytes.
struct Pixels {
  const unsigned char* data;
  int width, height, stride;
  bool alpha;          // written with alpha: ARGB32 with a pixel not opaque
  unsigned char* row;  // width * 4 bytes
};

// Whether every pixel of an ARGB32 surface is opaque: it is written as RGB,
// as cairo's own writer does.
bool Opaque(const unsigned char* data, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    const unsigned char* line = data + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
      if ((pixel >> 24) != 0xFF) return false;
    }
  }
  return true;
}

// A row of cairo's native-endian premultiplied pixels as PNG's RGBA (or RGB)
// bytes, unpremultiplied with the same rounding as cairo's own PNG writer.
void ConvertRow(const Pixels& p, int y, unsigned char* out) {
  const unsigned char* line = p.data + static_cast<ptrdiff_t>(y) * p.stride;
  for (int x = 0; x < p.width; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
    uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    if (!p.alpha) {
      out[0] = static_cast<unsigned char>(r);
      out[1] = static_cast<unsigned char>(g);
      out[2] = static_cast<unsigned char>(b);
      out += 3;
      continue;
    }
    uint32_t a = pixel >> 24;
    if (a == 0) {
      r = g = b = 0;
    } else if (a != 0xFF) {
      r = (r * 255 + a / 2) / a;
      g = (g * 255 + a / 2) / a;
      b = (b * 255 + a / 2) / a;
    }
    out[0] = static_cast<unsigned char>(r);
    out[1] = static_cast<unsigned char>(g);
    out[2] = static_cast<unsigned char>(b);
    out[3] = static_cast<unsigned char>(a);
    out += 4;
  }
}

void Append(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void NoFlush(png_structp) {}
[[noreturn]] void Failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void NoWarning(png_structp, png_const_charp) {}

void WriteImage(png_structp writer, png_infop info, const Pixels& p) {
  png_set_IHDR(writer, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               p.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(writer, kZlibLevel);
  png_set_compression_strategy(writer, kZlibStrategy);
  png_set_filter(writer, PNG_FILTER_TYPE_BASE, kRowFilters);
  png_write_info(writer, info);
  for (int y = 0; y < p.height; ++y) {
    ConvertRow(p, y, p.row);
    png_write_row(writer, p.row);
  }
  png_write_end(writer, info);
}

// False when libpng reported an error (it jumps back here).
bool Write(png_structp writer, png_infop info, const Pixels& p) {
  if (setjmp(png_jmpbuf(writer))) return false;
  WriteImage(writer, info, p);
  return true;
}

std::optional<std::string> CairoPNG(cairo_surface_t* surface) {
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

}  // namespace

std::optional<std::string> encodePNG(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return CairoPNG(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  if ((format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) || width <= 0 || height <= 0) {
    return CairoPNG(surface);
  }
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data) return std::nullopt;
  std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
  const Pixels pixels{data, width, height, stride,
                      format == CAIRO_FORMAT_ARGB32 && !Opaque(data, width, height, stride), row.data()};
  std::string png;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Failed, NoWarning);
  if (!writer) return std::nullopt;
  png_infop info = png_create_info_struct(writer);
  bool written = false;
  if (info) {
    png_set_write_fn(writer, &png, Append, NoFlush);
    written = Write(writer, info, pixels);
  }
  png_destroy_write_struct(&writer, &info);
  if (!written) return std::nullopt;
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
