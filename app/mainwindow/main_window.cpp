#include "app/mainwindow/main_window.h"

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/paned.h>
#include <gtkmm/settings.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "app/mainwindow/chat_header_view.h"
#include "app/mainwindow/chat_texts.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/pane_header_bar.h"
#include "app/mainwindow/window_rules.h"
#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/subject.h"
#include "platform/ui/adw_window.h"
#include "platform/ui/tool_tips.h"

namespace app::mainwindow {

using store::ChatStore;

namespace {

constexpr int kSidebarMin = 240, kSidebarMax = 420, kSidebarDefault = 300;
constexpr const char* kSidebarWidthKey = "SidebarWidth";
constexpr int kChatMinWidth = 380;

// The window's commands, each a "win." action: every chat command and
// selectFilter, which takes the tag.
std::vector<std::string_view> MainWindowCommands() {
  std::vector<std::string_view> names;
  for (const auto& c : chatCommands()) names.push_back(c.name);
  names.push_back("selectFilter");
  return names;
}

// The divider between the sidebar and the chat pane. `kept` is the sidebar
// width the person gave; at each allocation the divider goes to that width,
// or as near as the window allows while the chat pane keeps its minimum, so
// a window made narrow and wide again shows the kept width. Moves of the
// divider during an allocation (`allocating`) are the window's, not the
// person's: they leave `kept` alone.
class SidebarPaned : public Gtk::Paned {
 public:
  SidebarPaned() : Glib::ObjectBase("OrvaneSidebarPaned"), Gtk::Paned(Gtk::Orientation::HORIZONTAL) {}
  int kept = 0;
  bool allocating = false;

 protected:
  void size_allocate_vfunc(int width, int height, int baseline) override {
    allocating = true;
    auto* start = get_start_child();
    auto* end = get_end_child();
    if (kept > 0 && start && end && start->get_visible() && end->get_visible()) {
      int startMin = 0, endMin = 0, handleMin = 0, nat = 0, b1 = 0, b2 = 0;
      start->measure(Gtk::Orientation::HORIZONTAL, height, startMin, nat, b1, b2);
      end->measure(Gtk::Orientation::HORIZONTAL, height, endMin, nat, b1, b2);
      for (auto* child = get_first_child(); child; child = child->get_next_sibling()) {
        if (child != start && child != end) child->measure(Gtk::Orientation::HORIZONTAL, height, handleMin, nat, b1, b2);
      }
      int target = std::max(startMin, std::min(kept, width - handleMin - endMin));
      if (target != get_position()) set_position(target);
    }
    Gtk::Paned::size_allocate_vfunc(width, height, baseline);
    allocating = false;
  }
};

bool IsTextInput(GtkWidget* w) { return GTK_IS_EDITABLE(w) || GTK_IS_TEXT_VIEW(w); }

}  // namespace

int sidebarWidth(std::optional<double> stored) {
  if (!stored || !(*stored > 0)) return kSidebarDefault;
  return std::clamp(static_cast<int>(*stored + 0.5), kSidebarMin, kSidebarMax);
}

struct MainWindowController::Impl {
  MainWindowController& owner;
  Options options;
  ChatStore& store;
  platform::mainloop::Env& env;

  // An application window, so that the application's accelerators reach it.
  platform::ui::AdwApplicationWindow window;
  Gtk::HeaderBar sidebarHeader;
  Gtk::Box noSidebarTitle;
  Gtk::ToggleButton sidebarButton;
  Gtk::MenuButton filterButton;
  Gtk::Button newChatButton;
  Gtk::MenuButton primaryMenu;
  PaneHeaderBar paneHeader;
  SidebarPaned paned;
  Gtk::Box sidebar{Gtk::Orientation::VERTICAL};
  Gtk::Box chatPane{Gtk::Orientation::VERTICAL};
  Gtk::Box emptyPane{Gtk::Orientation::VERTICAL};
  std::unique_ptr<ChatPane> pane;  // in the empty pane's place when the options make one
  Glib::RefPtr<Gio::SimpleActionGroup> actions = Gio::SimpleActionGroup::create();
  std::map<std::string, Glib::RefPtr<Gio::SimpleAction>, std::less<>> actionByName;

  std::optional<std::string> threadID;  // the chat shown
  std::optional<std::string> presenceThreadID;
  ConversationFilter filter = ConversationFilter::all;
  bool restoredWidth = false;
  platform::mainloop::Subscription changes;
  platform::mainloop::Env::Id tick = 0;

  Impl(MainWindowController& o, platform::mainloop::Env& e, Options opts)
      : owner(o),
        options(std::move(opts)),
        store(*options.store),
        env(e),
        paneHeader(*options.images, options.menus) {
    // Find… searches the conversation list unless the window's owner does it otherwise.
    if (!options.commands.focusSearch) {
      options.commands.focusSearch = [this] {
        if (!options.sidebar) return;
        setCollapsed(false);
        options.sidebar->focusSearch();
      };
    }
  }

  ~Impl() {
    saveFrame();
    changes.Cancel();
    if (tick) env.cancel(tick);
  }

  std::optional<model::Conversation> current() const {
    if (!threadID) return std::nullopt;
    return store.conversation(*threadID);
  }

  std::string subtitleFor(const std::optional<model::Conversation>& c) const {
    SubtitleInputs in;
    in.state = store.connectionState;
    if (options.lastPathSatisfied) in.lastPathSatisfied = options.lastPathSatisfied();
    in.conversation = c ? &*c : nullptr;
    std::optional<model::PresenceEvent> presence;
    if (c) {
      if (auto it = store.presence.find(c->id); it != store.presence.end()) presence = it->second;
    }
    in.presence = presence ? &*presence : nullptr;
    in.nowMillis = env.nowMillis();
    return chatSubtitle(in);
  }

  void build() {
    buildWindow();
    buildSidebarHeader();
    buildSidebar();
    buildChatPane();
    buildSplit();
    watchTab();
    buildActions();
    changes = store.changes.Subscribe([this](const ChatStore::Change& c) { handleChange(c); });
    scheduleTick();
    select(threadID);  // none, unless the given list chose one
  }

  // The window: title, sizes and the frame kept between runs; closing only hides it.
  void buildWindow() {
    window.set_title(std::string(kAppTitle));
    window.set_size_request(kMinWidth, kMinHeight);
    window.set_hide_on_close(true);  // closing only hides it
    auto frame = restoredFrame(options.defaults ? options.defaults->Json(kMainWindowFrameKey) : std::nullopt,
                               WindowFrame{kWidth, kHeight, false}, kMinWidth, kMinHeight);
    window.set_default_size(static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (frame.maximized) window.maximize();
    window.signal_close_request().connect(
        [this] {
          saveFrame();
          return false;  // the window hides (hide-on-close)
        },
        false);
  }

  // The sidebar's header bar: the toggle, then (over the list's end) the
  // filter, New Chat and the primary menu; no title, the chat pane's header
  // bar has it.
  void buildSidebarHeader() {
    setUpSidebarButton(sidebarButton);
    sidebarButton.set_active(true);
    sidebarButton.signal_toggled().connect([this] { setCollapsed(!sidebarButton.get_active()); });
    paneHeader.sidebarButton.signal_toggled().connect([this] { setCollapsed(!paneHeader.sidebarButton.get_active()); });
    filterButton.set_icon_name("view-sort-descending-symbolic");
    filterButton.set_tooltip_text("Filter Conversations");
    filterButton.set_always_show_arrow(false);
    auto menu = Gio::Menu::create();
    for (const auto& f : filterMenu()) {
      auto item = Gio::MenuItem::create(std::string(f.title), "");
      item->set_action_and_target("win.selectFilter", Glib::Variant<int>::create(static_cast<int>(f.filter)));
      menu->append_item(item);
    }
    filterButton.set_menu_model(menu);
    if (auto* popover = filterButton.get_popover()) platform::ui::HideToolTipsWhileOpen(*popover);
    newChatButton.set_icon_name("mail-message-new-symbolic");
    newChatButton.set_tooltip_text("New Chat (Ctrl+N)");
    newChatButton.set_action_name("win.newChat");
    sidebarHeader.set_title_widget(noSidebarTitle);
    for (const auto& id : mainToolbarDefaultIdentifiers()) {
      if (id == kToggleSidebar) sidebarHeader.pack_start(sidebarButton);
    }
    // From the end: the primary menu, and before it the filter, then New Chat.
    setUpPrimaryMenuButton(primaryMenu, options.menus);
    sidebarHeader.pack_end(primaryMenu);
    paneHeader.showPrimaryMenu(false);
    auto ids = mainToolbarDefaultIdentifiers();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (*it == kNewMessageItem) sidebarHeader.pack_end(newChatButton);
      if (*it == kFilterItem) sidebarHeader.pack_end(filterButton);
    }
    showDecorationLayout();
    if (auto settings = Gtk::Settings::get_default()) {
      settings->property_gtk_decoration_layout().signal_changed().connect([this] { showDecorationLayout(); });
    }
    paneHeader.chatButtons.setCallsUnavailable(options.commands.callsUnavailable);
  }

  // The sidebar: its header bar over the conversation list.
  void buildSidebar() {
    sidebar.append(sidebarHeader);
    if (auto& given = options.sidebar) {
      given->widget().set_vexpand(true);
      sidebar.append(given->widget());
      given->onSelect = [this](const std::optional<std::string>& id) {
        if (id != threadID) select(id);
      };
      given->onFilterChanged = [this](ConversationFilter f) {
        if (f == filter) return;
        filter = f;
        showFilter();
        refreshActions(current());
        if (owner.onFilterChanged) owner.onFilterChanged(filter);
      };
      filter = given->filter();
      showFilter();
      threadID = given->selectedID();  // a chat the list chose before the window existed
    }
    sidebar.set_size_request(kSidebarMin, -1);
  }

  // The chat pane: its header bar over an empty pane until the chat view comes.
  void buildChatPane() {
    chatPane.append(paneHeader);
    emptyPane.set_vexpand(true);
    emptyPane.set_hexpand(true);
    // The pane takes the first focus, so that the list does not select its first chat on opening.
    emptyPane.set_focusable(true);
    if (options.makeChatPane) pane = options.makeChatPane();
    if (pane) {
      pane->widget().set_vexpand(true);
      pane->widget().set_hexpand(true);
      chatPane.append(pane->widget());
      // An accepted request shows up in the list.
      pane->showInChatList = [this](const std::string& id) {
        setCollapsed(false);
        if (options.sidebar) options.sidebar->selectConversation(id);
      };
    } else {
      chatPane.append(emptyPane);
    }
    chatPane.set_size_request(kChatMinWidth, -1);
  }

  // The split of sidebar and pane at the sidebar's kept width, and the first focus.
  void buildSplit() {
    paned.set_start_child(sidebar);
    paned.set_end_child(chatPane);
    paned.set_resize_start_child(false);
    paned.set_shrink_start_child(false);
    paned.set_shrink_end_child(false);
    std::optional<double> stored;
    if (options.defaults) {
      if (auto text = options.defaults->Json(kSidebarWidthKey)) {
        try {
          stored = std::stod(*text);
        } catch (...) {
        }
      }
    }
    paned.kept = sidebarWidth(stored);
    paned.set_position(paned.kept);
    restoredWidth = true;
    paned.property_position().signal_changed().connect([this] { keepWidth(); });
    window.setContent(&paned);
    if (pane) {
      window.set_focus(pane->initialFocus());
      window.property_is_active().signal_changed().connect([this] {
        if (window.is_active() && pane) pane->markReadIfVisible();
      });
    } else {
      window.set_focus(emptyPane);
    }
  }

  // Tab leaves the chat list for the chat and Shift+Tab comes back.
  void watchTab() {
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) {
          auto mods = state & (Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::CONTROL_MASK |
                               Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SUPER_MASK |
                               Gdk::ModifierType::META_MASK);
          bool tab = keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab;
          if (!tab || (mods & ~Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{}) return false;
          return handleTab(keyval == GDK_KEY_ISO_Left_Tab || (mods & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{});
        },
        false);
    window.add_controller(keys);
  }

  // The window's chat commands and its keyboard shortcuts (window_rules.h) as "win" actions.
  void buildActions() {
    for (auto name : MainWindowCommands()) {
      Glib::RefPtr<Gio::SimpleAction> action;
      std::string n(name);
      if (name == "selectFilter") {
        // Its state is the shown filter: GTK draws the check mark on the menu item whose target equals it.
        action = Gio::SimpleAction::create(n, Glib::VariantType("i"), Glib::Variant<int>::create(static_cast<int>(filter)));
        action->signal_activate().connect([this](const Glib::VariantBase& v) {
          run("selectFilter", Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(v).get());
        });
      } else {
        action = Gio::SimpleAction::create(n);
        action->signal_activate().connect([this, n](const Glib::VariantBase&) { run(n, 0); });
      }
      actions->add_action(action);
      actionByName.emplace(n, action);
    }
    // The keyboard shortcuts (window_rules.h).
    auto toggle = Gio::SimpleAction::create("toggleSidebar");
    toggle->signal_activate().connect([this](const Glib::VariantBase&) { setCollapsed(sidebar.get_visible()); });
    auto selectRow = Gio::SimpleAction::create("selectRow", Glib::VariantType("i"));
    selectRow->signal_activate().connect([this](const Glib::VariantBase& v) {
      int row = Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(v).get();
      if (row >= 0 && options.sidebar) options.sidebar->selectRow(static_cast<size_t>(row));
    });
    auto next = Gio::SimpleAction::create("selectNextChat");
    next->signal_activate().connect([this](const Glib::VariantBase&) {
      if (options.sidebar) options.sidebar->moveSelection(1);
    });
    auto previous = Gio::SimpleAction::create("selectPreviousChat");
    previous->signal_activate().connect([this](const Glib::VariantBase&) {
      if (options.sidebar) options.sidebar->moveSelection(-1);
    });
    auto scroll = Gio::SimpleAction::create("scrollChat", Glib::VariantType("s"));
    scroll->signal_activate().connect([this](const Glib::VariantBase& v) {
      if (pane) pane->scrollChat(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(v).get().raw());
    });
    for (auto& a : {toggle, selectRow, next, previous, scroll}) {
      actions->add_action(a);
      actionByName.emplace(a->get_name(), a);
    }
    window.insert_action_group("win", actions);
  }

  // The desktop's title buttons: the start's over the sidebar, the end's
  // over the chat pane; all of them over the pane while the sidebar is hidden.
  void showDecorationLayout() {
    auto settings = Gtk::Settings::get_default();
    std::string layout = settings ? std::string(settings->property_gtk_decoration_layout().get_value()) : "";
    auto split = splitDecorationLayout(layout);
    sidebarHeader.set_decoration_layout(split.start);
    paneHeader.set_decoration_layout(sidebar.get_visible() ? split.end : layout);
  }

  // Tab leaves the list's rows for the chat (Shift+Tab for the search field);
  // Shift+Tab on the chat's first control comes back to the list. Text
  // inputs keep their own keys. True when the focus was moved here.
  bool handleTab(bool backward) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gobj()));
    if (!focus || !pane || !options.sidebar) return false;
    GtkWidget* chat = GTK_WIDGET(pane->widget().gobj());
    if (options.sidebar->hasListFocus()) {
      if (backward) {
        options.sidebar->focusSearch();
        return true;
      }
      return gtk_widget_child_focus(chat, GTK_DIR_TAB_FORWARD);
    }
    if (!backward || !gtk_widget_is_ancestor(focus, chat) || IsTextInput(focus)) return false;
    if (gtk_widget_child_focus(chat, GTK_DIR_TAB_BACKWARD)) return true;
    if (!sidebar.get_visible()) return false;
    options.sidebar->focusList();
    return true;
  }

  void scheduleTick() {
    tick = env.after(kRefreshInterval, [this] {
      tick = 0;
      apply(current());
      scheduleTick();
    });
  }

  void saveFrame() {
    if (!options.defaults) return;
    int width = 0, height = 0;
    window.get_default_size(width, height);
    WindowFrame frame{width, height, window.is_maximized()};
    if (frame.width <= 0 || frame.height <= 0) return;
    platform::IgnoreError(options.defaults->SetJson(kMainWindowFrameKey, storedFrame(frame)),
                          "an encoded record is one JSON value");
  }

  // The divider moved: a move of the person's (or setSidebarPosition) is
  // the width to keep; the window's own moves while it lays out are not.
  void keepWidth() {
    if (!restoredWidth || paned.allocating || !sidebar.get_visible()) return;
    paned.kept = paned.get_position();
    if (!options.defaults) return;
    platform::IgnoreError(options.defaults->SetJson(kSidebarWidthKey, std::to_string(paned.kept)),
                          "a number is one JSON value");
  }

  void setCollapsed(bool collapsed) {
    if (sidebar.get_visible() == !collapsed) return;
    // The sidebar goes with its header bar (the filter, New Chat and the
    // primary menu); the chat pane's header bar then has the toggle, the
    // primary menu and all the title buttons.
    sidebar.set_visible(!collapsed);
    gtk_menu_button_set_primary(primaryMenu.gobj(), options.menus.primary && !collapsed);
    paneHeader.showPrimaryMenu(collapsed);
    if (sidebarButton.get_active() == collapsed) sidebarButton.set_active(!collapsed);
    if (paneHeader.sidebarButton.get_active() == collapsed) paneHeader.sidebarButton.set_active(!collapsed);
    paneHeader.sidebarButton.set_visible(collapsed);
    showDecorationLayout();
  }

  // The list's selection: show the chat, then apply it to the window. The
  // chat view puts the focus into its composer; a selection made while the
  // list has the focus (its arrow keys) leaves it there, for the next key.
  void select(std::optional<std::string> id) {
    threadID = std::move(id);
    auto c = current();
    subscribePresence(c);
    apply(c);
    bool keepListFocus = options.sidebar && options.sidebar->hasListFocus();
    if (pane) pane->showThread(threadID);
    if (keepListFocus && !options.sidebar->hasListFocus()) options.sidebar->focusList();
  }

  void subscribePresence(const std::optional<model::Conversation>& c) {
    if (!c || c->isGroup || presenceThreadID == c->id) return;
    if (store.connectionState != model::ConnectionState::connected) return;
    presenceThreadID = c->id;
    store.subscribePresence(c->id);
  }

  void apply(const std::optional<model::Conversation>& c) {
    std::string title = windowTitle(c ? &*c : nullptr);
    std::string subtitle = subtitleFor(c);
    window.set_title(title);
    // The pane's title: the chat's avatar, name and subtitle; without a chat
    // the application's title over the connection's subtitle.
    auto& header = paneHeader.header;
    header.nameLabel.set_text(title);
    header.subtitleLabel.set_text(subtitle);
    header.subtitleLabel.set_visible(!subtitle.empty());
    header.avatar.set_visible(c.has_value());
    paneHeader.showChatControls(chatButtonKinds(c ? &*c : nullptr, hasPins(c ? &*c : nullptr)), c.has_value());
    if (c) {
      header.avatar.configure(*c, store.account ? std::optional<std::string>(store.account->id) : std::nullopt);
      if (c->isMarketplace) store.prefetchMarketplaceListing(c->id);
    }
    refreshActions(c);
  }

  void refreshActions(const std::optional<model::Conversation>& c) {
    for (auto& [name, action] : actionByName) {
      if (name == "scrollChat") {
        action->set_enabled(scrollChatEnabled(c.has_value(), pane != nullptr));
      } else {
        action->set_enabled(validateMainMenuItem(name, 0, c ? &*c : nullptr, filter).enabled);
      }
    }
    if (owner.onMenuStateChanged) owner.onMenuStateChanged();
  }

  void handleChange(const ChatStore::Change& change) {
    using K = ChatStore::Change::Kind;
    switch (change.kind) {
      case K::presence: {
        auto c = current();
        if (c && change.id == c->id) apply(c);
        break;
      }
      case K::connection:
        presenceThreadID.reset();
        subscribePresence(current());
        apply(current());
        break;
      case K::conversations:
        apply(current());
        break;
      case K::messages:
      case K::typing:
        break;
    }
  }

  // The filled look of the design's ".fill" symbol: the accent colour.
  void showFilter() {
    if (filter == ConversationFilter::all) {
      filterButton.remove_css_class("accent");
    } else {
      filterButton.add_css_class("accent");
    }
    if (auto it = actionByName.find("selectFilter"); it != actionByName.end()) {
      it->second->set_state(Glib::Variant<int>::create(static_cast<int>(filter)));
    }
  }

  void run(std::string_view command, int tag) {
    if (command == "selectFilter") {
      if (auto f = filterForTag(tag)) {
        filter = *f;
        showFilter();
        if (options.sidebar) options.sidebar->setFilter(filter);
        if (owner.onFilterChanged) owner.onFilterChanged(filter);
      }
      return;
    }
    if (const auto* c = findChatCommand(command)) {
      c->run({store, withPaneCommands(options.commands, pane.get()), threadID, current()});
    }
  }
};

MainWindowController::MainWindowController(platform::mainloop::Env& env, Options options)
    : impl_(std::make_unique<Impl>(*this, env, std::move(options))) {
  impl_->build();
}

MainWindowController::~MainWindowController() = default;

Gtk::Window& MainWindowController::window() { return impl_->window; }

void MainWindowController::openConversation(const std::string& threadID, const std::optional<std::string>& messageID) {
  impl_->setCollapsed(false);
  // The list reports the selection through onSelect, which shows the chat.
  if (impl_->options.sidebar) impl_->options.sidebar->selectConversation(threadID);
  if (messageID && impl_->pane && impl_->threadID == threadID) impl_->pane->reveal(*messageID, true);
}

void MainWindowController::bringToFront() { impl_->window.present(); }

void MainWindowController::presentMembersSheet() { impl_->run("showMembers", 0); }

std::optional<model::Conversation> MainWindowController::currentConversation() const { return impl_->current(); }
const std::optional<std::string>& MainWindowController::shownThreadID() const { return impl_->threadID; }

std::string MainWindowController::title() const { return impl_->window.get_title(); }

std::string MainWindowController::subtitle() const { return impl_->paneHeader.header.subtitleLabel.get_text(); }

std::vector<std::string> MainWindowController::listedNames() const {
  return impl_->options.sidebar ? impl_->options.sidebar->listedNames() : std::vector<std::string>{};
}
ChatHeaderView& MainWindowController::chatHeader() { return impl_->paneHeader.header; }
ChatPane* MainWindowController::chatPane() { return impl_->pane.get(); }
Sidebar* MainWindowController::sidebar() { return impl_->options.sidebar.get(); }
std::set<ChatButtonKind> MainWindowController::shownChatButtons() const {
  const auto& buttons = impl_->paneHeader.chatButtons;
  return buttons.get_visible() ? buttons.shown() : std::set<ChatButtonKind>{};
}
const std::optional<std::string>& MainWindowController::presenceThreadID() const { return impl_->presenceThreadID; }

bool MainWindowController::isSidebarCollapsed() const { return !impl_->sidebar.get_visible(); }
void MainWindowController::setSidebarCollapsed(bool collapsed) { impl_->setCollapsed(collapsed); }
bool MainWindowController::filterItemVisible() const {
  return impl_->sidebar.get_visible() && impl_->filterButton.get_visible() && impl_->newChatButton.get_visible();
}
int MainWindowController::sidebarPosition() const { return impl_->paned.get_position(); }
void MainWindowController::setSidebarPosition(int width) { impl_->paned.set_position(width); }
Gtk::Widget& MainWindowController::paneHeaderBar() { return impl_->paneHeader; }
bool MainWindowController::handleTab(bool backward) { return impl_->handleTab(backward); }

ConversationFilter MainWindowController::filter() const { return impl_->filter; }

ItemState MainWindowController::validate(std::string_view command, int tag) const {
  auto c = impl_->current();
  return validateMainMenuItem(command, tag, c ? &*c : nullptr, impl_->filter);
}

GActionGroup* MainWindowController::actionGroup() const { return G_ACTION_GROUP(impl_->actions->gobj()); }

bool MainWindowController::actionEnabled(std::string_view command) const {
  auto it = impl_->actionByName.find(command);
  return it != impl_->actionByName.end() && it->second->get_enabled();
}

void MainWindowController::activate(std::string_view command, std::optional<int> tag) {
  auto it = impl_->actionByName.find(command);
  if (it == impl_->actionByName.end() || !it->second->get_enabled()) return;
  if (tag) {
    it->second->activate(Glib::Variant<int>::create(*tag));
  } else {
    it->second->activate();
  }
}

void MainWindowController::applyCurrentConversation() { impl_->apply(impl_->current()); }

void MainWindowController::saveFrame() { impl_->saveFrame(); }

std::vector<std::string> MainWindowController::actionNames() const {
  std::vector<std::string> out;
  for (const auto& [name, action] : impl_->actionByName) out.push_back(name);
  return out;
}

}  // namespace app::mainwindow
