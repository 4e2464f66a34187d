// The rules of attachment tiles and photo decks as plain values: the size of
// a picture tile, the texts and icon of an attachment row, the type whose icon
// a file row shows, which attachments stack into a deck and how the deck's
// cards are sized and placed, and the press rule every tile shares (a click
// opens, a click with Ctrl or Shift selects, a plain press that moves more
// than 4 px drags). Pure.
#pragma once

#include <gdkmm/enums.h>

#include <optional>
#include <string>
#include <vector>

#include "app/model/attachment.h"
#include "platform/mime/registry.h"

namespace app::cells {

struct TileSize {
  double width = 0;
  double height = 0;
  bool operator==(const TileSize&) const = default;
};

// Unknown sizes count as 220 × 220; the limits are maxWidth × 320 (140 × 140
// for stickers); never enlarged; each side then at least 60.
TileSize pictureTileSize(const model::Attachment& attachment, double maxWidth);

bool isPictureKind(model::Attachment::Kind kind);

// What a row shows: title, optional second line, and a themed icon name
// (empty for files, which show their type's icon).
struct AttachmentRowTexts {
  std::string title;
  std::optional<std::string> subtitle;
  std::string iconName;
  bool operator==(const AttachmentRowTexts&) const = default;
};
AttachmentRowTexts attachmentRowTexts(const model::Attachment& attachment);

// The host of `url` in its percent-encoded form; none when the text does not
// parse as an absolute URL or has no host.
std::optional<std::string> urlHost(const std::string& url);

// The MIME type whose icon a file row shows: the type of the file name's
// extension, else the attachment's MIME type, else application/octet-stream.
std::string fileIconType(const model::Attachment& attachment,
                         const platform::mime::Registry& registry = platform::mime::SystemRegistry());

// ---- photo stacks ----

// The image and video attachments, in order, when there are two or more; else none.
std::vector<model::Attachment> stackedAttachments(const std::vector<model::Attachment>& attachments);
// "N Photos", "N Videos" or "N Items".
std::string stackTitle(const std::vector<model::Attachment>& attachments);

// The first attachment's aspect held to 0.75 … 4/3 (0.75 without a size).
double deckAspect(const std::vector<model::Attachment>& attachments);
// Card width min(300 × aspect, width − 52), height width ÷ aspect, both rounded half away from zero.
TileSize deckCardSize(double aspect, double width);
// The card plus 26 on each side and 8 above and below.
TileSize deckSize(TileSize card);

inline constexpr int kDeckLiveRadius = 6;
inline constexpr double kDeckSideInset = 26;
inline constexpr double kDeckTopInset = 8;
inline constexpr double kDeckFlipDistance = 50;
inline constexpr double kDeckEndResistance = 0.25;

// Where a card sits: its centre in the deck (y grows downwards), its turn in
// degrees (positive counter-clockwise), scale, opacity and stacking order
// (higher draws above).
struct CardPlacement {
  double x = 0;
  double y = 0;
  double angle = 0;
  double scale = 1;
  double opacity = 1;
  double z = 0;
  bool operator==(const CardPlacement&) const = default;
};
// The card at `index` with `current` in front and the gesture's `offset`.
CardPlacement placeCard(int index, int current, double offset, TileSize card);
CardPlacement interpolate(const CardPlacement& from, const CardPlacement& to, double t);

// ---- presses ----

inline constexpr Gdk::ModifierType kNoModifiers = static_cast<Gdk::ModifierType>(0);

// The modifiers a press keeps: Ctrl (the primary modifier) and Shift.
Gdk::ModifierType pressModifiers(Gdk::ModifierType state);

class TilePress {
 public:
  enum class Outcome { none, open, select, drag };

  void press(double x, double y, Gdk::ModifierType state);
  // `drag` once when the press has no modifiers and the pointer is more than
  // 4 px (straight line) from where it went down; the press then ends.
  Outcome move(double x, double y);
  // `select` when the press had modifiers, else `open`; `none` without a press.
  Outcome release();
  bool pending() const { return pending_; }
  Gdk::ModifierType modifiers() const { return modifiers_; }
  void cancel() { pending_ = false; }

 private:
  bool pending_ = false;
  double x_ = 0, y_ = 0;
  Gdk::ModifierType modifiers_ = kNoModifiers;
};

}  // namespace app::cells
