// The chat's message selection as plain rules: the message rows' IDs in row
// order, the range between two of them, the Up and Down arrows (with Shift
// extending from the anchor), which key does what to the selection, and
// whether a press elsewhere clears it. The chat view (chat_selection.cpp)
// applies them to its cells. Modifier states are GDK's; Ctrl stands for
// Command, Alt for Option and Super for Control.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/chat/chat_rows.h"

namespace app::chat {

// The IDs of the message rows, in row order.
std::vector<std::string> messageRowIDs(const std::vector<Row>& rows);

// The IDs from the anchor's position to the target's, both included, in row
// order; just the target when either is not among them.
std::vector<std::string> messageIDs(const std::vector<std::string>& ids, const std::string& anchor,
                                    const std::string& target);

// What an arrow key makes of the selection: the new set, its anchor, and the
// message to scroll into view. None when nothing selected is a message row.
struct SelectionMove {
  std::set<std::string> selected;
  std::optional<std::string> anchor;
  std::string scrollTo;
  bool operator==(const SelectionMove&) const = default;
};
std::optional<SelectionMove> moveSelection(const std::vector<std::string>& ids, const std::set<std::string>& selected,
                                           const std::optional<std::string>& anchor, bool up, bool extend);

// What a key press does to the selection.
enum class SelectionKey { none, copy, selectAll, clear, unsend, up, down, extendUp, extendDown };
struct SelectionKeyState {
  bool threadShown = false;
  bool showsSearchResults = false;
  bool inPaneWindow = false;  // the key was pressed in the pane's window
  bool dialogOpen = false;    // a modal dialog is attached to that window
  bool editableFocused = false;
  bool textSelected = false;  // a message's text has a selected range
  bool selectionActive = false;  // selected messages, and clicks watched
  bool tableFocused = false;     // the table itself has the focus
};
SelectionKey selectionKey(unsigned keyval, unsigned modifierState, const SelectionKeyState& state);

// Whether a press clears an active selection: not with Shift or Ctrl held;
// always in another window; in the pane's window unless it lands on the
// content of a visible message (whose own click handling decides then).
bool pressClearsSelection(bool selectionEmpty, unsigned modifierState, bool inPaneWindow, bool onMessageContent);

}  // namespace app::chat
