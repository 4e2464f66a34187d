// What the chat pane uses of the media viewer and of the desktop's file
// preview: small interfaces the sheets put their real objects behind (tests
// use the recording ones of app/chat/testing). GTK 4 gives no screen coordinates, so a
// thumbnail's place is a rectangle in the chat's window. Main thread.
#pragma once

#include <glibmm/refptr.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/cells/bubble_geometry.h"
#include "platform/mainloop/task.h"

typedef struct _GtkWindow GtkWindow;
namespace Gdk {
class Texture;
}

namespace app::chat {

struct PixelSize {
  double width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// One entry the viewer shows.
struct MediaViewerItem {
  std::filesystem::path url;
  std::string title;
  std::optional<PixelSize> pixelSize;  // pictures only
  bool operator==(const MediaViewerItem&) const = default;
};

// Where an entry's thumbnail is on screen now, and its picture.
struct MediaViewerSource {
  cells::Rect frame;  // in the chat window's coordinates
  Glib::RefPtr<Gdk::Texture> image;
};

// Produces the entry at a position; none when it cannot be prepared.
using MediaViewerLoader = std::function<platform::mainloop::Task<std::optional<MediaViewerItem>>(int)>;
// The thumbnail of a position while it is visible in the chat.
using MediaViewerSourceProvider = std::function<std::optional<MediaViewerSource>(int)>;

class MediaViewerPort {
 public:
  virtual ~MediaViewerPort() = default;
  // Opens the viewer on `item` at `index` of `count` entries, replacing one
  // that is open; nothing unless 0 ≤ index < count.
  virtual void show(const MediaViewerItem& item, int index, int count, GtkWindow* window,
                    MediaViewerLoader loader, MediaViewerSourceProvider sourceProvider) = 0;
  // A larger file arrived for the entry at `index`.
  virtual void setItem(const std::filesystem::path& url, int index) = 0;
};

// Hands a downloaded file to the desktop (its default application).
class FilePreviewer {
 public:
  virtual ~FilePreviewer() = default;
  virtual void preview(const std::filesystem::path& file, GtkWindow* window) = 0;
};

}  // namespace app::chat
