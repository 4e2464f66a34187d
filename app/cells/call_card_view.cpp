/*
 * Builds the call card as a widget with a fixed size and hand-placed children. The constructor
 * works out the texts, glyph and missed flag once, then creates the children from them in drawing
 * order: bubble, circle, glyph, text, button. Nothing recomputes them later; only colours change,
 * when the desktop switches style. Presses pass through everything but the button, whose click
 * goes to callBack and on to the CallManager.
 */
#include "app/cells/call_card_view.h"

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include "app/cells/bubble_view.h"
#include "app/text/date_texts.h"

namespace app::cells {
namespace {

// The look of the button and of the white glyph, once per display.
void InstallCallCardStyle(Gtk::Widget& widget) {
  static GdkDisplay* styled = nullptr;
  GdkDisplay* display = widget.get_display()->gobj();
  // Remembers the display styled last, so further cards on it return here and do not add the same
  // stylesheet again.
  if (styled == display) return;
  styled = display;
  auto css = Gtk::CssProvider::create();
  // The button's background is derived from currentColor, so it follows light and dark through the
  // text colour without a handler of its own.
  css->load_from_data(
      "button.orvane-call-back { background: alpha(currentColor, 0.1); border: none; box-shadow: none;"
      " border-radius: 9px; min-height: 30px; padding: 0; font-size: 13px; font-weight: 600; }"
      "button.orvane-call-back:active { background: alpha(currentColor, 0.25); }"
      "image.orvane-call-glyph-white { color: white; }");
  // The display keeps its own reference to the provider, so the style lasts after the local
  // pointer goes.
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css->gobj()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GdkRGBA CallRgba(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

// The 36 px circle behind the glyph (the card places the glyph over it); a
// video call's direction arrow is drawn at its lower right.
class CallCircle : public Gtk::Widget {
 public:
  // Both values are fixed for the circle's life; the handler only asks for a redraw, and the
  // drawing looks up the colours for the appearance of that moment.
  CallCircle(bool missedIncoming, CallGlyph::Arrow arrow)
      : Glib::ObjectBase("OrvaneCallCircle"), missedIncoming_(missedIncoming), arrow_(arrow) {
    styleHandler_ = watchAppearance(*this);
  }
  ~CallCircle() override {
    // The handler must go with the widget, or the next style switch would reach a destroyed
    // circle.
    unwatchAppearance(styleHandler_);
    platform::ui::UnparentChildren(*this);
  }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& mb, int& nb) const override {
    minimum = natural = 36;
    mb = nb = -1;
  }
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    GtkSnapshot* s = snapshot->gobj();
    const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
    CallCircleColors colors = callCircleColors(missedIncoming_, currentAppearance());
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
    GskRoundedRect round;
    // A radius of half the width turns the 36 × 36 square into a circle; the plain colour fill is
    // cut to it by the clip, which must be popped before the arrow is drawn.
    gsk_rounded_rect_init_from_rect(&round, &bounds, w / 2);
    gtk_snapshot_push_rounded_clip(s, &round);
    GdkRGBA fill = CallRgba(colors.circle);
    gtk_snapshot_append_color(s, &fill, &bounds);
    gtk_snapshot_pop(s);
    if (arrow_ == CallGlyph::Arrow::none) return;
    // Returns a cairo context that the caller owns; the cairo_destroy at the end finishes the
    // drawing.
    cairo_t* cr = gtk_snapshot_append_cairo(s, &bounds);
    GdkRGBA ink = CallRgba(colors.glyph);
    gdk_cairo_set_source_rgba(cr, &ink);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // A small arrow between (24, 28) and (29, 23): away from the centre for outgoing calls, towards it for incoming.
    const bool out = arrow_ == CallGlyph::Arrow::outgoing;
    const double fx = out ? 24 : 29, fy = out ? 28 : 23, tx = out ? 29 : 24, ty = out ? 23 : 28;
    // The head is two strokes of 3.2 running back from the tip, against the arrow's direction.
    // Outgoing: the tip is (29, 23), dx is -3.2 and dy 3.2, so they end at (25.8, 23) and (29,
    // 26.2). Incoming: the tip is (24, 28), and they end at (27.2, 28) and (24, 24.8).
    const double dx = tx > fx ? -3.2 : 3.2, dy = ty > fy ? -3.2 : 3.2;
    cairo_move_to(cr, fx, fy);
    cairo_line_to(cr, tx, ty);
    cairo_move_to(cr, tx + dx, ty);
    cairo_line_to(cr, tx, ty);
    cairo_line_to(cr, tx, ty + dy);
    cairo_stroke(cr);
    cairo_destroy(cr);
  }

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  bool missedIncoming_;
  CallGlyph::Arrow arrow_;
  gulong styleHandler_ = 0;
};

}  // namespace

CallCardView::CallCardView(model::Attachment::Call call, model::ChatMessage message, CallManager* calls,
                           text::DateTexts& dates)
    : Glib::ObjectBase("OrvaneCallCardView"),
      call_(std::move(call)),
      message_(std::move(message)),
      calls_(calls) {
  InstallCallCardStyle(*this);
  // Reads the members, as the parameters have been moved from. No locale is passed, so a duration
  // uses ICU's default one. `dates` is needed only during construction.
  texts_ = callTexts(call_, message_, dates);
  glyph_ = callGlyph(call_.isVideo, message_.isFromMe);
  missedIncoming_ = isMissedIncoming(call_, message_.isFromMe);

  bubble_ = Gtk::make_managed<BubbleView>();
  bubble_->setColor(StyleColor::incomingBubble());
  bubble_->set_can_target(false);
  // Children are drawn in the order they are parented, so the bubble has to come first to lie
  // behind the rest; likewise the circle comes before its glyph.
  bubble_->set_parent(*this);

  auto* circle = Gtk::make_managed<CallCircle>(missedIncoming_, glyph_.arrow);
  glyphImage_ = Gtk::make_managed<Gtk::Image>();
  glyphImage_->set_from_icon_name(glyph_.iconName);
  glyphImage_->set_pixel_size(15);
  if (glyph_.arrow != CallGlyph::Arrow::none) {
    // Room for the arrow at the lower right.
    glyphImage_->set_margin_end(4);
    // With the end margin this takes 4 px off two sides of the 36 px box, which moves the icon's
    // centre from (18, 18) to (16, 16) in a left-to-right layout.
    glyphImage_->set_margin_bottom(4);
  }
  if (missedIncoming_) glyphImage_->add_css_class("orvane-call-glyph-white");
  glyphImage_->set_can_target(false);
  circle->set_can_target(false);
  circle->set_parent(*this);
  glyphImage_->set_parent(*this);
  circle_ = circle;

  auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 1);
  title_ = Gtk::make_managed<Gtk::Label>(texts_.title);
  title_->set_xalign(0);
  title_->set_ellipsize(Pango::EllipsizeMode::END);
  {
    PangoAttrList* attrs = pango_attr_list_new();
    // An absolute size is in pixels, independent of the font resolution. The list takes over each
    // inserted attribute, and the label keeps its own reference to the list, hence the unref
    // below.
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(14 * PANGO_SCALE));
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    gtk_label_set_attributes(title_->gobj(), attrs);
    pango_attr_list_unref(attrs);
  }
  second_ = Gtk::make_managed<Gtk::Label>(texts_.secondLine.value_or(""));
  second_->set_xalign(0);
  second_->set_ellipsize(Pango::EllipsizeMode::END);
  second_->add_css_class("dim-label");
  {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(12 * PANGO_SCALE));
    gtk_label_set_attributes(second_->gobj(), attrs);
    pango_attr_list_unref(attrs);
  }
  // The box leaves out a hidden child when it measures, so a title without a second line is
  // centred on the circle by itself.
  second_->set_visible(texts_.secondLine.has_value());
  stack->append(*title_);
  stack->append(*second_);
  stack->set_can_target(false);
  stack->set_parent(*this);
  textStack_ = stack;

  button_ = Gtk::make_managed<Gtk::Button>("Call Back");
  button_->add_css_class("orvane-call-back");
  button_->signal_clicked().connect([this] { callBack(); });
  button_->set_parent(*this);

  // The property list is variadic and must end with -1.
  gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 texts_.accessibleLabel.c_str(), -1);
}

CallCardView::~CallCardView() {
  platform::ui::UnparentChildren(*this);
}

void CallCardView::callBack() {
  // The kind and thread come from the stored call and message. The manager is not owned, so it
  // must live as long as the card can be clicked.
  if (calls_) calls_->startCall(message_.threadID, call_.isVideo);
}

void CallCardView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimum_baseline,
                                 int& natural_baseline) const {
  // The size does not depend on the content or on the other dimension; long texts are ellipsized
  // instead.
  minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? kCallCardWidth : kCallCardHeight;
  minimum_baseline = natural_baseline = -1;
}

void CallCardView::size_allocate_vfunc(int width, int height, int) {
  bubble_->size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  circle_->size_allocate(Gtk::Allocation(12, 12, 36, 36), -1);
  glyphImage_->size_allocate(Gtk::Allocation(12, 12, 36, 36), -1);
  // The text sits right of the circle, centred on it, and ends 12 before the edge.
  const int textX = 12 + 36 + 10;
  // For the standard width this is 220 - 12 - 58 = 150; the max keeps a very narrow card from
  // giving a negative width.
  const int textWidth = std::max(0, width - 12 - textX);
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  textStack_->measure(Gtk::Orientation::VERTICAL, textWidth, minimum, natural, mb, nb);
  // 12 + 18 is the circle's centre line, y 30: a stack 34 high starts at 13.
  textStack_->size_allocate(Gtk::Allocation(textX, 12 + 18 - natural / 2, textWidth, natural), -1);
  // Placed from the bottom edge: at height 100 it starts at 58, which is 10 below the circle.
  button_->size_allocate(Gtk::Allocation(12, height - 12 - 30, std::max(0, width - 24), 30), -1);
}

}  // namespace app::cells
