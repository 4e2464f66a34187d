#include "app/sidebar/conversation_list_view.h"

#include <adwaita.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/root.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/restore_banner.h"
#include "app/sidebar/conversation_cell.h"
#include "app/sidebar/requests_views.h"
#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "app/text/date_texts.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "app/widgets/row_host.h"
#include "platform/ui/row_changes.h"
#include "platform/ui/tool_tips.h"

namespace app::sidebar {

namespace {

// The freedesktop icons drawn for the menu's symbols.
std::string IconFor(std::string_view symbol) {
  static const std::map<std::string_view, std::string_view> icons{
      {"macwindow.badge.plus", "window-new-symbolic"},
      {"safari", "web-browser-symbolic"},
      {"envelope.open", "mail-read-symbolic"},
      {"envelope.badge", "mail-unread-symbolic"},
      {"bell", "notifications-symbolic"},
      {"bell.slash", "notifications-disabled-symbolic"},
      {"person.crop.circle", "avatar-default-symbolic"},
      {"person.text.rectangle", "contact-new-symbolic"},
      {"person.crop.circle.badge.plus", "contact-new-symbolic"},
      {"person.crop.circle.badge.xmark", "action-unavailable-symbolic"},
      {"pencil", "document-edit-symbolic"},
      {"archivebox", "folder-symbolic"},
      {"trash", "user-trash-symbolic"},
      {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
  };
  auto it = icons.find(symbol);
  return it == icons.end() ? std::string() : std::string(it->second);
}

constexpr std::array<std::pair<std::string_view, MenuAction>, 12> kActionNames{{
    {"openInWindow", MenuAction::openInWindow},
    {"openOnWeb", MenuAction::openOnWeb},
    {"toggleUnread", MenuAction::toggleUnread},
    {"toggleMute", MenuAction::toggleMute},
    {"viewProfile", MenuAction::viewProfile},
    {"showContactCard", MenuAction::showContactCard},
    {"addToContacts", MenuAction::addToContacts},
    {"block", MenuAction::block},
    {"archiveChat", MenuAction::archiveChat},
    {"deleteChat", MenuAction::deleteChat},
    {"leaveGroup", MenuAction::leaveGroup},
    {"renameGroup", MenuAction::renameGroup},
}};

std::string_view ActionName(MenuAction a) {
  for (const auto& [name, action] : kActionNames) {
    if (action == a) return name;
  }
  return {};
}

bool IsURL(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

// What one list item shows: a chat's cell, the banner or the loading row, made when first needed.
enum RowKind { kCellRow, kBannerRow, kLoadingRow };
struct RowHost : widgets::RowHost {
  GtkListItem* item = nullptr;
  // Bound to a row whose contents it does not show yet (see fillRowsOnScreen).
  bool stale = false;
  // The identity of the chat the cell was last filled with (empty for the
  // other rows), and the change of the list's model during which the row
  // was unbound (0: outside one).
  std::string filledID;
  uint64_t unboundInChange = 0;
  ConversationCell* cell() const { return static_cast<ConversationCell*>(child(kCellRow)); }
};

}  // namespace

struct ConversationListView::Impl : ListTable {
  ConversationListView& owner;
  Options options;
  platform::mainloop::Env& env;
  ConversationList list;

  Gtk::Box root{Gtk::Orientation::VERTICAL};
  Gtk::SearchEntry search;
  RequestsHeaderView header;
  Gtk::Stack body;  // the list, or the status page of a search without results
  Gtk::ScrolledWindow scroll;
  Gtk::ListView view;
  GtkWidget* noResults = nullptr;  // AdwStatusPage, owned by `body`
  // The list model over the list's table rows: one item per row identity.
  platform::ui::RowModel rows{GTK_TYPE_STRING_OBJECT, [this](size_t row) { return list.tableRowID(row); },
                              [](std::string_view id) -> gpointer { return gtk_string_object_new(std::string(id).c_str()); },
                              [this](size_t row) { return list.tableRowSlot(row); }};
  Glib::RefPtr<Gtk::SingleSelection> selection;
  Glib::RefPtr<Gtk::SignalListItemFactory> factory = Gtk::SignalListItemFactory::create();
  std::map<GtkListItem*, RowHost*> bound;
  Glib::RefPtr<Gio::SimpleActionGroup> actions = Gio::SimpleActionGroup::create();
  Gtk::PopoverMenu popover;
  std::optional<model::Conversation> menuConversation;  // the chat as it was when its menu opened
  // The confirmation and rename dialogs on screen, the last opened last.
  std::vector<widgets::AlertHandle> dialogs;
  platform::mainloop::TaskScope tasks;
  bool clearingSearch = false;
  // Rows are filled when they are on screen: a bound row off screen is
  // filled after the frame's layout shows it on screen, or in the idle
  // slices (see fillRowsOnScreen).
  gulong layoutHandler = 0;
  GdkFrameClock* layoutClock = nullptr;
  std::optional<platform::mainloop::Env::Id> fillIdle;
  bool fillAfterFrame = false;  // more rows wait for the idle slices after the next frame
  // The local day of the last fill of every bound row: the date texts
  // change with the day.
  int64_t filledDay = 0;
  size_t fills = 0;
  // The changes of the model told so far, and the one being told (0: none).
  uint64_t changes = 0, changingRows = 0;

  Impl(ConversationListView& o, platform::mainloop::Env& e, Options opts)
      : owner(o),
        options(std::move(opts)),
        env(e),
        list(env, ConversationList::Options{options.store, options.defaults, options.importers}) {}

  ~Impl() override {
    tasks.CancelAll();
    if (fillIdle) env.cancel(*fillIdle);
    unwatchLayout();
    popover.unparent();
    gtk_list_view_set_model(view.gobj(), nullptr);
    selection.reset();
  }

  void build() {
    g_object_set(search.gobj(), "placeholder-text", "Search", nullptr);
    search.set_margin_top(4);
    search.set_margin_start(12);
    search.set_margin_end(12);
    search.set_margin_bottom(8);
    // Every keystroke, without the entry's search delay.
    search.signal_changed().connect([this] {
      if (!clearingSearch) list.searchChanged();
    });
    search.signal_stop_search().connect([this] { list.searchCancelled(); });
    header.onTabChange = [this](RequestList tab) { list.setRequestTab(tab); };
    header.set_visible(false);

    factory->signal_setup().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { setup(item); });
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { bind(item); });
    factory->signal_unbind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
      if (auto it = bound.find(item->gobj()); it != bound.end()) {
        it->second->unboundInChange = changingRows;
        bound.erase(it);
      }
    });
    view.signal_realize().connect([this] { watchLayout(); });
    view.signal_unrealize().connect([this] { unwatchLayout(); });
    rows.splitLongSpans(
        [this] {
          // The rows with widgets: on screen, in view at the top, the focus.
          size_t end = 0;
          for (const auto& [item, host] : bound) {
            guint position = gtk_list_item_get_position(item);
            if (position != GTK_INVALID_LIST_POSITION) end = std::max<size_t>(end, position + 1);
          }
          return end;
        },
        [this](std::string_view id) { return list.tableRowOf(id); });
    selection = Glib::wrap(gtk_single_selection_new(G_LIST_MODEL(g_object_ref(rows.model()))));
    selection->set_autoselect(false);
    selection->set_can_unselect(true);
    selection->signal_selection_changed().connect([this](guint, guint) { selectionChanged(); });
    view.set_model(selection);
    view.set_factory(factory);
    view.set_single_click_activate(false);  // a double click opens the chat's own window
    view.add_css_class("navigation-sidebar");
    view.signal_activate().connect([this](guint position) { list.doubleClicked(position); });
    scroll.set_child(view);
    scroll.set_vexpand(true);
    scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll.get_vadjustment()->signal_value_changed().connect([this] {
      auto adj = scroll.get_vadjustment();
      list.scrolled(adj->get_value() + adj->get_page_size(), adj->get_upper());
    });

    for (const auto& [name, action] : kActionNames) {
      MenuAction a = action;
      actions->add_action(std::string(name), [this, a] { runMenuAction(a); });
    }
    root.insert_action_group("row", actions);
    popover.set_parent(root);
    platform::ui::HideToolTipsWhileOpen(popover);
    // The press that opened the menu never gets its release (the menu takes
    // the pointer), so its row would keep the pressed look of a selected row:
    // it goes when the menu closes.
    popover.signal_closed().connect([this] {
      for (auto& [item, host] : bound) {
        if (Gtk::Widget* row = host->get_parent()) row->unset_state_flags(Gtk::StateFlags::ACTIVE);
      }
    });
    popover.set_has_arrow(false);

    noResults = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(noResults), "edit-find-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(noResults), "No Results");
    gtk_widget_add_css_class(noResults, "compact");
    body.add(scroll, "list");
    gtk_stack_add_named(body.gobj(), noResults, "noResults");
    body.set_visible_child(scroll);
    body.set_vexpand(true);

    root.append(search);
    root.append(header);
    root.append(body);

    list.onSelect = [this](const std::optional<std::string>& id) {
      if (owner.onSelect) owner.onSelect(id);
    };
    list.onFilterChanged = [this] {
      if (owner.onFilterChanged) owner.onFilterChanged(list.filter());
    };
    list.onOpenInWindow = [this](const std::string& id) {
      if (options.chatWindows) options.chatWindows->open(id);
    };
    list.attach(this);
  }

  // ---- rows ----
  void setup(const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* host = Gtk::make_managed<RowHost>();
    auto click = Gtk::GestureClick::create();
    click->set_button(GDK_BUTTON_SECONDARY);
    click->signal_pressed().connect([this, host](int, double x, double y) {
      if (!host->item) return;
      guint position = gtk_list_item_get_position(host->item);
      if (position == GTK_INVALID_LIST_POSITION) return;
      double rx = x, ry = y;
      host->translate_coordinates(root, x, y, rx, ry);
      popUp(position, rx, ry);
    });
    host->add_controller(click);
    item->set_child(*host);
  }

  // A bound chat row shows its cell at once (of the cell's height) and its
  // chat once it is on screen: the list view holds about 200 rows around the
  // rows on screen, and filling one costs its labels' layout. A change of
  // the model unbinds and binds again every row the view holds from the
  // change's first place on, each to the chat it showed: such a row keeps
  // its contents, which the change's caller refills where they changed.
  void bind(const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* host = dynamic_cast<RowHost*>(item->get_child());
    if (!host) return;
    host->item = item->gobj();
    bound[item->gobj()] = host;
    const bool rebound = changingRows != 0 && std::exchange(host->unboundInChange, 0) == changingRows;
    if (rebound && !host->stale && !host->filledID.empty() && list.rowIndex(item->get_position()) &&
        host->filledID == list.tableRowID(item->get_position())) {
      return;
    }
    if (!list.rowIndex(item->get_position())) {
      fill(host, item->get_position());
      return;
    }
    host->show(kCellRow, [&] { return Gtk::make_managed<ConversationCell>(*options.images); });
    gtk_list_item_set_selectable(host->item, TRUE);
    host->stale = true;
    fillLater();
  }

  // ---- filling the rows on screen ----
  // Whether the row at a place is on screen, by the scroll position and the
  // rows' average height (a list view keeps no place of its own for a row
  // off screen), with two rows' margin for the banner and the loading row:
  // right after a layout, or for a list whose rows did not move.
  bool onScreen(guint position) {
    auto adj = scroll.get_vadjustment();
    const size_t count = rows.size();
    if (count == 0 || adj->get_upper() <= 0) return true;
    const double pitch = adj->get_upper() / static_cast<double>(count);
    const double top = adj->get_value() / pitch, end = (adj->get_value() + adj->get_page_size()) / pitch;
    return position + 2 >= top && position < end + 2;
  }

  // Shows the current contents in the bound rows on screen that want them
  // (stale); the others wait until the layout puts them on screen, or for
  // the idle slices.
  void fillRowsOnScreen() {
    for (auto& [item, host] : bound) {
      if (!host->stale) continue;
      guint position = gtk_list_item_get_position(item);
      if (position != GTK_INVALID_LIST_POSITION && onScreen(position)) fill(host, position);
    }
  }

  void markStale(RowHost* host) {
    host->stale = true;
    fillLater();
  }

  // Filling after the layout of every frame: a row the layout put on
  // screen is filled before the frame is drawn (its new contents laid out
  // in the same frame, which lays out again).
  void watchLayout() {
    unwatchLayout();
    layoutClock = gtk_widget_get_frame_clock(GTK_WIDGET(view.gobj()));
    if (!layoutClock) return;
    g_object_ref(layoutClock);
    layoutHandler = g_signal_connect_after(layoutClock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
      auto* impl = static_cast<Impl*>(self);
      impl->fillRowsOnScreen();
      if (std::exchange(impl->fillAfterFrame, false)) impl->fillLater();
    }), this);
  }
  void unwatchLayout() {
    if (!layoutClock) return;
    g_signal_handler_disconnect(layoutClock, layoutHandler);
    g_object_unref(layoutClock);
    layoutClock = nullptr;
    layoutHandler = 0;
  }

  // The rows off screen a few a frame, when nothing else is to be done: a
  // row filled with new contents is measured in the slice (its snippet laid
  // out, about half a millisecond), so that the next frame lays out no text
  // of it, and a slice fills rows for kFillSliceMicros of the monotonic
  // clock before it waits for that frame; one that shows what it showed
  // asks for no frame, and the slices go on without one.
  static constexpr int64_t kFillSliceMicros = 2000;
  void fillLater() {
    if (fillIdle) return;
    fillIdle = env.idle(G_PRIORITY_LOW, [this] {
      fillIdle.reset();
      const int64_t start = env.monotonic();
      const int width = rowWidth();
      bool filled = false, changed = false, more = false;
      for (auto& [item, host] : bound) {
        if (!host->stale) continue;
        guint position = gtk_list_item_get_position(item);
        if (position == GTK_INVALID_LIST_POSITION) continue;
        if (filled && env.monotonic() - start >= kFillSliceMicros) {
          more = true;
          break;
        }
        filled = true;
        if (fill(host, position)) {
          changed = true;
          measureNow(host, width);
        }
      }
      if (more && changed && layoutClock) {
        fillAfterFrame = true;
        gdk_frame_clock_request_phase(layoutClock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
      } else if (more) {
        fillLater();
      }
    });
  }

  // Measures a filled row for the rows' width now, as the next frame's
  // layout would (which then finds the sizes measured). The list view
  // measures its rows off screen but allocates only those on screen, all of
  // one width.
  int rowWidth() const {
    int width = 0;
    for (const auto& [item, host] : bound) width = std::max(width, host->get_width());
    return width;
  }
  static void measureNow(RowHost* host, int width) {
    if (width <= 0) return;
    int min = 0, nat = 0, minBaseline = -1, natBaseline = -1;
    host->measure(Gtk::Orientation::VERTICAL, width, min, nat, minBaseline, natBaseline);
  }

  // Shows the row's contents; true when it shows something else than before.
  bool fill(RowHost* host, guint position) {
    host->stale = false;
    ++fills;
    auto index = list.rowIndex(position);
    std::optional<model::Conversation> chat = index ? list.conversationAt(*index) : std::nullopt;
    const auto before = host->shownKind();
    host->filledID = chat ? chat->id : std::string();
    if (chat) {
      auto& cell = static_cast<ConversationCell&>(
          host->show(kCellRow, [&] { return Gtk::make_managed<ConversationCell>(*options.images); }));
      const auto& c = *chat;
      gtk_list_item_set_selectable(host->item, TRUE);
      return cell.configure(c, list.isUnread(c), list.isTyping(c), list.myID(), env.nowMillis()) ||
             before != kCellRow;
    }
    gtk_list_item_set_selectable(host->item, FALSE);
    if (position == 0 && list.showsRestoreBanner()) {
      host->show(kBannerRow, [] {
        auto* banner = mainwindow::makeRestoreBanner();
        banner->set_size_request(-1, mainwindow::kRestoreRowHeight);
        return banner;
      });
    } else {
      host->show(kLoadingRow, [] {
        auto* loading = Gtk::make_managed<Gtk::Box>();
        loading->set_size_request(-1, 44);
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->set_spinning(true);
        spinner->set_halign(Gtk::Align::CENTER);
        spinner->set_valign(Gtk::Align::CENTER);
        spinner->set_hexpand(true);
        loading->append(*spinner);
        return loading;
      });
    }
    return host->shownKind() != before;
  }

  void selectionChanged() {
    guint s = selection->get_selected();
    list.tableSelectionChanged(s == GTK_INVALID_LIST_POSITION ? std::nullopt : std::optional<size_t>(s));
  }

  // ---- ListTable ----
  std::string searchText() const override { return search.get_text(); }
  void clearSearchText() override {
    if (search.get_text().empty()) return;
    clearingSearch = true;  // the caller rebuilds the rows
    search.set_text("");
    clearingSearch = false;
  }
  void leaveSearchField() override {
    if (auto* window = dynamic_cast<Gtk::Window*>(root.get_root())) window->unset_focus();
  }
  void showRequestsHeader(bool shown, RequestList tab) override {
    header.set_visible(shown);
    header.select(tab);
  }
  bool isInWindow() const override { return root.get_root() != nullptr; }
  bool rowsLeaveRoom() const override {
    auto adj = scroll.get_vadjustment();
    return adj->get_page_size() >= adj->get_upper();
  }
  void reloadAll() override {
    // Rows that stay keep their items; the rows on screen are filled again,
    // since a row that keeps its item is not bound again.
    changeRows(0, rows.size(), list.tableRowCount());
    reloadVisibleRows();
    showResults();
  }
  void rowsChanged(size_t first, size_t removed, size_t added) override {
    // The list view keeps its top row in place when rows come in above it,
    // so a chat moving to the top of a list scrolled to its top would land
    // out of sight above: a list at its top stays at its top.
    auto adj = scroll.get_vadjustment();
    bool atTop = adj->get_value() <= adj->get_lower();
    changeRows(first, removed, added);
    if (atTop && first == 0 && added > 0) {
      gtk_widget_activate_action(GTK_WIDGET(view.gobj()), "list.scroll-to-item", "u", 0u);
    }
    showResults();
  }
  // Tells the model of a change; the rows GTK binds again to their chats
  // meanwhile keep their contents (see bind).
  void changeRows(size_t first, size_t removed, size_t added) {
    changingRows = ++changes;
    rows.changed(first, removed, added);
    changingRows = 0;
  }
  // A search that lists no chat: the status page in the list's place.
  void showResults() {
    if (list.rowCount() == 0 && !trimSearchText(search.get_text().raw()).empty()) {
      gtk_stack_set_visible_child(body.gobj(), noResults);
    } else {
      body.set_visible_child(scroll);
    }
  }
  // A bound row shows its new contents now when it is on screen, else when
  // it comes on screen (or in the idle slices).
  void refill(RowHost* host, guint position) {
    if (onScreen(position)) {
      fill(host, position);
    } else {
      markStale(host);
    }
  }
  void reloadVisibleRows() override {
    filledDay = today();
    for (auto& [item, host] : bound) {
      guint position = gtk_list_item_get_position(item);
      if (position != GTK_INVALID_LIST_POSITION) refill(host, position);
    }
  }
  void reloadRowsOf(const std::set<std::string>& chatIDs) override {
    if (today() != filledDay) {
      reloadVisibleRows();
      return;
    }
    for (auto& [item, host] : bound) {
      guint position = gtk_list_item_get_position(item);
      if (position == GTK_INVALID_LIST_POSITION || host->stale) continue;
      if (list.rowIndex(position) && chatIDs.contains(std::string(list.tableRowID(position)))) refill(host, position);
    }
  }
  int64_t today() { return text::DateTexts::Shared().localMinute(env.nowMillis()) / (24 * 60); }
  void reloadRow(size_t tableRow) override {
    for (auto& [item, host] : bound) {
      if (gtk_list_item_get_position(item) == tableRow) refill(host, static_cast<guint>(tableRow));
    }
  }
  void selectRow(size_t tableRow) override {
    if (selection->get_selected() != tableRow) selection->set_selected(static_cast<guint>(tableRow));
  }
  void scrollToRow(size_t tableRow) override {
    gtk_widget_activate_action(GTK_WIDGET(view.gobj()), "list.scroll-to-item", "u", static_cast<guint>(tableRow));
  }

  // ---- menu ----
  Glib::RefPtr<Gio::MenuModel> buildMenu(size_t tableRow) {
    menuConversation.reset();
    auto index = list.rowIndex(tableRow);
    auto chat = index ? list.conversationAt(*index) : std::nullopt;
    if (!chat) return {};
    const auto& c = *chat;
    menuConversation = c;
    ContactState contact;
    contact.indexLoaded = options.contacts != nullptr;
    contact.found = options.contacts && options.contacts->contactID(c.id, c.name).has_value();
    auto menu = Gio::Menu::create();
    auto section = Gio::Menu::create();
    for (const auto& entry : menuItems(c, list.isUnread(c), contact)) {
      if (entry.action == MenuAction::separator) {
        menu->append_section(section);
        section = Gio::Menu::create();
        continue;
      }
      auto item = Gio::MenuItem::create(entry.title, "row." + std::string(ActionName(entry.action)));
      if (auto icon = IconFor(entry.symbol); !icon.empty()) {
        item->set_attribute_value("verb-icon", Glib::Variant<Glib::ustring>::create(icon));
      }
      section->append_item(item);
    }
    menu->append_section(section);
    return menu;
  }

  void popUp(guint position, double x, double y) {
    auto menu = buildMenu(position);
    if (!menu) return;  // no menu for the banner, the loading row or empty space
    popover.set_menu_model(menu);
    Gdk::Rectangle at(static_cast<int>(x), static_cast<int>(y), 1, 1);
    popover.set_pointing_to(at);
    popover.popup();
  }

  Gtk::Window* window() { return dynamic_cast<Gtk::Window*>(root.get_root()); }

  void open(const std::string& url) {
    if (!IsURL(url)) return;
    if (options.openURL) {
      options.openURL(url);
    } else {
      widgets::OpenInDefaultApplication(window(), url, "this link");
    }
  }

  void runMenuAction(MenuAction action) {
    if (!menuConversation) return;
    model::Conversation c = *menuConversation;
    switch (action) {
      case MenuAction::openInWindow:
        if (options.chatWindows) options.chatWindows->open(c.id);
        break;
      case MenuAction::openOnWeb:
        tasks.Spawn(openOnWeb(c.id));
        break;
      case MenuAction::toggleUnread:
        list.toggleUnread(c);
        break;
      case MenuAction::toggleMute:
        list.toggleMute(c);
        break;
      case MenuAction::viewProfile:
        open(options.webSiteOrigin + "/" + c.id);
        break;
      case MenuAction::showContactCard:
        showContactCard(c);
        break;
      case MenuAction::addToContacts:
        if (options.addToContacts) options.addToContacts(c.id, c.realName.value_or(c.name), c.avatarURL);
        break;
      case MenuAction::block:
      case MenuAction::deleteChat:
      case MenuAction::leaveGroup:
        confirm(action, c);
        break;
      case MenuAction::archiveChat:
        tasks.Spawn(archive(c));
        break;
      case MenuAction::renameGroup:
        renameGroup(c);
        break;
      case MenuAction::separator:
        break;
    }
  }

  platform::mainloop::Task<> openOnWeb(std::string threadID) {
    auto lookup = list.store().webThreadPath(threadID);
    auto path = co_await lookup;
    open(options.webSiteOrigin + (path ? *path : std::string("/messages/")));
  }

  void showContactCard(const model::Conversation& c) {
    auto id = options.contacts ? options.contacts->contactID(c.id, c.name) : std::nullopt;
    if (!id) {
      root.error_bell();
      return;
    }
    auto index = list.indexOf(c.id);
    if (!index) return;  // no longer listed: nothing to show it beside
    size_t row = list.tableRow(*index);
    scrollToRow(row);
    for (auto& [item, host] : bound) {
      if (gtk_list_item_get_position(item) == row && options.showContactCard) options.showContactCard(*id, *host);
    }
  }

  void keep(widgets::AlertHandle shown) {
    std::erase_if(dialogs, [](const widgets::AlertHandle& d) { return !d.dialog(); });
    dialogs.push_back(std::move(shown));
  }

  void confirm(MenuAction action, const model::Conversation& c) {
    auto* win = window();
    if (!win) return;  // nothing is offered without a window
    auto text = confirmationFor(action, c);
    keep(widgets::Confirm(win, {text.message, text.detail, text.button},
                          [this, action, c] { return list.run(action, c); }, tasks));
  }

  platform::mainloop::Task<> archive(model::Conversation c) {
    auto request = list.run(MenuAction::archiveChat, c);
    auto result = co_await request;
    if (result) co_return;
    if (auto* win = window()) widgets::ShowFailureSheet(win, "Archive failed", widgets::FailureDetail(result.error()));
  }

  void renameGroup(const model::Conversation& c) {
    auto* win = window();
    if (!win) return;
    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), c.name.c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Group name");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 260, 24);
    widgets::Alert alert{"Rename Group", "Everyone in the group sees the new name.",
                         {{"rename", "Rename", false}, {"cancel", "Cancel", false}}, "rename", "cancel", entry};
    keep(widgets::ShowAlert(win, std::move(alert), [this, c, entry](std::string_view response, Gtk::Window*) {
      if (response == "rename") list.rename(c, gtk_editable_get_text(GTK_EDITABLE(entry)));
    }));
    gtk_widget_grab_focus(entry);
  }
};

ConversationListView::ConversationListView(platform::mainloop::Env& env, Options options)
    : impl_(std::make_unique<Impl>(*this, env, std::move(options))) {
  impl_->build();
}

ConversationListView::~ConversationListView() = default;

Gtk::Widget& ConversationListView::widget() { return impl_->root; }
void ConversationListView::selectConversation(const std::string& threadID) { impl_->list.selectConversation(threadID); }
ConversationFilter ConversationListView::filter() const { return impl_->list.filter(); }
std::optional<std::string> ConversationListView::selectedID() const { return impl_->list.selectedID(); }
void ConversationListView::setFilter(ConversationFilter filter) { impl_->list.setFilter(filter); }

void ConversationListView::selectRow(size_t index) { impl_->list.selectRow(index); }
void ConversationListView::moveSelection(int delta) { impl_->list.moveSelection(delta); }

bool ConversationListView::hasListFocus() const {
  auto* root = impl_->view.get_root();
  GtkWidget* focus = root ? gtk_root_get_focus(root->gobj()) : nullptr;
  return focus && (focus == GTK_WIDGET(impl_->view.gobj()) || gtk_widget_is_ancestor(focus, GTK_WIDGET(impl_->view.gobj())));
}

// The list's own focus goes to its current row (the selected one after a selection).
void ConversationListView::focusList() { impl_->view.grab_focus(); }

std::vector<std::string> ConversationListView::listedNames() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < impl_->list.rowCount(); ++i) {
    if (auto c = impl_->list.conversationAt(i)) names.push_back(c->name);
  }
  return names;
}

ConversationList& ConversationListView::list() { return impl_->list; }
Gtk::Widget& ConversationListView::searchField() { return impl_->search; }
void ConversationListView::focusSearch() { impl_->search.grab_focus(); }
void ConversationListView::setSearchText(const std::string& text) { impl_->search.set_text(text); }
RequestsHeaderView& ConversationListView::requestsHeader() { return impl_->header; }
bool ConversationListView::requestsHeaderShown() const { return impl_->header.get_visible(); }
bool ConversationListView::showsNoResults() const {
  return gtk_stack_get_visible_child(impl_->body.gobj()) == impl_->noResults;
}

std::vector<std::string> ConversationListView::modelIDs() const {
  std::vector<std::string> ids;
  GListModel* model = impl_->rows.model();
  guint n = g_list_model_get_n_items(model);
  for (guint i = 0; i < n; ++i) {
    auto* item = static_cast<GtkStringObject*>(g_list_model_get_item(model, i));
    ids.emplace_back(gtk_string_object_get_string(item));
    g_object_unref(item);
  }
  return ids;
}

std::optional<size_t> ConversationListView::selectedTableRow() const {
  guint s = impl_->selection->get_selected();
  return s == GTK_INVALID_LIST_POSITION ? std::nullopt : std::optional<size_t>(s);
}

ConversationCell* ConversationListView::cellFor(const std::string& threadID) {
  auto index = impl_->list.indexOf(threadID);
  if (!index) return nullptr;
  size_t row = impl_->list.tableRow(*index);
  for (auto& [item, host] : impl_->bound) {
    if (gtk_list_item_get_position(item) == row && host->shownKind() == kCellRow && !host->stale) return host->cell();
  }
  return nullptr;
}

size_t ConversationListView::rowFills() const { return impl_->fills; }

size_t ConversationListView::rowsWaitingForFill() const {
  return static_cast<size_t>(std::count_if(impl_->bound.begin(), impl_->bound.end(),
                                           [](const auto& b) { return b.second->stale; }));
}

std::map<std::string, ConversationCell*> ConversationListView::boundCells() const {
  std::map<std::string, ConversationCell*> out;
  for (const auto& [item, host] : impl_->bound) {
    guint position = gtk_list_item_get_position(item);
    if (position == GTK_INVALID_LIST_POSITION || host->shownKind() != kCellRow || !impl_->list.rowIndex(position)) continue;
    out[std::string(impl_->list.tableRowID(position))] = host->cell();
  }
  return out;
}

Glib::RefPtr<Gio::MenuModel> ConversationListView::openMenu(size_t tableRow) {
  auto menu = impl_->buildMenu(tableRow);
  if (menu && impl_->root.get_mapped()) {
    impl_->popover.set_menu_model(menu);
    impl_->popover.popup();
  }
  return menu;
}

void ConversationListView::activateMenuAction(const std::string& name) {
  for (const auto& [n, action] : kActionNames) {
    if (n == name) impl_->runMenuAction(action);
  }
}

void* ConversationListView::lastDialog() const {
  return impl_->dialogs.empty() ? nullptr : impl_->dialogs.back().dialog();
}

}  // namespace app::sidebar
