// AppDelegate: the one object that ties the application together. It starts
// the parts in a fixed order once launching has finished (store
// subscription, core or demo core, then either the demo director or the
// services of a signed-in account), and it switches between the login window
// and the main window as the core reports its connection state:
//
//   - no window until the store's first change of the kind `connection`;
//   - any state but "loggedOut": the login window closes and the main window
//     is shown (created once per signed-in period); the first such state after
//     launch or after a log-out loads the chat list;
//   - "loggedOut": every chat window and the main window close and the login
//     window is shown.
//
// The windows and services come through Options so that tests can hand in
// stand-ins. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "app/shell/accounts.h"
#include "app/shell/menus.h"
#include "app/store/file_work.h"
#include "app/widgets/alert.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace Gio {
class ActionMap;
class Menu;
}  // namespace Gio
namespace Gtk {
class Application;
class Window;
}  // namespace Gtk
namespace app::compose {
class Drafts;
class OutgoingFiles;
}
namespace app::store {
class ChatStore;
}
namespace app::sheets {
class ContactCards;
}
namespace app::system {
class IntentsBus;
class Notifier;
class SpotlightIndex;
class ShareSupport;
}
namespace app::web {
class WebPage;
class ActivityWindowController;
class WebChatImporter;
class WebHistoryImporter;
class WebThemeReader;
}
namespace app::mainwindow {
class MainWindowController;
class ChatWindows;
}  // namespace app::mainwindow

namespace app::main {

using Cookies = std::map<std::string, std::string>;

// What the delegate uses of the login window.
class LoginWindow {
 public:
  virtual ~LoginWindow() = default;
  virtual Gtk::Window& window() = 0;
  // Lets the window hand over cookies again (after a failed login).
  virtual void setDidSubmit(bool value) = 0;
  virtual void setStatus(const std::string& text, bool failure) = 0;
};

class AppDelegate {
 public:
  struct Options {
    store::ChatStore* store = nullptr;       // required
    shell::Accounts* accounts = nullptr;     // required
    mainwindow::ChatWindows* chatWindows = nullptr;  // required
    compose::Drafts* drafts = nullptr;  // the account's unsent texts, emptied at log-out
    compose::OutgoingFiles* outgoing = nullptr;  // the files prepared for sending, removed at log-out
    // Where the log-out and the launch's clean-up remove folders; null: the store's file group.
    store::FileWork folderWork;
    // Started at launch outside demo mode (it opens chats through openChat); emptied at log-out.
    system::Notifier* notifier = nullptr;
    system::IntentsBus* intents = nullptr;  // started at launch, also in demo mode
    // The search index: started on each signed-in state of the main account
    // outside demo mode, cleared when the main account is logged out.
    system::SpotlightIndex* spotlight = nullptr;
    // The recent-chats writer: started as the search index is, stopped when
    // the main account is logged out.
    system::ShareSupport* share = nullptr;
    Gtk::Application* application = nullptr;  // windows join it when given
    bool demoMode = false;
    bool quietLaunch = false;  // the user default "QuietLaunch"
    std::function<std::unique_ptr<mainwindow::MainWindowController>()> makeMainWindow;
    std::function<std::unique_ptr<LoginWindow>(std::function<void(const Cookies&)> onCookies)> makeLoginWindow;
    // Launch steps, in this order after the store subscription: the core (or
    // the demo core); then in demo mode the demo director, otherwise the
    // services of a signed-in account (connection watcher, launcher badge).
    std::function<void()> startCore;
    std::function<void()> startDemoDirector;
    std::function<void()> startServices;
    // Builds and installs the primary menu (first step of the launch).
    std::function<void()> buildMainMenu;
    // The hidden web page: "Restore Encrypted Chats…" shows it; its session
    // is reset (kept data) when the state becomes logged out and (data
    // removed) by the log-out. The command stays disabled without it.
    web::WebPage* webPage = nullptr;
    // Started at the first signed-in state outside demo mode, stopped at "loggedOut".
    web::WebChatImporter* chatImporter = nullptr;
    // Forgets which chats it read at "loggedOut".
    web::WebThemeReader* themeReader = nullptr;
    // The encrypted chats' history: told of each finished restore of the web
    // page (outside demo mode), resumed once after the first load of the
    // chat list outside demo mode, reset at "loggedOut".
    web::WebHistoryImporter* historyImporter = nullptr;
    // The Activity window, made at the first "toggle-activity"; the command
    // stays disabled without it.
    std::function<std::unique_ptr<web::ActivityWindowController>()> makeActivityWindow;
    // The address book: "Prefer Nicknames" shows and switches its setting;
    // the command stays disabled without it.
    sheets::ContactCards* contacts = nullptr;
    // "Check for Updates…": opens the software center's updates page. Without
    // it (no software center installed) the command is not offered, and the
    // primary menu leaves it out.
    std::function<void()> openSoftwareUpdates;
  };

  // The application's own commands ("app." actions without the prefix) that
  // installActions adds. The restore of encrypted chats without a web page,
  // the Activity window without a maker and "Prefer Nicknames" without an
  // address book are added disabled; "Check for Updates…" is added only with
  // a software center.
  static const std::vector<std::string>& ActionNames();

  explicit AppDelegate(Options options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch, once the application has started. Shows no window.
  void didFinishLaunching();

  // Runs at every change of the kind `connection`.
  void applyConnectionState();
  platform::mainloop::Task<> loadChatsAfterLogin();
  void showLoginWindow();
  // The cookies of the web login: another stored account of the same person
  // is switched to (relaunch); otherwise they go to the core's "login".
  void logIn(const Cookies& cookies);

  // Log-out: asks on the active window (else the main window) and then runs
  // performLogOut; without a window it runs at once.
  void logOut();
  platform::mainloop::Task<> performLogOut();
  // The log-out confirmation on screen (an AdwMessageDialog), if any.
  void* logOutDialog() const { return logOutAlert_.dialog(); }

  // Opens a chat from outside the list: a main window is made when there is
  // none (also while logged out), comes forward and selects the chat.
  void openChat(const std::string& threadID, const std::optional<std::string>& messageID = std::nullopt);
  // The application was activated again (a second launch, the launcher) or
  // "Main Window" was chosen: the main window comes back, also after it was
  // closed; while logged out the login window does. Before the first
  // connection state there is neither, and nothing happens.
  void showMainWindow();
  // Brings the main window forward (made when missing) and runs one of its
  // commands there ("newChat", "newMessage"): the launcher's quick-list and a
  // chat window's New Chat and Open Chat.
  void runInMainWindow(const char* command);
  // The account menu's items now (the signed-in accounts).
  std::vector<shell::AccountMenuItem> accountMenuItems() const;
  // The Keyboard Shortcuts window, made afresh from the shortcut table.
  void showShortcuts();
  void showAbout();
  // Links of the orvane:// scheme handed to the application. A link only
  // opens or selects a chat (or moves to the main account, which opens it).
  void openURLs(const std::vector<std::string>& urls);

  // Shows the Activity window (made at the first call) or closes it when shown.
  void toggleActivity();
  web::ActivityWindowController* activityWindow() const { return activity_.get(); }

  // Adds the application's commands to `actions` (the GTK application's
  // action map) and keeps them, with `accountMenu`, validated: after every
  // change of the connection or of the chat list the commands are enabled,
  // checked and retitled by their rules and the account menu is refilled.
  void installActions(Gio::ActionMap& actions, Glib::RefPtr<Gio::Menu> accountMenu = {});
  void refreshMenus();

  mainwindow::MainWindowController* mainWindow() const { return main_.get(); }
  LoginWindow* loginWindow() const { return login_.get(); }
  bool didLoadConversations() const { return didLoadConversations_; }
  const std::optional<shell::ChatToOpen>& spotlightTarget() const { return spotlightTarget_; }
  void setSpotlightTarget(std::optional<shell::ChatToOpen> target) { spotlightTarget_ = std::move(target); }
  // How many times the chat list was asked for (one per signed-in period).
  int chatListLoads() const { return chatListLoads_; }

  // Called with every window the delegate shows, right after showing it.
  std::function<void(Gtk::Window&)> onWindowShown;

 private:
  void show(Gtk::Window& window, bool quiet);
  void closeMainWindow();
  void closeLoginWindow();
  mainwindow::MainWindowController& ensureMainWindow();
  void switchAccount(const std::string& key);  // from the account menu
  void switchAccountTo(const std::string& key);
  Gtk::Window* activeWindow() const;  // the application's active window, else the main window

  Options options_;
  std::unique_ptr<mainwindow::MainWindowController> main_;
  std::unique_ptr<LoginWindow> login_;
  std::vector<platform::mainloop::Subscription> cancellables_;
  bool didLoadConversations_ = false;
  std::optional<shell::ChatToOpen> spotlightTarget_;
  int chatListLoads_ = 0;
  bool historyResumed_ = false;  // the history importer resumes once per process
  std::unique_ptr<web::ActivityWindowController> activity_;
  Gio::ActionMap* actions_ = nullptr;
  Glib::RefPtr<Gio::Menu> accountMenu_;
  std::string accountMenuShown_;  // what the account menu was last filled with
  widgets::AlertHandle logOutAlert_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::main
