// Where avatars get their pictures: what a view asks. The image cache
// (image_cache.h) is the one that serves them. Main thread.
#pragma once

#include <gdkmm/texture.h>

#include <string>

#include "platform/mainloop/task.h"

namespace app::images {

// `cachedImage` answers at once and never downloads; `image` may take its time.
class AvatarImages {
 public:
  virtual ~AvatarImages() = default;
  virtual Glib::RefPtr<Gdk::Texture> cachedImage(const std::string& url) = 0;
  virtual platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> image(const std::string& url) = 0;
};

}  // namespace app::images
