// ImageAnalysisOverlayView: the Live Text overlay over the picture of the
// media viewer, as large as the picture's widget and so following its zoom
// and scroll. It shows nothing while there is no analysis or the analysis
// found nothing. Text is selected by dragging across words and copied with
// Ctrl+C or the overlay's menu (a secondary click: "Copy", "Copy All Text",
// "Select All"); a code shows as a highlighted box whose click opens an
// http(s) link in the browser and copies any other payload. The rules are
// LiveTextSelection's; this view draws and forwards. Main thread.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "app/sheets/live_text_rules.h"

namespace Gtk {
class PopoverMenu;
class ShortcutController;
}  // namespace Gtk
namespace Gio {
class SimpleActionGroup;
}

namespace app::sheets {

class ImageAnalysisOverlayView : public Gtk::Widget {
 public:
  ImageAnalysisOverlayView();
  ~ImageAnalysisOverlayView() override;

  // The analysis of a picture of `pictureSize` pixels, or none.
  void setAnalysis(std::optional<ImageAnalysis> analysis, Size pictureSize);
  const std::optional<ImageAnalysis>& analysis() const { return analysis_; }
  const LiveTextSelection& selection() const { return selection_; }

  // Opens an http(s) link (default: the desktop's browser).
  std::function<void(const std::string& url)> openURI;
  // Where the picture is drawn in the overlay (the picture view's layout);
  // empty: aspect-fitted and centred in the overlay.
  std::function<cells::Rect()> placement;

  // Input in the overlay's points (the gestures call these; tests too).
  void dragBegan(Point at);
  void dragMoved(Point at);
  void dragEnded(Point at);
  // The menu's actions.
  void copySelection();
  void copyAllText();
  void selectAll();

  OverlayMapping mapping() const;
  Gtk::ShortcutController& shortcuts() const { return *shortcuts_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  void changed();
  void showMenu(Point at);
  void pointerAt(Point at);
  void activateCode(const DetectedCode& code);

  std::optional<ImageAnalysis> analysis_;
  Size picture_;
  LiveTextSelection selection_;
  std::optional<size_t> anchor_;  // the word a drag began on
  std::optional<Point> pressedAt_;
  bool dragged_ = false;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  Glib::RefPtr<Gtk::ShortcutController> shortcuts_;
  Gtk::PopoverMenu* menu_ = nullptr;
};

}  // namespace app::sheets
