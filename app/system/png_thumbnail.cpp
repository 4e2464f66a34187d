#include "app/system/png_thumbnail.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace app::system {
namespace {

// How the pictures are compressed: libdeflate's fastest level over rows
// filtered by the row above. At cairo's defaults (zlib's level 6, every
// filter tried on every row) encoding a 128 x 128 photo took most of a
// publication's time; these files are a few per chat, rewritten as pictures
// change, and read back whole by the widget, so speed counts more than the
// last bytes. Filtered by the row above, a drawn disc's flat colour and a
// photo's smooth areas both become runs; libdeflate's level 1 compresses
// them in half the time of zlib's run-length strategy, into smaller files.
constexpr int kDeflateLevel = 1;
constexpr unsigned char kFilterUp = 2;

// Whether every pixel of an ARGB32 surface is opaque: it is written as RGB,
// as cairo's own writer does. Two pixels a step.
bool Opaque(const unsigned char* data, int width, int height, int stride) {
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
  for (int y = 0; y < height; ++y) {
    const unsigned char* line = data + static_cast<ptrdiff_t>(y) * stride;
    int x = 0;
    uint64_t all = kAlphas;
    for (; x + 2 <= width; x += 2) {
      uint64_t two;
      std::memcpy(&two, line + static_cast<ptrdiff_t>(x) * 4, sizeof two);
      all &= two;
    }
    if ((all & kAlphas) != kAlphas) return false;
    for (; x < width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
      if ((pixel >> 24) != 0xFF) return false;
    }
  }
  return true;
}

// A pixel's red, green and blue as the bytes of a little-endian word, red
// first (the fourth byte is the pixel's alpha).
uint32_t RGBBytes(uint32_t pixel) { return (std::byteswap(pixel) >> 8) | (pixel & 0xFF000000); }

// A row of cairo's native-endian premultiplied pixels as PNG's RGBA (or RGB)
// bytes, unpremultiplied with the same rounding as cairo's own PNG writer.
// `out` has a byte to spare after the row: each pixel is stored as a word.
void ConvertRow(const unsigned char* line, int width, bool alpha, unsigned char* out) {
  static_assert(std::endian::native == std::endian::little);
  if (!alpha) {
    for (int x = 0; x < width; ++x, out += 3) {
      uint32_t pixel;
      std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
      const uint32_t bytes = RGBBytes(pixel);
      std::memcpy(out, &bytes, sizeof bytes);
    }
    return;
  }
  for (int x = 0; x < width; ++x, out += 4) {
    uint32_t pixel;
    std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
    const uint32_t a = pixel >> 24;
    uint32_t bytes = 0;
    if (a == 0xFF) {
      bytes = RGBBytes(pixel);
    } else if (a != 0) {
      const uint32_t r = (((pixel >> 16) & 0xFF) * 255 + a / 2) / a;
      const uint32_t g = (((pixel >> 8) & 0xFF) * 255 + a / 2) / a;
      const uint32_t b = ((pixel & 0xFF) * 255 + a / 2) / a;
      // A colour above its alpha (not valid premultiplied) keeps its low byte, as cairo's.
      bytes = (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16) | (a << 24);
    }
    std::memcpy(out, &bytes, sizeof bytes);
  }
}

// `to` is `row` less `above`, byte by byte modulo 256, sixteen bytes a step
// where SSE2 is there, else eight: the high bits are set aside so that no
// byte borrows from the next.
void SubtractRow(unsigned char* to, const unsigned char* row, const unsigned char* above, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_sub_epi8(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, row + i, 8);
    std::memcpy(&b, above + i, 8);
    const uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(to + i, &d, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<unsigned char>(row[i] - above[i]);
}

// Bytes left uninitialised: every one is written before it is read.
std::unique_ptr<unsigned char[]> Buffer(size_t size) { return std::unique_ptr<unsigned char[]>(new unsigned char[size]); }

// The rows as PNG's image data before compression, (rowBytes + 1) * height
// bytes: each row's filter byte, then its bytes less those of the row above.
std::unique_ptr<unsigned char[]> FilteredRows(const unsigned char* data, int width, int height, int stride, bool alpha,
                                              size_t rowBytes) {
  auto out = Buffer((rowBytes + 1) * static_cast<size_t>(height));
  // A byte to spare after each row for ConvertRow's last word.
  std::vector<unsigned char> rows[2] = {std::vector<unsigned char>(rowBytes + 1, 0),
                                        std::vector<unsigned char>(rowBytes + 1)};
  for (int y = 0; y < height; ++y) {
    const auto& above = rows[y % 2];
    auto& row = rows[(y + 1) % 2];
    ConvertRow(data + static_cast<ptrdiff_t>(y) * stride, width, alpha, row.data());
    unsigned char* to = out.get() + (rowBytes + 1) * static_cast<size_t>(y);
    *to = kFilterUp;
    SubtractRow(to + 1, row.data(), above.data(), rowBytes);
  }
  return out;
}

void PutBigEndian(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}

// A chunk: its length, type, data and the CRC of type and data.
void PutChunk(std::string& out, const char type[4], const unsigned char* data, size_t size) {
  PutBigEndian(out, static_cast<uint32_t>(size));
  const size_t typeAt = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  PutBigEndian(out, libdeflate_crc32(0, out.data() + typeAt, size + 4));
}

// One compressor for each thread that encodes (a compressor is not shared).
libdeflate_compressor* Compressor() {
  struct Owned {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    ~Owned() { libdeflate_free_compressor(compressor); }
  };
  thread_local Owned owned;
  return owned.compressor;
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
  libdeflate_compressor* compressor = Compressor();
  if (!compressor) return std::nullopt;
  const bool alpha = format == CAIRO_FORMAT_ARGB32 && !Opaque(data, width, height, stride);
  const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3);
  const size_t rawSize = (rowBytes + 1) * static_cast<size_t>(height);
  const auto rows = FilteredRows(data, width, height, stride, alpha, rowBytes);
  const size_t bound = libdeflate_zlib_compress_bound(compressor, rawSize);
  auto compressed = Buffer(bound);
  const size_t size = libdeflate_zlib_compress(compressor, rows.get(), rawSize, compressed.get(), bound);
  if (size == 0) return std::nullopt;

  constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::string png(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  png.reserve(sizeof kSignature + 25 + size + 12 + 12);
  // Width, height, 8 bits a sample, RGBA or RGB, deflate, adaptive filters, not interlaced.
  unsigned char header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(static_cast<uint32_t>(width) >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = alpha ? 6 : 2;
  PutChunk(png, "IHDR", header, sizeof header);
  PutChunk(png, "IDAT", compressed.get(), size);
  PutChunk(png, "IEND", nullptr, 0);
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
