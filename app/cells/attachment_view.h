// AttachmentView: one attachment of a message as a tile. Pictures, GIFs,
// videos and stickers are a rounded picture sized from the attachment's pixel
// size, loaded in the background (a GIF plays as a looping muted video when
// the media backend can play it, else as a picture; a video shows a play
// badge over its preview picture or the local file's thumbnail). Voice
// messages, files, links, calls, polls and places are a neutral bubble with an
// icon and one or two lines of text. Every tile darkens while pressed (not
// stickers), reports a click through onOpen, a click with Ctrl or Shift
// through onSelect, and drags the attachment out when a plain press moves
// more than 4 px. The tile takes every pointer event itself. Main thread.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/texture.h>
#include <gtkmm/widget.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/ui/dispose.h"
#include "app/cells/attachment_rules.h"
#include "app/model/attachment.h"
#include "app/model/message.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Box;
class Image;
class Label;
}  // namespace Gtk

namespace app::images {
class ImageCache;
}
namespace app::store {
class ChatStore;
struct LocalFileCheck;
}

namespace app::cells {

class BubbleView;
class DisplayImageView;
class LoopingVideoView;

// Starts a drag of `content` (a reference the starter takes) with `icon`
// under the pointer.
using DragStarter = std::function<void(GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon)>;
// The default: a drag from `widget`'s window with the pointer device.
void beginPointerDrag(Gtk::Widget& widget, GdkContentProvider* content, const Glib::RefPtr<Gdk::Paintable>& icon);

// What a tile does as the primary button goes down, moves and comes up on
// it, and when the press is taken away (the gesture cancelled).
struct PressHandlers {
  std::function<void(double x, double y, Gdk::ModifierType state)> pressed;
  std::function<void(double x, double y)> moved;
  std::function<void()> released;
  std::function<void()> cancelled;
};
// Follows the primary button on `widget`; the press is claimed at once.
void addPressGesture(Gtk::Widget& widget, PressHandlers handlers);

// The desktop's cached thumbnail of a local file (GIO's thumbnail
// attribute: the standard thumbnail folders), or none. Any thread.
Glib::RefPtr<Gdk::Texture> cachedThumbnail(const std::filesystem::path& file);

// A local picture file read at once (at most 32 MiB), or none. Any thread.
Glib::RefPtr<Gdk::Texture> readLocalPicture(const std::filesystem::path& file);

// The play badge of videos: a white disc of 40 px with the play triangle cut
// out, centred on (x, y).
void appendPlayBadge(GtkSnapshot* snapshot, float x, float y);

// Whether the media backend can play `file` (it prepares the stream without an error).
platform::mainloop::Task<bool> mediaPlayable(std::filesystem::path file);

// What a tile uses from outside; each has a default.
struct AttachmentServices {
  images::ImageCache* cache = nullptr;  // required: the tile's pictures
  std::function<platform::mainloop::Task<bool>(std::filesystem::path)> isPlayable;  // null: mediaPlayable
  // Called on the image cache's load threads. Null: cachedThumbnail.
  std::function<Glib::RefPtr<Gdk::Texture>(const std::filesystem::path&)> thumbnail;
  // False for a tile that only measures: pictures in memory are shown, none is read or loaded.
  bool loadsPictures = true;
};

class AttachmentView : public Gtk::Widget {
 public:
  AttachmentView(model::Attachment attachment, model::ChatMessage message, double maxWidth, store::ChatStore& store,
                 AttachmentServices services = {});
  ~AttachmentView() override;

  std::function<void()> onOpen;
  std::function<void(Gdk::ModifierType)> onSelect;
  // Starts drag-outs (default beginPointerDrag from this tile).
  DragStarter startDrag;

  const model::Attachment& attachment() const { return attachment_; }
  const model::ChatMessage& message() const { return message_; }
  // The picture of picture tiles (and the still of a GIF that does not
  // play); null for rows and for a GIF shown as video.
  DisplayImageView* imageView() const;
  // The picture shown now, or null.
  Glib::RefPtr<Gdk::Texture> image() const;
  LoopingVideoView* gifView() const { return gifView_; }
  bool isRow() const { return bubble_ != nullptr; }
  bool hasPlayBadge() const { return playBadge_ != nullptr; }
  bool hasPressFeedback() const { return pressFeedback_; }
  bool pressed() const { return pressed_; }
  TileSize tileSize() const { return size_; }
  // Rows: their labels and icon.
  Gtk::Label* titleLabel() const { return title_; }
  Gtk::Label* subtitleLabel() const { return subtitle_; }
  Gtk::Image* icon() const { return icon_; }

  // Pointer input (the gesture calls these; tests too). Coordinates in the tile.
  void pointerPressed(double x, double y, Gdk::ModifierType state);
  void pointerMoved(double x, double y);
  void pointerReleased();

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  void configureMedia();
  void configureRow(const AttachmentRowTexts& texts);
  void showFileIcon();
  void loadPicture();
  void loadVideoPreview();
  void showLocalThumbnail();
  void setPressed(bool pressed);
  void dragOut();
  platform::mainloop::Task<> loadImageTask(std::string key);
  platform::mainloop::Task<> loadLocalTask(std::filesystem::path file, std::string key);
  platform::mainloop::Task<> loadThumbnailTask(store::LocalFileCheck local);
  platform::mainloop::Task<> loadStillTask(std::filesystem::path file);
  platform::mainloop::Task<> loadGifTask();
  platform::mainloop::Task<> loadPreviewTask(std::string url);
  images::ImageCache& cache() const;

  model::Attachment attachment_;
  model::ChatMessage message_;
  double maxWidth_;
  store::ChatStore* store_;
  AttachmentServices services_;
  TileSize size_;
  TilePress press_;
  bool pressed_ = false;
  bool pressFeedback_ = false;
  Gtk::Widget* playBadge_ = nullptr;  // a child, over the picture
  gulong styleHandler_ = 0;
  // Picture tiles.
  DisplayImageView* imageView_ = nullptr;
  Gtk::Box* gifContainer_ = nullptr;
  LoopingVideoView* gifView_ = nullptr;
  // Rows.
  BubbleView* bubble_ = nullptr;
  Gtk::Image* icon_ = nullptr;
  Gtk::Label* title_ = nullptr;
  Gtk::Label* subtitle_ = nullptr;
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::cells
