// Message text as Pango draws it: the shared message font, the styling of a
// message's text (colour, italics for unsent notes, bold mentions, link
// runs) as a Pango attribute list, the UTF-16 ranges of mentions turned into
// byte ranges, and which links may be opened. No widgets; main thread for
// the font, any thread otherwise.
#pragma once

#include <pango/pango.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cells/palette.h"
#include "app/model/message.h"

namespace app::cells {

// The desktop's interface font family at 14 px; made once.
const PangoFontDescription* messageFont();

// A range of bytes of UTF-8 text, [start, end).
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The bytes of the UTF-16 range (offset, length) of `text`. None for a
// negative offset or length, an empty range, or a range that ends beyond the
// text. An offset inside a surrogate pair is moved to the character's start,
// an end inside one to the character's end.
std::optional<ByteRange> utf16RangeToBytes(std::string_view text, int64_t offset, int64_t length);

struct LinkRun {
  ByteRange range;
  std::string url;
  bool operator==(const LinkRun&) const = default;
};

struct AttrListDeleter {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};

// The attributes hold no colours: the text's and the links' colours are
// taken for the appearance when the text is drawn.
struct StyledText {
  std::string text;
  std::unique_ptr<PangoAttrList, AttrListDeleter> attributes;
  StyleColor color;
  StyleColor linkColor;
  std::vector<ByteRange> bold;  // the mentions that applied
  std::vector<LinkRun> links;   // in text order
  bool italic = false;
};

// The text with `font` (italic when asked) and `color` over all of it, the
// bold weight over each mention that lies within the text (others are
// skipped), and each detected link in `linkColor`, underlined. Wrapping is
// the layout's: at words, overlong words broken at characters.
StyledText attributedMessageText(std::string text, const PangoFontDescription* font, StyleColor color, bool italic,
                                 const std::vector<model::Mention>& mentions, StyleColor linkColor);

// Adds `color` over [start, end) of the list (its alpha too when below 1).
void addColorAttribute(PangoAttrList* list, Rgba color, size_t start, size_t end);

// Whether a link may be opened or dragged as a link: http, https and mailto only.
bool isOpenableLink(std::string_view url);

}  // namespace app::cells
