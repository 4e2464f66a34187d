// The app's colours as plain values: the named colours of the interface, each
// with a light and a dark value, the two bubble colours, and the chat themes'
// colour texts. The views pick the side from libadwaita's style manager
// (AdwStyleManager's dark flag) and pass it in; nothing here needs a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json.h"

namespace app::cells {

// An sRGB colour with straight alpha, each component 0 to 1.
struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const Rgba&) const = default;
  // Fields in order: hashed field by field as the model's records are.
  static auto ModelFields() {
    using model::Field;
    return std::tuple{Field("red", &Rgba::red), Field("green", &Rgba::green), Field("blue", &Rgba::blue),
                      Field("alpha", &Rgba::alpha)};
  }
};

enum class Appearance { light, dark };

enum class NamedColor {
  label,
  secondaryLabel,
  tertiaryLabel,
  quaternaryLabel,
  separator,
  windowBackground,
  accent,
  blue,
  red,
  orange,
};

// The value of a named colour in an appearance.
Rgba namedColor(NamedColor color, Appearance appearance);

// A colour with a value for each appearance, taken when it is drawn: what
// holds one follows the desktop's switches between light and dark.
struct StyleColor {
  Rgba light;
  Rgba dark;
  static StyleColor fixed(Rgba c) { return {c, c}; }
  static StyleColor named(NamedColor c) { return {namedColor(c, Appearance::light), namedColor(c, Appearance::dark)}; }
  static StyleColor incomingBubble();
  Rgba in(Appearance a) const { return a == Appearance::dark ? dark : light; }
  bool operator==(const StyleColor&) const = default;
};

// Other people's bubbles and other neutral chat surfaces.
Rgba incomingBubbleColor(Appearance appearance);
// The user's own bubbles when the chat has no theme colours: the blue.
Rgba outgoingBubbleColor(Appearance appearance);

// A chat's theme colours: each text of exactly a number sign and six
// hexadecimal digits (either case) becomes an opaque colour, in order; any
// other text is left out. None gives an empty list.
std::vector<Rgba> colorsFromHex(const std::optional<std::vector<std::string>>& hex);

}  // namespace app::cells
