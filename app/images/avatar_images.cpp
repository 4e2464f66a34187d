/*
 * Decodes avatar pictures from file URLs and keeps the textures in a map by URL. The asynchronous
 * form wraps the same blocking look-up in a finished task, while the shared instance handed out is
 * the image cache.
 */
#include "app/images/avatar_images.h"

#include <gtk/gtk.h>

#include "app/images/image_cache.h"

namespace app::images {

Glib::RefPtr<Gdk::Texture> FileAvatarImages::cachedImage(const std::string& url) {
  if (auto it = decoded_.find(url); it != decoded_.end()) return it->second;
  if (!url.starts_with("file://")) return {};
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (!path) return {};
  GdkTexture* texture = gdk_texture_new_from_filename(path, nullptr);
  g_free(path);
  // Failures are not stored, so a file that turns up later is found on the next call.
  if (!texture) return {};
  auto wrapped = Glib::wrap(texture);  // takes the reference
  decoded_[url] = wrapped;
  return wrapped;
}

platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> FileAvatarImages::image(const std::string& url) {
  return platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>>::Ready(cachedImage(url));
}

// The shared image cache: downloads and keeps remote pictures too.
AvatarImages& sharedAvatarImages() { return sharedImageCache(); }

}  // namespace app::images
