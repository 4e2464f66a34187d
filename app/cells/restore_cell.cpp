/*
 * Stacks a centred explanation over a centred button with fixed spacing above, between and below.
 * Measuring and allocating both take the label's width from labelWidth(), so the height asked for
 * fits the text as it is finally wrapped. Label and button are members, not managed children, so
 * they have to be unparented before they are destroyed, at dispose or else in the destructor.
 */
#include "app/cells/restore_cell.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "app/cells/caption_cell.h"

namespace app::cells {
namespace {

constexpr int kRestoreTop = 16;
constexpr int kRestoreGap = 8;
constexpr int kRestoreBottom = 12;

}  // namespace

RestoreCellView::RestoreCellView() : Glib::ObjectBase("OrvaneRestoreCellView"), button_(kButtonTitle) {
  // A managed cell is finalized before its C++ side goes: its parts leave at dispose.
  disposing_ = signal_destroy().connect([this] {
    label_.unparent();
    button_.unparent();
  });
  label_.set_text(kText);
  label_.set_wrap(true);
  label_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label_.set_justify(Gtk::Justification::CENTER);
  styleCellLabel(label_, 11, PANGO_WEIGHT_MEDIUM, StyleColor::named(NamedColor::secondaryLabel));
  // The application answers it once the web sync exists; until then GTK
  // finds no such action and leaves the button insensitive.
  button_.set_action_name(kAction);
  label_.set_parent(*this);
  button_.set_parent(*this);
}

RestoreCellView::~RestoreCellView() {
  // Disconnected first so that the handler can't run on members being destroyed. The parent checks
  // then pass over parts that already left at dispose.
  disposing_.disconnect();
  if (label_.get_parent()) label_.unparent();
  if (button_.get_parent()) button_.unparent();
}

void RestoreCellView::setLabelMaxWidth(double width) {
  if (width == labelMaxWidth_) return;
  labelMaxWidth_ = width;
  queue_resize();
}

// The least of the natural width, the limit rounded down and the cell's width, but not below 0: a
// natural 520 under a limit of 400 in a cell of 360 gives 360.
int RestoreCellView::labelWidth(int cellWidth) const {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  return std::max(std::min({natural, static_cast<int>(std::floor(labelMaxWidth_)), cellWidth}), 0);
}

Gtk::SizeRequestMode RestoreCellView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void RestoreCellView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  int bm = 0, bn = 0, mb = 0, nb = 0;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    button_.measure(Gtk::Orientation::HORIZONTAL, -1, bm, bn, mb, nb);
    // The label doesn't raise the minimum, because labelWidth() narrows it to the cell.
    minimum = bm;
    // 1 << 20 is wide enough to take the cell's width out of the comparison, leaving the natural
    // width and the limit.
    natural = std::max(labelWidth(1 << 20), bn);
    return;
  }
  int lm = 0, ln = 0;
  // The floor of 1 px has to match the one in size_allocate_vfunc, or the two would measure
  // different heights.
  label_.measure(Gtk::Orientation::VERTICAL, std::max(labelWidth(for_size < 0 ? 1 << 20 : for_size), 1), lm, ln, mb,
                 nb);
  button_.measure(Gtk::Orientation::VERTICAL, -1, bm, bn, mb, nb);
  minimum = natural = kRestoreTop + ln + kRestoreGap + bn + kRestoreBottom;
}

void RestoreCellView::size_allocate_vfunc(int width, int, int) {
  const int lw = labelWidth(width);
  int lm = 0, lh = 0, bm = 0, bw = 0, bhm = 0, bh = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::VERTICAL, std::max(lw, 1), lm, lh, mb, nb);
  label_.size_allocate(Gtk::Allocation((width - lw) / 2, kRestoreTop, lw, lh), -1);
  button_.measure(Gtk::Orientation::HORIZONTAL, -1, bm, bw, mb, nb);
  button_.measure(Gtk::Orientation::VERTICAL, bw, bhm, bh, mb, nb);
  button_.size_allocate(Gtk::Allocation((width - bw) / 2, kRestoreTop + lh + kRestoreGap, bw, bh), -1);
}

}  // namespace app::cells
