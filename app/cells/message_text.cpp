/*
 * Turns a message's raw text into a Pango attribute list plus the byte ranges of its mentions and
 * links. attributedMessageText lays the font over the whole text, converts each mention with
 * utf16RangeToBytes and then asks the LinkDetector for links. Colours travel beside the
 * attributes, and addColorAttribute lets a caller add them once the appearance is known.
 * isOpenableLink stands apart and looks at a URL's scheme alone.
 */
#include "app/cells/message_text.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/text/link_detector.h"
#include "platform/ui/fonts.h"

namespace app::cells {
namespace {

// Adding 0.5 before the cast rounds to the nearest step: 0.5 gives 32768, and 1.0 gives 65535.5,
// which is cut to 65535 and still fits 16 bits.
guint16 Channel(double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); }

}  // namespace

void addColorAttribute(PangoAttrList* list, Rgba c, size_t start, size_t end) {
  PangoAttribute* fg = pango_attr_foreground_new(Channel(c.red), Channel(c.green), Channel(c.blue));
  fg->start_index = static_cast<guint>(start);
  fg->end_index = static_cast<guint>(end);
  // Change, unlike insert, replaces a foreground already set on these bytes. The list takes
  // ownership of the attribute, so it is not freed here.
  pango_attr_list_change(list, fg);
  if (c.alpha < 1) {
    PangoAttribute* alpha = pango_attr_foreground_alpha_new(Channel(c.alpha));
    alpha->start_index = static_cast<guint>(start);
    alpha->end_index = static_cast<guint>(end);
    pango_attr_list_change(list, alpha);
  }
}

const PangoFontDescription* messageFont() {
  // Shared by all callers and kept for the life of the process; a variant needs its own copy, as
  // attributedMessageText makes for italics.
  static const PangoFontDescription* font = [] {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, platform::ui::InterfaceFontFamily().c_str());
    pango_font_description_set_absolute_size(d, 14 * PANGO_SCALE);
    return d;
  }();
  return font;
}

std::optional<ByteRange> utf16RangeToBytes(std::string_view text, int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0) return std::nullopt;
  const int64_t end16 = offset + length;
  std::optional<size_t> start, end;
  int64_t unit = 0;  // UTF-16 units before the character at `i`
  size_t i = 0;
  // The pass at i == size lets a range that ends exactly with the text find its end. Tracing "😀 é
  // Ann" with offset 5, length 3: "A" is unit 5 at byte 8, and unit 8 is reached at byte 11,
  // giving [8, 11).
  while (i <= text.size()) {
    if (!start && unit >= offset) start = i;
    if (start && !end && unit >= end16) {
      end = i;
      break;
    }
    if (i == text.size()) break;
    const char* p = text.data() + i;
    const char* next = g_utf8_find_next_char(p, text.data() + text.size());
    size_t width = next ? static_cast<size_t>(next - p) : text.size() - i;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(width));
    // Both error results exceed 0xFFFF once cast to gunichar, so they are excluded explicitly;
    // malformed bytes count as one unit.
    int units = (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && c > 0xFFFF) ? 2 : 1;
    // An offset inside this character's surrogate pair starts at the character.
    if (!start && unit + units > offset) start = i;
    unit += units;
    i += width;
  }
  if (!start || !end || *end <= *start) return std::nullopt;
  return ByteRange{*start, *end};
}

StyledText attributedMessageText(std::string text, const PangoFontDescription* font, StyleColor color, bool italic,
                                 const std::vector<model::Mention>& mentions, StyleColor linkColor) {
  StyledText out;
  out.italic = italic;
  out.color = color;
  out.linkColor = linkColor;
  out.attributes.reset(pango_attr_list_new());
  PangoAttrList* list = out.attributes.get();
  const size_t n = text.size();
  PangoFontDescription* base = pango_font_description_copy(font);
  if (italic) pango_font_description_set_style(base, PANGO_STYLE_ITALIC);
  PangoAttribute* fontAttr = pango_attr_font_desc_new(base);
  pango_font_description_free(base);
  fontAttr->start_index = 0;
  fontAttr->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
  pango_attr_list_insert(list, fontAttr);
  for (const auto& m : mentions) {
    auto range = utf16RangeToBytes(text, m.offset, m.length);
    if (!range) continue;
    PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
    bold->start_index = static_cast<guint>(range->start);
    bold->end_index = static_cast<guint>(range->end);
    pango_attr_list_insert(list, bold);
    out.bold.push_back(*range);
  }
  for (auto& m : platform::text::LinkDetector::shared().find(text)) {
    ByteRange r{m.offset, std::min(n, m.offset + m.length)};
    PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    underline->start_index = static_cast<guint>(r.start);
    underline->end_index = static_cast<guint>(r.end);
    pango_attr_list_insert(list, underline);
    out.links.push_back({r, std::move(m.url)});
  }
  // Moved last, because the mention ranges and the links above are computed from `text`.
  out.text = std::move(text);
  return out;
}

bool isOpenableLink(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace app::cells
