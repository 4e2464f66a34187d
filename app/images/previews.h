// What the chat view needs when it opens the media viewer: a downscaled JPEG
// copy of a picture for the viewer, and the pixel size of a remote picture
// read from its first 64 KiB.
#pragma once

#include <gdkmm/texture.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/images/pixel_size.h"
#include "platform/http/plain_client.h"
#include "platform/mainloop/task.h"

namespace app::images {

// Writes `image`, drawn at `size` scaled so that its longer side is at most
// 6000 px (never enlarged), as a JPEG of quality 80 named "<name>-preview.jpg"
// ("/" in the name becomes "_", control characters are dropped) into the
// private folder "QuickLookPreviews" (mode 0700). Replaces a file of that
// name. None when the size is not finite or positive or writing fails. Any thread.
std::optional<std::filesystem::path> writeQuickLookPreview(const Glib::RefPtr<Gdk::Texture>& image,
                                                           const std::string& name, double width, double height);
// The same on a worker thread, resuming on the main loop.
platform::mainloop::Task<std::optional<std::filesystem::path>> makeQuickLookPreview(
    Glib::RefPtr<Gdk::Texture> image, std::string name, double width, double height);

// The size of the picture at `url`, from a request for its first 64 KiB
// (1.5 s at most): the header's size when it states one, else the size of
// what arrived, decoded. `settings` as for the image cache's downloads.
platform::mainloop::Task<std::optional<PixelSize>> remoteImagePixelSize(std::string url,
                                                                       platform::http::PlainSettings settings = {});

}  // namespace app::images
