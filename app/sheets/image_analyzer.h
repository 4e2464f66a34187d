// Finding text and codes in a picture: what an analysis gives and the
// interface the picture view runs it through. The picture view keeps the rule
// that only the analysis of the picture on show is applied; the analyzer of
// the application is TesseractImageAnalyzer.
#pragma once

#include <glibmm/refptr.h>

#include <optional>
#include <string>
#include <vector>

#include "app/cells/bubble_geometry.h"
#include "app/sheets/zoom_layout.h"
#include "platform/mainloop/task.h"

namespace Gdk {
class Texture;
}

namespace app::sheets {

// Boxes are in the picture's pixels, y down.
struct TextWord {
  std::string text;
  cells::Rect box;
  bool operator==(const TextWord&) const = default;
};

struct TextLine {
  std::vector<TextWord> words;  // in reading order
  cells::Rect box;
  bool operator==(const TextLine&) const = default;
};

// A machine-readable code: its kind as ZBar names it ("QR-Code", "EAN-13" …)
// and what it holds.
struct DetectedCode {
  std::string symbology;
  std::string payload;
  cells::Rect box;
  bool operator==(const DetectedCode&) const = default;
};

struct ImageAnalysis {
  std::vector<TextLine> lines;  // in reading order
  std::vector<DetectedCode> codes;
  bool empty() const { return lines.empty() && codes.empty(); }
  bool operator==(const ImageAnalysis&) const = default;
};

class ImageAnalyzer {
 public:
  virtual ~ImageAnalyzer() = default;
  // None when the analysis failed. Dropping the task before it ends cancels
  // the analysis.
  virtual platform::mainloop::Task<std::optional<ImageAnalysis>> analyze(Glib::RefPtr<Gdk::Texture> picture) = 0;
};

// The part of an overlay of `bounds` that the aspect-fitted picture covers,
// in unit coordinates; the whole unit square when either has no area.
cells::Rect contentsRect(Size picture, Size bounds);

}  // namespace app::sheets
