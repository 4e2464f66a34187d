/*
 * Turns the composer's state, text and keys into plain results; nothing is kept between calls, so
 * they can come in any order. Text is walked one decoded character at a time: slices are cut at
 * byte positions, while mentions are measured in UTF-16 units, and the two must not be mixed. One
 * line-break test serves both the reply banner and the white-space test, which in turn decides
 * whether text has content and where a send is trimmed.
 */
#include "app/compose/compose_rules.h"

#include <gdk/gdkkeysyms.h>
#include <glib.h>

#include <cmath>

namespace app::compose {
namespace {

// One decoded character of UTF-8 text: its value and byte length.
struct Decoded {
  char32_t c;
  size_t bytes;
};

// Needs `at` below s.size(). A malformed or cut-off sequence yields U+FFFD with length 1, so the
// loops that add `bytes` move on and end.
Decoded DecodeAt(std::string_view s, size_t at) {
  const gunichar c = g_utf8_get_char_validated(s.data() + at, gssize(s.size() - at));
  if (c == gunichar(-1) || c == gunichar(-2)) return {0xFFFD, 1};
  const char* next = g_utf8_next_char(s.data() + at);
  return {char32_t(c), size_t(next - (s.data() + at))};
}

int64_t Utf16Length(std::string_view s) {
  int64_t n = 0;
  for (size_t at = 0; at < s.size();) {
    Decoded d = DecodeAt(s, at);
    // Characters above U+FFFF take a surrogate pair: "😀" is four bytes but two units, "é" two
    // bytes but one.
    n += d.c > 0xFFFF ? 2 : 1;
    at += d.bytes;
  }
  return n;
}

bool IsLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string_view iconFor(std::string_view symbol) {
  for (const auto& s : kSymbolIcons) {
    if (s.symbol == symbol) return s.icon;
  }
  return {};
}

// The order of the tests is the priority: an open panel wins over text, and text over the quick
// emoji. An empty emoji counts as none and falls through to Like.
ActionButtonLook actionButtonLook(bool pollPanelOpen, bool hasText, const std::optional<std::string>& quickEmoji,
                                  bool pollReady) {
  using Tint = ActionButtonLook::Tint;
  if (pollPanelOpen) {
    return {"arrow.up.circle.fill", "", "Send Poll", "Send Poll", 22, pollReady ? Tint::orange : Tint::tertiary,
            pollReady};
  }
  if (hasText) return {"arrow.up.circle.fill", "", "Send", "Send", 22, Tint::chat, true};
  if (quickEmoji && !quickEmoji->empty()) {
    return {"", *quickEmoji, *quickEmoji, "Send " + *quickEmoji, 20, Tint::unchanged, true};
  }
  return {"", kLikeEmoji, "Like", "Send a Like", kLikePointSize, Tint::chat, true};
}

bool isWhiteSpaceOrNewline(char32_t c) {
  // Tab and most line breaks are control characters in Unicode, so the category switch below would
  // miss them.
  if (c == 0x09 || IsLineBreak(c)) return true;
  switch (g_unichar_type(gunichar(c))) {
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool hasContent(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    Decoded d = DecodeAt(text, at);
    if (!isWhiteSpaceOrNewline(d.c)) return true;
    at += d.bytes;
  }
  return false;
}

std::optional<Outgoing> trimmedForSending(std::string_view text, const std::vector<model::Mention>& mentions,
                                          bool hasFiles) {
  // Starting values that no character has touched keep begin >= end, so text of white space alone
  // comes out empty.
  size_t begin = text.size(), end = 0;
  for (size_t at = 0; at < text.size();) {
    Decoded d = DecodeAt(text, at);
    if (!isWhiteSpaceOrNewline(d.c)) {
      begin = std::min(begin, at);
      end = at + d.bytes;
    }
    at += d.bytes;
  }
  Outgoing out;
  if (begin < end) out.text = std::string(text.substr(begin, end - begin));
  if (out.text.empty() && !hasFiles) return std::nullopt;
  // For "  hi @Ann " the shift is 2 and the length 7: a mention at 5 of length 4 moves to 3 and
  // ends at 7, so it stays.
  const int64_t shift = out.text.empty() ? 0 : Utf16Length(text.substr(0, begin));
  const int64_t length = Utf16Length(out.text);
  for (const auto& m : mentions) {
    const int64_t offset = m.offset - shift;
    // A mention that is partly cut is dropped whole, not shortened.
    if (offset < 0 || offset + m.length > length) continue;
    model::Mention kept = m;
    kept.offset = offset;
    out.mentions.push_back(std::move(kept));
  }
  return out;
}

std::string replyBannerText(std::string_view name, std::string_view text) {
  std::string joined, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  for (size_t at = 0; at < text.size();) {
    Decoded d = DecodeAt(text, at);
    if (IsLineBreak(d.c)) flush();  // CR LF: the LF ends an empty piece, which is dropped
    else piece.append(text.substr(at, d.bytes));
    at += d.bytes;
  }
  // The last line has no break after it to flush it.
  flush();
  return "Replying to " + std::string(name) + ": " + joined;
}

double fieldHeight(double textHeight) {
  // Rounded before limiting: 16.2 gives 34.2, then 35.
  const double h = std::ceil(textHeight + 2 * kVerticalInset);
  return std::clamp(h, kMinFieldHeight, kMaxFieldHeight);
}

KeyAction keyAction(unsigned keyval, Gdk::ModifierType state, bool pollPanelOpen) {
  using M = Gdk::ModifierType;
  // Each modifier is tested by its own bit, so Shift-Ctrl-Return still breaks the line.
  const bool shift = (state & M::SHIFT_MASK) == M::SHIFT_MASK;
  const bool alt = (state & M::ALT_MASK) == M::ALT_MASK;
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return shift || alt ? KeyAction::insertLineBreak : KeyAction::send;
    case GDK_KEY_Escape:
      return pollPanelOpen ? KeyAction::closePollPanel : KeyAction::cancelReplyOrEdit;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab: {
      // Ctrl-Tab and its kin are the window's (switching chats).
      if ((state & (M::CONTROL_MASK | M::ALT_MASK | M::SUPER_MASK)) != M(0)) return KeyAction::none;
      // Many keymaps send ISO_Left_Tab for Shift-Tab, so the key alone means backwards.
      const bool back = shift || keyval == GDK_KEY_ISO_Left_Tab;
      if (pollPanelOpen) return back ? KeyAction::focusLastChoice : KeyAction::focusPollChoice;
      return back ? KeyAction::focusPrevious : KeyAction::focusNext;
    }
    default:
      return KeyAction::none;
  }
}

}  // namespace app::compose
