// ComposeLinkAttachment: a pasted web link inside the composer's text, shown
// as a card-like chip (the page's picture, title and site) that is filled in
// when the link's preview arrives. It is a paintable inserted into the text
// buffer (where it stands as U+FFFC) carrying the link's URL; a send puts the
// URL in its place. The chip is drawn with cairo and Pango: 240 wide, 44
// high, or 170 with a picture (or a picture size still loading). Main thread.
#pragma once

#include <cairo.h>
#include <gdk/gdk.h>
#include <gdkmm/paintable.h>
#include <glibmm/object.h>

#include <string>

#include "app/cells/link_previews.h"
#include "app/cells/palette.h"
#include "app/compose/compose_attachment.h"

namespace app::compose {

inline constexpr double kLinkChipWidth = 240;
inline constexpr double kLinkChipTextHeight = 44;
inline constexpr double kLinkChipPictureHeight = 126;
inline constexpr double kLinkChipRadius = 12;

// 240 × 44, or 240 × 170 when the preview has a picture or a picture size.
PictureSize linkChipSize(const cells::LinkPreview& preview);
// Draws the chip for `preview` at the origin of `cr`: the neutral bubble
// colour clipped to radius 12; the picture cover-fitted into 240 × 126 (grey
// until it is known); the title (12 pt semibold) and the site (11 pt),
// truncated at the end.
void linkChipImage(cairo_t* cr, const cells::LinkPreview& preview, cells::Appearance appearance);

class ComposeLinkAttachment : public Gdk::Paintable, public Glib::Object {
 public:
  static Glib::RefPtr<ComposeLinkAttachment> create(std::string url, cells::LinkPreview preview);
  ~ComposeLinkAttachment() override;

  const std::string& url() const { return url_; }
  const cells::LinkPreview& preview() const { return preview_; }
  // Takes another preview; the chip shows it once it is redrawn.
  void setPreview(cells::LinkPreview preview) { preview_ = std::move(preview); }
  // Has the text view lay out and draw this chip again.
  void redraw();

  // The chip behind a paintable of the text, or null for any other.
  static ComposeLinkAttachment* from(GdkPaintable* paintable);

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gdk::Snapshot>& snapshot, double width, double height) override;
  int get_intrinsic_width_vfunc() const override;
  int get_intrinsic_height_vfunc() const override;

 private:
  ComposeLinkAttachment(std::string url, cells::LinkPreview preview);

  std::string url_;
  cells::LinkPreview preview_;
};

}  // namespace app::compose
