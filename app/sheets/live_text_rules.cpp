/*
 * Converts between overlay points and picture pixels, finds words and codes under a point, and
 * turns a range of words into text and highlight boxes. The constructor flattens the lines into
 * one list, and a word's index in that list is what the searches return and select() takes.
 * LiveTextSelection works in picture pixels throughout, so overlay points go through toPicture
 * first and boxes go through toOverlay before drawing.
 */
#include "app/sheets/live_text_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/chat/chat_attachments.h"

namespace app::sheets {

namespace {

bool Holds(const cells::Rect& r, Point p, double slop) {
  return p.x >= r.x - slop && p.x <= r.x + r.width + slop && p.y >= r.y - slop && p.y <= r.y + r.height + slop;
}

}  // namespace

// contentsRect gives fractions of the bounds, scaled here to points: 800 × 400 in 1000 × 400 gives
// x 0.1 * 1000 = 100 and width 0.8 * 1000 = 800.
OverlayMapping OverlayMapping::fitted(Size picture, Size bounds) {
  const cells::Rect unit = contentsRect(picture, bounds);
  return {picture, {unit.x * bounds.width, unit.y * bounds.height, unit.width * bounds.width, unit.height * bounds.height}};
}

Point OverlayMapping::toPicture(Point overlay) const {
  // Without a placed size the division below has no meaning, so the origin is returned.
  if (placed.width <= 0 || placed.height <= 0) return {};
  return {(overlay.x - placed.x) / placed.width * picture.width, (overlay.y - placed.y) / placed.height * picture.height};
}

cells::Rect OverlayMapping::toOverlay(const cells::Rect& r) const {
  if (picture.width <= 0 || picture.height <= 0) return {};
  const double sx = placed.width / picture.width, sy = placed.height / picture.height;
  return {placed.x + r.x * sx, placed.y + r.y * sy, r.width * sx, r.height * sy};
}

CodeAction codeAction(const DetectedCode& code) {
  return chat::isWebLink(code.payload) ? CodeAction::open : CodeAction::copy;
}

// Stores indices rather than pointers, so copying or moving the object keeps them valid.
LiveTextSelection::LiveTextSelection(ImageAnalysis analysis) : analysis_(std::move(analysis)) {
  for (size_t l = 0; l < analysis_.lines.size(); ++l) {
    for (size_t w = 0; w < analysis_.lines[l].words.size(); ++w) words_.push_back({l, w});
  }
}

std::optional<size_t> LiveTextSelection::wordAt(Point p, double slop) const {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (Holds(word(i).box, p, slop)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> LiveTextSelection::codeAt(Point p, double slop) const {
  for (size_t i = 0; i < analysis_.codes.size(); ++i) {
    if (Holds(analysis_.codes[i].box, p, slop)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> LiveTextSelection::nearestWord(Point p) const {
  if (words_.empty()) return std::nullopt;
  // The line: one that spans p vertically, else the nearest by its centre.
  size_t best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (size_t l = 0; l < analysis_.lines.size(); ++l) {
    const cells::Rect& box = analysis_.lines[l].box;
    // A line without words must not win, or no word would be found below.
    if (analysis_.lines[l].words.empty()) continue;
    double d = p.y < box.y ? box.y - p.y : p.y > box.y + box.height ? p.y - box.y - box.height : 0;
    // On a tie the earlier line stays: y 90 is 10 away from both 50-80 and 100-130.
    if (d < bestDistance) {
      bestDistance = d;
      best = l;
    }
  }
  std::optional<size_t> first, last;
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i].line != best) continue;
    if (!first) first = i;
    // Keeps overwriting, so the last word starting at or left of p remains; this expects words in
    // left-to-right order.
    if (word(i).box.x <= p.x) last = i;
  }
  return last ? last : first;
}

void LiveTextSelection::select(size_t anchor, size_t focus) {
  // An index out of range leaves the previous selection as it was.
  if (anchor >= words_.size() || focus >= words_.size()) return;
  // Sorted, so a backward drag yields the same range and the loops can count upwards.
  selected_ = std::pair{std::min(anchor, focus), std::max(anchor, focus)};
}

void LiveTextSelection::selectAll() {
  if (words_.empty()) return;
  selected_ = std::pair{size_t{0}, words_.size() - 1};
}

std::string LiveTextSelection::text(size_t first, size_t last) const {
  std::string out;
  for (size_t i = first; i <= last && i < words_.size(); ++i) {
    if (i > first) out += words_[i].line != words_[i - 1].line ? "\n" : " ";
    out += word(i).text;
  }
  return out;
}

std::string LiveTextSelection::selectedText() const {
  return selected_ ? text(selected_->first, selected_->second) : std::string();
}

std::string LiveTextSelection::allText() const { return words_.empty() ? std::string() : text(0, words_.size() - 1); }

std::vector<cells::Rect> LiveTextSelection::selectionBoxes() const {
  std::vector<cells::Rect> boxes;
  if (!selected_) return boxes;
  for (size_t i = selected_->first; i <= selected_->second; ++i) {
    const cells::Rect& b = word(i).box;
    // The first selected word always opens a box, so back() is valid here. Later words of the same
    // line widen it, covering the gaps and the tallest word.
    if (i > selected_->first && words_[i].line == words_[i - 1].line) {
      cells::Rect& r = boxes.back();
      const double x1 = std::max(r.x + r.width, b.x + b.width), y0 = std::min(r.y, b.y);
      const double y1 = std::max(r.y + r.height, b.y + b.height);
      r = {r.x, y0, x1 - r.x, y1 - y0};
    } else {
      boxes.push_back(b);
    }
  }
  return boxes;
}

std::vector<OverlayMenuItem> LiveTextSelection::menu() const {
  return {{"Copy", "copy", hasSelection()}, {"Copy All Text", "copy-all", hasText()},
          {"Select All", "select-all", hasText()}};
}

}  // namespace app::sheets
