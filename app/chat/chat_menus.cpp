// The context menus of message cells: the rules of message_menus.h turned
// into a Gio::Menu of "chat." actions whose parameter carries the messages'
// IDs, the reaction strip (made through the pane's options) as the message
// menu's first item, the emoji input it opens, and the reactions they send.
#include <giomm/menu.h>
#include <giomm/menuitem.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/popover.h>
#include <gtkmm/popovermenu.h>

#include "app/cells/message_cell.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/message_menus.h"
#include "app/store/chat_store.h"

namespace app::chat {
namespace {

// The custom item the reaction strip fills.
constexpr char kReactionsItem[] = "reactions";

// The IDs keep the order of the messages and are packed as an array of strings, the "as" type that
// installMenuActions declares for its actions. GIO activates an action only with a parameter of
// its declared type, so the two must change together.
Glib::VariantBase IDsOf(const std::vector<model::ChatMessage>& messages) {
  std::vector<Glib::ustring> ids;
  for (const auto& m : messages) ids.emplace_back(m.id);
  return Glib::Variant<std::vector<Glib::ustring>>::create(ids);
}

// Sections split at the separators.
void AppendItems(Gio::Menu& menu, const std::vector<MessageMenuItem>& items, const Glib::VariantBase& target) {
  // Items gather in the open section until a separator closes it, and the last section is appended
  // after the loop. Items A, B, separator, C thus give two sections, A with B and then C.
  auto section = Gio::Menu::create();
  for (const auto& item : items) {
    if (item.isSeparator()) {
      menu.append_section(section);
      section = Gio::Menu::create();
      continue;
    }
    auto entry = Gio::MenuItem::create(item.title, "");
    entry->set_action_and_target(item.action, target);
    // GTK only draws this text beside the item; it binds no key.
    if (!item.accel.empty()) entry->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(item.accel));
    section->append_item(entry);
  }
  menu.append_section(section);
}

}  // namespace

// These names carry no prefix, as the group is inserted under "chat": "copy" is reached as
// "chat.copy". A menu item whose action is not registered from this list shows as disabled.
const std::vector<std::string>& ChatViewController::menuActionNames() {
  static const std::vector<std::string> names = {
      "copySelected", "copyImagesSelected", "saveSelectedToDownloads", "togglePinSelected", "unsendSelected",
      "reply",        "togglePin",          "copy",                    "copyLinks",         "copyImages",
      "saveToDownloads", "edit",            "unsend",
      "messageSender", "viewSenderProfile", "showSenderContactCard", "addSenderToContacts", "blockSender"};
  return names;
}

void ChatViewController::installMenuActions() {
  auto group = Gio::SimpleActionGroup::create();
  for (const auto& name : menuActionNames()) {
    group->add_action_with_parameter(name, Glib::VariantType("as"), [this, name](const Glib::VariantBase& v) {
      std::vector<std::string> ids;
      // The type is checked first because cast_dynamic throws on a mismatch. A parameter of
      // another type leaves the list empty, and the action still runs.
      if (v.is_of_type(Glib::VariantType("as"))) {
        for (const auto& id : Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(v).get()) {
          ids.push_back(id);
        }
      }
      runMenuAction(name, ids);
    });
  }
  root_->insert_action_group("chat", group);
}

std::shared_ptr<Gio::MenuModel> ChatViewController::contextMenu(const model::ChatMessage& message,
                                                                 cells::MessageCellView& cell) {
  // The choice rests on the selection as it was before this click. Any change of selection comes
  // next, so that selectedMessages() below already reflects it.
  ContextMenuChoice choice = contextMenuChoice(selectedMessageIDs, selectedMessages().size(), message.id);
  if (choice.selectOnly) setSelection({*choice.selectOnly}, choice.selectOnly, true);
  if (choice.selectionMenu) return selectionMenu(selectedMessages());
  return messageMenu(message, cell);
}

std::shared_ptr<Gio::Menu> ChatViewController::selectionMenu(const std::vector<model::ChatMessage>& messages) {
  auto menu = Gio::Menu::create();
  AppendItems(*menu, selectionMenuItems(messages), IDsOf(messages));
  return menu;
}

std::shared_ptr<Gio::Menu> ChatViewController::messageMenu(const model::ChatMessage& message,
                                                           cells::MessageCellView& cell) {
  // Null means the message has no menu. Returning here leaves menuStrip_ as it was.
  if (!hasMessageMenu(message)) return nullptr;
  auto menu = Gio::Menu::create();
  // The strip is made now and put in once the cell has made its popover.
  menuStrip_ = makeReactionStrip(message, cell);
  if (menuStrip_) {
    auto strip = Gio::Menu::create();
    auto item = Gio::MenuItem::create("", "");
    // This attribute marks a place for a widget; willShowMenu must pass the same ID to add_child
    // to fill it.
    item->set_attribute_value("custom", Glib::Variant<Glib::ustring>::create(kReactionsItem));
    strip->append_item(item);
    menu->append_section(strip);
  }
  AppendItems(*menu, messageMenuItems(message, options_.webDomains), IDsOf({message}));
  return menu;
}

void ChatViewController::willShowMenu(Gtk::PopoverMenu& menu, cells::MessageCellView&) {
  if (!menuStrip_) return;
  // release() empties menuStrip_, so a second call returns early, and the popover owns the strip
  // once it is added.
  Gtk::Widget* strip = Gtk::manage(menuStrip_.release());
  // add_child fails when the menu has no custom item of this ID, as in a selection menu. The strip
  // then has no parent to free it, so it is deleted here.
  if (!menu.add_child(*strip, kReactionsItem)) delete strip;
}

std::unique_ptr<Gtk::Widget> ChatViewController::makeReactionStrip(const model::ChatMessage& message,
                                                                   cells::MessageCellView& cell) {
  if (!options_.makeReactionMenu) return nullptr;
  std::optional<std::string> account = store_.account ? std::optional(store_.account->id) : std::nullopt;
  std::weak_ptr<bool> alive = alive_;
  // The message is captured by value, since the pick comes after this call has returned and the
  // caller's reference may be gone.
  auto onPick = [this, alive, message](const std::string& emoji) {
    if (!alive.expired()) toggleQuickReaction(emoji, message);
  };
  // Nothing once the pane or the cell has gone.
  sigc::slot<void()> more = sigc::track_object(
      [this, alive, message, &cell] {
        if (!alive.expired()) showEmojiInput(message, emojiInputAnchor(cell));
      },
      cell);
  // The slot empties itself when the cell is destroyed, and calling an empty slot does nothing.
  return options_.makeReactionMenu(ownReaction(message, account), std::move(onPick), [more] { more(); });
}

// With the bubble hidden and the attachments visible, the input opens at the attachments; with
// both hidden, at the whole cell.
Gtk::Widget& ChatViewController::emojiInputAnchor(cells::MessageCellView& cell) {
  if (cell.bubble().get_visible()) return cell.bubble();
  if (cell.attachmentsStack().get_visible()) return cell.attachmentsStack();
  return cell;
}

void ChatViewController::toggleQuickReaction(const std::string& emoji, const model::ChatMessage& message) {
  std::optional<std::string> account = store_.account ? std::optional(store_.account->id) : std::nullopt;
  // The account is read anew at the pick, but the user's own reaction comes from the message as
  // captured when the menu was built.
  store_.react(message, quickReactionToSend(ownReaction(message, account), emoji));
}

void ChatViewController::showEmojiInput(const model::ChatMessage& message, Gtk::Widget& anchor) {
  if (!options_.showEmojiInput) return;
  std::weak_ptr<bool> alive = alive_;
  options_.showEmojiInput(anchor, [this, alive, message](const std::string& emoji) {
    if (!alive.expired()) toggleQuickReaction(emoji, message);
  });
}

}  // namespace app::chat
