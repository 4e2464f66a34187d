// The composer's rules as plain values: the action button's look, what a
// send hands on (trimmed text, mentions shifted in UTF-16 units), the reply
// banner's text, the field's height and the key commands. The view
// (compose_view.h) follows them.
#pragma once

#include <gdkmm/enums.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/message.h"

namespace app::compose {

// The design's symbols and the freedesktop icons drawn for them.
struct SymbolIcon {
  std::string_view symbol;
  std::string_view icon;
};
inline constexpr SymbolIcon kSymbolIcons[] = {
    {"plus", "list-add-symbolic"},
    {"arrow.up.circle.fill", "mail-send-symbolic"},
    {"xmark.circle.fill", "window-close-symbolic"},
    {"paperclip", "mail-attachment-symbolic"},
    {"chart.bar.xaxis", "view-list-symbolic"},
};
// The icon of a symbol of the table (empty for any other).
std::string_view iconFor(std::string_view symbol);

inline constexpr const char* kLikeEmoji = "\U0001F44D";
inline constexpr int kLikePointSize = 18;  // of Like's thumbs-up; a quick emoji is 20

// Texts.
inline constexpr const char* kMessagePlaceholder = "Message";
inline constexpr const char* kAskQuestionPlaceholder = "Ask a question";
inline constexpr const char* kAddCommentPlaceholder = "Add comment or Send";
inline constexpr const char* kAttachFileItem = "Attach File\u2026";
inline constexpr const char* kCreatePollItem = "Create Poll\u2026";

struct ActionButtonLook {
  enum class Tint { chat, orange, tertiary, unchanged };
  std::string symbol;  // empty when the button shows a title
  std::string title;   // the quick emoji, or the thumbs-up of Like
  std::string description;
  std::string toolTip;
  int pointSize = 0;   // of the symbol, or of the title's type
  Tint tint = Tint::chat;
  bool enabled = true;
  bool operator==(const ActionButtonLook&) const = default;
};

// Send (text), the quick emoji or Like (no text), or Send Poll (panel open;
// orange and enabled only when the poll is ready). The icon theme has no
// thumbs-up: Like shows the emoji it sends.
ActionButtonLook actionButtonLook(bool pollPanelOpen, bool hasText, const std::optional<std::string>& quickEmoji,
                                  bool pollReady);

// Unicode white space and line breaks (what sending trims).
bool isWhiteSpaceOrNewline(char32_t c);
// Whether `text` holds anything besides white space and line breaks.
bool hasContent(std::string_view text);

// What a send hands on: the text trimmed of white space and line breaks,
// and the mentions that lie wholly inside it, their offsets (UTF-16 units)
// moved by the leading part cut off. None when the trimmed text is empty
// and there are no files: nothing is sent and the composer keeps its text.
struct Outgoing {
  std::string text;
  std::vector<model::Mention> mentions;
  bool operator==(const Outgoing&) const = default;
};
std::optional<Outgoing> trimmedForSending(std::string_view text, const std::vector<model::Mention>& mentions,
                                          bool hasFiles);

// "Replying to <name>: <text>" with the text's line breaks (U+000A–U+000D,
// U+0085, U+2028, U+2029; CR LF as one) turned into single spaces and empty
// lines dropped.
std::string replyBannerText(std::string_view name, std::string_view text);

// The scroll view's height for text laid out `textHeight` high: with the
// vertical insets (9 above and below), rounded up, within 34…220.
inline constexpr double kVerticalInset = 9;
inline constexpr double kMinFieldHeight = 34;
inline constexpr double kMaxFieldHeight = 220;
double fieldHeight(double textHeight);

// The key commands of the text view. The mention picker's are the mention
// feature's own.
enum class KeyAction {
  none,               // the text view handles the key
  send,               // Return
  insertLineBreak,    // Shift-Return, Alt-Return
  focusPollChoice,    // Tab, poll panel open
  focusLastChoice,    // Shift-Tab, poll panel open
  focusNext,          // Tab, poll panel closed: out of the composer
  focusPrevious,      // Shift-Tab, poll panel closed
  closePollPanel,     // Escape, poll panel open
  cancelReplyOrEdit,  // Escape, poll panel closed
};
KeyAction keyAction(unsigned keyval, Gdk::ModifierType state, bool pollPanelOpen);

}  // namespace app::compose
