/*
 * Ties the application's windows, accounts and menus to the store's connection state.
 * didFinishLaunching subscribes to the store and starts the core; from then on
 * applyConnectionState swaps between login and main window as the connection changes. Links,
 * notifications and menu actions reach the main window through ensureMainWindow, which makes it
 * when needed. Logging out runs as a coroutine that clears the account's data in stages before
 * moving on to another account. The null or set state of main_ and login_ tells the methods which
 * window exists, and work that outlasts a call is spawned on tasks_.
 */
#include "app/main/app_delegate.h"

#include <adwaita.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include "app/main/build_info.h"
#include "app/main/identity.h"
#include "app/main/shortcuts.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/images/image_cache.h"
#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/compose/drafts.h"
#include "app/compose/outgoing_files.h"
#include "app/shell/log_out.h"
#include "app/shell/menu_bar.h"
#include "app/shell/menus.h"
#include "app/shell/routing.h"
#include "app/sheets/contact_cards.h"
#include "app/store/chat_store.h"
#include "app/system/intents_bus.h"
#include "app/system/notifier.h"
#include "app/system/share_support.h"
#include "app/system/spotlight_index.h"
#include "app/web/activity_window.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_history_importer.h"
#include "app/web/web_page.h"
#include "app/web/web_theme_reader.h"
#include "app/widgets/confirm.h"

namespace app::main {

using platform::mainloop::Task;

namespace {

// The confirmed log-out, as the confirmation's action (its arguments live in the coroutine's frame).
Task<platform::Status> ConfirmedLogOut(AppDelegate* self) {
  auto run = self->performLogOut();
  co_await run;
  co_return platform::Ok();
}

}  // namespace

AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {}

// Spawned coroutines and store callbacks both use `this`, so they are dealt with here, while the
// members they touch still exist.
AppDelegate::~AppDelegate() {
  tasks_.CancelAll();
  cancellables_.clear();
}

void AppDelegate::didFinishLaunching() {
  if (options_.buildMainMenu) options_.buildMainMenu();
  options_.accounts->cleanUpAccountData(options_.folderWork ? options_.folderWork : options_.store->fileWork());
  spotlightTarget_ = options_.accounts->takeChatToOpen();
  // Subscribed before startCore, so that a connection change reported while the core starts is not
  // missed. The chat to open is taken earlier still, because loadChatsAfterLogin reads it.
  cancellables_.push_back(options_.store->changes.Subscribe([this](const store::ChatStore::Change& change) {
    if (change.kind != store::ChatStore::Change::Kind::connection) return;
    applyConnectionState();
  }));
  if (options_.startCore) options_.startCore();
  if (options_.intents) {
    if (auto started = options_.intents->start(); !started) {
      options_.store->core().log("Intents: " + started.error().Text());
    }
  }
  // Demo mode ends here: the services, the notifier and the link between web page and history
  // importer are set up for real accounts only.
  if (options_.demoMode) {
    if (options_.startDemoDirector) options_.startDemoDirector();
    return;
  }
  if (options_.startServices) options_.startServices();
  if (auto* notifier = options_.notifier) {
    notifier->onOpenThread = [this](const std::string& threadID, const std::optional<std::string>& messageID) {
      openChat(threadID, messageID);
    };
    notifier->start();
  }
  if (options_.webPage && options_.historyImporter) {
    options_.webPage->onRestoreFinished = [importer = options_.historyImporter] { importer->restoreFinished(); };
  }
}

// A window that already belongs to an application keeps it. The onWindowShown hook runs at every
// call, also for a window that was visible before.
void AppDelegate::show(Gtk::Window& window, bool quiet) {
  if (options_.application && !window.get_application()) options_.application->add_window(window);
  if (quiet) {
    // Shown without asking the desktop for focus.
    window.set_visible(true);
  } else {
    window.present();
  }
  if (onWindowShown) onWindowShown(window);
}

// Runs at every connection change, so its steps have to bear repetition. Every state other than
// loggedOut counts as signed in here, including those of a connection that is being made again.
void AppDelegate::applyConnectionState() {
  store::ChatStore& store = *options_.store;
  if (store.connectionState != model::ConnectionState::loggedOut) {
    closeLoginWindow();
    if (!main_) {
      main_ = options_.makeMainWindow();
      show(main_->window(), options_.quietLaunch);
    }
    // An existing main window (also one a link opened while logged out) is left as it is.
    if (store.account && !options_.demoMode) options_.accounts->recordSignedInAccount(*store.account);
    // This comes before the once-per-login check below because store.account may still be empty at
    // the first change; a later one then gets here with the account set. The start calls are
    // therefore repeated as the connection changes.
    if (store.account && !options_.demoMode && options_.accounts->isMainAccount()) {
      if (options_.spotlight) options_.spotlight->start();
      if (options_.share) options_.share->start();
    }
    // Limits the chat list load and the chat importer's start to once per login. A reconnect finds
    // the flag set and stops here; only the logged-out branch clears it.
    if (didLoadConversations_) return;
    didLoadConversations_ = true;
    if (options_.chatImporter && !options_.demoMode) options_.chatImporter->start();
    tasks_.Spawn(loadChatsAfterLogin());
    return;
  }
  didLoadConversations_ = false;
  if (options_.chatImporter) options_.chatImporter->stop();
  if (options_.historyImporter) options_.historyImporter->reset();
  if (options_.themeReader) options_.themeReader->readThisSession.clear();
  if (options_.notifier) options_.notifier->removeAll();
  if (options_.accounts->isMainAccount()) {
    if (options_.spotlight) options_.spotlight->clear();
    if (options_.share) options_.share->stop();
  }
  if (options_.webPage) tasks_.Spawn(options_.webPage->resetSession(false));
  options_.chatWindows->closeAll();
  // Dropping main_ makes the next signed-in change build a new main window instead of keeping one
  // that showed the previous session.
  closeMainWindow();
  showLoginWindow();
}

// Spawned once per login. The steps after the load wait for it, so that a chat is opened only when
// the list has been asked for and the load has ended.
Task<> AppDelegate::loadChatsAfterLogin() {
  ++chatListLoads_;
  auto load = options_.store->loadChatList();
  co_await load;
  if (options_.demoMode) co_return;
  // std::exchange returns the old value and sets the flag, so only the first load with an importer
  // resumes it; a load after a later login finds true and skips it.
  if (options_.historyImporter && !std::exchange(historyResumed_, true)) options_.historyImporter->resume();
  if (!spotlightTarget_) co_return;
  // Taken out of the member before use, so that a later load does not open the same chat again. If
  // the main window went away while the list loaded, the target is dropped.
  shell::ChatToOpen target = std::move(*spotlightTarget_);
  spotlightTarget_.reset();
  if (main_) main_->openConversation(target.threadID, target.messageID);
}

void AppDelegate::showLoginWindow() {
  if (!login_) {
    // The login window is the delegate's: it calls back only while the delegate exists.
    login_ = options_.makeLoginWindow([this](const Cookies& cookies) { logIn(cookies); });
  }
  // Shown at every call, also when it exists already; GTK 4 leaves placing
  // it (centred on the screen) to the desktop.
  show(login_->window(), options_.quietLaunch);
}

void AppDelegate::logIn(const Cookies& cookies) {
  // The c_user cookie tells which user signed in. When that user is another stored account, the
  // application switches to it and the store's login is not called with these cookies.
  if (auto user = cookies.find("c_user"); user != cookies.end()) {
    if (auto other = options_.accounts->otherAccount(user->second)) {
      auto switched = options_.accounts->switchToAccount(other->key, std::nullopt);
      platform::IgnoreError(std::move(switched), "a stored account's key is valid; nothing to report otherwise");
      return;
    }
  }
  // The lambda captures nothing and takes its data as parameters, because parameters are copied
  // into the coroutine's frame, while captures would die with the temporary lambda at the first
  // suspension.
  tasks_.Spawn([](AppDelegate* self, Cookies cookies) -> Task<> {
    auto login = self->options_.store->login(std::move(cookies));
    auto outcome = co_await login;
    // Success needs nothing more here, as applyConnectionState changes the windows. The login
    // window may also have been closed during the wait, so login_ is checked again before it is
    // used.
    if (outcome || !self->login_) co_return;
    self->login_->setDidSubmit(false);
    self->login_->setStatus("Login failed: " + outcome.error().Text(), true);
  }(this, cookies));
}

// Makes the window and adds it to the application, but leaves showing it to the caller. It works
// while logged out too; applyConnectionState later keeps the window it finds.
mainwindow::MainWindowController& AppDelegate::ensureMainWindow() {
  if (!main_) {
    main_ = options_.makeMainWindow();
    if (options_.application && !main_->window().get_application()) options_.application->add_window(main_->window());
  }
  return *main_;
}

void AppDelegate::openChat(const std::string& threadID, const std::optional<std::string>& messageID) {
  // Read before ensureMainWindow, which sets main_. bringToFront does not pass through show(), so
  // the hook is called here, and only for a window just made.
  bool fresh = !main_;
  auto& m = ensureMainWindow();
  m.bringToFront();  // shows the window and asks the desktop to activate it
  if (fresh && onWindowShown) onWindowShown(m.window());
  m.openConversation(threadID, messageID);
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
  shell::AccountContext context;
  context.isMainAccount = options_.accounts->isMainAccount();
  if (auto main = options_.accounts->mainAccount()) context.mainAccountKey = main->key;
  auto plan = shell::RouteLinks(urls, context);
  // A switch takes the place of the whole plan: its chat is handed over with the account key, and
  // none of the plan's actions run in this process.
  if (plan.switchTo) {
    auto switched = options_.accounts->switchToAccount(plan.switchTo->accountKey, plan.switchTo->chatToOpen);
    platform::IgnoreError(std::move(switched), "the main account's key is a stored, valid key");
    return;
  }
  for (const auto& action : plan.actions) {
    switch (action.kind) {
      case shell::LinkAction::Kind::OpenChat:
        openChat(action.threadID, action.messageID);
        break;
      case shell::LinkAction::Kind::Share:
        // The application comes forward; the outbox's items go only after the person agrees.
        if (main_) main_->bringToFront();
        if (options_.share) options_.share->sendPendingShares();
        break;
    }
  }
}

// The confirmation needs a parent window. Without one the log-out starts at once, unasked.
void AppDelegate::logOut() {
  Gtk::Window* parent = activeWindow();
  if (!parent) {
    tasks_.Spawn(performLogOut());
    return;
  }
  std::vector<shell::AccountEntry> signedIn;
  for (const auto& a : options_.accounts->signedInAccounts()) signedIn.push_back({a.key, a.name});
  auto main = options_.accounts->mainAccount();
  // Works out which account would follow, so that the question can mention it. The real successor
  // is chosen by removeActiveAccount at the end of performLogOut.
  auto next = shell::AccountAfterLogOut(signedIn, options_.accounts->activeAccountKey(),
                                        main ? std::optional<std::string>(main->key) : std::nullopt);
  auto& store = *options_.store;
  auto text = shell::MakeLogOutAlert(store.account ? std::optional<std::string>(store.account->name) : std::nullopt,
                                     next);
  // The action only creates the coroutine; tasks_ is handed over with it, so a confirmed log-out
  // outlives this call.
  logOutAlert_ = widgets::Confirm(parent, {text.message, text.informative, shell::kLogOutButton},
                                  [this] { return ConfirmedLogOut(this); }, tasks_);
}

// Each stage ends before the next begins: store, web session, drafts and outgoing files, shared
// caches, folders, then the account itself. The connection change during the first stage may
// already have closed the main window, so nothing below relies on main_.
Task<> AppDelegate::performLogOut() {
  // The store sends "logout" (its outcome does not matter) and resets; the
  // core then reports "loggedOut", which brings back the login window.
  auto logout = options_.store->logout();
  co_await logout;
  if (options_.webPage) {
    auto reset = options_.webPage->resetSession(true);
    co_await reset;
  }
  if (options_.drafts) options_.drafts->clear();
  if (options_.outgoing) options_.outgoing->removeOutgoingFolder();
  images::sharedImageCache().clear();
  cells::sharedLinkPreviews().clear();
  cells::sharedMapSnapshots().clear();
  // The folders go off the main thread (here when the work cannot start:
  // they must not stay); the account is forgotten, and the next one
  // started, once they went.
  const std::filesystem::path data = options_.accounts->dataDirectory();
  auto work = options_.folderWork ? options_.folderWork : options_.store->fileWork();
  auto removing = work([data]() -> platform::Result<std::filesystem::path> {
    shell::RemoveLoggedOutFiles(data);
    return data;
  });
  if (auto removed = co_await removing; !removed) shell::RemoveLoggedOutFiles(data);
  // Has to be asked before removeActiveAccount, as the answer concerns the account that is
  // leaving.
  if (options_.accounts->isMainAccount()) {
    if (options_.spotlight) options_.spotlight->clear();
    if (options_.share) options_.share->stop();
  }
  // When no account is left, no switch follows and the login window stays.
  if (auto next = options_.accounts->removeActiveAccount()) switchAccountTo(next->key);
}

void AppDelegate::switchAccountTo(const std::string& key) {
  auto switched = options_.accounts->switchToAccount(key, std::nullopt);
  platform::IgnoreError(std::move(switched), "stored accounts have valid keys");
}

// The key comes from a menu action's parameter, so SwitchAccountTarget checks it against the
// active and signed-in accounts first; without a target nothing happens. switchAccountTo skips
// that check and is for keys taken from the account list.
void AppDelegate::switchAccount(const std::string& key) {
  std::vector<shell::AccountEntry> signedIn;
  for (const auto& a : options_.accounts->signedInAccounts()) signedIn.push_back({a.key, a.name});
  if (auto target = shell::SwitchAccountTarget(key, options_.accounts->activeAccountKey(), signedIn)) {
    switchAccountTo(*target);
  }
}

void AppDelegate::runInMainWindow(const char* command) {
  bool fresh = !main_;
  auto& m = ensureMainWindow();
  m.bringToFront();
  if (fresh && onWindowShown) onWindowShown(m.window());
  m.activate(command);
}

// Prefers the main window and falls back to the login window; it makes neither. The login window
// is presented with focus even after a quiet launch, because this is an explicit request.
void AppDelegate::showMainWindow() {
  if (main_) {
    main_->bringToFront();
  } else if (login_) {
    show(login_->window(), false);
  }
}

// Falls back from the application's active window to the main window, then to null. Callers have
// to handle null: logOut skips its question, and the dialogs open without a parent.
Gtk::Window* AppDelegate::activeWindow() const {
  Gtk::Window* w = options_.application ? options_.application->get_active_window() : nullptr;
  return w ? w : main_ ? &main_->window() : nullptr;
}

std::vector<shell::AccountMenuItem> AppDelegate::accountMenuItems() const {
  std::vector<shell::AccountEntry> signedIn;
  for (const auto& a : options_.accounts->signedInAccounts()) signedIn.push_back({a.key, a.name});
  auto main = options_.accounts->mainAccount();
  return shell::AccountMenuItems(signedIn, options_.accounts->activeAccountKey(),
                                 main ? std::optional<std::string>(main->key) : std::nullopt);
}

void AppDelegate::showShortcuts() {
  // The list is derived from the main menu and the current accounts at each call, so it follows
  // changes to either.
  GtkWindow* window = MakeShortcutsWindow(ApplicationShortcuts(shell::MainMenu(kApplicationName), accountMenuItems()));
  if (auto* parent = activeWindow()) gtk_window_set_transient_for(window, parent->gobj());
  gtk_window_present(window);
}

void AppDelegate::showAbout() {
  auto* about = ADW_ABOUT_WINDOW(adw_about_window_new());
  adw_about_window_set_application_name(about, kApplicationName);
  adw_about_window_set_application_icon(about, kApplicationID);
  adw_about_window_set_version(about, kProgramVersion);
  adw_about_window_set_copyright(about, kProgramCopyright);
  // The custom type makes the window show the text passed to set_license rather than one of GTK's
  // built-in licences.
  adw_about_window_set_license_type(about, GTK_LICENSE_CUSTOM);
  adw_about_window_set_license(about, kProgramLicense);
  if (auto* parent = activeWindow()) gtk_window_set_transient_for(GTK_WINDOW(about), parent->gobj());
  gtk_window_present(GTK_WINDOW(about));
}

// Built once, at the first call. Keep it in step with installActions; it lists the update action
// even when that one is not installed for lack of a handler.
const std::vector<std::string>& AppDelegate::ActionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* a : {shell::kActionAbout, shell::kActionCheckForUpdates, shell::kActionShowShortcuts,
                          shell::kActionShowMainWindow, shell::kActionShowWebSync, shell::kActionAddAccount,
                          shell::kActionSwitchAccount, shell::kActionTogglePreferNicknames, shell::kActionMarkAllRead,
                          shell::kActionToggleActivity, shell::kActionLogOut, shell::kActionDockNewChat,
                          shell::kActionDockNewMessage}) {
      out.emplace_back(std::string_view(a).substr(4));  // without "app."
    }
    return out;
  }();
  return names;
}

// Keeps a plain pointer to `actions`, which must therefore outlive the delegate's use of it. Both
// members are set first because refreshMenus, called at the end, depends on them.
void AppDelegate::installActions(Gio::ActionMap& actions, Glib::RefPtr<Gio::Menu> accountMenu) {
  actions_ = &actions;
  accountMenu_ = std::move(accountMenu);
  // Menus name an action with its "app." prefix, while the action map wants the bare name, so the
  // first four characters are cut off.
  auto add = [&](const char* detailed, std::function<void()> run, bool enabled = true) {
    auto action = Gio::SimpleAction::create(std::string(std::string_view(detailed).substr(4)));
    action->signal_activate().connect([run = std::move(run)](const Glib::VariantBase&) { run(); });
    action->set_enabled(enabled);
    actions.add_action(action);
  };
  add(shell::kActionAbout, [this] { showAbout(); });
  // Without a handler this action is not added at all, whereas the web sync and activity actions
  // are added but disabled.
  if (options_.openSoftwareUpdates) add(shell::kActionCheckForUpdates, options_.openSoftwareUpdates);
  add(shell::kActionShowShortcuts, [this] { showShortcuts(); });
  add(shell::kActionShowMainWindow, [this] { showMainWindow(); });
  add(
      shell::kActionShowWebSync,
      [this] {
        if (options_.webPage) tasks_.Spawn(options_.webPage->start(true));
      },
      options_.webPage != nullptr);
  add(shell::kActionToggleActivity, [this] { toggleActivity(); }, static_cast<bool>(options_.makeActivityWindow));
  add(shell::kActionAddAccount, [this] { options_.accounts->createAccount(); });
  add(shell::kActionMarkAllRead, [this] {
    for (const auto& c : options_.store->unreadConversations()) options_.store->markRead(c.id);
  });
  add(shell::kActionLogOut, [this] { logOut(); });
  add(shell::kActionDockNewChat, [this] { runInMainWindow("newChat"); });
  add(shell::kActionDockNewMessage, [this] { runInMainWindow("newMessage"); });
  // Checked by its rule; activating switches the address book's setting.
  auto nick = Gio::SimpleAction::create_bool(std::string(std::string_view(shell::kActionTogglePreferNicknames).substr(4)),
                                             options_.contacts && options_.contacts->prefersNicknames());
  nick->set_enabled(options_.contacts != nullptr);
  // With a handler connected, GIO no longer flips the boolean state by itself. The address book
  // holds the setting, and refreshMenus brings the check mark in line with it.
  nick->signal_activate().connect([this](const Glib::VariantBase&) {
    if (!options_.contacts) return;
    options_.contacts->setPrefersNicknames(!options_.contacts->prefersNicknames());
    refreshMenus();
  });
  actions.add_action(nick);
  // Its state is the active account's key, so the menu draws that account checked.
  auto switching = Gio::SimpleAction::create(std::string(std::string_view(shell::kActionSwitchAccount).substr(4)),
                                             Glib::VariantType("s"),
                                             Glib::Variant<Glib::ustring>::create(options_.accounts->activeAccountKey()));
  // GIO accepts only a parameter of the declared type "s", so the cast to a string variant holds.
  switching->signal_activate().connect([this](const Glib::VariantBase& v) {
    switchAccount(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(v).get());
  });
  // Activating never changes the state itself: a switch relaunches the application.
  switching->signal_change_state().connect([](const Glib::VariantBase&) {});
  actions.add_action(switching);

  // Conversation changes matter as well as connection changes, because the menu state includes
  // whether anything is unread.
  cancellables_.push_back(options_.store->changes.Subscribe([this](const store::ChatStore::Change& change) {
    using Kind = store::ChatStore::Change::Kind;
    if (change.kind != Kind::connection && change.kind != Kind::conversations) return;
    refreshMenus();
  }));
  refreshMenus();
}

// Does nothing until installActions has set actions_. The action states are updated at every call,
// the account menu only when its text differs.
void AppDelegate::refreshMenus() {
  if (!actions_) return;
  auto& store = *options_.store;
  shell::MenuState state;
  state.hasUnreadConversations = !store.unreadConversations().empty();
  if (store.account) state.accountName = store.account->name;
  state.prefersNicknames = options_.contacts && options_.contacts->prefersNicknames();
  shell::ApplyValidation(*actions_, state);
  // Without an address book the nickname toggle stays disabled; the rule only sets its check.
  if (auto nick = std::dynamic_pointer_cast<Gio::SimpleAction>(
          actions_->lookup_action(std::string(std::string_view(shell::kActionTogglePreferNicknames).substr(4))))) {
    nick->set_enabled(options_.contacts != nullptr);
  }
  if (!accountMenu_) return;
  auto items = accountMenuItems();
  auto logOut = shell::ValidateAppAction(shell::kActionLogOut, state);
  // Refilled only when something shown changed: a refill rebuilds an open menu's widgets.
  std::string shown = logOut.title.value_or("");
  // An item titled "A" with key "k1" and no subtitle adds a line break, "A", a tab, "k1" and a
  // tab. A change in any of the three parts, or in the order of the items, therefore gives a
  // different string.
  for (const auto& i : items) shown += "\n" + i.title + "\t" + i.accountKey + "\t" + i.subtitle.value_or("");
  if (shown == accountMenuShown_) return;
  accountMenuShown_ = shown;
  shell::FillAccountMenu(*accountMenu_, items, logOut, options_.application);
}

void AppDelegate::toggleActivity() {
  // Made at first use and kept afterwards, so later calls toggle the same window. Without a
  // factory the call does nothing.
  if (!activity_) {
    if (!options_.makeActivityWindow) return;
    activity_ = options_.makeActivityWindow();
    if (options_.application && !activity_->window().get_application()) {
      options_.application->add_window(activity_->window());
    }
  }
  activity_->toggle();
}

// Resetting main_ matters beyond freeing the window: ensureMainWindow, openChat and
// applyConnectionState take null to mean that a new one must be made.
void AppDelegate::closeMainWindow() {
  if (!main_) return;
  main_->window().set_visible(false);
  main_.reset();
}

// Called at every signed-in change, mostly with no login window left. The null it leaves also
// tells a login still in progress that there is nowhere to show its error.
void AppDelegate::closeLoginWindow() {
  if (!login_) return;
  login_->window().set_visible(false);
  login_.reset();
}

}  // namespace app::main
