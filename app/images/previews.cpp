/*
 * Turns a texture into a bounded JPEG on disk and finds the size of a remote picture. The
 * coroutines run their blocking part on one shared two-thread queue and resume on the main loop
 * through OnJobQueue. The preview goes from texture to RGB pixbuf, scaled pixbuf, encoded buffer
 * and atomically written file, and a failure at any of these stages yields no path.
 */
#include "app/images/previews.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "app/images/file_names.h"
#include "app/images/job_queue.h"
#include "platform/mainloop/executor.h"

namespace app::images {

namespace fs = std::filesystem;
using platform::mainloop::MainExecutor;
using platform::mainloop::Resumer;
using platform::mainloop::Task;

namespace {

using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

// Allocated once and never deleted, so no static destructor joins its workers at exit.
JobQueue& PreviewJobs() {
  static JobQueue& jobs = *new JobQueue("image-preview", 2);
  return jobs;
}


// The texture's pixels as an opaque RGB pixbuf (alpha dropped, as the copy has none).
Pixbuf RgbPixbuf(GdkTexture* texture) {
  int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
  if (w <= 0 || h <= 0) return {nullptr, &g_object_unref};
  // Widened before multiplying: 30000 by 30000 pixels need 3.6 billion bytes, more than an int
  // holds.
  std::vector<guchar> rgba(static_cast<size_t>(w) * h * 4);
  gdk_texture_download(texture, rgba.data(), static_cast<gsize>(w) * 4);  // cairo ARGB32, premultiplied
  Pixbuf out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h), &g_object_unref);
  if (!out) return out;
  guchar* dst = gdk_pixbuf_get_pixels(out.get());
  int stride = gdk_pixbuf_get_rowstride(out.get());
  for (int y = 0; y < h; ++y) {
    const guchar* s = rgba.data() + static_cast<size_t>(y) * w * 4;
    // Rows are stepped by the rowstride, since the pixbuf may pad them: 5 pixels take 15 bytes but
    // a row of 16.
    guchar* d = dst + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      // One native-endian ARGB32 value per pixel.
      uint32_t px;
      std::memcpy(&px, s + x * 4, 4);
      // Shifts work on the value, so byte order does not matter: 0xFF112233 gives 0x11, 0x22,
      // 0x33. Colours stay premultiplied, so a fully transparent pixel comes out black.
      d[x * 3 + 0] = static_cast<guchar>((px >> 16) & 0xFF);
      d[x * 3 + 1] = static_cast<guchar>((px >> 8) & 0xFF);
      d[x * 3 + 2] = static_cast<guchar>(px & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> writeQuickLookPreview(const Glib::RefPtr<Gdk::Texture>& image, const std::string& name,
                                              double width, double height) {
  if (!image || !std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  // A size of 12000 by 3000 gives s = 0.5 and 6000 by 1500. At 60000 by 3 the height rounds to 0,
  // which the lower limit below raises to 1.
  double s = std::min(6000.0 / std::max(width, height), 1.0);
  int tw = std::max(1, static_cast<int>(std::lround(width * s)));
  int th = std::max(1, static_cast<int>(std::lround(height * s)));
  Pixbuf source = RgbPixbuf(image->gobj());
  if (!source) return std::nullopt;
  Pixbuf scaled(gdk_pixbuf_scale_simple(source.get(), tw, th, GDK_INTERP_BILINEAR), &g_object_unref);
  if (!scaled) return std::nullopt;
  auto folder = privateFolder("QuickLookPreviews");
  if (!folder) return std::nullopt;
  std::string base = name;
  for (char& c : base) {
    if (c == '/') c = '_';
  }
  fs::path file = *folder / (safeFileName(base) + "-preview.jpg");
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &size, "jpeg", nullptr, "quality", "80", nullptr)) {
    return std::nullopt;
  }
  // The view borrows the encoder's buffer, so it is freed only after the write.
  auto written = writeFileAtomically(file, std::string_view(buffer, size));
  g_free(buffer);
  if (!written) return std::nullopt;
  return file;
}

Task<std::optional<fs::path>> makeQuickLookPreview(Glib::RefPtr<Gdk::Texture> image, std::string name, double width,
                                                   double height) {
  OnJobQueue<std::optional<fs::path>> job{&PreviewJobs(), [image, name, width, height] {
    return writeQuickLookPreview(image, name, width, height);
  }};
  auto out = co_await job;
  co_return out;
}

Task<std::optional<PixelSize>> remoteImagePixelSize(std::string url, platform::http::PlainSettings settings) {
  if (!settings.allow_address) settings.allow_address = &platform::http::IsPublicAddress;
  OnJobQueue<std::optional<PixelSize>> job{&PreviewJobs(), [url, settings]() -> std::optional<PixelSize> {
    platform::http::PlainClient client(settings);
    platform::http::Request request{"GET", url, {{"Range", "bytes=0-65535"}}};
    request.body_limit = size_t{32} << 20;  // a server that ignores the range sends the whole picture
    // The time limit starts when a worker takes the job, so waiting in the queue does not count
    // towards it.
    auto ctx = platform::WithTimeout(platform::Background(), std::chrono::milliseconds(1500));
    auto response = client.Do(ctx, request);
    if (!response || response->body_error) return std::nullopt;
    if (auto size = headerPixelSize(response->body)) return size;
    return imagePixelSize(response->body);
  }};
  auto out = co_await job;
  co_return out;
}

}  // namespace app::images
