/*
 * Turns saved window sizes into usable frames and back, lists the main window's keyboard shortcuts
 * and splits the title-button layout between two header bars. A frame passes through a private
 * JSON record in both directions, and is checked only on the way in. The functions keep no state
 * and touch no widget.
 */
#include "app/mainwindow/window_rules.h"

#include <algorithm>
#include <tuple>

#include "platform/json/json.h"

namespace app::mainwindow {

namespace {

struct FrameRecord {
  int64_t width = 0;
  int64_t height = 0;
  bool maximized = false;
  static auto JsonFields() {
    using platform::json::Field;
    // These names are the keys in the saved text; renaming one would cut off the sizes already
    // stored under it.
    return std::tuple{Field("width", &FrameRecord::width), Field("height", &FrameRecord::height),
                      Field("maximized", &FrameRecord::maximized)};
  }
};

}  // namespace

WindowFrame restoredFrame(const std::optional<std::string>& stored, WindowFrame defaults, int64_t minWidth,
                          int64_t minHeight) {
  if (!stored) return defaults;
  FrameRecord r;
  // The record starts at zero, so a size that was never filled in is refused like a negative one.
  if (!platform::json::Unmarshal(*stored, r) || r.width <= 0 || r.height <= 0) return defaults;
  // An absurd size (a corrupt file) is not taken: no screen is that large.
  constexpr int64_t kLargest = 32768;
  if (r.width > kLargest || r.height > kLargest) return defaults;
  // Only stored sizes are raised, each side on its own: a width of 300 with a minimum of 400 opens
  // at 400. The defaults above are returned as given.
  return WindowFrame{std::max(r.width, minWidth), std::max(r.height, minHeight), r.maximized};
}

std::string chatWindowFrameKey(std::string_view threadID) { return "ChatWindow-" + std::string(threadID); }

std::string storedFrame(const WindowFrame& frame) {
  FrameRecord r{frame.width, frame.height, frame.maximized};
  return platform::json::Marshal(r).value_or("");
}

std::vector<WindowShortcut> mainWindowShortcuts() {
  constexpr char kList[] = "Chat List", kScrolling[] = "Scrolling";
  std::vector<WindowShortcut> out;
  for (int n = 1; n <= 9; ++n) {
    // Rows count from zero, so key 1 selects row 0 and key 9 row 8.
    out.push_back({"win.selectRow(" + std::to_string(n - 1) + ")", "<Primary>" + std::to_string(n),
                   "Chats 1 to 9 in the List", kList});
  }
  for (const char* accel : {"<Primary>Tab", "<Alt>Down", "<Primary>Page_Down"}) {
    out.push_back({"win.selectNextChat", accel, "Next Chat", kList});
  }
  for (const char* accel : {"<Shift><Primary>Tab", "<Alt>Up", "<Primary>Page_Up"}) {
    out.push_back({"win.selectPreviousChat", accel, "Previous Chat", kList});
  }
  // Keys and titles run parallel to kScrollCommands, which sets the loop's length: "pageUp" at
  // index 2 takes Page_Up. A command added there needs an entry in both arrays.
  const char* keys[] = {"Home", "End", "Page_Up", "Page_Down"};
  const char* titles[] = {"Scroll to the First Message", "Scroll to the Last Message", "Scroll Up a Page",
                          "Scroll Down a Page"};
  for (size_t i = 0; i < std::size(kScrollCommands); ++i) {
    out.push_back({"win.scrollChat('" + std::string(kScrollCommands[i]) + "')", keys[i], titles[i], kScrolling});
  }
  return out;
}

SplitLayout splitDecorationLayout(std::string_view layout) {
  auto colon = layout.find(':');
  // Both halves always carry a colon: "close" gives "close:" and ":", which leaves the second bar
  // without buttons.
  if (colon == std::string_view::npos) return {std::string(layout) + ":", ":"};
  return {std::string(layout.substr(0, colon)) + ":", ":" + std::string(layout.substr(colon + 1))};
}

bool scrollChatEnabled(bool chatShown, bool hasChatView) { return chatShown && hasChatView; }

}  // namespace app::mainwindow
