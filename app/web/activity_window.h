// ActivityWindowController: the "Activity" window, which lists what the two
// web importers do under "Up Next", "Now" and "Done": a row per item with the
// chat's avatar (or a list symbol for rows without a chat), its name, a
// state, a detail line, a progress bar while it runs and a wrapping status.
// Double-clicking a chat's row opens the chat.
//
// While shown it refreshes every second, at each broadcast of the importers
// and at each show; a refresh rebuilds the rows and changes the list row by
// row (a finished job's row moves from Now to Done), filling the rows on
// screen again in place. Closing hides the window and stops the timer; a
// broadcast while it is closed changes nothing. Its size is kept under
// "Activity". One per application, made at its first toggle. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/web/activity_rows.h"
#include "platform/mainloop/subject.h"
#include "platform/ui/row_changes.h"

namespace Gtk {
class Window;
}
namespace platform::mainloop {
class Env;
}
namespace platform::defaults {
class Defaults;
}
namespace app::images {
class AvatarImages;
}

namespace app::web {

inline constexpr char kActivityWindowFrameKey[] = "Activity";

class ActivityWindowController {
 public:
  static constexpr int kWidth = 400, kHeight = 420, kMinWidth = 300, kMinHeight = 160;
  static constexpr std::chrono::seconds kRefresh{1};

  struct Options {
    // The chat-list importer's items followed by the history importer's.
    std::function<std::vector<ActivityItem>()> items;
    // The importers' broadcasts; each refreshes the window while shown.
    std::vector<platform::mainloop::Subject<>*> changes;
    // The store's chat of a row; none when the store does not know it.
    std::function<std::optional<model::Conversation>(const std::string&)> conversation;
    std::function<void(const std::string&)> openChat;
    platform::defaults::Defaults* defaults = nullptr;  // required: keeps the size
    text::DateTexts* dates = nullptr;                  // required
    images::AvatarImages* images = nullptr;            // required: the rows' pictures
  };

  ActivityWindowController(platform::mainloop::Env& env, Options options);
  ~ActivityWindowController();
  ActivityWindowController(const ActivityWindowController&) = delete;
  ActivityWindowController& operator=(const ActivityWindowController&) = delete;

  // Closes the window when it is shown; otherwise shows it, refreshes and
  // starts the 1 s timer.
  void toggle();
  // Rebuilds the rows and updates the list; nothing while the window is hidden.
  void reload();
  // What a double click on the row at `position` does.
  void openChat(size_t position);

  Gtk::Window& window();
  bool isShown() const;
  bool hasTimer() const;
  const std::vector<ActivityRow>& rows() const;
  const std::vector<std::string>& rowIDs() const;
  bool showsEmptyLabel() const;
  // The steps of the last animated change.
  const std::vector<platform::ui::RowOp>& lastChange() const;
  // The identity each item of the list's model was made for, in list order.
  std::vector<const void*> modelItems() const;

  // A row as the list shows it.
  struct ShownRow {
    size_t position = 0;
    bool header = false;
    std::string name, state, detail, status;
    ActivityState::Tone tone = ActivityState::Tone::secondary;
    bool avatarShown = false, symbolShown = false, dimmed = false;
    bool barShown = false, barPulsing = false;
    double barFraction = 0;
    std::string avatarInitials;
  };
  // The rows that have a view now, by position.
  std::vector<ShownRow> shownRows() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
