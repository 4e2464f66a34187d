/*
 * Checks the selection rules as plain functions, with no widget or main loop. Row IDs and ranges
 * come first, then arrow moves, keys and presses, which run from tables whose named rows identify
 * a failing case. The arrow cases share one list of eight IDs, so a result can be worked out by
 * counting from the anchor and the edges of the selected range.
 */
#include "app/chat/selection_model.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"

namespace app::chat {
namespace {

using testing::kMinute;
using testing::kT0;

// Message rows m0 … m7.
const std::vector<std::string> kIDs = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"};

// The system message between the two texts must yield no ID, which keeps it out of ranges built
// from this list.
TEST(SelectionModel, MessageRowIDsSkipOtherRows) {
  testing::Chat chat;
  chat.messages = {testing::Text("a", "ann", kT0), testing::System("s", kT0 + kMinute),
                   testing::Text("b", "bob", kT0 + 2 * kMinute)};
  EXPECT_EQ(messageRowIDs(chat.rows()), (std::vector<std::string>{"a", "b"}));
  // The anchor lies below the target here, yet the result stays in row order: m5 to m3 gives m3,
  // m4, m5.
  EXPECT_EQ(messageIDs(kIDs, "m5", "m3"), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_EQ(messageIDs(kIDs, "m3", "m3"), (std::vector<std::string>{"m3"}));
  // An anchor that is not listed can't bound a range, so the target stands alone.
  EXPECT_EQ(messageIDs(kIDs, "gone", "m3"), (std::vector<std::string>{"m3"}));
}

TEST(SelectionModel, ArrowsMoveAndShiftExtendsFromTheAnchor) {
  // One range with two possible anchors: from m3 the moving end is m5, from m5 it is m3. Shift
  // with an arrow moves that end, so Shift-Down grows the range to m6 from the first anchor but
  // shrinks it to m4 and m5 from the second. Without Shift the move starts at the range's edge in
  // the arrow's direction: Down gives m6, Up gives m2.
  const std::set<std::string> three = {"m3", "m4", "m5"};
  struct Case {
    const char* name;
    std::set<std::string> selected;
    std::optional<std::string> anchor;
    bool up, extend;
    std::set<std::string> want;
    std::optional<std::string> wantAnchor;
    std::string scrollTo;
  } cases[] = {
      {"anchor 3, Shift-Down", three, "m3", false, true, {"m3", "m4", "m5", "m6"}, "m3", "m6"},
      {"anchor 3, Shift-Up", three, "m3", true, true, {"m3", "m4"}, "m3", "m4"},
      {"anchor 5, Shift-Up", three, "m5", true, true, {"m2", "m3", "m4", "m5"}, "m5", "m2"},
      {"anchor 5, Shift-Down", three, "m5", false, true, {"m4", "m5"}, "m5", "m4"},
      {"anchor no longer a row: Shift-Down is Down", three, "gone", false, true, {"m6"}, "m6", "m6"},
      {"Down from a range", three, "m3", false, false, {"m6"}, "m6", "m6"},
      {"Up from a range", three, "m5", true, false, {"m2"}, "m2", "m2"},
      {"Down on the last message stays", {"m7"}, "m7", false, false, {"m7"}, "m7", "m7"},
      {"Up on the first message stays", {"m0"}, "m0", true, false, {"m0"}, "m0", "m0"},
      {"selected but not shown is left out", {"x", "m1"}, "m1", false, false, {"m2"}, "m2", "m2"},
  };
  for (const auto& c : cases) {
    auto move = moveSelection(kIDs, c.selected, c.anchor, c.up, c.extend);
    // The checks below dereference the result, so a missing move has to end the test here.
    ASSERT_TRUE(move) << c.name;
    EXPECT_EQ(move->selected, c.want) << c.name;
    EXPECT_EQ(move->anchor, c.wantAnchor) << c.name;
    EXPECT_EQ(move->scrollTo, c.scrollTo) << c.name;
  }
  // No listed row is selected, so there is no position to move from; the answer is none, not an
  // empty selection.
  EXPECT_EQ(moveSelection(kIDs, {"gone"}, std::nullopt, false, false), std::nullopt);
}

TEST(SelectionModel, Keys) {
  const unsigned ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_ALT_MASK;
  SelectionKeyState active;
  // Flags not set here keep their false defaults, and each state below differs from this one or
  // from idle in a single flag. A case that expects none thus points at the flag that blocks the
  // key.
  active.threadShown = active.inPaneWindow = active.selectionActive = true;
  SelectionKeyState idle = active;
  idle.selectionActive = false;
  SelectionKeyState tableFocused = idle;
  tableFocused.tableFocused = true;
  SelectionKeyState textSelected = active;
  textSelected.textSelected = true;
  SelectionKeyState editable = active;
  editable.editableFocused = true;
  SelectionKeyState dialog = active;
  dialog.dialogOpen = true;
  SelectionKeyState search = active;
  search.showsSearchResults = true;
  SelectionKeyState otherWindow = active;
  otherWindow.inPaneWindow = false;
  struct Case {
    const char* name;
    unsigned keyval, mods;
    SelectionKeyState state;
    SelectionKey want;
  } cases[] = {
      {"Ctrl+C copies the selection", GDK_KEY_c, ctrl, active, SelectionKey::copy},
      {"Ctrl+C with text selected is the text's", GDK_KEY_c, ctrl, textSelected, SelectionKey::none},
      {"Ctrl+C without a selection", GDK_KEY_c, ctrl, idle, SelectionKey::none},
      {"Ctrl+A with the table focused", GDK_KEY_a, ctrl, tableFocused, SelectionKey::selectAll},
      {"Ctrl+A with an active selection", GDK_KEY_A, ctrl, active, SelectionKey::selectAll},
      {"Ctrl+A with text selected", GDK_KEY_a, ctrl, textSelected, SelectionKey::none},
      {"Ctrl+A elsewhere without a selection", GDK_KEY_a, ctrl, idle, SelectionKey::none},
      {"Escape clears", GDK_KEY_Escape, 0, active, SelectionKey::clear},
      {"Shift+Escape is not handled", GDK_KEY_Escape, shift, active, SelectionKey::none},
      {"Escape without a selection", GDK_KEY_Escape, 0, idle, SelectionKey::none},
      {"BackSpace unsends", GDK_KEY_BackSpace, 0, active, SelectionKey::unsend},
      {"Ctrl+Delete unsends", GDK_KEY_Delete, ctrl, active, SelectionKey::unsend},
      {"Alt+Delete is not handled", GDK_KEY_Delete, alt, active, SelectionKey::none},
      {"Up", GDK_KEY_Up, 0, active, SelectionKey::up},
      {"Shift+Down", GDK_KEY_Down, shift, active, SelectionKey::extendDown},
      {"Ctrl+Up is not handled", GDK_KEY_Up, ctrl, active, SelectionKey::none},
      {"a letter", GDK_KEY_x, 0, active, SelectionKey::none},
      {"an editable has the focus", GDK_KEY_Escape, 0, editable, SelectionKey::none},
      {"a dialog is open", GDK_KEY_Escape, 0, dialog, SelectionKey::none},
      {"search results are shown", GDK_KEY_Escape, 0, search, SelectionKey::none},
      {"another window", GDK_KEY_Escape, 0, otherWindow, SelectionKey::none},
  };
  // Ctrl+A is tried with both the a and the A keyval, because Caps Lock changes the keyval GDK
  // reports.
  for (const auto& c : cases) EXPECT_EQ(selectionKey(c.keyval, c.mods, c.state), c.want) << c.name;
}

TEST(SelectionModel, PressesElsewhereClear) {
  struct Case {
    const char* name;
    bool empty;
    unsigned mods;
    bool inPaneWindow, onMessage;
    bool want;
  } cases[] = {
      {"empty table space", false, 0, true, false, true},
      {"another window", false, 0, false, false, true},
      {"a message's content: left to the cell", false, 0, true, true, false},
      {"Shift-click", false, GDK_SHIFT_MASK, true, false, false},
      {"Ctrl-click", false, GDK_CONTROL_MASK, false, false, false},
      {"nothing selected", true, 0, true, false, false},
  };
  // The modifier outranks the window: a Ctrl-click in another window keeps the selection, while a
  // plain press there clears it. With nothing selected the answer is false even for empty table
  // space.
  for (const auto& c : cases) {
    EXPECT_EQ(pressClearsSelection(c.empty, c.mods, c.inPaneWindow, c.onMessage), c.want) << c.name;
  }
}

}  // namespace
}  // namespace app::chat
