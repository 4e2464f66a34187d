/*
 * Shows one picture that can be scrolled and zoomed, with the text overlay above it. Both widgets
 * work on a single ZoomLayout: the outer view changes it, the inner one reads it to draw and to
 * set the scroll ranges. Changes made by code go out through layoutChanged(), which queues an
 * allocation; scrolling by the user comes back through the adjustments, adjustmentMoved() and
 * onScrolled. The analysis runs beside this as a task carrying a token, and its result reaches the
 * overlay only if that token is still the current one.
 */
#include "app/sheets/live_text_image_view.h"

#include <gdkmm/texture.h>
#include <gtk/gtk.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "app/images/decode.h"
#include "platform/ui/eased_animation.h"

namespace app::sheets {

ZoomableImage::ZoomableImage(ZoomLayout& layout)
    : Glib::ObjectBase("OrvaneZoomableImage"), Gtk::Scrollable(), Gtk::Widget(), layout_(layout) {
  // A magnified picture is drawn larger than the widget, so it has to be clipped to the visible
  // area.
  set_overflow(Gtk::Overflow::HIDDEN);
  // The scrolled window hands its adjustments over as properties.
  property_hadjustment().signal_changed().connect([this] { watchAdjustment(get_hadjustment(), hWatch_); });
  property_vadjustment().signal_changed().connect([this] { watchAdjustment(get_vadjustment(), vWatch_); });
}

ZoomableImage::~ZoomableImage() {
  // The adjustments are shared with the scrolled window and may live longer than this widget,
  // while their handlers hold a plain `this`.
  hWatch_.disconnect();
  vWatch_.disconnect();
  // The overlay was attached with set_parent(), so it must be detached by hand before this widget
  // goes.
  if (overlay_) overlay_->unparent();
}

void ZoomableImage::setOverlay(Gtk::Widget& overlay) {
  overlay_ = &overlay;
  overlay.set_parent(*this);
}

void ZoomableImage::redraw() {
  queue_draw();
  if (overlay_) overlay_->queue_draw();
}

void ZoomableImage::watchAdjustment(Glib::RefPtr<Gtk::Adjustment> adjustment, sigc::connection& watch) {
  // Dropping the old connection first keeps one handler per axis. The allocation queued below then
  // gives the new adjustment its range through configureAdjustments().
  watch.disconnect();
  if (adjustment) watch = adjustment->signal_value_changed().connect([this] { adjustmentMoved(); });
  queue_allocate();
}

void ZoomableImage::setPicture(Glib::RefPtr<Gdk::Texture> picture) {
  picture_ = std::move(picture);
  redraw();
}

Size ZoomableImage::scaledSize() const {
  const Size content = layout_.content();
  return {content.width * layout_.magnification(), content.height * layout_.magnification()};
}

void ZoomableImage::layoutChanged() {
  // Only the scroll ranges and the drawing follow: the size asked for stays.
  queue_allocate();
  redraw();
}

std::optional<Point> ZoomableImage::placeInWindow() {
  auto* root = get_root();
  if (!root) return std::nullopt;
  graphene_point_t in = GRAPHENE_POINT_INIT(0, 0), out;
  if (!gtk_widget_compute_point(GTK_WIDGET(Gtk::Widget::gobj()), GTK_WIDGET(root->gobj()), &in, &out)) {
    return std::nullopt;
  }
  return Point{out.x, out.y};
}

Gtk::SizeRequestMode ZoomableImage::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

// It asks for nothing: the scrolled window gives it the visible area, and the
// scroll ranges carry the picture's size.
void ZoomableImage::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                  int& naturalBaseline) const {
  minimum = natural = 0;
  minimumBaseline = naturalBaseline = -1;
}

void ZoomableImage::size_allocate_vfunc(int width, int height, int) {
  // A layout for each new area (a magnification set since is kept).
  std::pair<Size, std::optional<Point>> area{Size{double(width), double(height)}, placeInWindow()};
  // The place in the window is part of the comparison, so a widget that moves without changing
  // size also counts as a new area.
  if (area_ != area) {
    area_ = area;
    if (onNewArea) onNewArea(area.first, area.second);
    if (overlay_) overlay_->queue_draw();
  }
  // Must follow onNewArea, because the ranges are computed from the layout which that callback has
  // just updated.
  configureAdjustments();
  if (overlay_) {
    int minimum = 0, natural = 0, mb = 0, nb = 0;
    // GTK expects a widget to be measured before it is allocated. The numbers are not used: the
    // overlay gets the whole area whatever it asks for.
    overlay_->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
    overlay_->size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  }
}

void ZoomableImage::configureAdjustments() {
  const Size scaled = scaledSize();
  const Point origin = layout_.origin();
  const double m = layout_.magnification();
  // Configuring an adjustment can emit value-changed and so call adjustmentMoved(). The flag lets
  // that redraw but keeps the value from going back to the layout as if the user had scrolled.
  configuring_ = true;
  auto configure = [](const Glib::RefPtr<Gtk::Adjustment>& a, double value, double page, double length) {
    if (!a) return;
    // The upper end is never below one page, which keeps the clamp's range valid. A length of 300
    // in a page of 500 gives upper 500 and value 0; a length of 2000 gives upper 2000 and values
    // up to 1500.
    const double upper = std::max(page, length);
    a->configure(std::clamp(value, 0.0, upper - page), 0, upper, page * 0.1, page * 0.9, page);
  };
  // The layout's origin is in picture pixels and the adjustments are in screen pixels: an origin
  // of 100 at magnification 2 becomes 200.
  configure(get_hadjustment(), origin.x * m, get_width(), scaled.width);
  configure(get_vadjustment(), origin.y * m, get_height(), scaled.height);
  configuring_ = false;
}

void ZoomableImage::adjustmentMoved() {
  redraw();
  if (configuring_ || !onScrolled) return;
  auto h = get_hadjustment(), v = get_vadjustment();
  onScrolled({h ? h->get_value() : 0, v ? v->get_value() : 0});
}

void ZoomableImage::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const Size scaled = scaledSize();
  if (!picture_ || scaled.width <= 0 || scaled.height <= 0) return;
  // Where the layout puts it: centred on an axis where it is smaller than the
  // view. Texture nodes are drawn with linear filtering when scaled.
  const cells::Rect r = layout_.pictureRect();
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(r.x), static_cast<float>(r.y),
                                              static_cast<float>(r.width), static_cast<float>(r.height));
  gtk_snapshot_append_texture(snapshot->gobj(), picture_->gobj(), &bounds);
  // Comes after the texture so that the overlay lies above it. The early return above leaves the
  // overlay undrawn too when there is no picture.
  if (overlay_) snapshot_child(*overlay_, snapshot);
}

LiveTextImageView::LiveTextImageView(std::shared_ptr<ImageAnalyzer> analyzer)
    : analyzer_(std::move(analyzer)) {
  set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
  set_overlay_scrolling(true);
  set_has_frame(false);
  set_hexpand(true);
  set_vexpand(true);
  add_css_class("orvane-viewer-picture");
  image_.onNewArea = [this](Size area, std::optional<Point> place) { layout_.layout(area, place); };
  image_.onScrolled = [this](Point scaledOrigin) { layout_.scrolledTo(scaledOrigin); };
  overlay_.placement = [this] { return layout_.pictureRect(); };
  image_.setOverlay(overlay_);
  set_child(image_);

  pinch_ = Gtk::GestureZoom::create();
  pinch_->signal_begin().connect([this](Gdk::EventSequence*) {
    pinchStart_ = layout_.magnification();
    double x = 0, y = 0;
    if (!pinch_->get_bounding_box_center(x, y)) {
      x = layout_.clipCentre().x;
      y = layout_.clipCentre().y;
    }
    pinchView_ = {x, y};
    Point o = layout_.origin();
    // Keeps the picture point under the fingers, so that it can be held at pinchView_ while the
    // scale changes. With origin 50, x = 200 and magnification 2 it is 50 + 100 = 150.
    pinchAt_ = {o.x + x / layout_.magnification(), o.y + y / layout_.magnification()};
  });
  pinch_->signal_scale_changed().connect([this](double scale) {
    // A key zoom still running would go on setting its own magnification against the pinch.
    zoomAnimation_.reset();
    // The gesture reports its scale relative to its beginning, so it multiplies the magnification
    // stored then: 1.5 at the start and a scale of 2 give 3. Using the current magnification would
    // compound it at each signal.
    layout_.magnify(pinchStart_ * scale, pinchAt_, pinchView_);
    image_.layoutChanged();
  });
  pinch_->signal_end().connect([this](Gdk::EventSequence*) {
    layout_.pinchEnded();
    image_.layoutChanged();
  });
  add_controller(pinch_);
}

LiveTextImageView::~LiveTextImageView() = default;

void LiveTextImageView::setURL(const std::optional<std::filesystem::path>& url) {
  // Raised before anything else, so that a result of the previous picture no longer matches the
  // token when it arrives.
  ++analysisToken_;
  analyses_.CancelAll();
  overlay_.setAnalysis(std::nullopt, {});
  zoomAnimation_.reset();
  url_ = url;
  Glib::RefPtr<Gdk::Texture> picture;
  if (url) {
    // Not a picture (or a file that can't be read): the view stays empty.
    picture = images::decodeImageFile(*url);
  }
  image_.setPicture(picture);
  layout_.setContent(picture ? Size{double(picture->get_width()), double(picture->get_height())} : Size{});
  // Fitted before anything is drawn.
  if (image_.get_width() > 0 && image_.get_height() > 0) {
    // With an unchanged widget size the next allocation sees no new area and does not call
    // onNewArea, so the new picture has to be laid out here. Before the first allocation there is
    // no size yet, and size_allocate_vfunc() does it.
    layout_.layout({double(image_.get_width()), double(image_.get_height())}, image_.placeInWindow());
  }
  image_.layoutChanged();
  if (picture && analyzer_) analyses_.Spawn(analyze(picture, analysisToken_));
}

platform::mainloop::Task<> LiveTextImageView::analyze(Glib::RefPtr<Gdk::Texture> picture, uint64_t token) {
  // Read before the picture is moved into the analyzer on the next line.
  Size size{double(picture->get_width()), double(picture->get_height())};
  auto running = analyzer_->analyze(std::move(picture));
  std::optional<ImageAnalysis> result = co_await running;
  // The task belongs to this view's scope: it does not outlive the view.
  if (token == analysisToken_) overlay_.setAnalysis(std::move(result), size);
}

void LiveTextImageView::zoom(Zoom zoom) {
  double from = layout_.magnification();
  double to = layout_.zoomTarget(zoom);
  // At the end of the zoom range the target equals the present magnification, and there is nothing
  // to animate.
  if (std::abs(to - from) <= 0.0001) return;
  // Both points are taken once, at the start, so the centre stays fixed and does not drift as the
  // steps change the layout.
  Point at = layout_.visibleCentre(), view = layout_.clipCentre();
  // Replaces a zoom still under way; the new one begins at the magnification reached so far, so
  // the picture does not jump.
  zoomAnimation_ = std::make_unique<platform::ui::EasedAnimation>(
      *this, kZoomDuration, platform::ui::CubicBezier::easeInEaseOut(),
      [this, from, to, at, view](double t) {
        // Linear in the eased t: from 1 to 2, t = 0.25 gives 1.25.
        layout_.magnify(from + (to - from) * t, at, view);
        image_.layoutChanged();
      });
  zoomAnimation_->play();
}

}  // namespace app::sheets
