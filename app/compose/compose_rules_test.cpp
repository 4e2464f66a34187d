// The composer's rules as tables: the action button, trimming a send with
// its mentions, the reply banner's text, the field height and the keys.
#include "app/compose/compose_rules.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace app::compose {
namespace {

using Tint = ActionButtonLook::Tint;
using M = Gdk::ModifierType;

// Rows where several inputs are set show which one wins: text hides the quick emoji, and an open
// panel hides both. An empty emoji string must look the same as none.
TEST(ActionButton, LookFollowsPanelTextEmojiAndPoll) {
  struct Case {
    bool panelOpen, hasText;
    std::optional<std::string> emoji;
    bool pollReady;
    ActionButtonLook look;
  } cases[] = {
      {false, false, std::nullopt, false, {"", "\U0001F44D", "Like", "Send a Like", 18, Tint::chat, true}},
      {false, false, "🔥", false, {"", "🔥", "🔥", "Send 🔥", 20, Tint::unchanged, true}},
      {false, false, "", false, {"", "\U0001F44D", "Like", "Send a Like", 18, Tint::chat, true}},
      {false, true, "🔥", false, {"arrow.up.circle.fill", "", "Send", "Send", 22, Tint::chat, true}},
      {true, false, "🔥", false, {"arrow.up.circle.fill", "", "Send Poll", "Send Poll", 22, Tint::tertiary, false}},
      {true, true, std::nullopt, true, {"arrow.up.circle.fill", "", "Send Poll", "Send Poll", 22, Tint::orange, true}},
  };
  for (const auto& c : cases) {
    // The "-" in the message tells a missing emoji from an empty one.
    EXPECT_EQ(actionButtonLook(c.panelOpen, c.hasText, c.emoji, c.pollReady), c.look)
        << c.panelOpen << c.hasText << c.emoji.value_or("-") << c.pollReady;
  }
  // Walks the table itself, so a symbol added without an icon fails here.
  for (const auto& s : kSymbolIcons) EXPECT_FALSE(iconFor(s.symbol).empty()) << s.symbol;
  EXPECT_EQ(iconFor("arrow.up.circle.fill"), "mail-send-symbolic");  // the theme's send, not a bare chevron
}

// Builds a mention from its offset and length, both in UTF-16 units.
model::Mention M16(int64_t offset, int64_t length, std::string id) { return {offset, length, std::move(id)}; }

// In the row with the emoji, the no-break space is unit 0, the emoji units 1 and 2, the space 3
// and the mention starts at 4. Trimming one unit moves it to 3, and 3 + 3 is exactly the six units
// left, so it is kept. Counting bytes would give other offsets.
TEST(Sending, TrimsAndShiftsMentionsInUtf16Units) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<model::Mention> mentions;
    bool hasFiles;
    // nullopt means nothing is sent; an Outgoing with empty text still sends, because there are
    // files.
    std::optional<Outgoing> sent;
  } cases[] = {
      {"spaces around", "  hi @Ann ", {M16(5, 4, "ann")}, false, Outgoing{"hi @Ann", {M16(3, 4, "ann")}}},
      {"a mention the trim cuts", " @Bo  ", {M16(1, 4, "bo")}, false, Outgoing{"@Bo", {}}},
      {"a mention inside the leading space", "  x", {M16(0, 1, "z")}, false, Outgoing{"x", {}}},
      {"astral characters before", "\u00A0😀 @Cy", {M16(4, 3, "cy")}, false, Outgoing{"😀 @Cy", {M16(3, 3, "cy")}}},
      {"line breaks and ideographic space", "\n\u3000ok\u2028\r\n", {}, false, Outgoing{"ok", {}}},
      {"only white space", " \n\t ", {}, false, std::nullopt},
      {"only white space, a file", " \n", {M16(0, 1, "a")}, true, Outgoing{"", {}}},
      {"nothing, a file", "", {}, true, Outgoing{"", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmedForSending(c.text, c.mentions, c.hasFiles), c.sent) << c.what;
}

// The literal with "\x0B" and "\x0C" is split because a hex escape takes in all the hex digits
// after it, and "d" and "e" are such digits.
TEST(Banner, LineBreaksBecomeSingleSpaces) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"one line", "Replying to Ann: one line"},
      {"a\nb", "Replying to Ann: a b"},
      {"a\r\nb", "Replying to Ann: a b"},
      {"a\r\rb", "Replying to Ann: a b"},
      {"\n\na\u2028\u2029b\u0085c\x0B" "d\x0C" "e\n", "Replying to Ann: a b c d e"},
      {"a  b", "Replying to Ann: a  b"},  // spaces inside a line stay
      {"\r\n", "Replying to Ann: "},
      {"Attachment", "Replying to Ann: Attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(replyBannerText("Ann", c.text), c.shown) << c.text;
}

// 16 plus the two insets of 9 is exactly the minimum of 34, and 202 exactly the maximum of 220.
// 16.2 gives 34.2 and must round up to 35, or the text would not fit.
TEST(FieldHeight, InsetsRoundedUpWithinLimits) {
  struct Case {
    double text, field;
  } cases[] = {{0, 34}, {16, 34}, {16.2, 35}, {17, 35}, {150, 168}, {202, 220}, {500, 220}};
  for (const auto& c : cases) EXPECT_EQ(fieldHeight(c.text), c.field) << c.text;
}

// Control with Tab yields none even when the panel is open, because the modifiers are checked
// before the panel. Control does not disturb Shift-Return. Plain Return means send in both panel
// states, so the caller has to tell a message from a poll.
TEST(Keys, CommandsByKeyModifiersAndPanel) {
  const M none{}, shift = M::SHIFT_MASK, alt = M::ALT_MASK, ctrl = M::CONTROL_MASK;
  struct Case {
    unsigned key;
    M state;
    bool panelOpen;
    KeyAction action;
  } cases[] = {
      {GDK_KEY_Return, none, false, KeyAction::send},
      {GDK_KEY_KP_Enter, none, true, KeyAction::send},  // sends the poll
      {GDK_KEY_Return, shift, false, KeyAction::insertLineBreak},
      {GDK_KEY_Return, alt, false, KeyAction::insertLineBreak},
      {GDK_KEY_Return, shift | ctrl, false, KeyAction::insertLineBreak},
      {GDK_KEY_Escape, none, false, KeyAction::cancelReplyOrEdit},
      {GDK_KEY_Escape, none, true, KeyAction::closePollPanel},
      {GDK_KEY_Tab, none, true, KeyAction::focusPollChoice},
      {GDK_KEY_Tab, shift, true, KeyAction::focusLastChoice},
      {GDK_KEY_ISO_Left_Tab, shift, true, KeyAction::focusLastChoice},
      {GDK_KEY_Tab, none, false, KeyAction::focusNext},
      {GDK_KEY_ISO_Left_Tab, shift, false, KeyAction::focusPrevious},
      {GDK_KEY_Tab, ctrl, false, KeyAction::none},  // the window's: switching chats
      {GDK_KEY_ISO_Left_Tab, shift | ctrl, true, KeyAction::none},
      {GDK_KEY_Up, none, true, KeyAction::none},
      {GDK_KEY_a, none, false, KeyAction::none},
  };
  for (const auto& c : cases) {
    // ModifierType is a scoped enum and does not convert to a number by itself, hence the cast for
    // the message.
    EXPECT_EQ(keyAction(c.key, c.state, c.panelOpen), c.action) << c.key << " " << int(c.state) << c.panelOpen;
  }
}

}  // namespace
}  // namespace app::compose
