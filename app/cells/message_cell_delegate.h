// How a message cell reports to the chat view: clicks, menus, height changes
// and opening attachments. The chat view is the one implementer; each cell
// holds it weakly (WeakCellDelegate), so a cell never keeps the chat view
// alive and a report made after the chat view has gone is dropped. Main
// thread only.
#pragma once

#include <memory>
#include <string>

#include "app/model/attachment.h"
#include "app/model/message.h"

#include "platform/mainloop/lifetime.h"

namespace Gtk {
class PopoverMenu;
class Widget;
}
namespace Gio {
class MenuModel;
}

namespace app::cells {

class MessageCellView;

// The modifier keys held during a click, in the app's terms: Command is GTK's
// Primary (Ctrl), Option is Alt, Control is Super.
struct Modifiers {
  bool shift = false;
  bool command = false;
  bool option = false;
  bool control = false;
  bool operator==(const Modifiers&) const = default;
};

class MessageCellDelegate {
 public:
  virtual ~MessageCellDelegate() = default;

  // A click on the bubble or its text, or a select from an attachment tile, a
  // card or a photo stack; never for an unsent message.
  virtual void messageClicked(const model::ChatMessage& message, Modifiers modifiers) = 0;
  // A double click on the bubble: the tapback picker opens beside `bubble`.
  virtual void showTapbackPicker(const model::ChatMessage& message, Gtk::Widget& bubble) = 0;
  // A click on the reactions badge: the list of reactions opens beside it.
  virtual void showReactions(const model::ChatMessage& message, Gtk::Widget& badge) = 0;
  // The context menu of the message, or none; the cell dims its column while it is open.
  virtual std::shared_ptr<Gio::MenuModel> contextMenu(const model::ChatMessage& message, MessageCellView& cell) = 0;
  // The context menu's popover is made, before it shows: custom items of
  // the menu get their widgets here.
  virtual void willShowMenu(Gtk::PopoverMenu& /*menu*/, MessageCellView& /*cell*/) {}
  // The menu of the message's sender (a click on the avatar), or none; own messages have none.
  virtual std::shared_ptr<Gio::MenuModel> senderMenu(const model::ChatMessage& message) = 0;
  // A click on the failed icon: offers to send the message again or delete it.
  virtual void showNotDeliveredAlert(const model::ChatMessage& message) = 0;
  // An attachment tile or photo stack asks to open one of its attachments.
  virtual void openAttachment(const model::Attachment& attachment, const model::ChatMessage& message,
                              MessageCellView& cell) = 0;
  // The full link preview of that message arrived: its row is measured again.
  virtual void messageHeightChanged(const std::string& messageID) = 0;
  // A click on the reply quote: the quoted message is revealed.
  virtual void showRepliedMessage(const std::string& messageID) = 0;
  // A click on the edited button: the message's earlier versions are shown or hidden.
  virtual void toggleEditHistory(const std::string& messageID) = 0;

  // Ends when the delegate goes.
  platform::mainloop::Lifetime::Token liveness() const { return lifetime_.token(); }

 private:
  platform::mainloop::Lifetime lifetime_;
};

// A cell's weak hold on its delegate: get() is the delegate while it lives,
// else null.
class WeakCellDelegate {
 public:
  WeakCellDelegate() = default;
  WeakCellDelegate(MessageCellDelegate* delegate)  // NOLINT: set like a pointer
      : delegate_(delegate), alive_(delegate ? delegate->liveness() : platform::mainloop::Lifetime::Token{}) {}

  MessageCellDelegate* get() const { return alive_.alive() ? delegate_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  MessageCellDelegate* delegate_ = nullptr;
  platform::mainloop::Lifetime::Token alive_;
};

}  // namespace app::cells
