#include "app/cells/palette.h"

#include <array>
#include <cstddef>

namespace app::cells {

namespace {

constexpr Rgba Hex(uint32_t rgb, double alpha = 1) {
  return Rgba{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}
constexpr Rgba Black(double alpha) { return Rgba{0, 0, 0, alpha}; }
constexpr Rgba White(double alpha) { return Rgba{1, 1, 1, alpha}; }

struct LightDark {
  Rgba light;
  Rgba dark;
};

// In NamedColor's order. The values follow libadwaita's palette: text is the
// window's foreground (black at 0.8 in light, white in dark) with the lower
// levels as fractions of it, separators are the foreground at 0.15, and the
// coloured ones are its blue, its destructive red and its orange, the red and
// orange lighter in dark so they stay readable as text.
constexpr std::array<LightDark, 10> kNamed{{
    {Black(0.8), White(1)},                // label
    {Black(0.8 * 0.55), White(0.55)},      // secondaryLabel
    {Black(0.8 * 0.3), White(0.3)},        // tertiaryLabel
    {Black(0.8 * 0.15), White(0.15)},      // quaternaryLabel
    {Black(0.8 * 0.15), White(0.15)},      // separator
    {Hex(0xfafafa), Hex(0x242424)},        // windowBackground
    {Hex(0x3584e4), Hex(0x3584e4)},        // accent
    {Hex(0x3584e4), Hex(0x3584e4)},        // blue
    {Hex(0xc01c28), Hex(0xff7b63)},        // red
    {Hex(0xe66100), Hex(0xffa348)},        // orange
}};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t HexValue(char c) {
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  if (c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  return static_cast<uint32_t>(c - 'a' + 10);
}

}  // namespace

Rgba namedColor(NamedColor color, Appearance appearance) {
  const auto& entry = kNamed[static_cast<size_t>(color)];
  return appearance == Appearance::dark ? entry.dark : entry.light;
}

Rgba incomingBubbleColor(Appearance appearance) {
  return appearance == Appearance::dark ? Rgba{0.23, 0.23, 0.24, 1} : Rgba{0.91, 0.91, 0.92, 1};
}

StyleColor StyleColor::incomingBubble() {
  return {incomingBubbleColor(Appearance::light), incomingBubbleColor(Appearance::dark)};
}

Rgba outgoingBubbleColor(Appearance appearance) { return namedColor(NamedColor::blue, appearance); }

std::vector<Rgba> colorsFromHex(const std::optional<std::vector<std::string>>& hex) {
  std::vector<Rgba> out;
  if (!hex) return out;
  for (const auto& text : *hex) {
    // Seven characters of which six are ASCII digits is seven bytes, so a
    // byte count is the character count here.
    if (text.size() != 7 || text[0] != '#') continue;
    uint32_t rgb = 0;
    bool ok = true;
    for (size_t i = 1; i < 7 && ok; ++i) {
      ok = IsHexDigit(text[i]);
      if (ok) rgb = rgb << 4 | HexValue(text[i]);
    }
    if (ok) out.push_back(Hex(rgb));
  }
  return out;
}

}  // namespace app::cells
