/*
 * Turns the typing bubble's frame into a message bubble's: typingMorph() fixes both ends in the
 * bubble's own coordinates, and typingMorphFrame() blends them for a moment t, held to 0 to 1.
 */
#include "app/cells/typing_morph.h"

#include <algorithm>

namespace app::cells {

TypingMorph typingMorph(TypingBubbleFrame from, Rect bubble) {
  TypingMorph m;
  m.from = {from.x - bubble.x, from.top - bubble.y, from.width, from.height};
  m.to = {0, 0, bubble.width, bubble.height};
  m.fromRadius = bubbleCornerRadius(from.height);
  m.toRadius = bubbleCornerRadius(bubble.height);
  return m;
}

TypingMorphFrame typingMorphFrame(const TypingMorph& morph, double t) {
  t = std::clamp(t, 0.0, 1.0);
  const double e = kTypingMorphEasing(t);
  auto mix = [e](double a, double b) { return a + (b - a) * e; };
  TypingMorphFrame f;
  f.rect = {mix(morph.from.x, morph.to.x), mix(morph.from.y, morph.to.y), std::max(0.0, mix(morph.from.width, morph.to.width)),
            std::max(0.0, mix(morph.from.height, morph.to.height))};
  f.radius = std::clamp(mix(morph.fromRadius, morph.toRadius), 0.0, std::min(f.rect.width, f.rect.height) / 2);
  // Both opacities follow t itself, not the eased value. The content waits, then rises evenly to
  // 1: with a hold of 0.4, t = 0.7 would give 0.3 / 0.6 = 0.5.
  f.dotsOpacity = std::max(0.0, 1 - t / kTypingDotsShare);
  f.contentOpacity = t <= kContentHold ? 0 : (t - kContentHold) / (1 - kContentHold);
  return f;
}

}  // namespace app::cells
