// Finding text and codes in a picture. The desktop has no such service, so
// the viewer uses a stand-in that finds nothing; the interface keeps the
// place where a real analyzer would plug in, and the picture view keeps the
// rule that only the analysis of the picture on show is applied.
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

// What an analysis found: the texts in the picture (none from the stand-in).
struct ImageAnalysis {
  std::vector<std::string> texts;
  bool operator==(const ImageAnalysis&) const = default;
};

class ImageAnalyzer {
 public:
  virtual ~ImageAnalyzer() = default;
  // None when the analysis failed.
  virtual platform::mainloop::Task<std::optional<ImageAnalysis>> analyze(Glib::RefPtr<Gdk::Texture> picture) = 0;
};

// Finds nothing, at once.
class NoImageAnalyzer : public ImageAnalyzer {
 public:
  platform::mainloop::Task<std::optional<ImageAnalysis>> analyze(Glib::RefPtr<Gdk::Texture>) override {
    return platform::mainloop::Task<std::optional<ImageAnalysis>>::Ready(ImageAnalysis{});
  }
};

// The part of an overlay of `bounds` that the aspect-fitted picture covers,
// in unit coordinates; the whole unit square when either has no area.
cells::Rect contentsRect(Size picture, Size bounds);

}  // namespace app::sheets
