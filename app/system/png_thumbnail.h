// A picture as a small PNG: drawn into a 128 × 128 RGBA bitmap (stretched to
// fill it) and encoded in memory. Used for the search index's chat pictures
// and the recent-chats pictures. And a picture as PNG in its own size,
// encoded on a worker thread (the notifications' pictures).
#pragma once

#include <gdkmm/texture.h>

#include "app/images/job_queue.h"
#include "platform/mainloop/task.h"

#include <optional>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace app::system {

inline constexpr int kThumbnailSide = 128;

// PNG bytes, or none when the bitmap cannot be made or encoded.
std::optional<std::string> pngThumbnail(const Glib::RefPtr<Gdk::Texture>& image);
// The PNG bytes of a finished cairo image surface, the pixels cairo's own
// writer would give, compressed for speed; none when encoding fails. Any thread.
std::optional<std::string> encodePNG(cairo_surface_t* surface);
// `data` in zlib's format: one deflate block with codes made for it, whose
// only matches are runs of a repeated byte. Any thread.
std::string zlibRuns(const unsigned char* data, size_t size);
// The picture as PNG bytes in its own size, encoded on `jobs` (textures are
// immutable); empty when there is none or encoding fails. Main thread.
platform::mainloop::Task<std::string> pngBytes(images::JobQueue& jobs, Glib::RefPtr<Gdk::Texture> image);

}  // namespace app::system
