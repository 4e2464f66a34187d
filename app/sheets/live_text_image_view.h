// LiveTextImageView: one picture of the media viewer in a scrolled window,
// opened fitted and centred, zoomed by the viewer's keys (animated around the
// centre of what is visible) or by pinching, between the fitting scale and
// eight times it. The geometry is ZoomLayout's; this view draws and forwards.
// The picture is drawn by ZoomableImage, a widget as large as the picture at
// the current magnification that scales the texture through the snapshot;
// the Live Text overlay lies on it, as large, and so follows zoom and scroll.
// Main thread.
#pragma once

#include <gtkmm/gesturezoom.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <filesystem>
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

class ZoomableImage : public Gtk::Widget {
 public:
  ZoomableImage();
  void setPicture(Glib::RefPtr<Gdk::Texture> picture);
  const Glib::RefPtr<Gdk::Texture>& picture() const { return picture_; }
  // The size it asks for: the picture's size × the magnification.
  void setScaledSize(Size size);
  Size scaledSize() const { return scaled_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Glib::RefPtr<Gdk::Texture> picture_;
  Size scaled_;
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

 protected:
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  std::optional<Point> placeInWindow();
  // Makes the widgets follow the layout: the picture's size and the scroll position.
  void apply();
  void syncScroll();
  void userScrolled();
  platform::mainloop::Task<> analyze(Glib::RefPtr<Gdk::Texture> picture, uint64_t token);

  Gtk::Overlay layers_;
  ZoomableImage image_;
  ImageAnalysisOverlayView overlay_;
  ZoomLayout layout_;
  std::shared_ptr<ImageAnalyzer> analyzer_;
  std::optional<std::filesystem::path> url_;
  uint64_t analysisToken_ = 0;
  bool syncing_ = false;
  std::unique_ptr<platform::ui::EasedAnimation> zoomAnimation_;
  Glib::RefPtr<Gtk::GestureZoom> pinch_;
  double pinchStart_ = 1;
  Point pinchAt_, pinchView_;
  platform::mainloop::TaskScope analyses_;  // the analysis of the picture on show; last
};

}  // namespace app::sheets
