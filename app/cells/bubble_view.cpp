/*
 * Draws the message bubble and its tail as GTK widgets, using the values from the geometry
 * functions. Setters store state and queue a redraw; fill, colours and outline are worked out
 * again during each snapshot. Both widgets therefore follow a switch between light and dark with
 * nothing more than a redraw, which the appearance handler they register at construction requests.
 * That handler sits on the shared style manager, so each destructor has to disconnect it.
 */
#include "app/cells/bubble_view.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/snapshot.h>

namespace app::cells {
namespace {

GdkRGBA ToGdk(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

}  // namespace

// The swapped connection passes the widget as the first argument, which lets gtk_widget_queue_draw
// serve as the callback directly. The connection holds no reference to the widget, so the returned
// id must be kept and given to unwatchAppearance before the widget goes away.
gulong watchAppearance(Gtk::Widget& widget) {
  return g_signal_connect_swapped(adw_style_manager_get_default(), "notify::dark",
                                  G_CALLBACK(gtk_widget_queue_draw), widget.gobj());
}

void unwatchAppearance(gulong handler) {
  // Zero is never a valid handler id, so it means nothing was connected.
  if (handler) g_signal_handler_disconnect(adw_style_manager_get_default(), handler);
}

Appearance currentAppearance() {
  return adw_style_manager_get_dark(adw_style_manager_get_default()) ? Appearance::dark : Appearance::light;
}

BubbleView::BubbleView() : Glib::ObjectBase("OrvaneBubbleView") {
  set_overflow(Gtk::Overflow::HIDDEN);
  auto click = Gtk::GestureClick::create();
  // Button 0 listens to every mouse button, not just the primary one.
  click->set_button(0);
  // Captures the raw pointer because a RefPtr held by the gesture's own signal handler would form
  // a cycle and keep the gesture alive.
  click->signal_pressed().connect([this, click = click.get()](int, double, double) {
    // Without a handler the press stays unclaimed, leaving it to other gestures.
    if (!onMouseDown_) return;
    click->set_state(Gtk::EventSequenceState::CLAIMED);
    onMouseDown_();
  });
  add_controller(click);
  gtk_widget_set_layout_manager(GTK_WIDGET(gobj()), gtk_bin_layout_new());
  // Children are let go on destroy, and the destructor does the same if the C object still exists
  // by then.
  signal_destroy().connect([this] { removeChildren(); });
  styleHandler_ = watchAppearance(*this);
}

BubbleView::~BubbleView() {
  unwatchAppearance(styleHandler_);
  if (Gtk::Widget::gobj()) removeChildren();
}

void BubbleView::removeChildren() {
  platform::ui::UnparentChildren(*this);
}

void BubbleView::setBorderWidth(double width) {
  if (width == borderWidth_) return;
  borderWidth_ = width;
  queue_draw();
}

void BubbleView::setColor(StyleColor color) {
  color_ = color;
  queue_draw();
}

void BubbleView::setGradientColors(std::optional<std::vector<Rgba>> colors) {
  gradientColors_ = std::move(colors);
  queue_draw();
}

void BubbleView::setGradientArea(Rect area) {
  if (area == gradientArea_) return;
  gradientArea_ = area;
  queue_draw();
}

void BubbleView::setBubbleCursor(Glib::RefPtr<Gdk::Cursor> cursor) { set_cursor(cursor); }

void BubbleView::setOnMouseDown(std::function<void()> handler) { onMouseDown_ = std::move(handler); }

BubbleFill BubbleView::fill() const {
  // An unset gradient becomes an empty list, which bubbleFill answers with the solid colour.
  return bubbleFill(color_.in(currentAppearance()), gradientColors_.value_or(std::vector<Rgba>{}), gradientArea_);
}

// An empty frame ends the morph and restores clipping to the bounds. Overflow is touched only when
// a morph starts or ends, not on each frame in between.
void BubbleView::setMorphFrame(std::optional<TypingMorphFrame> frame) {
  // The outline may pass the bounds while it overshoots.
  if (frame.has_value() != morph_.has_value()) set_overflow(frame ? Gtk::Overflow::VISIBLE : Gtk::Overflow::HIDDEN);
  morph_ = frame;
  queue_draw();
}

void BubbleView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  if (w <= 0 || h <= 0) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  double radius = cornerRadius();
  // During a morph the frame's rectangle and radius replace the widget's own, and the fill, border
  // and dots below all follow them.
  if (morph_) {
    bounds = GRAPHENE_RECT_INIT(static_cast<float>(morph_->rect.x), static_cast<float>(morph_->rect.y),
                                static_cast<float>(morph_->rect.width), static_cast<float>(morph_->rect.height));
    radius = morph_->radius;
  }
  GskRoundedRect outline;
  gsk_rounded_rect_init_from_rect(&outline, &bounds, static_cast<float>(radius));
  // Everything up to the matching pop is cut to the rounded outline. The pop must run for a fill
  // of kind none too, or the snapshot's stack is left unbalanced.
  gtk_snapshot_push_rounded_clip(s, &outline);
  BubbleFill f = fill();
  if (f.kind == BubbleFill::Kind::solid) {
    GdkRGBA c = ToGdk(f.color);
    gtk_snapshot_append_color(s, &c, &bounds);
  } else if (f.kind == BubbleFill::Kind::gradient) {
    // The area may be far larger than the bubble, which then shows only its slice. With y = -100
    // and height 600, the colours run from -100 to 500, so a bubble 60 high shows the part from
    // 100/600 to 160/600.
    graphene_rect_t area = GRAPHENE_RECT_INIT(static_cast<float>(f.area.x), static_cast<float>(f.area.y),
                                              static_cast<float>(f.area.width), static_cast<float>(f.area.height));
    graphene_point_t top = GRAPHENE_POINT_INIT(area.origin.x + area.size.width / 2, area.origin.y);
    graphene_point_t bottom = GRAPHENE_POINT_INIT(top.x, area.origin.y + area.size.height);
    std::vector<GskColorStop> stops;
    for (size_t i = 0; i < f.colors.size(); ++i) {
      // Spreads the stops evenly from 0 to 1: three colours land at 0, 0.5 and 1. The divisor is
      // at least 1, as the gradient kind requires two or more colours.
      stops.push_back({static_cast<float>(i) / static_cast<float>(f.colors.size() - 1), ToGdk(f.colors[i])});
    }
    gtk_snapshot_append_linear_gradient(s, &area, &top, &bottom, stops.data(), stops.size());
  }
  gtk_snapshot_pop(s);
  // Drawn after the pop, so the border lies on top of the fill.
  if (borderWidth_ > 0) {
    GdkRGBA edge = ToGdk(namedColor(NamedColor::separator, currentAppearance()));
    const float width = static_cast<float>(borderWidth_);
    const float widths[4] = {width, width, width, width};
    const GdkRGBA colors[4] = {edge, edge, edge, edge};
    gtk_snapshot_append_border(s, &outline, widths, colors);
  }
  if (morph_ && morph_->dotsOpacity > 0) {
    // The typing dots fading where they stood in the capsule.
    static PangoFontDescription* font = [] {
      PangoFontDescription* f = pango_font_description_new();
      pango_font_description_set_weight(f, PANGO_WEIGHT_BOLD);
      // An absolute size is in device units, so the dots do not grow with the font resolution.
      pango_font_description_set_absolute_size(f, 20 * PANGO_SCALE);
      return f;
    }();
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(gobj()), "\u2022\u2022\u2022");
    pango_layout_set_font_description(layout, font);
    Rgba c = namedColor(NamedColor::secondaryLabel, currentAppearance());
    c.alpha *= morph_->dotsOpacity;
    GdkRGBA color = ToGdk(c);
    graphene_point_t at = GRAPHENE_POINT_INIT(bounds.origin.x + 14, bounds.origin.y + 3);
    // Save and restore keep the shift to the dots' position away from the children drawn next.
    gtk_snapshot_save(s);
    gtk_snapshot_translate(s, &at);
    gtk_snapshot_append_layout(s, layout, &color);
    gtk_snapshot_restore(s);
    g_object_unref(layout);
  }
  // This override replaces GTK's default snapshot, which would have drawn the children, so they
  // must be drawn here. Coming last puts them above the fill, border and dots.
  for (auto* child = get_first_child(); child; child = child->get_next_sibling()) snapshot_child(*child, snapshot);
}

BubbleTailView::BubbleTailView() : Glib::ObjectBase("OrvaneBubbleTailView") {
  set_can_target(false);  // clicks fall through to what lies below
  styleHandler_ = watchAppearance(*this);
}

BubbleTailView::~BubbleTailView() { unwatchAppearance(styleHandler_); }

// The side only matters when the path is built, so a redraw is enough to mirror the tail.
void BubbleTailView::setSide(TailSide side) {
  if (side == side_) return;
  side_ = side;
  queue_draw();
}

void BubbleTailView::setColor(StyleColor color) {
  color_ = color;
  queue_draw();
}

void tracePath(cairo_t* cr, const std::vector<PathStep>& path) {
  for (const auto& p : path) {
    switch (p.kind) {
      case PathStep::Kind::move:
        cairo_move_to(cr, p.x, p.y);
        break;
      case PathStep::Kind::line:
        cairo_line_to(cr, p.x, p.y);
        break;
      case PathStep::Kind::curve:
        // Cairo takes both control points before the end point, the reverse of PathStep's field
        // order.
        cairo_curve_to(cr, p.x1, p.y1, p.x2, p.y2, p.x, p.y);
        break;
      case PathStep::Kind::close:
        cairo_close_path(cr);
        break;
    }
  }
}

void BubbleTailView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = get_width(), h = get_height();
  if (w <= 0 || h <= 0) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  // The outline is built for the widget's allocated size, so the tail's proportions depend on the
  // size it is given.
  tracePath(cr, bubbleTailPath(w, h, side_));
  Rgba c = color_.in(currentAppearance());
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_fill(cr);
  // Releases the context that gtk_snapshot_append_cairo handed over; the drawing must be complete
  // by then.
  cairo_destroy(cr);
}

}  // namespace app::cells
