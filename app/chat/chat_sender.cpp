// The menu of the person who sent an incoming message and its actions:
// a private chat, the profile page, the address-book card (or adding one),
// and blocking after a confirmation.
#include <gio/gio.h>
#include <giomm/menu.h>
#include <giomm/menuitem.h>
#include <gtkmm/window.h>

#include "app/cells/message_cell.h"
#include "app/widgets/avatar_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/store/chat_store.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/icon_menu.h"

namespace app::chat {

using platform::mainloop::Task;

// A port given in the options wins and stays owned by whoever supplied it. Without one, a book
// over the store's contacts is made on the first call and kept, so later calls return the same
// object.
AddressBookPort& ChatViewController::addressBook() {
  if (options_.addressBook) return *options_.addressBook;
  if (!ownAddressBook_) ownAddressBook_ = std::make_unique<StoreAddressBook>(store_.contacts());
  return *ownAddressBook_;
}

// No value means the user's own message; senderMenu() then returns null and runSenderAction() does
// nothing.
std::optional<Sender> ChatViewController::sender(const model::ChatMessage& message) const {
  if (message.isFromMe) return std::nullopt;
  return senderOf(message, store_.participant(message.senderID, message.threadID));
}

std::shared_ptr<Gio::MenuModel> ChatViewController::senderMenu(const model::ChatMessage& message) {
  std::optional<Sender> s = sender(message);
  if (!s) return nullptr;
  AddressBookPort& book = addressBook();
  // Contact state is read once, while the menu is built, so a menu already open doesn't follow a
  // later load.
  SenderContact contact{book.canRequestAccess(), book.isLoading(), book.contactIDForUser(s->id).has_value()};
  // The target is a string array with one message ID, such as ["a1"].
  auto target = Glib::Variant<std::vector<Glib::ustring>>::create({Glib::ustring(message.id)});
  auto menu = Gio::Menu::create();
  auto section = Gio::Menu::create();
  for (const auto& item : senderMenuItems(contact)) {
    // An item without an action is a divider: it closes the current section and starts the next.
    if (item.action.empty()) {
      menu->append_section(section);
      section = Gio::Menu::create();
      continue;
    }
    section->append_item(platform::ui::MakeIconMenuItem(item.title, item.action, target, item.icon));
  }
  // No divider follows the last group, so it is appended here; without this the Block item would
  // be missing.
  menu->append_section(section);
  return menu;
}

void ChatViewController::runSenderAction(const std::string& name, const model::ChatMessage& message) {
  std::optional<Sender> s = sender(message);
  if (!s) return;
  if (name == "messageSender") {
    messageSender(*s);
  } else if (name == "viewSenderProfile") {
    viewSenderProfile(*s);
  } else if (name == "showSenderContactCard") {
    showSenderContactCard(*s);
  } else if (name == "addSenderToContacts") {
    addSenderToContacts(*s);
  } else if (name == "blockSender") {
    blockSender(*s);
  }
}

void ChatViewController::messageSender(const Sender& sender) {
  // The lambda captures nothing: its closure is a temporary, while parameters are copied into the
  // coroutine and outlast the wait.
  tasks_.Spawn([](ChatViewController* self, Sender sender) -> Task<> {
    auto open = self->store_.openThread(sender.id);
    auto chat = co_await open;
    if (!chat) {
      // The closure runs the same request again with its own copy of the sender.
      self->showFailure("The chat couldn't be opened.", chat.error(), [self, sender] { self->messageSender(sender); });
      co_return;
    }
    if (self->options_.openChat) self->options_.openChat(chat->id);
  }(this, sender));
}

void ChatViewController::viewSenderProfile(const Sender& sender) {
  std::optional<std::string> url = profileURL(options_.webSiteOrigin, sender.id);
  if (!url) return;
  if (options_.openURL) {
    options_.openURL(*url);
    return;
  }
  widgets::OpenInDefaultApplication(window() ? Glib::wrap(window()) : nullptr, *url, "this link");
}

void ChatViewController::showSenderContactCard(const Sender& sender) {
  tasks_.Spawn([](ChatViewController* self, Sender sender) -> Task<> {
    auto loaded = self->addressBook().ensureLoaded();
    co_await loaded;
    // Looked up after the wait, because loading can bring in the contact.
    std::optional<std::string> contact = self->addressBook().contactIDForUser(sender.id);
    if (!contact) {
      self->bell();
      co_return;
    }
    // Beside the message's avatar while its cell is in view; nothing once it scrolled away.
    for (auto [row, cell] : self->visibleMessageCells()) {
      // Cells are searched after the wait too: they are pooled, so one found earlier might by now
      // show another message.
      if (!cell->message() || cell->message()->id != sender.messageID) continue;
      Gtk::Widget& avatar = cell->avatar();
      // A hidden avatar can't anchor the card, so the whole cell does.
      self->addressBook().showCard(*contact, avatar.get_visible() ? avatar : static_cast<Gtk::Widget&>(*cell));
      co_return;
    }
  }(this, sender));
}

void ChatViewController::addSenderToContacts(const Sender& sender) {
  addressBook().addToContacts(sender.id, sender.realName.value_or(sender.name), sender.avatarURL, window());
}

void ChatViewController::blockSender(const Sender& sender) {
  GtkWindow* w = window();
  // Without a window nothing can be asked, so nobody is blocked.
  if (!w) return;
  widgets::Confirmation confirmation{"Block " + sender.name + "?",
                                     "They won't be able to message or call you on Zedadorad.", "Block"};
  // The ID is copied because the answer arrives after this method has returned.
  messageAlert_ = widgets::Confirm(
      Glib::wrap(w), std::move(confirmation), [this, id = sender.id] { return store_.blockUser(id); }, tasks_);
}

}  // namespace app::chat
