/*
 * These functions depend on their arguments alone and keep no state between calls, so they can run
 * in any order and be tested without a widget. Two of them form a chain: gradientLocation turns a
 * height into a fraction of the visible area, and gradientColorAt turns that fraction into a
 * colour. tailFrame takes its size from bubbleCornerRadius, so the tail follows the bubble's
 * height.
 */
#include "app/cells/message_cell_rules.h"

#include <algorithm>
#include <cmath>

namespace app::cells {

std::string reactionsBadgeText(const std::vector<std::string>& emojis) {
  std::vector<std::string> distinct;
  for (const auto& e : emojis) {
    if (std::find(distinct.begin(), distinct.end(), e) == distinct.end()) distinct.push_back(e);
  }
  std::string text;
  for (size_t i = 0; i < distinct.size() && i < 3; ++i) text += distinct[i];
  // The count covers repeats too, not the distinct emoji shown: thumb, heart, thumb gives two
  // emoji and " 3".
  if (emojis.size() > 1) text += " " + std::to_string(emojis.size());
  return text;
}

bool replyQuoteOnLeft(const std::optional<std::string>& quotedSenderID, const std::optional<std::string>& myID,
                      bool isFromMe) {
  // This check comes before the one for the account, so with both IDs unknown the result is
  // isFromMe.
  if (!quotedSenderID) return isFromMe;
  if (!myID) return true;
  return *quotedSenderID != *myID;
}

std::vector<PathStep> replyConnectorPath(bool onLeft, Rect quote, Rect target) {
  const double direction = onLeft ? 1 : -1;
  const double startX = onLeft ? quote.x + 12 : quote.x + quote.width - 12;
  const double middle = target.y + target.height / 2;
  const double endX = onLeft ? std::min(startX + 44, target.x - 4) : std::max(startX - 44, target.x + target.width + 4);
  const double startY = quote.y + quote.height + 3;
  std::vector<PathStep> path;
  path.push_back({PathStep::Kind::move, startX, startY});
  if (middle - startY <= 10) return path;
  path.push_back({PathStep::Kind::line, startX, middle - 10});
  // The quadratic from (startX, middle − 10) through the control point
  // (startX, middle) to (startX + 10·direction, middle), raised to a cubic.
  const double x0 = startX, y0 = middle - 10, cx = startX, cy = middle, x3 = startX + 10 * direction, y3 = middle;
  PathStep curve{PathStep::Kind::curve, x3, y3};
  curve.x1 = x0 + 2.0 / 3 * (cx - x0);
  curve.y1 = y0 + 2.0 / 3 * (cy - y0);
  curve.x2 = x3 + 2.0 / 3 * (cx - x3);
  curve.y2 = y3 + 2.0 / 3 * (cy - y3);
  path.push_back(curve);
  // Multiplying by direction makes the distance positive towards the target on both sides, so one
  // comparison serves left and right.
  if ((endX - startX) * direction > 10) path.push_back({PathStep::Kind::line, endX, middle});
  return path;
}

Rect tailFrame(Rect bubble, TailSide side) {
  const double r = bubbleCornerRadius(bubble.height);
  const double x = side == TailSide::trailing ? bubble.x + bubble.width - r : bubble.x - 5.5;
  return {x, bubble.y + bubble.height - r, r + 5.5, r};
}

Rgba gradientColorAt(const std::vector<Rgba>& colors, double t) {
  if (colors.empty()) return {};
  if (colors.size() == 1) return colors.front();
  t = std::clamp(t, 0.0, 1.0);
  const double position = t * static_cast<double>(colors.size() - 1);
  // At t = 1 the floor is the last index, which has no successor. The cap keeps i + 1 in range:
  // with three colours, position 2 gives i = 1 and f = 1, which is exactly the last colour.
  const size_t i = std::min(static_cast<size_t>(std::floor(position)), colors.size() - 2);
  const double f = position - static_cast<double>(i);
  const Rgba& a = colors[i];
  const Rgba& b = colors[i + 1];
  return {a.red + (b.red - a.red) * f, a.green + (b.green - a.green) * f, a.blue + (b.blue - a.blue) * f,
          a.alpha + (b.alpha - a.alpha) * f};
}

double gradientLocation(Rect visible, double y) {
  if (visible.height <= 0) return 1;
  return std::clamp((y - visible.y) / visible.height, 0.0, 1.0);
}

bool doubleClickOpensPicker(bool isSelected, double selectedAt, double now, double doubleClickInterval) {
  return !isSelected || now - selectedAt < doubleClickInterval + 0.1;
}

}  // namespace app::cells
