// Avatar pictures for views under test that need none: nothing is in memory
// and every load ends at once without a picture, as the image cache's do for
// a URL it may not read.
#pragma once

#include <gdkmm/texture.h>

#include <string>

#include "app/images/avatar_images.h"
#include "platform/mainloop/task.h"

namespace app::images {

struct NoPictures : AvatarImages {
  Glib::RefPtr<Gdk::Texture> cachedImage(const std::string&) override { return {}; }
  platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> image(const std::string&) override {
    co_return Glib::RefPtr<Gdk::Texture>();
  }
};

}  // namespace app::images
