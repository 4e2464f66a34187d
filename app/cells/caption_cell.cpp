/*
 * Shows a short wrapped text, centred or set to the trailing side, that can be made clickable.
 * configure sets text, colour, width limit and placement and asks for a new layout; measuring and
 * allocating then share labelWidth, so the height is measured for the very width the label gets.
 * Presses count only within the label's bounds. The styleCellLabel functions also serve other
 * labels, one with a fixed colour and one that follows the desktop's style.
 */
#include "app/cells/caption_cell.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/gestureclick.h>

#include <algorithm>
#include <cmath>

#include "app/cells/message_text.h"
#include "platform/ui/row_table.h"

namespace app::cells {
namespace {

constexpr int kCaptionTop = 6;
constexpr int kCaptionBottom = 4;
constexpr int kTrailingInset = 18;

// Pango takes 16-bit channels: 1.0 becomes 65535 and 0.5 becomes 32768. Clamping first keeps a
// value outside 0 to 1 from wrapping round in the cast.
guint16 CaptionChannel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

void styleCellLabel(Gtk::Label& label, double size, PangoWeight weight, Rgba color) {
  PangoAttrList* list = pango_attr_list_new();
  // Works on a copy, since changing the size and weight in place would alter the message font
  // itself. The attribute copies the description again, so this one is freed right after.
  PangoFontDescription* font = pango_font_description_copy(messageFont());
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_font_description_set_weight(font, weight);
  pango_attr_list_insert(list, pango_attr_font_desc_new(font));
  pango_font_description_free(font);
  pango_attr_list_insert(list, pango_attr_foreground_new(CaptionChannel(color.red), CaptionChannel(color.green),
                                                         CaptionChannel(color.blue)));
  // Pango's foreground attribute carries no alpha, so a translucent colour needs this second one.
  pango_attr_list_insert(list, pango_attr_foreground_alpha_new(CaptionChannel(color.alpha)));
  gtk_label_set_attributes(label.gobj(), list);
  pango_attr_list_unref(list);
}

namespace {

struct FollowedStyle {
  double size;
  PangoWeight weight;
  StyleColor color;
};

constexpr char kFollowedStyle[] = "orvane-cell-label-style";

void ApplyFollowedStyle(GtkLabel* label) {
  // The connection is swapped, so the label arrives as the first argument. The style is read from
  // the label at each switch, which lets a later call change it without connecting again.
  auto* style = static_cast<FollowedStyle*>(g_object_get_data(G_OBJECT(label), kFollowedStyle));
  if (style) styleCellLabel(*Glib::wrap(label), style->size, style->weight, style->color.in(currentAppearance()));
}

}  // namespace

void styleCellLabel(Gtk::Label& label, double size, PangoWeight weight, StyleColor color) {
  GObject* object = G_OBJECT(label.gobj());
  // Has to be read before the new style is stored, as afterwards it would be true for every label.
  const bool followed = g_object_get_data(object, kFollowedStyle) != nullptr;
  // Storing under the same key deletes the earlier style through its destroy function, and the
  // label's end deletes the last one.
  g_object_set_data_full(object, kFollowedStyle, new FollowedStyle{size, weight, color},
                         [](gpointer p) { delete static_cast<FollowedStyle*>(p); });
  if (!followed) {
    // Connected once per label, however often it is restyled, and dropped by GObject when the
    // label is finalized.
    g_signal_connect_object(adw_style_manager_get_default(), "notify::dark", G_CALLBACK(ApplyFollowedStyle), object,
                            G_CONNECT_SWAPPED);
  }
  ApplyFollowedStyle(label.gobj());
}

CaptionCellView::CaptionCellView() : Glib::ObjectBase("OrvaneCaptionCellView") {
  // A managed cell is finalized before its C++ side goes: the label leaves at dispose.
  disposing_ = signal_destroy().connect([this] { label_.unparent(); });
  color_ = {namedColor(NamedColor::secondaryLabel, Appearance::light),
            namedColor(NamedColor::secondaryLabel, Appearance::dark)};
  label_.set_wrap(true);
  label_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label_.set_justify(Gtk::Justification::CENTER);
  label_.set_xalign(0.5f);
  label_.set_parent(*this);
  applyStyle();
  // This connection holds a bare `this` and is not tied to the object's life, so the destructor
  // has to disconnect it.
  styleHandler_ = g_signal_connect_swapped(adw_style_manager_get_default(), "notify::dark",
                                           G_CALLBACK(+[](CaptionCellView* self) { self->applyStyle(); }), this);
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  // Captures a plain pointer: a RefPtr to the gesture inside its own handler would keep it alive
  // for ever. The press is claimed only on a clickable label; otherwise it stays free for other
  // gestures.
  click->signal_pressed().connect([this, click = click.get()](int, double x, double y) {
    if (pointerPressed(x, y)) click->set_state(Gtk::EventSequenceState::CLAIMED);
  });
  click->signal_released().connect([this](int, double x, double y) { pointerReleased(x, y); });
  add_controller(click);
}

CaptionCellView::~CaptionCellView() {
  g_signal_handler_disconnect(adw_style_manager_get_default(), styleHandler_);
  disposing_.disconnect();
  // The label is a member and may already have left its parent at dispose, so the parent is
  // checked first.
  if (label_.get_parent()) label_.unparent();
}

void CaptionCellView::applyStyle() { styleCellLabel(label_, 11, PANGO_WEIGHT_MEDIUM, color_.in(currentAppearance())); }

void CaptionCellView::configure(const std::string& text, StyleColor color, double maxWidth, Placement placement) {
  label_.set_text(text);
  color_ = color;
  maxWidth_ = maxWidth;
  placement_ = placement;
  // Must come after color_ is set, since it reads the member.
  applyStyle();
  const bool trailing = placement == Placement::trailing;
  label_.set_justify(trailing ? Gtk::Justification::RIGHT : Gtk::Justification::CENTER);
  // Both settings are needed: justify aligns the wrapped lines with one another, xalign places the
  // text within the label.
  label_.set_xalign(trailing ? 1.0f : 0.5f);
  // The width limit and placement are unknown to the label, so a change in them alone would not
  // cause a new layout.
  queue_resize();
}

void CaptionCellView::setOnClick(std::function<void()> onClick) {
  onClick_ = std::move(onClick);
  // Only a clickable text takes presses from the table's own gestures.
  platform::ui::MarkTakesPress(label_, clickable());
}

int CaptionCellView::labelWidth(int cellWidth) const {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  const int room = placement_ == Placement::trailing ? cellWidth - kTrailingInset : cellWidth;
  // The narrowest of three wins: a text 400 wide with a limit of 250.5 in a trailing cell of 260
  // gets 260 - 18 = 242. In a cell narrower than the inset the room is negative, and the result
  // becomes 0.
  int width = std::min({natural, static_cast<int>(std::floor(maxWidth_)), room});
  return std::max(width, 0);
}

Gtk::SizeRequestMode CaptionCellView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void CaptionCellView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    int lm = 0, ln = 0, mb = 0, nb = 0;
    label_.measure(Gtk::Orientation::HORIZONTAL, -1, lm, ln, mb, nb);
    // A minimum of 0 lets the cell shrink freely, so a long caption does not force its container
    // wider.
    minimum = 0;
    natural = std::min(ln, static_cast<int>(maxWidth_)) + (placement_ == Placement::trailing ? kTrailingInset : 0);
    return;
  }
  // Without a given width a huge one stands in, which leaves the natural width and the limit to
  // decide.
  const int width = labelWidth(for_size < 0 ? 1 << 20 : for_size);
  int lm = 0, ln = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::VERTICAL, std::max(width, 1), lm, ln, mb, nb);
  // A label 14 high makes a cell of 6 + 14 + 4 = 24.
  minimum = natural = kCaptionTop + ln + kCaptionBottom;
}

void CaptionCellView::size_allocate_vfunc(int width, int height, int) {
  const int lw = labelWidth(width);
  // For a cell of 300 and a label of 100, trailing starts at 182 and ends 18 before the edge;
  // centred starts at 100.
  const int x = placement_ == Placement::trailing ? width - kTrailingInset - lw : (width - lw) / 2;
  Gtk::Allocation a(x, kCaptionTop, lw, std::max(height - kCaptionTop - kCaptionBottom, 0));
  label_.size_allocate(a, -1);
}

bool CaptionCellView::insideLabel(double x, double y) const {
  graphene_rect_t r;
  // Gives the label's bounds in the cell's coordinates, the same ones the pointer positions use.
  // It fails when the two share no ancestor, as after the label has been unparented; that counts
  // as outside.
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(label_.Gtk::Widget::gobj()),
                                 const_cast<GtkWidget*>(Gtk::Widget::gobj()), &r)) {
    return false;
  }
  graphene_point_t p = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  return graphene_rect_contains_point(&r, &p);
}

bool CaptionCellView::contains_vfunc(double x, double y) const {
  if (!onClick_) return Gtk::Widget::contains_vfunc(x, y);
  // A clickable cell answers only for its label, so the empty space beside the text is not picked
  // as part of the cell.
  return insideLabel(x, y);
}

bool CaptionCellView::pointerPressed(double x, double y) { return onClick_ && insideLabel(x, y); }

void CaptionCellView::pointerReleased(double x, double y) {
  // The action runs on release and checks the position again, so dragging off the text before
  // letting go cancels the click.
  if (onClick_ && insideLabel(x, y)) onClick_();
}

}  // namespace app::cells
