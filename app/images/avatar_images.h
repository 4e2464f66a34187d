// Where avatars get their pictures. AvatarImages is what a view asks;
// FileAvatarImages serves local files until the shared image cache (which
// downloads and keeps pictures) takes this role. Main thread.
#pragma once

#include <gdkmm/texture.h>

#include <map>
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

// Pictures that are local files (file:// URLs, as the demo data and
// downloaded media have), decoded once and kept. Other URLs give nothing.
class FileAvatarImages : public AvatarImages {
 public:
  Glib::RefPtr<Gdk::Texture> cachedImage(const std::string& url) override;
  platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> image(const std::string& url) override;

 private:
  std::map<std::string, Glib::RefPtr<Gdk::Texture>> decoded_;
};

// The process's pictures, for views given none.
AvatarImages& sharedAvatarImages();

}  // namespace app::images
