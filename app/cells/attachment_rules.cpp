/*
 * Turns attachment data and pointer positions into plain values: tile sizes, row texts, MIME
 * types, deck geometry and press outcomes. For a deck, the stacked attachments give an aspect, the
 * aspect and the available width give a card size, and that size drives both the deck size and
 * each card's placement. The functions keep no state between calls. TilePress does: a press starts
 * it, and a drag, a release or a cancel ends it.
 */
#include "app/cells/attachment_rules.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace app::cells {

using Kind = model::Attachment::Kind;

bool isPictureKind(Kind kind) {
  return kind == Kind::image || kind == Kind::gif || kind == Kind::video || kind == Kind::sticker;
}

TileSize pictureTileSize(const model::Attachment& a, double maxWidth) {
  double w = static_cast<double>(a.width.value_or(0));
  double h = static_cast<double>(a.height.value_or(0));
  // One missing side discards the other too, so 640 × 0 becomes 220 × 220.
  if (w <= 0 || h <= 0) w = h = 220;
  bool sticker = a.kind == Kind::sticker;
  double limitW = sticker ? 140 : maxWidth;
  double limitH = sticker ? 140 : 320;
  double sw = limitW / w, sh = limitH / h;
  double scale = 1;
  // 1000 × 100 with maxWidth 280 gives ratios 0.28 and 3.2, so the scale is 0.28 and the result
  // 280 × 28.
  if (sw < 1) {
    scale = std::min(sw, sh);
  } else if (sh < 1) {
    scale = sh;
  }
  // Raising a side to 60 is done after scaling and gives up the aspect: 280 × 28 becomes 280 × 60.
  return {std::max(w * scale, 60.0), std::max(h * scale, 60.0)};
}

std::optional<std::string> urlHost(const std::string& url) {
  // NON_DNS keeps the host as written (GLib otherwise decodes and IDN-converts it).
  GUri* uri = g_uri_parse(url.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> host;
  // The host string belongs to uri, so it is copied before the unref.
  if (const char* h = g_uri_get_host(uri); h && *h) host = h;
  g_uri_unref(uri);
  return host;
}

AttachmentRowTexts attachmentRowTexts(const model::Attachment& a) {
  auto label = std::string(model::Label(a.kind));
  auto orLabel = [&](const std::optional<std::string>& text) { return text ? *text : label; };
  switch (a.kind) {
    case Kind::audio:
      return {orLabel(a.filename), std::nullopt, "audio-x-generic-symbolic"};
    case Kind::file:
      return {orLabel(a.filename), std::nullopt, ""};
    case Kind::link: {
      // A title that is present but empty still wins over the URL; only an absent one falls
      // through.
      std::string title = a.title ? *a.title : a.url ? *a.url : label;
      return {title, a.url ? urlHost(*a.url) : std::nullopt, "insert-link-symbolic"};
    }
    case Kind::call:
      return {orLabel(a.title), std::nullopt, "call-start-symbolic"};
    case Kind::poll:
      return {orLabel(a.title), std::nullopt, "view-list-bullet-symbolic"};
    case Kind::location:
      return {a.location && a.location->name ? *a.location->name : label, std::nullopt, "mark-location-symbolic"};
    default:
      return {label, std::nullopt, ""};
  }
}

std::string fileIconType(const model::Attachment& a, const platform::mime::Registry& registry) {
  if (a.filename) {
    auto dot = a.filename->rfind('.');
    auto slash = a.filename->find_last_of('/');
    // The dot must follow the last slash and have text after it, so "dir.pdf/file" and "name."
    // have no extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < a.filename->size()) {
      std::string type = registry.TypeByExtension(a.filename->substr(dot + 1));
      if (!type.empty()) return type;
    }
  }
  if (a.mimeType && !a.mimeType->empty()) return *a.mimeType;
  return "application/octet-stream";
}

// ---- stacks ----

std::vector<model::Attachment> stackedAttachments(const std::vector<model::Attachment>& attachments) {
  std::vector<model::Attachment> out;
  for (const auto& a : attachments) {
    if (a.kind == Kind::image || a.kind == Kind::video) out.push_back(a);
  }
  if (out.size() < 2) out.clear();
  return out;
}

std::string stackTitle(const std::vector<model::Attachment>& attachments) {
  // Only videos are counted; other kinds pass as photos, so the list should come from
  // stackedAttachments.
  auto videos = std::count_if(attachments.begin(), attachments.end(), [](const auto& a) { return a.kind == Kind::video; });
  const char* noun = videos == 0                                             ? "Photos"
                     : static_cast<size_t>(videos) == attachments.size() ? "Videos"
                                                                             : "Items";
  return std::to_string(attachments.size()) + " " + noun;
}

double deckAspect(const std::vector<model::Attachment>& attachments) {
  if (attachments.empty()) return 0.75;
  const auto& first = attachments.front();
  if (!first.width || !first.height || *first.width <= 0 || *first.height <= 0) return 0.75;
  return std::clamp(static_cast<double>(*first.width) / static_cast<double>(*first.height), 0.75, 4.0 / 3.0);
}

TileSize deckCardSize(double aspect, double width) {
  // With aspect 4/3 and width 400, the card is min(400, 348) = 348 wide and 261 high.
  double w = std::min(300 * aspect, width - 2 * kDeckSideInset);
  double h = w / aspect;
  return {std::round(w), std::round(h)};
}

TileSize deckSize(TileSize card) { return {card.width + 2 * kDeckSideInset, card.height + 2 * kDeckTopInset}; }

CardPlacement placeCard(int index, int current, double offset, TileSize card) {
  const double W = card.width, H = card.height;
  const double cx = W / 2 + kDeckSideInset, cy = H / 2 + kDeckTopInset;
  const int d = index - current;
  CardPlacement p;
  p.y = cy;
  if (d > 0) {
    // The fan stops growing at the fourth card; the fifth shares its position but is transparent.
    int k = std::min(d, 4);
    p.x = cx + 7 * k;
    p.angle = -2.2 * k;
    p.scale = 1 - 0.05 * k;
    p.opacity = d < 5 ? 1 : 0;
    p.z = -d;
  } else if (d == 0) {
    // A pull to the right leaves the front card still when a previous card exists, since that card
    // moves instead.
    double e = (offset > 0 && current > 0) ? 0 : offset;
    p.x = cx + e;
    p.angle = -0.04 * e;
    p.z = 0;
  } else if (d == -1 && offset > 0) {
    // At offset 0 this equals the resting place in the last branch, z included, so a pull starts
    // without a jump.
    int k = std::min(current, 4);
    double t = std::min(offset / (W + 16), 1.0);
    double rest = 1 - 0.05 * k;
    p.x = cx - 7 * k - offset;
    p.angle = 2.2 * k + (8 - 2.2 * k) * t;
    p.scale = rest + (0.97 - rest) * t;
    p.z = -9999;
  } else {
    // With current 5, card 4 gets step 4 and card 2 gets step 2, so older cards lie nearer the
    // centre, and higher.
    int g = std::max(std::min(current, 4) + 1 + d, 1);
    p.x = cx - 7 * g;
    p.angle = 2.2 * g;
    p.scale = 1 - 0.05 * g;
    p.opacity = -d < 5 ? 1 : 0;
    p.z = -10000 - d;
  }
  return p;
}

CardPlacement interpolate(const CardPlacement& a, const CardPlacement& b, double t) {
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  // The stacking order is not blended; it takes the target's value at once.
  return {mix(a.x, b.x), mix(a.y, b.y), mix(a.angle, b.angle), mix(a.scale, b.scale), mix(a.opacity, b.opacity), b.z};
}

// ---- presses ----

Gdk::ModifierType pressModifiers(Gdk::ModifierType state) {
  return state & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK);
}

void TilePress::press(double x, double y, Gdk::ModifierType state) {
  pending_ = true;
  x_ = x;
  y_ = y;
  modifiers_ = pressModifiers(state);
}

TilePress::Outcome TilePress::move(double x, double y) {
  // A press with modifiers stays pending however far it moves, so its release still selects.
  if (!pending_ || modifiers_ != kNoModifiers) return Outcome::none;
  if (std::hypot(x - x_, y - y_) <= 4) return Outcome::none;
  pending_ = false;
  return Outcome::drag;
}

TilePress::Outcome TilePress::release() {
  if (!pending_) return Outcome::none;
  pending_ = false;
  return modifiers_ != kNoModifiers ? Outcome::select : Outcome::open;
}

}  // namespace app::cells
