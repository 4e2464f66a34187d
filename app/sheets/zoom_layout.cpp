/*
 * Keeps a picture's magnification and visible origin consistent while its view is resized, zoomed,
 * pinched or scrolled. setContent only records the picture; layout computes fitScale_, on which
 * the limits in zoomTarget and magnify rest, so it has to run before them. New origins pass
 * through constrained, which centres or clamps each axis.
 */
#include "app/sheets/zoom_layout.h"

#include <algorithm>
#include <cmath>

namespace app::sheets {

double centredOrigin(double proposed, double visible, double document) {
  // With 1000 visible and a document of 800 this gives −100, half of the spare length.
  if (document <= visible) return -(visible - document) / 2;
  return std::clamp(proposed, 0.0, document - visible);
}

void ZoomLayout::setContent(Size content) {
  content_ = content;
  forceFit_ = true;
}

Point ZoomLayout::constrained(Point proposed) const {
  if (content_.width <= 0 || content_.height <= 0 || magnification_ <= 0) return proposed;
  return {centredOrigin(proposed.x, clip_.width / magnification_, content_.width),
          centredOrigin(proposed.y, clip_.height / magnification_, content_.height)};
}

void ZoomLayout::layout(Size clip, std::optional<Point> placeInWindow) {
  struct Anchor {
    double magnification;
    Point origin;
    cells::Rect area;
  };
  // Must be read before fitScale_ changes below: the question is whether the picture was fitted in
  // the old view.
  bool refit = isFitted() || forceFit_;
  forceFit_ = false;
  std::optional<Anchor> anchor;
  if (!refit && lastClip_) anchor = Anchor{magnification_, origin_, *lastClip_};

  clip_ = clip;
  std::optional<cells::Rect> area;
  if (placeInWindow) area = cells::Rect{placeInWindow->x, placeInWindow->y, clip.width, clip.height};
  if (clip.width <= 0 || clip.height <= 0 || content_.width <= 0 || content_.height <= 0) {
    lastClip_ = area;
    return;
  }
  fitScale_ = std::min(clip.width / content_.width, clip.height / content_.height);

  bool keep = false;
  if (anchor && area && anchor->magnification > fitScale_ * kFitTolerance) {
    double a = anchor->magnification;
    double w = a * content_.width, h = a * content_.height;
    // True only when the picture overflowed the old width and now fits the new one. The half pixel
    // on each side keeps rounding from counting as a change.
    bool fitsNowX = w - 0.5 > anchor->area.width && clip.width > w + 0.5;
    bool fitsNowY = h - 0.5 > anchor->area.height && clip.height > h + 0.5;
    keep = !fitsNowX && !fitsNowY;
  }
  if (keep) {
    double a = anchor->magnification;
    magnification_ = a;
    // A view that moved 10 to the right at magnification 2 moves the origin by 5 document units,
    // which leaves the picture still in the window.
    origin_ = constrained({anchor->origin.x + (area->x - anchor->area.x) / a,
                           anchor->origin.y + (area->y - anchor->area.y) / a});
  } else {
    magnification_ = fitScale_;
    origin_ = constrained(origin_);
  }
  lastClip_ = area;
}

double ZoomLayout::zoomTarget(Zoom zoom) const {
  switch (zoom) {
    case Zoom::zoomIn:
      return std::min(magnification_ * kZoomStep, fitScale_ * kMaxZoom);
    case Zoom::zoomOut:
      return std::max(magnification_ / kZoomStep, fitScale_);
    case Zoom::actualSize:
      break;
  }
  return fitScale_;
}

void ZoomLayout::magnify(double magnification, Point at, Point viewPoint) {
  if (content_.width <= 0 || content_.height <= 0) return;
  // Clamped first, because the origin must be worked out with the magnification really used. For
  // `at` and `viewPoint` both (200, 150) at 2, it becomes (100, 75).
  magnification_ = std::clamp(magnification, fitScale_, fitScale_ * kMaxZoom);
  origin_ = constrained({at.x - viewPoint.x / magnification_, at.y - viewPoint.y / magnification_});
}

Point ZoomLayout::visibleCentre() const {
  return {origin_.x + clip_.width / magnification_ / 2, origin_.y + clip_.height / magnification_ / 2};
}

void ZoomLayout::pinchEnded() {
  if (!isFitted()) return;
  magnification_ = fitScale_;
  origin_ = constrained(origin_);
}

void ZoomLayout::scrolledTo(Point scaledOrigin) {
  if (magnification_ <= 0) return;
  origin_ = constrained({scaledOrigin.x / magnification_, scaledOrigin.y / magnification_});
}

cells::Rect ZoomLayout::pictureRect() const {
  // An origin of 100 at magnification 2 puts the left edge at −200.
  return {-origin_.x * magnification_, -origin_.y * magnification_, content_.width * magnification_,
          content_.height * magnification_};
}

}  // namespace app::sheets
