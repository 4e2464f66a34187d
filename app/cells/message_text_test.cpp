/*
 * Checks the message text helpers with tables of cases: UTF-16 to byte conversion, styling, the
 * shared font and the link schemes. The styling test compares the ranges recorded in StyledText
 * and reads only the italic style back from the Pango list, through HasItalic. The tables name
 * their cases or print the URL, so a failure tells which row broke.
 */
#include "app/cells/message_text.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

const StyleColor kWhite = StyleColor::fixed({1, 1, 1, 1});
const StyleColor kLink = StyleColor::fixed({0, 0.4, 1, 1});

// Looks in the font description, since attributedMessageText sets italics there and adds no
// separate style attribute. The iterator walks the list range by range, and one italic range is
// enough.
bool HasItalic(const StyledText& s) {
  bool italic = false;
  PangoAttrIterator* it = pango_attr_list_get_iterator(s.attributes.get());
  do {
    if (auto* a = reinterpret_cast<PangoAttrFontDesc*>(pango_attr_iterator_get(it, PANGO_ATTR_FONT_DESC))) {
      italic = italic || pango_font_description_get_style(a->desc) == PANGO_STYLE_ITALIC;
    }
  } while (pango_attr_iterator_next(it));
  pango_attr_iterator_destroy(it);
  return italic;
}

// In this text the emoji takes units 0 and 1 and bytes 0 to 4, the "é" is unit 3 at bytes 5 to 7,
// and "Ann" starts at unit 5, byte 8. For offset 1, length 2, the start falls back to byte 0 and
// the end, unit 3, is byte 5.
TEST(Utf16Ranges, ConvertToBytes) {
  // "😀" is two UTF-16 units and four bytes; "é" one unit and two bytes.
  const std::string text = "😀 é Ann";
  struct Case {
    std::string name;
    int64_t offset, length;
    std::optional<ByteRange> want;
  };
  const Case cases[] = {
      {"after an emoji", 5, 3, ByteRange{8, 11}},
      {"the emoji", 0, 2, ByteRange{0, 4}},
      {"start inside the pair", 1, 2, ByteRange{0, 5}},
      {"end inside the pair", 0, 1, ByteRange{0, 4}},
      {"length 0", 2, 0, std::nullopt},
      {"negative length", 2, -1, std::nullopt},
      {"negative offset", -1, 2, std::nullopt},
      {"beyond the end", 5, 4, std::nullopt},
      {"exactly to the end", 0, 8, ByteRange{0, 11}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16RangeToBytes(text, c.offset, c.length), c.want) << c.name;
}

TEST(AttributedMessageText, StylesMentionsAndLinks) {
  using model::Mention;
  struct Case {
    std::string name;
    std::string text;
    bool italic;
    std::vector<Mention> mentions;
    std::vector<ByteRange> bold;
    std::vector<LinkRun> links;
  };
  // Links are byte ranges too: "a.io then " is 10 bytes and the URL after it 19, hence [10, 29)
  // with the closing full stop left out. A mention that cannot be applied leaves no entry in
  // `bold`.
  const Case cases[] = {
      {"empty", "", false, {}, {}, {}},
      {"unsent italic", "Message unsent", true, {}, {}, {}},
      {"bold mention", "hi Ann!", false, {{3, 3, "u1"}}, {{3, 6}}, {}},
      {"mention over a link keeps both", "see ann.com", false, {{4, 7, "u1"}}, {{4, 11}},
       {{{4, 11}, "http://ann.com"}}},
      {"length 0", "hi Ann", false, {{3, 0, {}}}, {}, {}},
      {"negative length skipped, others apply", "hi Ann and Bo", false, {{3, -2, {}}, {11, 2, {}}}, {{11, 13}}, {}},
      {"beyond the end", "hi Ann", false, {{3, 9, {}}}, {}, {}},
      {"emoji before a mention", "😀 Ann", false, {{3, 3, {}}}, {{5, 8}}, {}},
      {"links in order", "a.io then https://b.com/x?y=1.", false, {},
       {}, {{{0, 4}, "http://a.io"}, {{10, 29}, "https://b.com/x?y=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StyledText s = attributedMessageText(c.text, messageFont(), kWhite, c.italic, c.mentions, kLink);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.bold, c.bold);
    EXPECT_EQ(s.links, c.links);
    EXPECT_EQ(HasItalic(s), c.italic);
  }
}

// The absolute flag matters as much as the number: without it Pango reads the size as points and
// scales it by the font resolution.
TEST(MessageFont, IsFourteenPixels) {
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(messageFont()));
  EXPECT_EQ(pango_font_description_get_size(messageFont()), 14 * PANGO_SCALE);
}

// The upper-case row pins that schemes compare without regard to case; the last row has no colon
// and so no scheme.
TEST(OpenableLinks, OnlyWebAndMail) {
  const std::pair<std::string, bool> cases[] = {
      {"http://a.com", true},  {"HTTPS://a.com", true}, {"mailto:a@b.com", true}, {"file:///etc/passwd", false},
      {"smb://host/share", false}, {"javascript:alert(1)", false}, {"ssh://x", false}, {"no scheme", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(isOpenableLink(url), want) << url;
}

}  // namespace
}  // namespace app::cells
