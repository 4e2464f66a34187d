// PinnedMessagesViewController: the sheet listing a chat's pinned messages
// in the store's order (avatar, sender, time, two lines of text). A click or
// "Reveal in the Chat" closes the sheet and then asks the owner to reveal the
// message; "Unpin" takes the row away at once and waits for the service: a
// failure puts the row back where it was and says why. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/sheet_window.h"
#include "app/model/message.h"
#include "app/widgets/alert.h"
#include "app/widgets/sheet_header.h"
#include "platform/mainloop/task.h"

namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}

namespace app::sheets {

inline constexpr const char* kPinnedTitle = "Pinned Messages";
inline constexpr const char* kNoPinnedMessages = "No pinned messages";
inline constexpr const char* kUnpinFailedHeading = "The message couldn't be unpinned";

// The row's two lines: the text, else "Message" without attachments, else
// by the first attachment's kind ("Photo", "GIF", "Video", "Audio message",
// "Location", "Attachment").
std::string pinnedPreviewText(const model::ChatMessage& message);

class PinnedMessagesViewController {
 public:
  struct Options {
    store::ChatStore* store = nullptr;  // required
    images::AvatarImages* images = nullptr;  // required: the senders' pictures
    std::string threadID;
    // Shows an alert; widgets::ShowAlert over the sheet when empty.
    std::function<void(const widgets::Alert&)> showAlert;
  };
  explicit PinnedMessagesViewController(Options options);
  ~PinnedMessagesViewController();
  PinnedMessagesViewController(const PinnedMessagesViewController&) = delete;
  PinnedMessagesViewController& operator=(const PinnedMessagesViewController&) = delete;

  // Called with the message's ID after the sheet has closed.
  std::function<void(const std::string& messageID)> onReveal;

  // Shows the sheet (360 × 420) modal over `parent` and loads the pins.
  void present(GtkWindow* parent);
  void present(Gtk::Window& parent) { present(parent.gobj()); }
  void closeSheet();
  // A click and "Reveal in the Chat"; "Unpin". Rows out of range do nothing.
  void revealClicked(int row);
  void unpinClicked(int row);

  const std::vector<model::ChatMessage>& messages() const { return messages_; }
  bool isLoaded() const { return loaded_; }
  bool isShown() const { return sheet_.isShown(); }
  bool emptyLabelShown() const { return empty_.get_visible(); }
  // Per row: name, time and text as shown, and the avatar's name and address.
  struct RowState {
    std::string name, time, text, avatarName;
    std::optional<std::string> avatarURL;
  };
  std::vector<RowState> rowStates() const;
  Gtk::ListBox& list() { return list_; }

 private:
  void build();
  void showRows();
  platform::mainloop::Task<> load();
  platform::mainloop::Task<> unpin(model::ChatMessage message);
  void alert(const widgets::Alert& a);

  Options options_;
  std::vector<model::ChatMessage> messages_;
  std::vector<std::string> loadedOrder_;  // the IDs as loaded, to put a row back at its place
  std::vector<RowState> rows_;
  bool loaded_ = false;
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  widgets::SheetHeader header_{[this] { closeSheet(); }};
  Gtk::Label empty_;
  Gtk::Overlay body_;
  Gtk::ScrolledWindow scroll_;
  Gtk::ListBox list_;
  Gtk::PopoverMenu menu_;
  compose::SheetWindow sheet_;
  widgets::AlertHandle alert_;
  platform::mainloop::TaskScope tasks_;
};

}  // namespace app::sheets
