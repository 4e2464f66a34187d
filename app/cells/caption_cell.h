// CaptionCellView: a row of small text in the chat (day separators, captions,
// the "Not Delivered" note under a failed message), centred within a maximum
// width or set against the trailing edge. When it has an onClick it owns the
// clicks on its text: the press is taken (the table never sees it), the click
// counts on release inside the text, and everywhere beside the text the row
// is not a target, so clicks there reach what lies below. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <gtkmm/label.h>
#include <gtkmm/widget.h>
#include <pango/pango.h>

#include <functional>
#include <string>

#include "app/cells/bubble_view.h"

namespace app::cells {

// Gives a label the interface font at `size` px and `weight`, in `color`.
void styleCellLabel(Gtk::Label& label, double size, PangoWeight weight, Rgba color);
// The same in a colour for each appearance: set again whenever the desktop
// switches between light and dark, for as long as the label lives.
void styleCellLabel(Gtk::Label& label, double size, PangoWeight weight, StyleColor color);

class CaptionCellView : public Gtk::Widget {
 public:
  enum class Placement { center, trailing };

  CaptionCellView();
  ~CaptionCellView() override;

  void configure(const std::string& text, StyleColor color, double maxWidth, Placement placement);
  // Set for the not-delivered row, cleared (empty) for the others.
  void setOnClick(std::function<void()> onClick);
  bool clickable() const { return static_cast<bool>(onClick_); }

  Gtk::Label& label() { return label_; }
  Placement placement() const { return placement_; }

  // The pointer, in the cell's coordinates (the cell's gesture calls these;
  // so do tests). pointerPressed answers whether the press was taken.
  bool pointerPressed(double x, double y);
  void pointerReleased(double x, double y);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  bool contains_vfunc(double x, double y) const override;

 private:
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed cell
  int labelWidth(int cellWidth) const;
  bool insideLabel(double x, double y) const;
  void applyStyle();

  std::function<void()> onClick_;
  Gtk::Label label_;
  StyleColor color_;
  double maxWidth_ = 520;
  Placement placement_ = Placement::center;
  gulong styleHandler_ = 0;
};

}  // namespace app::cells
