// The context menus of message cells: the rules of message_menus.h turned
// into a Gio::Menu of "chat." actions whose parameter carries the messages'
// IDs, the reaction strip as the message menu's first item, and the quick
// reactions it sends.
#include <giomm/menu.h>
#include <giomm/menuitem.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/popover.h>
#include <gtkmm/popovermenu.h>

#include "app/cells/message_cell.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/message_menus.h"
#include "app/chat/support_views.h"
#include "app/store/chat_store.h"

namespace app::chat {
namespace {

// The custom item the reaction strip fills.
constexpr char kReactionsItem[] = "reactions";

Glib::VariantBase IDsOf(const std::vector<model::ChatMessage>& messages) {
  std::vector<Glib::ustring> ids;
  for (const auto& m : messages) ids.emplace_back(m.id);
  return Glib::Variant<std::vector<Glib::ustring>>::create(ids);
}

// Sections split at the separators.
void AppendItems(Gio::Menu& menu, const std::vector<MessageMenuItem>& items, const Glib::VariantBase& target) {
  auto section = Gio::Menu::create();
  for (const auto& item : items) {
    if (item.isSeparator()) {
      menu.append_section(section);
      section = Gio::Menu::create();
      continue;
    }
    auto entry = Gio::MenuItem::create(item.title, "");
    entry->set_action_and_target(item.action, target);
    if (!item.accel.empty()) entry->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(item.accel));
    section->append_item(entry);
  }
  menu.append_section(section);
}

}  // namespace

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
  if (!hasMessageMenu(message)) return nullptr;
  auto menu = Gio::Menu::create();
  auto strip = Gio::Menu::create();
  auto item = Gio::MenuItem::create("", "");
  item->set_attribute_value("custom", Glib::Variant<Glib::ustring>::create(kReactionsItem));
  strip->append_item(item);
  menu->append_section(strip);
  AppendItems(*menu, messageMenuItems(message), IDsOf({message}));
  // The strip is made now and put in once the cell has made its popover.
  menuStrip_ = makeReactionStrip(message, cell);
  return menu;
}

void ChatViewController::willShowMenu(Gtk::PopoverMenu& menu, cells::MessageCellView&) {
  if (!menuStrip_) return;
  Gtk::Widget* strip = Gtk::manage(menuStrip_.release());
  if (!menu.add_child(*strip, kReactionsItem)) delete strip;
}

std::unique_ptr<Gtk::Widget> ChatViewController::makeReactionStrip(const model::ChatMessage& message,
                                                                   cells::MessageCellView& cell) {
  std::optional<std::string> account = store_.account ? std::optional(store_.account->id) : std::nullopt;
  auto box = std::make_unique<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  auto* picker = Gtk::make_managed<TapbackPicker>(std::vector<std::string>(std::begin(kQuickReactions), std::end(kQuickReactions)),
                                                  ownReaction(message, account));
  std::weak_ptr<bool> alive = alive_;
  // A pick closes the menu first.
  picker->onPick = [this, alive, message, picker](const std::string& emoji) {
    if (auto* popover = dynamic_cast<Gtk::Popover*>(picker->get_ancestor(GTK_TYPE_POPOVER))) popover->popdown();
    if (!alive.expired()) toggleQuickReaction(emoji, message);
  };
  box->append(*picker);
  auto* more = Gtk::make_managed<Gtk::Button>();
  more->set_icon_name("list-add-symbolic");
  more->set_tooltip_text("More Emoji");
  Gtk::Widget* anchor = cell.bubble().get_visible() ? static_cast<Gtk::Widget*>(&cell.bubble())
                        : cell.attachmentsStack().get_visible() ? static_cast<Gtk::Widget*>(&cell.attachmentsStack())
                                                                : static_cast<Gtk::Widget*>(&cell);
  more->signal_clicked().connect([this, alive, message, anchor, more] {
    if (auto* popover = dynamic_cast<Gtk::Popover*>(more->get_ancestor(GTK_TYPE_POPOVER))) popover->popdown();
    if (!alive.expired()) showEmojiInput(message, *anchor);
  });
  box->append(*more);
  return box;
}

void ChatViewController::toggleQuickReaction(const std::string& emoji, const model::ChatMessage& message) {
  std::optional<std::string> account = store_.account ? std::optional(store_.account->id) : std::nullopt;
  store_.react(message, quickReactionToSend(ownReaction(message, account), emoji));
}

void ChatViewController::showEmojiInput(const model::ChatMessage& message, Gtk::Widget& anchor) {
  // A one-line entry; the first emoji typed is the reaction.
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->set_placeholder_text("Emoji");
  entry->set_max_width_chars(8);
  popover->set_child(*entry);
  popover->set_parent(anchor);
  popover->set_position(Gtk::PositionType::BOTTOM);
  popover->set_autohide(true);
  std::weak_ptr<bool> alive = alive_;
  entry->signal_changed().connect([this, alive, entry, popover, message] {
    std::string emoji = firstEmoji(entry->get_text().raw());
    if (emoji.empty()) return;
    popover->popdown();
    if (!alive.expired()) toggleQuickReaction(emoji, message);
  });
  popover->signal_closed().connect([popover] {
    // Bound to the popover: dropped when it is destroyed first (with its parent).
    Glib::signal_idle().connect_once(sigc::mem_fun(*popover, &Gtk::Widget::unparent));
  });
  popover->popup();
}

}  // namespace app::chat
