// ConversationListView: the main window's sidebar. A search field and, under
// the Requests filter, the request tabs above a one-column Gtk::ListView over
// a list model of row identities, so only the rows on screen are built. Rows
// are the restore banner, one ConversationCell per chat, and a loading row.
// A search that finds no chat shows a "No Results" status page in the list's
// place.
// A secondary click on a chat opens its menu of thread actions; the ones that
// cannot be undone ask first. The rules and the state are ConversationList's;
// this view draws them and forwards input. Main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/mainwindow/main_window.h"
#include "app/sidebar/conversation_list.h"
#include "platform/mainloop/env.h"

namespace Gio {
class MenuModel;
}

namespace app::store {
class ContactCards;
}

namespace app::sidebar {

class RequestsHeaderView;

class ConversationListView : public mainwindow::Sidebar {
 public:
  struct Options {
    store::ChatStore* store = nullptr;             // required
    platform::defaults::Defaults* defaults = nullptr;  // keeps the filter; not kept when null
    WebImporters* importers = nullptr;             // nothing listed or to restore when null
    images::AvatarImages* images = nullptr;    // required: the rows' pictures
    mainwindow::ChatWindows* chatWindows = nullptr;  // double clicks open nothing when null
    const store::ContactCards* contacts = nullptr;   // no address book when null
    // Shows an address-book card next to a row; adds a person to the address book.
    std::function<void(const std::string& contactID, Gtk::Widget& row)> showContactCard;
    std::function<void(const std::string& userID, const std::string& name, const std::optional<std::string>& avatarURL)>
        addToContacts;
    // Opens a page in the person's browser; the desktop's default handler when empty.
    std::function<void(const std::string& url)> openURL;
    std::string webSiteOrigin = "https://www.duduvuzi.com";
  };

  ConversationListView(platform::mainloop::Env& env, Options options);
  ~ConversationListView() override;

  // mainwindow::Sidebar
  Gtk::Widget& widget() override;
  void selectConversation(const std::string& threadID) override;
  ConversationFilter filter() const override;
  std::optional<std::string> selectedID() const override;
  void setFilter(ConversationFilter filter) override;
  std::vector<std::string> listedNames() const override;
  void selectRow(size_t index) override;
  void moveSelection(int delta) override;
  void focusSearch() override;
  bool hasListFocus() const override;
  void focusList() override;

  ConversationList& list();
  Gtk::Widget& searchField();
  void setSearchText(const std::string& text);
  RequestsHeaderView& requestsHeader();
  bool requestsHeaderShown() const;
  // The "No Results" status page is shown in the list's place.
  bool showsNoResults() const;
  // The row identities the list model holds, in order.
  std::vector<std::string> modelIDs() const;
  std::optional<size_t> selectedTableRow() const;
  // The cell on screen for a chat, when there is one and it shows the chat.
  class ConversationCell* cellFor(const std::string& threadID);
  // How many times a row was filled with its contents; the rows bound that
  // wait to be filled (off screen); the cells of the bound chat rows.
  size_t rowFills() const;
  size_t rowsWaitingForFill() const;
  std::map<std::string, class ConversationCell*> boundCells() const;

  // Builds the menu for the table row (none for the banner, the loading row
  // or past the end) and pops it up when the view is shown.
  Glib::RefPtr<Gio::MenuModel> openMenu(size_t tableRow);
  // Runs a menu action ("openInWindow", "deleteChat", …) on the chat of the last opened menu.
  void activateMenuAction(const std::string& name);
  // The confirmation or rename dialog the last action opened (an AdwMessageDialog), if any.
  void* lastDialog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::sidebar
