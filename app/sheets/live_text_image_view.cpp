#include "app/sheets/live_text_image_view.h"

#include <gdkmm/texture.h>
#include <gtk/gtk.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "platform/ui/eased_animation.h"

namespace app::sheets {

ZoomableImage::ZoomableImage() { set_overflow(Gtk::Overflow::HIDDEN); }

void ZoomableImage::setPicture(Glib::RefPtr<Gdk::Texture> picture) {
  picture_ = std::move(picture);
  queue_draw();
}

void ZoomableImage::setScaledSize(Size size) {
  if (size == scaled_) return;
  scaled_ = size;
  queue_resize();
}

Gtk::SizeRequestMode ZoomableImage::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void ZoomableImage::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                  int& naturalBaseline) const {
  double length = orientation == Gtk::Orientation::HORIZONTAL ? scaled_.width : scaled_.height;
  minimum = natural = static_cast<int>(std::ceil(length));
  minimumBaseline = naturalBaseline = -1;
}

void ZoomableImage::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!picture_ || scaled_.width <= 0 || scaled_.height <= 0) return;
  // Centred where the view is larger than the scaled picture. Texture nodes
  // are drawn with linear filtering when scaled.
  double x = std::max(0.0, (get_width() - scaled_.width) / 2);
  double y = std::max(0.0, (get_height() - scaled_.height) / 2);
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(static_cast<float>(x), static_cast<float>(y),
                                              static_cast<float>(scaled_.width), static_cast<float>(scaled_.height));
  gtk_snapshot_append_texture(snapshot->gobj(), picture_->gobj(), &bounds);
}

LiveTextImageView::LiveTextImageView(std::shared_ptr<ImageAnalyzer> analyzer)
    : analyzer_(std::move(analyzer)) {
  set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
  set_overlay_scrolling(true);
  set_has_frame(false);
  set_hexpand(true);
  set_vexpand(true);
  add_css_class("orvane-viewer-picture");
  layers_.set_child(image_);
  layers_.add_overlay(overlay_);
  set_child(layers_);
  get_hadjustment()->signal_value_changed().connect([this] { userScrolled(); });
  get_vadjustment()->signal_value_changed().connect([this] { userScrolled(); });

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
    pinchAt_ = {o.x + x / layout_.magnification(), o.y + y / layout_.magnification()};
  });
  pinch_->signal_scale_changed().connect([this](double scale) {
    zoomAnimation_.reset();
    layout_.magnify(pinchStart_ * scale, pinchAt_, pinchView_);
    apply();
  });
  pinch_->signal_end().connect([this](Gdk::EventSequence*) {
    layout_.pinchEnded();
    apply();
  });
  add_controller(pinch_);
}

LiveTextImageView::~LiveTextImageView() = default;

std::optional<Point> LiveTextImageView::placeInWindow() {
  auto* root = get_root();
  if (!root) return std::nullopt;
  graphene_point_t in = GRAPHENE_POINT_INIT(0, 0), out;
  if (!gtk_widget_compute_point(GTK_WIDGET(gobj()), GTK_WIDGET(root->gobj()), &in, &out)) return std::nullopt;
  return Point{out.x, out.y};
}

void LiveTextImageView::setURL(const std::optional<std::filesystem::path>& url) {
  ++analysisToken_;
  analyses_.CancelAll();
  overlay_.setAnalysis(std::nullopt, {});
  zoomAnimation_.reset();
  url_ = url;
  Glib::RefPtr<Gdk::Texture> picture;
  if (url) {
    try {
      picture = Gdk::Texture::create_from_filename(url->string());
    } catch (const Glib::Error&) {
      // Not a picture: the view stays empty.
    }
  }
  image_.setPicture(picture);
  layout_.setContent(picture ? Size{double(picture->get_width()), double(picture->get_height())} : Size{});
  // Fitted before anything is drawn.
  if (get_width() > 0 && get_height() > 0) layout_.layout({double(get_width()), double(get_height())}, placeInWindow());
  apply();
  if (picture && analyzer_) analyses_.Spawn(analyze(picture, analysisToken_));
}

platform::mainloop::Task<> LiveTextImageView::analyze(Glib::RefPtr<Gdk::Texture> picture, uint64_t token) {
  Size size{double(picture->get_width()), double(picture->get_height())};
  auto running = analyzer_->analyze(std::move(picture));
  std::optional<ImageAnalysis> result = co_await running;
  // The task belongs to this view's scope: it does not outlive the view.
  if (token == analysisToken_) overlay_.setAnalysis(std::move(result), size);
}

void LiveTextImageView::zoom(Zoom zoom) {
  double from = layout_.magnification();
  double to = layout_.zoomTarget(zoom);
  if (std::abs(to - from) <= 0.0001) return;
  Point at = layout_.visibleCentre(), view = layout_.clipCentre();
  zoomAnimation_ = std::make_unique<platform::ui::EasedAnimation>(
      *this, kZoomDuration, platform::ui::CubicBezier::easeInEaseOut(),
      [this, from, to, at, view](double t) {
        layout_.magnify(from + (to - from) * t, at, view);
        apply();
      });
  zoomAnimation_->play();
}

void LiveTextImageView::apply() {
  Size content = layout_.content();
  double m = layout_.magnification();
  image_.setScaledSize({content.width * m, content.height * m});
  syncScroll();
}

void LiveTextImageView::syncScroll() {
  syncing_ = true;
  Point o = layout_.origin();
  double m = layout_.magnification();
  auto h = get_hadjustment(), v = get_vadjustment();
  // The scroll range follows the picture's new size only at the next
  // allocation, which scrolls again from the layout.
  h->set_value(std::max(0.0, o.x * m));
  v->set_value(std::max(0.0, o.y * m));
  syncing_ = false;
}

void LiveTextImageView::userScrolled() {
  if (syncing_) return;
  layout_.scrolledTo({get_hadjustment()->get_value(), get_vadjustment()->get_value()});
}

void LiveTextImageView::size_allocate_vfunc(int width, int height, int baseline) {
  layout_.layout({double(width), double(height)}, placeInWindow());
  Size content = layout_.content();
  double m = layout_.magnification();
  image_.setScaledSize({content.width * m, content.height * m});
  syncing_ = true;
  Gtk::ScrolledWindow::size_allocate_vfunc(width, height, baseline);
  syncing_ = false;
  syncScroll();
}

}  // namespace app::sheets
