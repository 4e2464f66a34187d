// MembersViewController: the sheet listing a group chat's members (the
// account's own row last, marked "You"), with Message and View Profile
// buttons on the row under the pointer, a right-click menu with the same two
// commands, and a last row "Add member" that opens the people picker and
// adds the chosen people to the group. The rows follow the store's chat-list
// changes while the sheet lives. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/new_chat_view.h"
#include "app/compose/sheet_window.h"
#include "app/model/chat.h"
#include "app/widgets/sheet_header.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}

namespace app::sheets {

class MemberCellView;

class MembersViewController {
 public:
  struct Options {
    store::ChatStore* store = nullptr;  // required
    images::AvatarImages* images = nullptr;  // required: the members' pictures
    std::string threadID;
    // The service's web site, before a member's ID in the profile address.
    std::string webSiteOrigin = "https://www.duduvuzi.com";
    // Opens an address in the person's browser; the desktop's handler when empty.
    std::function<void(const std::string& url)> openURL;
    // Shows a chat (the direct chat opened by Message).
    std::function<void(const std::string& threadID)> openChat;
  };
  // `env`: the member picker's time.
  MembersViewController(platform::mainloop::Env& env, Options options);
  ~MembersViewController();
  MembersViewController(const MembersViewController&) = delete;
  MembersViewController& operator=(const MembersViewController&) = delete;

  // Shows the sheet (340 × 400) modal over `parent`.
  void present(GtkWindow* parent);
  void present(Gtk::Window& parent) { present(parent.gobj()); }
  void closeSheet();

  // The commands of a row (the double click, the menu, the row's buttons);
  // rows out of range, the add row and, for Message, the account's row do nothing.
  void messageClicked(int row);
  void profileClicked(int row);
  // The Message and View Profile buttons of a member's row.
  void messageMember(int row);
  void profileOfMember(int row);
  // The add row: the picker over this sheet.
  void addMembers();
  // Pointer over a row (or none).
  void hoverRow(std::optional<int> row);

  const std::vector<model::Participant>& members() const { return members_; }
  std::string title() const { return header_.title().get_text(); }
  std::string countText() const { return header_.subtitle().get_text(); }
  // Per member row: its name, its detail when shown, and which buttons show.
  struct RowState {
    std::string name;
    std::optional<std::string> detail;
    bool messageButton = false, profileButton = false;
    bool operator==(const RowState&) const = default;
  };
  std::vector<RowState> rowStates() const;
  size_t rowCount() const;
  bool isShown() const { return sheet_.isShown(); }
  compose::NewChatViewController* picker() { return picker_.get(); }
  Gtk::ListBox& list() { return list_; }

 private:
  void build();
  void reload();
  bool isMe(const model::Participant& p) const;
  const model::Participant* memberAt(int row) const;
  platform::mainloop::Task<> openDirectChat(std::string userID);

  platform::mainloop::Env& env_;
  Options options_;
  std::vector<model::Participant> members_;
  std::vector<MemberCellView*> cells_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  widgets::SheetHeader header_{[this] { closeSheet(); }};
  Gtk::ScrolledWindow scroll_;
  Gtk::ListBox list_;
  Gtk::PopoverMenu menu_;
  compose::SheetWindow sheet_;
  std::unique_ptr<compose::NewChatViewController> picker_;
  platform::mainloop::Subscription changes_;
  platform::mainloop::TaskScope tasks_;
};

}  // namespace app::sheets
