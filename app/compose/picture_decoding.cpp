#include "app/compose/picture_decoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "app/compose/picture_scaling.h"
#include "app/images/decode.h"

namespace app::compose {

const platform::Error ErrNotRegularFile = platform::Error::Sentinel("not a regular file");

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct LoaderUnref {
  void operator()(GdkPixbufLoader* l) const { g_object_unref(l); }
};

struct Dims {
  int width = 0;
  int height = 0;
};

// A picture of `width` × `height` brought within `maxSide`, keeping its aspect.
Dims Bounded(int width, int height, int maxSide) {
  if (std::max(width, height) <= maxSide) return {width, height};
  const double scale = double(std::max(1, maxSide)) / std::max(width, height);
  return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

bool TooManyPixels(int64_t width, int64_t height) {
  return width <= 0 || height <= 0 || width * height > images::kMaxDecodedPixels;
}

struct Sizing {
  std::optional<int> maxSide;
  bool tooLarge = false;
};

void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* s = static_cast<Sizing*>(data);
  if (TooManyPixels(width, height)) {
    s->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // decode nothing big; the result is dropped
    return;
  }
  if (!s->maxSide) return;
  const Dims size = Bounded(width, height, *s->maxSide);
  if (size.width != width || size.height != height) gdk_pixbuf_loader_set_size(loader, size.width, size.height);
}

Pixbuf DecodeWithLoader(std::string_view bytes, std::optional<int> maxSide) {
  std::unique_ptr<GdkPixbufLoader, LoaderUnref> loader(gdk_pixbuf_loader_new());
  Sizing sizing{maxSide};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared), &sizing);
  constexpr size_t kChunk = 256 * 1024;
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size() && !sizing.tooLarge; at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, nullptr);
  }
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  if (!ok || sizing.tooLarge) return {};
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return {};
  // A new reference, turned upright when the picture says it was taken rotated.
  return Pixbuf(gdk_pixbuf_apply_embedded_orientation(decoded));
}

// A JPEG thumbnail straight from libjpeg: decoded at the smallest of its
// scales (1/8, 1/4, 1/2, 1) that still covers the bounded size, and shrunk
// from there by area. Unlike the loader, it reads the bytes where they are
// and shrinks with a plain area average in fixed point.

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
// Warnings (damaged data, a file cut short) are not printed: such a picture is
// shown as far as it decodes, libjpeg filling in the rest, as the loader does.
void OnJpegMessage(j_common_ptr) {}

enum class JpegOutcome {
  decoded,
  refused,  // too many pixels: no picture
  other,    // anything this path does not take (CMYK, unreadable data): the loader decides
};

// What outlives a jump out of libjpeg belongs to the caller.
struct JpegJob {
  std::string_view bytes;
  int maxSide = 0;
  Pixbuf picture;                     // at the bounded size
  std::unique_ptr<uint8_t[]> scaled;  // at the decoder's scale, when that is larger
  std::vector<JSAMPROW> rows;
  int orientation = 1;
};

bool IsJpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

int OrientationOf(jpeg_saved_marker_ptr marker) {
  for (; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    const std::string_view data(reinterpret_cast<const char*>(marker->data), marker->data_length);
    if (data.starts_with(std::string_view("Exif\0\0", 6))) return exifOrientation(data);
  }
  return 1;
}

// libjpeg reports errors by a long jump back here: this frame holds no object
// with a destructor.
JpegOutcome DecodeJpeg(JpegJob& job) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);  // destroyable even when creating it fails
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = OnJpegError;
  errors.mgr.output_message = OnJpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::other;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(job.bytes.data()), job.bytes.size());
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  if (TooManyPixels(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::refused;
  }
  if (cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_GRAYSCALE &&
      cinfo.jpeg_color_space != JCS_RGB) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::other;
  }
  cinfo.out_color_space = JCS_RGB;
  const Dims size = Bounded(int(cinfo.image_width), int(cinfo.image_height), job.maxSide);
  cinfo.scale_num = 1;
  for (unsigned denom : {8u, 4u, 2u, 1u}) {
    cinfo.scale_denom = denom;
    jpeg_calc_output_dimensions(&cinfo);
    if (int(cinfo.output_width) >= size.width && int(cinfo.output_height) >= size.height) break;
  }
  jpeg_start_decompress(&cinfo);
  const int width = int(cinfo.output_width), height = int(cinfo.output_height);
  job.picture.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size.width, size.height));
  if (!job.picture || cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::other;
  }
  // Straight into the picture when the decoder's scale is the bounded size.
  const bool direct = width == size.width && height == size.height;
  uint8_t* pixels = gdk_pixbuf_get_pixels(job.picture.get());
  size_t stride = size_t(gdk_pixbuf_get_rowstride(job.picture.get()));
  if (!direct) {
    stride = size_t(width) * 3;
    job.scaled = std::make_unique_for_overwrite<uint8_t[]>(stride * size_t(height));
    pixels = job.scaled.get();
  }
  job.rows.resize(size_t(height));
  for (int y = 0; y < height; ++y) job.rows[size_t(y)] = pixels + size_t(y) * stride;
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, job.rows.data() + cinfo.output_scanline, cinfo.output_height - cinfo.output_scanline);
  }
  job.orientation = OrientationOf(cinfo.marker_list);  // gone after the finish
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (!direct) {
    scaleRgbByArea({pixels, width, height, stride},
                   {gdk_pixbuf_get_pixels(job.picture.get()), size.width, size.height,
                    size_t(gdk_pixbuf_get_rowstride(job.picture.get()))});
  }
  return JpegOutcome::decoded;
}

uint32_t Read16(const unsigned char* p, bool little) {
  return little ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[0]} << 8 | uint32_t{p[1]};
}
uint32_t Read32(const unsigned char* p, bool little) {
  return little ? Read16(p, true) | Read16(p + 2, true) << 16 : Read16(p, false) << 16 | Read16(p + 2, false);
}

}  // namespace

platform::Result<std::string> readRegularFile(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return platform::Fail("failed to open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return platform::Fail("failed to read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return platform::Fail(platform::Error::Wrap(ErrNotRegularFile, "%w: " + path.string()));
  // Read straight into the string, one byte past the stated size so that the
  // end shows without growing it; a file that grows meanwhile is read whole.
  std::string bytes;
  size_t capacity = size_t(st.st_size) + 1;
  for (;;) {
    const size_t have = bytes.size();
    if (have == capacity) capacity *= 2;
    ssize_t n = 0;
    int error = 0;
    bytes.resize_and_overwrite(capacity, [&](char* p, size_t) {
      do n = ::read(in.fd, p + have, capacity - have);
      while (n < 0 && errno == EINTR);
      if (n < 0) error = errno;
      return have + size_t(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return platform::Fail("failed to read " + path.string() + ": " + std::strerror(error));
    if (n == 0) break;
  }
  return bytes;
}

Pixbuf decodePicture(std::string_view bytes, std::optional<int> maxSide) {
  if (bytes.empty()) return {};
  if (maxSide && IsJpeg(bytes)) {
    JpegJob job;
    job.bytes = bytes;
    job.maxSide = *maxSide;
    switch (DecodeJpeg(job)) {
      case JpegOutcome::refused:
        return {};
      case JpegOutcome::other:
        break;
      case JpegOutcome::decoded:
        if (job.orientation == 1) return std::move(job.picture);
        // Turned upright by the same code as the loader's pictures.
        gdk_pixbuf_set_option(job.picture.get(), "orientation", std::to_string(job.orientation).c_str());
        return Pixbuf(gdk_pixbuf_apply_embedded_orientation(job.picture.get()));
    }
  }
  return DecodeWithLoader(bytes, maxSide);
}

int exifOrientation(std::string_view app1) {
  constexpr std::string_view kExif("Exif\0\0", 6);
  if (!app1.starts_with(kExif)) return 1;
  // A TIFF header, then the first directory: a count and 12-byte entries.
  const auto* tiff = reinterpret_cast<const unsigned char*>(app1.data() + kExif.size());
  const size_t n = app1.size() - kExif.size();
  if (n < 8) return 1;
  bool little = false;
  if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
  else if (tiff[0] != 'M' || tiff[1] != 'M') return 1;
  if (Read16(tiff + 2, little) != 42) return 1;
  const size_t directory = Read32(tiff + 4, little);
  if (directory > n - 2) return 1;
  const size_t entries = Read16(tiff + directory, little);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = directory + 2 + i * 12;
    if (at + 12 > n) break;
    if (Read16(tiff + at, little) != 0x0112) continue;
    constexpr uint32_t kShort = 3;
    if (Read16(tiff + at + 2, little) != kShort || Read32(tiff + at + 4, little) < 1) return 1;
    const uint32_t value = Read16(tiff + at + 8, little);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

}  // namespace app::compose
