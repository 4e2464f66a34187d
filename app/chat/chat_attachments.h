// Opening an attachment of a message: pictures, GIFs, videos and stickers
// open the media viewer on the chat's media (a picture on screen but not yet
// downloaded opens at once on a copy of what the cell shows, swapped for the
// file when its download ends), links open in the browser (http and https
// only), and every other file is downloaded and handed to the desktop's file
// previewer. Each viewer opening is a session; every later step of an older
// session ends without effect. The chat pane owns one and reaches its cells
// through the callbacks. Main thread.
#pragma once

#include <glibmm/refptr.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/chat/media_viewer_port.h"
#include "app/model/attachment.h"
#include "app/model/message.h"
#include "app/widgets/alert.h"
#include "platform/base/error.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

typedef struct _GtkWindow GtkWindow;
namespace Gdk {
class Texture;
}
namespace Gtk {
class Window;
}
namespace app::store {
class ChatStore;
}
namespace app::images {
class JobQueue;
}

namespace app::chat {

// A link the browser may be handed: a valid http or https URL. What a link
// attachment or a code in a picture opens must pass this.
bool isWebLink(const std::string& url);

// The size of a video in the viewer: at least 960 on its longer side; none
// without both sides of at least 1.
std::optional<PixelSize> videoViewerSize(std::optional<int64_t> width, std::optional<int64_t> height);
// The size a picture shown from its on-screen copy is given: `base` scaled so
// that its longer side is max(2048, the declared longer side), rounded.
PixelSize scaledPreviewSize(PixelSize base, PixelSize declared);

class AttachmentOpener {
 public:
  using Entry = std::pair<model::ChatMessage, model::Attachment>;
  struct ViewerItem {
    MediaViewerItem item;
    bool needsFullSize = false;  // a copy of the on-screen picture
  };

  struct Options {
    store::ChatStore* store = nullptr;  // required
    MediaViewerPort* viewer = nullptr;   // required
    FilePreviewer* previewer = nullptr;  // required
    std::function<GtkWindow*()> window;
    // The picture a visible cell of that message shows for the attachment.
    std::function<Glib::RefPtr<Gdk::Texture>(const std::string& messageID, const std::string& attachmentID)>
        shownPicture;
    // Where that thumbnail is now in the chat's window, while it is in sight.
    std::function<std::optional<MediaViewerSource>(const std::string& messageID, const std::string& attachmentID)>
        thumbnail;
    // Opens a web link (the desktop's handler, or an alert when there is none, when empty).
    std::function<void(const std::string& uri)> openURI;
    // Shows a failure in the chat's window ("The attachment couldn't be opened." when empty).
    std::function<void(const platform::Error& error)> presentError;
    // The core's log (the store's bridge when empty).
    std::function<void(const std::string& line)> log;
    // The pixel size of a remote picture (read from its first bytes when empty).
    std::function<platform::mainloop::Task<std::optional<PixelSize>>(std::string url)> remotePixelSize;
    // Writes the temporary copy of a picture (images::makeQuickLookPreview when empty).
    std::function<platform::mainloop::Task<std::optional<std::filesystem::path>>(
        Glib::RefPtr<Gdk::Texture> picture, std::string name, double width, double height)>
        makePreview;
  };

  explicit AttachmentOpener(Options options);
  ~AttachmentOpener();

  void openAttachment(const model::Attachment& attachment, const model::ChatMessage& message);

  platform::mainloop::Task<> openMediaViewer(model::ChatMessage message, model::Attachment attachment);
  platform::mainloop::Task<std::vector<Entry>> mediaViewerItems(model::ChatMessage message,
                                                                model::Attachment attachment);
  platform::mainloop::Task<platform::Result<ViewerItem>> makeViewerItem(model::Attachment attachment,
                                                                        model::ChatMessage message);
  platform::mainloop::Task<PixelSize> previewPixelSize(model::Attachment attachment, model::ChatMessage message,
                                                       PixelSize bitmap);
  std::optional<MediaViewerSource> viewerSourceFrame(int index) const;
  platform::mainloop::Task<> quickLook(model::Attachment attachment, model::ChatMessage message);

  // The entries of the viewer opened last, in its order.
  std::vector<Entry> previewEntries;
  // The latest viewer opening.
  uint64_t previewSession = 0;
  // The file handed to the previewer last.
  std::vector<std::filesystem::path> quickLookFiles;

 private:
  // A later item of the viewer opened in `session`; fails when that opening
  // is no longer the latest or the item cannot be had.
  platform::mainloop::Task<platform::Result<MediaViewerItem>> loadViewerItem(
      int index, uint64_t session, std::shared_ptr<const std::vector<Entry>> entries);
  platform::mainloop::Task<> loadFullSize(model::Attachment attachment, model::ChatMessage message, uint64_t session,
                                          int index);
  // The size a local file opens at in the viewer: a picture's is read from
  // the file on the opener's file thread.
  platform::mainloop::Task<std::optional<PixelSize>> diskPixelSize(model::Attachment attachment,
                                                                   std::filesystem::path file);
  MediaViewerPort& viewer() const;
  void log(const std::string& line) const;
  // `retry` is offered with "Try Again" in the default alert.
  void presentError(const platform::Error& error, std::function<void()> retry);
  Gtk::Window* alertWindow() const;

  Options o_;
  widgets::AlertHandle failure_;  // the failure told last
  std::unique_ptr<images::JobQueue> files_;  // reads local files; joined after the tasks went
  // The viewer keeps its loader and source provider past the opener: they
  // answer nothing once it went.
  platform::mainloop::Lifetime lifetime_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::chat
