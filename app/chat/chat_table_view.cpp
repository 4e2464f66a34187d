/*
 * Turns pointer drags and touchpad scrolls over a row table into message selection and
 * swipe-to-reply, and draws the marquee and the arrow badge for them. The constructor wires a drag
 * gesture to pressAt, dragTo and release, and a scroll controller to handleScroll; marquee_ and
 * swipe_ hold the gesture state. Their results are kept as rectangles in content coordinates, and
 * a queued allocation lets size_allocate_vfunc take off the scroll origin and place both widgets.
 * A swipe that ends hands the cell and the badge to two animations, which the next swipe drops
 * before it shows anything.
 */
#include "app/chat/chat_table_view.h"

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/stylecontext.h>

#include "platform/ui/style.h"
#include "platform/ui/animation.h"
#include "platform/ui/eased_animation.h"

namespace app::chat {
namespace {

using platform::ui::CubicBezier;
using platform::ui::EasedAnimation;

// The radius is far above half the badge's side and gets cut down to it, so the badge stays round
// at every size it grows through.
constexpr const char* kTableStyle =
    ".orvane-marquee { background-color: alpha(@accent_bg_color, 0.2); border: 1px solid @accent_bg_color; }"
      ".orvane-reply-badge { border-radius: 9999px; background-color: alpha(@window_fg_color, 0.1); }"
      ".orvane-reply-badge.armed { background-color: @blue_3; }"
      ".orvane-reply-badge > image { color: alpha(@window_fg_color, 0.55); }"
      ".orvane-reply-badge.armed > image { color: white; }";

// GTK wants a widget measured before it is allocated, so both directions are measured and the
// results dropped. Each number is rounded on its own: x 10.5 and width 29.5 become 11 and 30.
void Place(Gtk::Widget& child, double x, double y, double width, double height) {
  int min = 0, nat = 0, minB = 0, natB = 0;
  child.measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, minB, natB);
  child.measure(Gtk::Orientation::VERTICAL, -1, min, nat, minB, natB);
  child.size_allocate(Gtk::Allocation(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                                      static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))),
                      -1);
}

// The scroll event's point in the widget's coordinates.
Point EventPoint(GdkEvent* event, GtkWidget* widget) {
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);
  GtkNative* native = gtk_widget_get_native(widget);
  // Without a native ancestor there is nothing to convert with, and the surface point is returned
  // as it came.
  if (!native) return {x, y};
  double nx = 0, ny = 0;
  // The native widget may start inside its surface, for instance behind a window shadow. With an
  // offset of 20, an event at 120 lies at 100 in the native widget, which is what compute_point
  // expects.
  gtk_native_get_surface_transform(native, &nx, &ny);
  graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(x - nx), static_cast<float>(y - ny));
  graphene_point_t out;
  if (!gtk_widget_compute_point(GTK_WIDGET(native), widget, &in, &out)) return {x, y};
  return {out.x, out.y};
}

}  // namespace

// The swipe closures use badge_, which the body creates only later. That holds because they run
// from handleScroll, after construction.
ChatTableView::ChatTableView()
    : Glib::ObjectBase("OrvaneChatTableView"),
      swipe_(closures, {[this](const ReplySwipe&) {
                          // A cell still springing back from the last swipe goes home at once.
                          springBack_.reset();
                          if (springCell_ && rowOfView(*springCell_)) setHorizontalShift(*springCell_, 0);
                          springCell_ = nullptr;
                          // The new swipe starts with a grey, clear badge, however far the last
                          // fade had come.
                          badgeFade_.reset();
                          badge_->setArmed(false);
                          badge_->set_opacity(0);
                        },
                        [this](const ReplySwipe& s, const SwipeLook& look) { showSwipe(s, look); },
                        [this](bool armed) { badge_->setArmed(armed); },
                        [this](const ReplySwipe& s) { endSwipe(s); }}) {
  platform::ui::AddStyleSheetOnce(kTableStyle);
  badge_ = Gtk::make_managed<ReplyBadgeView>();
  badge_->set_opacity(0);
  badge_->set_parent(*this);
  auto* marquee = Gtk::make_managed<Gtk::Box>();
  marquee->add_css_class("orvane-marquee");
  // Picks pass through the marquee, so the rectangle never hides the rows below it from the
  // pointer.
  marquee->set_can_target(false);
  marquee->set_visible(false);
  marquee->set_parent(*this);
  marqueeView_ = marquee;

  auto drag = Gtk::GestureDrag::create();
  drag->set_button(GDK_BUTTON_PRIMARY);
  // The handlers keep the gesture as a bare pointer. A counted reference held by the gesture's own
  // signal would be a cycle that keeps it alive for good.
  drag->signal_drag_begin().connect([this, d = drag.get()](double x, double y) {
    auto state = d->get_current_event_state();
    MarqueeModifiers m{(state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK,
                       (state & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK};
    // Claiming keeps the sequence for the marquee; denying it leaves the press to the widgets in
    // the row.
    d->set_state(pressAt(x, y, m) ? Gtk::EventSequenceState::CLAIMED : Gtk::EventSequenceState::DENIED);
  });
  drag->signal_drag_update().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    // The gesture reports offsets from its start, so a start of (20, 5) and an offset of (180, 95)
    // give the point (200, 100).
    if (d->get_start_point(x, y)) dragTo(x + dx, y + dy);
  });
  drag->signal_drag_end().connect([this](double, double) { release(); });
  drag->signal_cancel().connect([this](Gdk::EventSequence*) { release(); });
  add_controller(drag);

  // Scrolls reach this controller after the rows' own and before the
  // scrolled window's: a reply swipe keeps its events (and so the scrolled
  // window's kinetic scrolling) from the scrolled window.
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  // The plus sign makes the lambda a plain function pointer, as G_CALLBACK needs. It can capture
  // nothing, so the table comes in as user data.
  auto onEvent = +[](GtkEventControllerLegacy* c, GdkEvent* event, gpointer p) -> gboolean {
    if (gdk_event_get_event_type(event) != GDK_SCROLL) return FALSE;
    auto* self = static_cast<ChatTableView*>(p);
    ScrollStep step;
    bool stop = gdk_scroll_event_is_stop(event);
    // Only smooth deltas in surface pixels count as precise. Wheel steps keep the default deltas
    // of ScrollStep.
    step.precise = gdk_scroll_event_get_direction(event) == GDK_SCROLL_SMOOTH &&
                   gdk_scroll_event_get_unit(event) == GDK_SCROLL_UNIT_SURFACE;
    if (step.precise) gdk_scroll_event_get_deltas(event, &step.dx, &step.dy);
    // Scroll events carry a stop flag but no start flag. The first precise step after a stop
    // therefore counts as the beginning, and inScrollGesture_ remembers this until the next stop.
    if (stop) {
      step.phase = ScrollPhase::ended;
      self->inScrollGesture_ = false;
    } else if (!self->inScrollGesture_ && step.precise) {
      step.phase = ScrollPhase::began;
      self->inScrollGesture_ = true;
    }
    Point at = EventPoint(event, gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(c)));
    step.point = {at.x, at.y + self->originY()};
    return self->handleScroll(step);
  };
  g_signal_connect(legacy, "event", G_CALLBACK(onEvent), this);
  gtk_widget_add_controller(Gtk::Widget::gobj(), legacy);
}

ChatTableView::~ChatTableView() = default;

bool ChatTableView::pressAt(double x, double y, MarqueeModifiers modifiers) {
  // The walk goes from the deepest widget up to the table, so a press on a label inside a marked
  // button is left to the button too.
  for (Gtk::Widget* w = pick(x, y, Gtk::PickFlags::DEFAULT); w && w != this; w = w->get_parent()) {
    if (platform::ui::TakesPress(*w)) return false;
  }
  Point at{x, y + originY()};
  return marquee_.press(at, at, modifiers);
}

void ChatTableView::dragTo(double x, double y) {
  // Drags without an accepted press change nothing.
  if (!marquee_.pressed()) return;
  // Beyond an edge the table scrolls by as much.
  double height = visibleRect().height;
  if (y < 0) {
    // y is negative here, so adding it scrolls up: origin 100 and y -15 give 85.
    setOriginY(originY() + y);
  } else if (y > height) {
    setOriginY(originY() + (y - height));
  }
  // The origin is read again because the scroll above may have moved it; the old value would leave
  // the marquee's corner behind the pointer.
  marqueeRect_ = marquee_.drag({x, y + originY()});
  marqueeView_->set_visible(true);
  queue_allocate();
}

void ChatTableView::release() {
  marquee_.release();
  // Without a rectangle, later layout passes skip the marquee.
  marqueeRect_.reset();
  marqueeView_->set_visible(false);
}

void ChatTableView::showSwipe(const ReplySwipe& swipe, const SwipeLook& look) {
  if (swipe.cell) setHorizontalShift(*swipe.cell, look.offset);
  badgeFrame_ = look.badgeFrame;
  badge_->set_opacity(look.badgeAlpha);
  queue_allocate();
}

void ChatTableView::endSwipe(const ReplySwipe& swipe) {
  Gtk::Widget* cell = swipe.cell;
  // The spring starts where the fingers left the cell, so there is no jump.
  double from = cell ? horizontalShift(*cell) : 0;
  // The cell only moves while it still shows a row of this table.
  auto shift = [this, cell](double dx) {
    if (cell && rowOfView(*cell)) setHorizontalShift(*cell, dx);
  };
  springCell_ = cell;
  // The curve rises above 1, so the cell swings a little past its place before it rests: from 60,
  // a p of 1.05 gives -3.
  springBack_ = std::make_unique<EasedAnimation>(
      *this, std::chrono::milliseconds(400), CubicBezier(0.3, 1.4, 0.55, 1.0),
      [shift, from](double p) { shift(from * (1 - p)); },
      [this, shift] {
        shift(0);
        springCell_ = nullptr;
      });
  double alpha = badge_->get_opacity();
  // The fade starts from the present opacity, so a badge that is half shown does not flash up
  // first: 0.5 at a p of 0.5 becomes 0.25.
  badgeFade_ = std::make_unique<EasedAnimation>(
      *this, std::chrono::milliseconds(200), CubicBezier::easeInEaseOut(),
      [this, alpha](double p) { badge_->set_opacity(alpha * (1 - p)); }, [this] { badge_->set_opacity(0); });
  springBack_->play();
  badgeFade_->play();
}

void ChatTableView::size_allocate_vfunc(int width, int height, int baseline) {
  RowTable::size_allocate_vfunc(width, height, baseline);
  double origin = originY();
  // Content coordinates less the origin give the place in the widget: y 75 in a table scrolled by
  // 40 is drawn at 35.
  if (marqueeRect_) Place(*marqueeView_, marqueeRect_->x, marqueeRect_->y - origin, marqueeRect_->width, marqueeRect_->height);
  Place(*badge_, badgeFrame_.x, badgeFrame_.y - origin, badgeFrame_.width, badgeFrame_.height);
  if (onLayout) onLayout();
}

void ChatTableView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // The badge under the rows (the sliding row covers it), the marquee over them.
  if (badge_->get_opacity() > 0) snapshot_child(*badge_, snapshot);
  RowTable::snapshot_vfunc(snapshot);
  if (marqueeView_->get_visible()) snapshot_child(*marqueeView_, snapshot);
}

ReplyBadgeView::ReplyBadgeView() : Glib::ObjectBase("OrvaneReplyBadgeView") {
  platform::ui::AddStyleSheetOnce(kTableStyle);
  add_css_class("orvane-reply-badge");
  set_can_target(false);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("mail-reply-sender-symbolic");
  arrow->set_can_target(false);
  gtk_accessible_update_property(GTK_ACCESSIBLE(arrow->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Reply", -1);
  arrow->set_parent(*this);
  arrow_ = arrow;
  // A child added with set_parent must be unparented before its parent is finalised. Clearing
  // arrow_ here keeps the destructor from doing it twice.
  signal_destroy().connect([this] {
    if (arrow_) arrow_->unparent();
    arrow_ = nullptr;
  });
}

ReplyBadgeView::~ReplyBadgeView() {
  if (Gtk::Widget::gobj() && arrow_) arrow_->unparent();
}

void ReplyBadgeView::setArmed(bool armed) {
  // Repeated calls with the same state stop here, so the bounce plays once for each arming.
  if (armed == armed_) return;
  armed_ = armed;
  if (armed) {
    add_css_class("armed");
    if (arrow_) platform::ui::SpringScale(*arrow_, "bounce", 1.3, 10);
  } else {
    remove_css_class("armed");
  }
}

void ReplyBadgeView::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimum_baseline,
                                   int& natural_baseline) const {
  // The badge asks for no room, so the table can give it any size, down to zero, while it grows.
  minimum = natural = 0;
  minimum_baseline = natural_baseline = -1;
}

void ReplyBadgeView::size_allocate_vfunc(int width, int height, int) {
  if (!arrow_) return;
  double dx = ReplyArrowInset(width);
  double dy = ReplyArrowInset(height);
  auto* image = static_cast<Gtk::Image*>(arrow_);
  // The icon fills the smaller inner side and never drops below 1 pixel. A side of 30 with an
  // inset of 7 would give 16.
  image->set_pixel_size(std::max(1, static_cast<int>(std::min(width - 2 * dx, height - 2 * dy))));
  Place(*arrow_, dx, dy, std::max(0.0, width - 2 * dx), std::max(0.0, height - 2 * dy));
}

}  // namespace app::chat
