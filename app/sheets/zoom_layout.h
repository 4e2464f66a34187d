// The geometry of the zoomable picture as plain values: the magnification
// that fits the picture, the zoom steps, the centring of a picture smaller
// than the view, and what a new size of the view does. GTK 4 gives neither
// screen coordinates nor live-resize notices, so the visible area is kept in
// window coordinates and each size allocation is one layout: while fitted
// the picture is fitted again; while zoomed in it stays where it was in the
// window, until an axis on which it overflowed the previous area fits.
//
// Units: the picture's own size is the document; `origin` is the top-left
// of what is visible, in document units (negative on an axis where the
// picture is smaller than the view and centred); a document length times
// the magnification is a length on screen.
#pragma once

#include <optional>

#include "app/cells/bubble_geometry.h"

namespace app::sheets {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

enum class Zoom { zoomIn, zoomOut, actualSize };

inline constexpr double kZoomStep = 1.5;
inline constexpr double kMaxZoom = 8;          // × fitScale
inline constexpr double kFitTolerance = 1.001;  // within 0.1 % of fitScale counts as fitted

// One axis of the centring clip: a document not larger than the visible
// length is centred (a negative origin); otherwise the origin is kept
// between 0 and document − visible.
double centredOrigin(double proposed, double visible, double document);

class ZoomLayout {
 public:
  // A new picture: the next layout fits it.
  void setContent(Size content);
  // The view has a new size and place (window coordinates); none without a window.
  void layout(Size clip, std::optional<Point> placeInWindow);
  // Where a zoom step goes from the current magnification.
  double zoomTarget(Zoom zoom) const;
  // Sets the magnification (within fitScale … 8 × fitScale) keeping the
  // document point `at` under the view point `viewPoint`.
  void magnify(double magnification, Point at, Point viewPoint);
  // The document point at the centre of what is visible, and that view point.
  Point visibleCentre() const;
  Point clipCentre() const { return {clip_.width / 2, clip_.height / 2}; }
  // A pinch ended: within 0.1 % of fitScale it snaps to fitScale.
  void pinchEnded();
  // The user scrolled: the visible origin in screen pixels of the scaled picture.
  void scrolledTo(Point scaledOrigin);

  bool isFitted() const { return magnification_ <= fitScale_ * kFitTolerance; }
  double fitScale() const { return fitScale_; }
  double magnification() const { return magnification_; }
  Point origin() const { return origin_; }
  Size content() const { return content_; }
  Size clip() const { return clip_; }
  // The picture's rectangle in the view's coordinates.
  cells::Rect pictureRect() const;
  std::optional<cells::Rect> lastClipRect() const { return lastClip_; }

 private:
  Point constrained(Point proposed) const;

  Size content_;
  Size clip_;
  double fitScale_ = 1;
  double magnification_ = 1;
  Point origin_;
  bool forceFit_ = true;
  std::optional<cells::Rect> lastClip_;  // the visible area in window coordinates at the last layout
};

}  // namespace app::sheets
