// What the chat pane uses of the media viewer and of the desktop's file
// preview: small interfaces the sheets put their real objects behind, with
// recording stand-ins for tests. GTK 4 gives no screen coordinates, so a
// thumbnail's place is a rectangle in the chat's window. Main thread.
#pragma once

#include <glibmm/refptr.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Records what it is asked and shows nothing.
class RecordingMediaViewer : public MediaViewerPort {
 public:
  struct Shown {
    MediaViewerItem item;
    int index = 0;
    int count = 0;
    GtkWindow* window = nullptr;
    MediaViewerLoader loader;
    MediaViewerSourceProvider sourceProvider;
  };
  std::vector<Shown> shown;
  std::vector<std::pair<std::filesystem::path, int>> updates;

  void show(const MediaViewerItem& item, int index, int count, GtkWindow* window, MediaViewerLoader loader,
            MediaViewerSourceProvider sourceProvider) override {
    shown.push_back({item, index, count, window, std::move(loader), std::move(sourceProvider)});
  }
  void setItem(const std::filesystem::path& url, int index) override { updates.emplace_back(url, index); }
};

// Hands a downloaded file to the desktop (its default application).
class FilePreviewer {
 public:
  virtual ~FilePreviewer() = default;
  virtual void preview(const std::filesystem::path& file, GtkWindow* window) = 0;
};

class RecordingFilePreviewer : public FilePreviewer {
 public:
  std::vector<std::filesystem::path> previewed;
  void preview(const std::filesystem::path& file, GtkWindow*) override { previewed.push_back(file); }
};

// The application's viewer and previewer; recording stand-ins until the
// application sets its own. Set pointers are not owned.
MediaViewerPort& sharedMediaViewer();
void setSharedMediaViewer(MediaViewerPort* viewer);
FilePreviewer& sharedFilePreviewer();
void setSharedFilePreviewer(FilePreviewer* previewer);

}  // namespace app::chat
