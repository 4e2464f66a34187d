/*
 * Works out selections from row order and maps key and mouse presses to selection actions, without
 * changing any state. Message ids in row order, as messageRowIDs gives them, are the common
 * ground: ranges and arrow moves are computed as positions in that list, and the caller applies
 * the result.
 */
#include "app/chat/selection_model.h"

#include <gdk/gdk.h>

#include <algorithm>

namespace app::chat {
namespace {

constexpr unsigned kShift = GDK_SHIFT_MASK;
// kCommand is the Ctrl key and kControl the Super key.
constexpr unsigned kCommand = GDK_CONTROL_MASK;
constexpr unsigned kOption = GDK_ALT_MASK;
constexpr unsigned kControl = GDK_SUPER_MASK;

}  // namespace

std::vector<std::string> messageRowIDs(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (const auto* m = row.as<Row::Message>()) out.push_back(m->message.id);
  }
  return out;
}

std::vector<std::string> messageIDs(const std::vector<std::string>& ids, const std::string& anchor,
                                    const std::string& target) {
  auto a = std::ranges::find(ids, anchor);
  auto t = std::ranges::find(ids, target);
  // Without both ends there is no range, so the target stands alone.
  if (a == ids.end() || t == ids.end()) return {target};
  auto [first, last] = std::minmax(a, t);
  return {first, last + 1};
}

std::optional<SelectionMove> moveSelection(const std::vector<std::string>& ids, const std::set<std::string>& selected,
                                           const std::optional<std::string>& anchor, bool up, bool extend) {
  std::vector<long> positions;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (selected.contains(ids[i])) positions.push_back(static_cast<long>(i));
  }
  if (positions.empty()) return std::nullopt;
  const long step = up ? -1 : 1;
  const long first = positions.front(), last = positions.back();
  const long maxIndex = static_cast<long>(ids.size()) - 1;
  if (extend && anchor) {
    if (auto it = std::ranges::find(ids, *anchor); it != ids.end()) {
      long a = it - ids.begin();
      // The end away from the anchor moves. With the anchor at 2 and 2 to 4 selected, up moves 4
      // to 3 and leaves 2 to 3 selected.
      long moving = first < a ? first : last;
      long next = std::clamp(moving + step, 0L, maxIndex);
      SelectionMove out;
      for (long i = std::min(next, a); i <= std::max(next, a); ++i) out.selected.insert(ids[static_cast<size_t>(i)]);
      out.anchor = anchor;
      out.scrollTo = ids[static_cast<size_t>(next)];
      return out;
    }
  }
  // Also reached when extending from an anchor that is missing or no longer listed. At either end
  // of the list the clamp keeps the outermost row.
  long next = std::clamp((up ? first : last) + step, 0L, maxIndex);
  const std::string& id = ids[static_cast<size_t>(next)];
  return SelectionMove{{id}, id, id};
}

SelectionKey selectionKey(unsigned keyval, unsigned modifierState, const SelectionKeyState& s) {
  if (!s.threadShown || s.showsSearchResults || !s.inPaneWindow || s.dialogOpen) return SelectionKey::none;
  // Leaves every key to a focused text field, so Backspace there cannot unsend a message.
  if (s.editableFocused) return SelectionKey::none;
  // Drops lock and button bits, so Caps Lock does not spoil the exact comparisons below.
  const unsigned mods = modifierState & (kShift | kCommand | kOption | kControl);
  const unsigned key = gdk_keyval_to_lower(keyval);
  if (mods == kCommand) {
    if (key == GDK_KEY_c && s.selectionActive && !s.textSelected) return SelectionKey::copy;
    // Select all also works with nothing selected, provided the table has the focus.
    if (key == GDK_KEY_a && !s.textSelected && (s.selectionActive || s.tableFocused)) return SelectionKey::selectAll;
  }
  if (!s.selectionActive) return SelectionKey::none;
  if (keyval == GDK_KEY_Escape && mods == 0) return SelectionKey::clear;
  const bool deleteKey = keyval == GDK_KEY_BackSpace || keyval == GDK_KEY_Delete || keyval == GDK_KEY_KP_Delete;
  if (deleteKey && (mods == 0 || mods == kCommand)) return SelectionKey::unsend;
  const bool upKey = keyval == GDK_KEY_Up || keyval == GDK_KEY_KP_Up;
  const bool downKey = keyval == GDK_KEY_Down || keyval == GDK_KEY_KP_Down;
  if ((upKey || downKey) && (mods == 0 || mods == kShift)) {
    if (mods == kShift) return upKey ? SelectionKey::extendUp : SelectionKey::extendDown;
    return upKey ? SelectionKey::up : SelectionKey::down;
  }
  return SelectionKey::none;
}

bool pressClearsSelection(bool selectionEmpty, unsigned modifierState, bool inPaneWindow, bool onMessageContent) {
  // Shift and Ctrl presses keep the selection, wherever they land.
  if (selectionEmpty || (modifierState & (kShift | kCommand))) return false;
  if (!inPaneWindow) return true;
  return !onMessageContent;
}

}  // namespace app::chat
