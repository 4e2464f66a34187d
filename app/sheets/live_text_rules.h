// The rules of the Live Text overlay as plain values: where the picture lies
// in the overlay, which word or code is under a point, the selection made by
// dragging from one word to another (every word between them in reading
// order), the texts copied, the menu and what a click on a code does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/sheets/image_analyzer.h"

namespace app::sheets {

// The overlay's points and the picture's pixels, for a picture of `picture`
// pixels drawn at `placed` in the overlay.
struct OverlayMapping {
  Size picture;
  cells::Rect placed;
  // The picture aspect-fitted and centred in an overlay of `bounds` (contentsRect).
  static OverlayMapping fitted(Size picture, Size bounds);
  Point toPicture(Point overlay) const;
  cells::Rect toOverlay(const cells::Rect& picture) const;
};

struct OverlayMenuItem {
  std::string label;
  std::string action;  // in the overlay's "livetext" group
  bool enabled = false;
  bool operator==(const OverlayMenuItem&) const = default;
};

// What a click on a code does: an http(s) link opens in the browser, any
// other payload (file: and other links among them) is copied.
enum class CodeAction { open, copy };
CodeAction codeAction(const DetectedCode& code);

class LiveTextSelection {
 public:
  LiveTextSelection() = default;
  explicit LiveTextSelection(ImageAnalysis analysis);

  const ImageAnalysis& analysis() const { return analysis_; }
  size_t wordCount() const { return words_.size(); }
  bool hasText() const { return !words_.empty(); }

  // The word (its place in reading order) or code whose box holds `p`
  // (picture pixels), within `slop` pixels.
  std::optional<size_t> wordAt(Point p, double slop = 0) const;
  std::optional<size_t> codeAt(Point p, double slop = 0) const;
  // The word a drag that reached `p` ends on: on the line nearest to p
  // vertically, the last word that starts left of p (else the line's first).
  std::optional<size_t> nearestWord(Point p) const;

  // Selects every word from `anchor` to `focus` in reading order.
  void select(size_t anchor, size_t focus);
  void selectAll();
  void clear() { selected_.reset(); }
  bool hasSelection() const { return selected_.has_value(); }
  // First and last selected word, in reading order.
  std::optional<std::pair<size_t, size_t>> selection() const { return selected_; }

  // Words of a line joined by spaces, lines by line breaks.
  std::string selectedText() const;
  std::string allText() const;
  // One box per selected part of a line (picture pixels).
  std::vector<cells::Rect> selectionBoxes() const;

  std::vector<OverlayMenuItem> menu() const;

 private:
  struct Place {
    size_t line;
    size_t word;
  };
  std::string text(size_t first, size_t last) const;
  const TextWord& word(size_t i) const { return analysis_.lines[words_[i].line].words[words_[i].word]; }

  ImageAnalysis analysis_;
  std::vector<Place> words_;  // every word in reading order
  std::optional<std::pair<size_t, size_t>> selected_;
};

}  // namespace app::sheets
