// LiveTextImageView: one picture of the media viewer in a scrolled window,
// opened fitted and centred, zoomed by the viewer's keys (animated around the
// centre of what is visible) or by pinching, between the fitting scale and
// eight times it. The geometry is ZoomLayout's; this view draws and forwards.
// The picture is drawn by ZoomableImage, the scrolled window's scrollable
// child: it takes the visible area as its allocation, lays the picture out
// there (so a new size never changes a size request inside an allocation)
// and sets the scroll ranges itself, as a viewport does. The Live Text
// overlay is its child over the whole visible area and draws and takes input
// where the layout places the picture, so it follows zoom and scroll. Main
// thread.
#pragma once

#include <gtkmm/gesturezoom.h>
#include <gtkmm/scrollable.h>
#include <gtkmm/scrolledwindow.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/sheets/image_analyzer.h"
#include "app/sheets/live_text_overlay.h"
#include "app/sheets/zoom_layout.h"
#include "platform/mainloop/task.h"

namespace Gdk {
class Texture;
}
namespace platform::ui {
class EasedAnimation;
}

namespace app::sheets {

// The interface comes first: it registers itself before the object is made.
class ZoomableImage : public Gtk::Scrollable, public Gtk::Widget {
 public:
  // Draws the picture where `layout` places it.
  explicit ZoomableImage(ZoomLayout& layout);
  ~ZoomableImage() override;

  // A new size of the visible area (its size and place in the window, none
  // without a window): the owner lays the picture out for it.
  std::function<void(Size, std::optional<Point>)> onNewArea;
  // The user scrolled to this origin (screen pixels of the scaled picture).
  std::function<void(Point)> onScrolled;

  void setPicture(Glib::RefPtr<Gdk::Texture> picture);
  const Glib::RefPtr<Gdk::Texture>& picture() const { return picture_; }
  // The picture's size at the current magnification.
  Size scaledSize() const;
  // The layout changed (zoom, pinch, new picture): the scroll ranges and the
  // picture follow at the next allocation.
  void layoutChanged();
  // The visible area's place in the window, none without one.
  std::optional<Point> placeInWindow();
  // A widget over the whole visible area, drawn above the picture and drawn
  // again whenever the picture moves; it must outlive this widget.
  void setOverlay(Gtk::Widget& overlay);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void watchAdjustment(Glib::RefPtr<Gtk::Adjustment> adjustment, sigc::connection& watch);
  void configureAdjustments();
  void adjustmentMoved();
  void redraw();

  ZoomLayout& layout_;
  Glib::RefPtr<Gdk::Texture> picture_;
  std::optional<std::pair<Size, std::optional<Point>>> area_;  // of the last allocation
  bool configuring_ = false;
  sigc::connection hWatch_, vWatch_;
  Gtk::Widget* overlay_ = nullptr;
};

class LiveTextImageView : public Gtk::ScrolledWindow {
 public:
  static constexpr std::chrono::milliseconds kZoomDuration{200};

  // Null: pictures are not analysed.
  explicit LiveTextImageView(std::shared_ptr<ImageAnalyzer> analyzer = nullptr);
  ~LiveTextImageView() override;

  // Shows the picture in that file fitted (before anything is drawn), or
  // nothing for none or a file that is not a picture; a running analysis of
  // the previous picture is cancelled and never applied.
  void setURL(const std::optional<std::filesystem::path>& url);
  const std::optional<std::filesystem::path>& url() const { return url_; }
  // An animated zoom step around the centre of what is visible.
  void zoom(Zoom zoom);

  const ZoomLayout& layout() const { return layout_; }
  ZoomableImage& image() { return image_; }
  uint64_t analysisToken() const { return analysisToken_; }
  // The overlay's analysis: the result for the picture on show, if any.
  const std::optional<ImageAnalysis>& analysis() const { return overlay_.analysis(); }
  ImageAnalysisOverlayView& overlay() { return overlay_; }

 private:
  platform::mainloop::Task<> analyze(Glib::RefPtr<Gdk::Texture> picture, uint64_t token);

  ZoomLayout layout_;
  ImageAnalysisOverlayView overlay_;  // before the picture, which lets go of it
  ZoomableImage image_{layout_};
  std::shared_ptr<ImageAnalyzer> analyzer_;
  std::optional<std::filesystem::path> url_;
  uint64_t analysisToken_ = 0;
  std::unique_ptr<platform::ui::EasedAnimation> zoomAnimation_;
  Glib::RefPtr<Gtk::GestureZoom> pinch_;
  double pinchStart_ = 1;
  Point pinchAt_, pinchView_;
  platform::mainloop::TaskScope analyses_;  // the analysis of the picture on show; last
};

}  // namespace app::sheets
