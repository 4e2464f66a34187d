// Rules of the main window that need no display: its saved size and its
// keyboard shortcuts.
//
// The size: GTK 4 gives applications no window positions (Wayland does not
// let them place windows, and GTK 4 dropped it on X11 too), so only the size
// and whether the window was maximised are kept, under "MainWindow".
//
// The shortcuts: Primary with a digit 1 to 9 selects that chat row of the
// list (a digit past the last row selects nothing, and the key is still
// taken); Primary+Tab, Alt+Down and Primary+Page Down select the next chat
// of the list, with Shift, Alt+Up and Primary+Page Up the previous one
// (nothing past either end); Home, End, Page Up and Page Down scroll the
// chat shown. They are window actions with application accelerators; a
// disabled action lets the key through to the focused widget. Scrolling is
// offered while a chat is shown in a chat view; chat windows have the same
// scroll action and no chat list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::mainwindow {

inline constexpr char kMainWindowFrameKey[] = "MainWindow";
// The key a chat's own window keeps its frame under: "ChatWindow-" and the thread ID.
std::string chatWindowFrameKey(std::string_view threadID);

struct WindowFrame {
  int64_t width = 0;
  int64_t height = 0;
  bool maximized = false;
  bool operator==(const WindowFrame&) const = default;
};

// The frame to open with from the stored JSON value: the default size when
// there is none or it is unreadable, a stored size kept within the minimum.
WindowFrame restoredFrame(const std::optional<std::string>& stored, WindowFrame defaults, int64_t minWidth,
                          int64_t minHeight);
std::string storedFrame(const WindowFrame& frame);

struct WindowShortcut {
  std::string action;  // detailed action name, e.g. "win.selectRow(2)"
  std::string accel;   // GTK accelerator
  // As the Keyboard Shortcuts window lists it: keys of one title share a row.
  std::string title;
  std::string group;
  bool operator==(const WindowShortcut&) const = default;
};
std::vector<WindowShortcut> mainWindowShortcuts();

// The desktop's title-button layout ("menu:minimize,close") shared by two
// header bars side by side: the start's buttons on the first ("menu:"), the
// end's on the second (":minimize,close"). Without a colon all are at the start.
struct SplitLayout {
  std::string start, end;
  bool operator==(const SplitLayout&) const = default;
};
SplitLayout splitDecorationLayout(std::string_view layout);

// The chat-scrolling commands ("top", "bottom", "pageUp", "pageDown") by their key.
inline constexpr std::string_view kScrollCommands[] = {"top", "bottom", "pageUp", "pageDown"};
// Whether scrolling is offered: a chat is shown and the window has a chat view to scroll.
bool scrollChatEnabled(bool chatShown, bool hasChatView);

}  // namespace app::mainwindow
