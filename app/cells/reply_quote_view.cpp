/*
 * Lays out, draws and takes clicks for the quote above a reply, and strokes the line that joins it
 * to the message. A drag gesture feeds pointerPressed, pointerMoved and pointerReleased, which
 * share tracking_ (a press is under way) and pressed_ (the highlight shows); the snapshot reads
 * only pressed_. Measuring and allocating must agree on the same insets, 12 px at each side and 7
 * px above and below. Both widgets hold an appearance handler from construction to destruction and
 * look their colours up again at each draw.
 */
#include "app/cells/reply_quote_view.h"

#include <gtk/gtk.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/cells/bubble_view.h"
#include "app/cells/message_cell_rules.h"
#include "platform/ui/style.h"

namespace app::cells {
namespace {

constexpr const char* kQuoteStyle =
    "label.orvane-reply-quote { font-size: 13px; color: alpha(@window_fg_color, 0.55); }";

GdkRGBA QuoteGdk(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

// The radius is held to half the shorter side so that neighbouring corners can't overlap: a 200 by
// 30 outline asked for 17 gets 15.
GskRoundedRect Rounded(float w, float h, float radius) {
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  GskRoundedRect r;
  gsk_rounded_rect_init_from_rect(&r, &bounds, std::min(radius, std::min(w, h) / 2));
  return r;
}

}  // namespace

ReplyQuoteView::ReplyQuoteView() : Glib::ObjectBase("OrvaneReplyQuoteView") {
  platform::ui::AddStyleSheetOnce(kQuoteStyle);
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->add_css_class("orvane-reply-quote");
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD);
  // GTK honours a line limit only on a label that both wraps and ellipsizes, so this depends on
  // the settings around it.
  label->set_lines(3);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_xalign(0);
  label->set_parent(*this);
  label_ = label;
  // A child has to be unparented before its parent widget is finalized. Clearing label_ keeps the
  // destructor from unparenting it a second time.
  signal_destroy().connect([this] {
    if (label_) label_->unparent();
    label_ = nullptr;
  });

  auto drag = Gtk::GestureDrag::create();
  drag->set_button(GDK_BUTTON_PRIMARY);
  drag->signal_drag_begin().connect([this, d = drag.get()](double x, double y) {
    // Without a handler the sequence stays unclaimed and is left to other gestures; claiming it
    // takes the press away from them.
    if (!onClick_) return;
    d->set_state(Gtk::EventSequenceState::CLAIMED);
    pointerPressed(x, y);
  });
  drag->signal_drag_update().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    // The gesture reports offsets from where the press began, so the start point is added back: a
    // start at 20,10 with an offset of 230,0 is the point 250,10.
    if (d->get_start_point(x, y)) pointerMoved(x + dx, y + dy);
  });
  drag->signal_drag_end().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    if (d->get_start_point(x, y)) pointerReleased(x + dx, y + dy);
  });
  add_controller(drag);
  styleHandler_ = watchAppearance(*this);
}

ReplyQuoteView::~ReplyQuoteView() {
  unwatchAppearance(styleHandler_);
  if (Gtk::Widget::gobj() && label_) label_->unparent();
  label_ = nullptr;
}

void ReplyQuoteView::setQuote(const std::string& text, double labelMaxWidth) {
  label_->set_text(text.empty() ? "Attachment" : text);
  // Only a new width needs a resize from here, since the label queues its own when its text
  // changes.
  if (labelMaxWidth != labelMaxWidth_) {
    labelMaxWidth_ = labelMaxWidth;
    queue_resize();
  }
}

void ReplyQuoteView::setOnClick(std::function<void()> onClick) {
  onClick_ = std::move(onClick);
  // Clickable, the whole quote is one target: the label takes no pointer.
  label_->set_can_target(!onClick_);
  if (onClick_) {
    gtk_widget_set_cursor_from_name(GTK_WIDGET(gobj()), "pointer");
  } else {
    gtk_widget_set_cursor(GTK_WIDGET(gobj()), nullptr);
  }
  // Losing the handler in the middle of a press ends that press, so the shade can't stay behind
  // and the later release finds nothing to finish.
  if (!onClick_) {
    tracking_ = false;
    setPressed(false);
  }
}

void ReplyQuoteView::setPressed(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  queue_draw();
}

// The right and bottom edges are outside: in a quote 200 px wide x = 199.5 counts and x = 200
// doesn't.
bool ReplyQuoteView::inside(double x, double y) const { return x >= 0 && y >= 0 && x < get_width() && y < get_height(); }

void ReplyQuoteView::pointerPressed(double, double) {
  if (!onClick_) return;
  tracking_ = true;
  setPressed(true);
}

void ReplyQuoteView::pointerMoved(double x, double y) {
  // tracking_ stays set while the pointer is outside, which lets the highlight return if it comes
  // back before the release.
  if (tracking_) setPressed(inside(x, y));
}

void ReplyQuoteView::pointerReleased(double x, double y) {
  if (!tracking_) return;
  // The press is fully over before the handler runs, so a handler that changes this quote finds it
  // at rest.
  tracking_ = false;
  setPressed(false);
  if (inside(x, y) && onClick_) {
    auto click = onClick_;  // the handler may clear or replace it
    click();
  }
}

Gtk::SizeRequestMode ReplyQuoteView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

// Widths are the label's, capped at labelMaxWidth_, plus 24 px of side insets; heights are the
// label's at the width left between them, plus 14 px. With a limit of 276 a long text has a
// natural width of 276 + 24 = 300.
void ReplyQuoteView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                   int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  const int limit = std::max(0, static_cast<int>(labelMaxWidth_));
  int lmin = 0, lnat = 0, b1 = 0, b2 = 0;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    label_->measure(orientation, -1, lmin, lnat, b1, b2);
    minimum = std::min(lmin, limit) + 24;
    natural = std::min(lnat, limit) + 24;
    return;
  }
  int width = for_size >= 0 ? for_size - 24 : -1;
  // With no width given, the height is worked out for the width the quote would naturally take.
  if (width < 0) {
    int hmin = 0, hnat = 0;
    label_->measure(Gtk::Orientation::HORIZONTAL, -1, hmin, hnat, b1, b2);
    width = std::min(hnat, limit);
  }
  label_->measure(orientation, std::max(0, width), lmin, lnat, b1, b2);
  minimum = lmin + 14;
  natural = lnat + 14;
}

// Mirrors the insets of measure_vfunc: a quote of 300 by 44 gives its label 276 by 30 at 12,7. The
// clamps keep a very small quote from passing on a negative size.
void ReplyQuoteView::size_allocate_vfunc(int width, int height, int) {
  label_->size_allocate(Gtk::Allocation(12, 7, std::max(0, width - 24), std::max(0, height - 14)), -1);
}

void ReplyQuoteView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  if (w <= 0 || h <= 0) return;
  GtkSnapshot* s = snapshot->gobj();
  GskRoundedRect outline = Rounded(w, h, 17);
  GdkRGBA border = QuoteGdk(namedColor(NamedColor::tertiaryLabel, currentAppearance()));
  const float widths[4] = {1, 1, 1, 1};
  const GdkRGBA colors[4] = {border, border, border, border};
  gtk_snapshot_append_border(s, &outline, widths, colors);
  snapshot_child(*label_, snapshot);
  if (pressed_) {
    // Over the label, in the outline's shape.
    gtk_snapshot_push_rounded_clip(s, &outline);
    GdkRGBA shade{0, 0, 0, 0.05f};
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
    gtk_snapshot_append_color(s, &shade, &bounds);
    gtk_snapshot_pop(s);
  }
}

ReplyConnectorView::ReplyConnectorView() : Glib::ObjectBase("OrvaneReplyConnectorView") {
  // A widget that can't be a target is skipped when GTK looks for what is under the pointer, so
  // events reach whatever lies beneath the line.
  set_can_target(false);
  styleHandler_ = watchAppearance(*this);
}

ReplyConnectorView::~ReplyConnectorView() { unwatchAppearance(styleHandler_); }

void ReplyConnectorView::update(bool onLeft, Rect quote, Rect target) {
  auto path = replyConnectorPath(onLeft, quote, target);
  // An unchanged path costs no redraw, so a layout pass may call this freely.
  if (path == path_) return;
  path_ = std::move(path);
  queue_draw();
}

void ReplyConnectorView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // A path of fewer than two steps has no line to stroke.
  if (path_.size() < 2 || get_width() <= 0 || get_height() <= 0) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  tracePath(cr, path_);
  Rgba c = namedColor(NamedColor::quaternaryLabel, currentAppearance());
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
  // The context from gtk_snapshot_append_cairo belongs to the caller, which has to destroy it when
  // the drawing is done.
  cairo_destroy(cr);
}

}  // namespace app::cells
