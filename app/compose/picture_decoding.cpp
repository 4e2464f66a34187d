#include "app/compose/picture_decoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/compose/outgoing_files.h"

namespace app::compose {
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

struct Sizing {
  std::optional<int> maxSide;
  bool tooLarge = false;
};

void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* s = static_cast<Sizing*>(data);
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxPicturePixels) {
    s->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // decode nothing big; the result is dropped
    return;
  }
  if (!s->maxSide || std::max(width, height) <= *s->maxSide) return;
  const double scale = double(*s->maxSide) / std::max(width, height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, int(std::lround(width * scale))),
                             std::max(1, int(std::lround(height * scale))));
}

}  // namespace

platform::Result<std::string> readRegularFile(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return platform::Fail("failed to open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return platform::Fail("failed to read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return platform::Fail(platform::Error::Wrap(ErrNotRegularFile, "%w: " + path.string()));
  std::string bytes;
  bytes.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail("failed to read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  return bytes;
}

Pixbuf decodePicture(std::string_view bytes, std::optional<int> maxSide) {
  if (bytes.empty()) return {};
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

}  // namespace app::compose
