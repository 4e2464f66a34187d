/*
 * Shows one spinner, centred across a row of fixed height, and ties its animation to the map
 * state: mapping starts it, unmapping stops it. The spinner is a member and not a managed child,
 * so the constructor parents it and it has to be unparented by hand, at the destroy signal or else
 * in the destructor.
 */
#include "app/cells/loading_cell.h"

#include <gtk/gtk.h>

namespace app::cells {
namespace {

constexpr int kSpinnerSide = 16;  // the small spinner
constexpr int kSpinnerTop = 14;
constexpr int kSpinnerBottom = 10;

}  // namespace

LoadingCellView::LoadingCellView() : Glib::ObjectBase("OrvaneLoadingCellView") {
  // A managed cell is finalized before its C++ side goes: the spinner leaves at dispose.
  disposing_ = signal_destroy().connect([this] { spinner_.unparent(); });
  spinner_.set_size_request(kSpinnerSide, kSpinnerSide);
  spinner_.set_tooltip_text(kText);
  gtk_accessible_update_property(GTK_ACCESSIBLE(spinner_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, kText, -1);
  spinner_.set_parent(*this);
}

LoadingCellView::~LoadingCellView() {
  // Cut first: spinner_ is destroyed before the base class, and a destroy signal after that would
  // reach a dead member.
  disposing_.disconnect();
  if (spinner_.get_parent()) spinner_.unparent();
}

void LoadingCellView::on_map() {
  Gtk::Widget::on_map();
  spinner_.start();
}

void LoadingCellView::on_unmap() {
  spinner_.stop();
  Gtk::Widget::on_unmap();
}

void LoadingCellView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  // 14 + 16 + 10 = 40 high for any width.
  minimum = natural = orientation == Gtk::Orientation::VERTICAL ? kSpinnerTop + kSpinnerSide + kSpinnerBottom
                                                                : kSpinnerSide;
}

void LoadingCellView::size_allocate_vfunc(int width, int, int) {
  // In a row 300 wide the spinner starts at x = (300 - 16) / 2 = 142.
  spinner_.size_allocate(Gtk::Allocation((width - kSpinnerSide) / 2, kSpinnerTop, kSpinnerSide, kSpinnerSide), -1);
}

}  // namespace app::cells
