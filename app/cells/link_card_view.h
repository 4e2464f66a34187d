// LinkCardView: one link preview as a rounded card under a message bubble:
// the picture across the top (cover-fitted; its height follows the preview's
// proportion, at most 1.4 × the width), then up to three lines of title, two
// of subtitle and one with the site, on the incoming bubble colour. A plain
// click opens the link (http and https only), a click with Ctrl or Shift is
// handed to the owner as a selection, and a plain press that moves more than
// 4 px drags the link out. Without a link the card still darkens while
// pressed but opens and drags nothing and shows no hand cursor. The card
// takes every pointer event itself. Main thread.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/texture.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/dispose.h"
#include "app/cells/attachment_rules.h"
#include "app/cells/attachment_view.h"
#include "app/cells/link_previews.h"

namespace Gtk {
class Label;
}

namespace app::cells {

class LinkCardView : public Gtk::Widget {
 public:
  LinkCardView();
  ~LinkCardView() override;

  // Shows `preview` at `width` (the owner passes at most 300); may be called
  // again at any time.
  void configure(const LinkPreview& preview, double width);

  // A release of a press that had Ctrl or Shift, with those modifiers.
  std::function<void(Gdk::ModifierType)> onSelect;
  // Opens a link (default: the desktop's handler for it).
  std::function<void(const std::string& url)> openLink;
  // Starts drag-outs (default beginPointerDrag from this card).
  DragStarter startDrag;

  const std::optional<std::string>& url() const { return url_; }
  const std::string& title() const { return title_; }
  double cardWidth() const { return width_; }
  double pictureHeight() const { return pictureHeight_; }
  Glib::RefPtr<Gdk::Texture> image() const { return image_; }
  bool pressed() const { return pressed_; }
  Gtk::Label* titleLabel() const { return titleLabel_; }
  Gtk::Label* subtitleLabel() const { return subtitleLabel_; }
  Gtk::Label* siteLabel() const { return siteLabel_; }

  // Pointer input (the gesture calls these; tests too). Coordinates in the card.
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
  struct Rows;
  Rows rows(int width) const;
  void setPressed(bool pressed);
  void dragOut();

  std::optional<std::string> url_;
  std::string title_;
  double width_ = 300;
  double pictureHeight_ = 0;
  Glib::RefPtr<Gdk::Texture> image_;
  TilePress press_;
  bool pressed_ = false;
  gulong styleHandler_ = 0;
  Gtk::Label* titleLabel_ = nullptr;
  Gtk::Label* subtitleLabel_ = nullptr;
  Gtk::Label* siteLabel_ = nullptr;
};

}  // namespace app::cells
