#include "app/main/application.h"

#include <adwaita.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/chat/chat_ports.h"
#include "app/chat/chat_search_bar.h"
#include "app/chat/chat_view_controller.h"
#include "app/compose/drafts.h"
#include "app/chat/file_previewer.h"
#include "app/chat/media_viewer_port.h"
#include "app/chat/support_views.h"
#include "app/compose/compose_view.h"
#include "app/compose/new_chat_view.h"
#include "app/compose/new_message_view.h"
#include "app/sheets/members_view.h"
#include "app/sheets/pinned_messages_view.h"
#include "app/compose/outgoing_files.h"
#include "app/bridge/core_bridge.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/shell/demo_director.h"
#include "app/shell/demo_mode.h"
#include "app/shell/dock_badge.h"
#include "app/main/call_picture.h"
#include "app/main/login_module.h"
#include "app/main/new_chat.h"
#include "app/main/shortcuts.h"
#include "app/main/software_center.h"
#include "app/main/web_services.h"
#include "app/shell/menu_bar.h"
#include "app/shell/menus.h"
#include "app/shell/migration.h"
#include "app/shell/relaunch.h"
#include "app/sheets/chat_export.h"
#include "app/sheets/contact_cards.h"
#include "app/sheets/eds_address_book.h"
#include "app/sheets/media_viewer.h"
#include "app/sheets/emoji_input.h"
#include "app/sheets/reaction_menu.h"
#include "app/sheets/reactions_view.h"
#include "app/sheets/tesseract_image_analyzer.h"
#include "app/sidebar/conversation_list_view.h"
#include "app/images/file_names.h"
#include "app/cells/call_card_view.h"
#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/main/build_info.h"
#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/text/date_texts.h"
#include "app/store/chat_store.h"
#include "app/system/notification_settings.h"
#include "app/system/notifications_off_alert.h"
#include "app/system/intents_bus.h"
#include "app/system/notifier.h"
#include "app/widgets/failure_alert.h"
#include "app/system/share_support.h"
#include "app/system/spotlight_index.h"
#include "search_provider/search_index.h"
#include "app/web/call_manager.h"
#include "app/web/activity_window.h"
#include "app/web/call_window.h"
#include "app/web/shared_web_page.h"
#include "app/web/history_import_run.h"
#include "app/web/web_capture.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_history_importer.h"
#include "app/web/web_module.h"
#include "app/web/web_process_memory.h"
#include "app/web/web_theme_reader.h"
#include "app/web/web_dom_inspector.h"
#include "platform/loader/loader.h"
#include "platform/mime/registry.h"
#include "app/store/connection_watcher.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/adw_window.h"
#include "platform/ui/input_activity.h"
#include "platform/ui/screenshot.h"

// The program's own data (orvane.gresource.xml), built into it.
extern "C" void orvane_register_resource(void);

namespace app::main {

namespace fs = std::filesystem;

bool IsAppLink(std::string_view argument) {
  constexpr std::string_view scheme = "orvane:";
  if (argument.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(argument[i])) != scheme[i]) return false;
  }
  return true;
}

std::optional<std::string> WhyUnwritable(const fs::path& folder) {
  fs::path at = folder;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path() && at != at.parent_path()) at = at.parent_path();
  if (!fs::is_directory(at, ec)) return std::string(std::strerror(ENOTDIR));
  if (::access(at.c_str(), W_OK | X_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::string UnwritableHeading(const fs::path& folder) {
  return std::string(kApplicationName) + " can't save its data in " + folder.string();
}

std::string UnwritableDetail(const std::string& why) {
  return why + ". Make sure the folder can be made and written to, then open " + kApplicationName + " again.";
}

ParsedArguments ParseArguments(const std::vector<std::string>& argv, shell::UserFolders folders) {
  ParsedArguments out;
  out.options.folders = std::move(folders);
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0 || !IsAppLink(argv[i])) out.options.argv.push_back(argv[i]);
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (IsAppLink(a)) {
      out.options.links.push_back(a);
      continue;
    }
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argv.size() || argv[i + 1].empty()) return std::nullopt;
      return argv[++i];
    };
    if (a == "--demo" || a == "--screenshot") {
      auto v = value();
      if (!v) {
        out.error = a + " needs a value";
        return out;
      }
      (a == "--demo" ? out.options.demoFolder : out.options.screenshot) = fs::path(*v);
    } else if (a == "--launcher-action") {
      auto v = value();
      bool known = false;
      for (const auto& q : shell::QuickList()) known = known || (v && *v == q.id);
      if (!known) {
        out.error = "--launcher-action needs one of the launcher's actions";
        return out;
      }
      out.options.launcherAction = *v;
    } else if (a == "--quit-after-first-frame") {
      out.options.quitAfterFirstFrame = true;
    } else {
      out.error = "unknown argument: " + a;
      return out;
    }
  }
  if (out.options.screenshot && !out.options.demoFolder) out.error = "--screenshot needs --demo";
  // A relaunch repeats the options, not the one-off launcher action.
  auto& kept = out.options.argv;
  for (auto it = kept.begin(); it != kept.end();) {
    if (*it == "--launcher-action" && it + 1 != kept.end()) {
      it = kept.erase(it, it + 2);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

// One line on standard output: what the store and the notifier report.
void PrintLine(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// A demo has no signed-in web page to place calls on.
constexpr char kNoCallsInDemoMode[] = "Calls aren't available in demo mode";

// Makes the program's data reachable: the application icon comes from the
// program itself, not from an installed icon theme.
void InstallProgramData() {
  static const bool registered = [] {
    orvane_register_resource();
    return true;
  }();
  (void)registered;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
  gchar** paths = gtk_icon_theme_get_resource_path(theme);
  bool present = false;
  for (gchar** p = paths; p && *p; ++p) present = present || std::string_view(*p) == kIconResourcePath;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_add_resource_path(theme, kIconResourcePath);
}

// Deletes a forgotten account's persistent website data store (its folder
// of web data and caches); the UUID is a checked canonical text.
platform::mainloop::Task<> RemoveWebStore(fs::path library, std::string uuid) {
  std::error_code ec;
  fs::remove_all(shell::WebStoreDirectory(library, kApplicationID, uuid), ec);
  co_return;
}

// In the login window's place when its module could not be loaded (a broken
// installation): says so, so that the person is not left without a window.
class MissingLoginWindow : public LoginWindow {
 public:
  explicit MissingLoginWindow(const std::string& why) {
    window_.set_title("Log in to Zedadorad");
    window_.set_default_size(480, 200);
    label_.set_text(why);
    label_.set_wrap(true);
    label_.set_margin(24);
    window_.setBody(&label_);
  }
  Gtk::Window& window() override { return window_; }
  void setDidSubmit(bool) override {}
  void setStatus(const std::string&, bool) override {}

 private:
  platform::ui::HeaderBarWindow window_;
  Gtk::Label label_;
};

}  // namespace

// What the demo director's commands act on. Commands for views that the
// application does not have yet (the account menu) do nothing.
class DemoWindows : public shell::DemoTarget {
 public:
  DemoWindows(AppDelegate& delegate, mainwindow::ChatWindows& chats, shell::DemoCore& demo)
      : delegate_(delegate), chats_(chats), demo_(demo) {}
  void setAppearance(bool dark) override {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                       dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
  }
  void setWindowSize(double width, double height) override {
    Gtk::Window* w = keyWindow();
    if (!w) return;
    // GTK 4 leaves placing the window to the desktop: it is not centred here.
    w->set_default_size(static_cast<int>(width), static_cast<int>(height));
  }
  void moveSidebar(double position) override {
    if (auto* m = delegate_.mainWindow()) m->setSidebarPosition(static_cast<int>(position));
  }
  void selectChat(const std::string& threadID) override {
    if (auto* m = delegate_.mainWindow()) m->openConversation(threadID);
  }
  void showFilter(model::ConversationFilter filter) override {
    if (auto* m = delegate_.mainWindow()) m->activate("selectFilter", static_cast<int>(filter));
  }
  void emitTyping(const std::string& threadID, const std::string& senderID, bool typing) override {
    demo_.emitTyping("typing", model::TypingEvent{threadID, senderID, typing});
  }
  void find(const std::string& text) override {
    auto* pane = keyPane();
    if (!pane) return;
    pane->showSearch();
    pane->searchBar().searchField().set_text(text);
  }
  void endFind() override {
    if (auto* pane = keyPane()) pane->endSearch();
  }
  void tapback(const std::string& messageID) override {
    if (auto* pane = keyPane()) pane->tapback(messageID);
  }
  void toggleEdits(const std::string& messageID) override {
    if (auto* pane = keyPane()) pane->toggleEditHistory(messageID);
  }
  void openChatWindow(const std::string& threadID) override { chats_.open(threadID); }
  void popUpAccountMenu(double) override {}
  void closeWindows() override { chats_.closeAll(); }
  void presentMembers() override {
    if (auto* m = delegate_.mainWindow()) m->presentMembersSheet();
  }
  void showIncomingCall(const std::string& threadID) override {
    if (onCall) onCall(threadID);
  }
  // The demo's incoming call for a chat.
  std::function<void(const std::string&)> onCall;
  void activate() override {
    if (auto* m = delegate_.mainWindow()) m->bringToFront();
  }

 private:
  Gtk::Window* keyWindow() {
    for (const auto& id : chats_.threadIDs()) {
      auto* c = chats_.find(id);
      if (c && c->window().is_active()) return &c->window();
    }
    auto* m = delegate_.mainWindow();
    return m ? &m->window() : nullptr;
  }
  // The chat pane of the window in front.
  chat::ChatViewController* keyPane() {
    for (const auto& id : chats_.threadIDs()) {
      auto* c = chats_.find(id);
      if (c && c->window().is_active()) return dynamic_cast<chat::ChatViewController*>(c->chatPane());
    }
    auto* m = delegate_.mainWindow();
    return m ? dynamic_cast<chat::ChatViewController*>(m->chatPane()) : nullptr;
  }
  AppDelegate& delegate_;
  mainwindow::ChatWindows& chats_;
  shell::DemoCore& demo_;
};

struct Application::Impl {
  Impl(platform::mainloop::Env& e, LaunchOptions o, Gtk::Application* g)
      : env(e),
        options(std::move(o)),
        gtk(g),
        relauncher(options.argv, [this] { quit(); }) {}

  void quit() {
    quitting = true;
    if (owner->onQuit) owner->onQuit();
    if (gtk) gtk->quit();
  }

  Application* owner = nullptr;
  platform::mainloop::Env& env;
  LaunchOptions options;
  Gtk::Application* gtk;
  // The run's user defaults: the application's domain, or in demo mode the
  // demo folder's own (a demo run never writes the real one).
  platform::defaults::Defaults defaults;
  shell::Relauncher relauncher;
  std::optional<fs::path> demoFolder;
  bool quietLaunch = false;
  std::unique_ptr<shell::Accounts> accounts;
  std::unique_ptr<shell::DemoCore> demo;
  std::unique_ptr<bridge::CoreBridge> bridge;
  // The address book (the desktop's; in demo mode an empty one in memory)
  // and the contact cards over it; they outlive the store that reads them.
  std::unique_ptr<sheets::AddressBook> addressBook;
  std::unique_ptr<sheets::ContactCards> contacts;
  std::unique_ptr<sheets::ContactCardsPort> contactsPort;
  // The files prepared for sending, in the account's outgoing folder.
  std::unique_ptr<compose::OutgoingFiles> outgoing;
  std::unique_ptr<chat::DesktopFilePreviewer> filePreviewer;
  // The process's picture cache, once configureMedia has set it up over the account's folder.
  images::ImageCache* imageCache = nullptr;
  // Text and codes in the media viewer's pictures; its worker stops with the application.
  std::shared_ptr<sheets::TesseractImageAnalyzer> imageAnalyzer;
  // The store's paging asks the history importer, made after the store.
  StoreHistoryImporter storeHistory;
  std::unique_ptr<store::ChatStore> store;
  // What every chat pane shares: the drafts, the time of the last input in
  // any window, the web services and the notifier.
  compose::Drafts drafts;
  platform::ui::InputActivity input;
  AppWebServices web;
  // The hidden web page; its web view (the module orvane-web.so) is made on its first start.
  web::ProcWebProcessMemory webProcessMemory;
  // Page capture (developer builds), made with the first web view; it outlives the page.
  std::unique_ptr<web::WebCapture> capture;
  std::unique_ptr<web::SharedWebPage> webPage;
  // The encrypted chats of the web chat list, and the encrypted chats' themes, through the page.
  std::unique_ptr<web::WebChatImporter> chatImporter;
  std::unique_ptr<web::WebThemeReader> themeReader;
  // The encrypted chats' history through the page, one chat at a time.
  std::unique_ptr<web::WebHistoryRun> historyRun;
  std::unique_ptr<web::WebHistoryImporter> historyImporter;
  std::unique_ptr<AppWebImporters> importers;
  // Developer diagnostics around the page (see web_dom_inspector.h); gone before the page.
  std::unique_ptr<web::WebDOMInspector> inspector;
  // Calls through the hidden page, and the chat cards' port to them.
  std::unique_ptr<web::CallManager> calls;
  std::unique_ptr<cells::CallManager> callPort;
  std::unique_ptr<platform::notify::ApplicationNotificationCenter> notificationCenter;
  // Encodes the notifications' pictures; it outlives the notifier.
  std::unique_ptr<images::JobQueue> notificationPictures;
  std::unique_ptr<system::Notifier> notifier;
  std::unique_ptr<system::IntentsBus> ownIntents;  // automation on the desktop bus, unless the entry gave one
  system::IntentsBus* intents() const { return options.intents ? options.intents : ownIntents.get(); }
  // The desktop search's index file and its writer (none in demo mode).
  std::unique_ptr<system::SqliteIndexBackend> searchIndex;
  std::unique_ptr<system::SpotlightIndex> spotlight;
  std::unique_ptr<system::ShareSupport> share;  // the recent chats for the widget (none in demo mode)
  std::unique_ptr<mainwindow::ChatWindows> chatWindows;
  std::unique_ptr<store::ConnectionWatcher> watcher;
  std::unique_ptr<shell::LauncherEntry> launcher;
  std::unique_ptr<shell::DockBadge> badge;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<DemoWindows> demoWindows;
  std::unique_ptr<shell::DemoDirector> director;
  // The primary menu of every window's header bar, with its account and Chat submenus.
  shell::PrimaryMenu primaryMenu = shell::BuildPrimaryMenu(shell::MainMenu(kApplicationName));
  bool launched = false;
  platform::mainloop::Subscription menuChanges;
  // The "Open Chat" sheet while it is in use, refolded on chat-list changes.
  std::unique_ptr<compose::NewMessageViewController> openChatSheet;
  std::unique_ptr<compose::NewChatViewController> newChatSheet;
  std::unique_ptr<NewChatOpener> newChatOpener;  // what the New Chat sheet chose, opened or told
  // The members and pinned-message sheets of the chat they were opened for.
  std::unique_ptr<sheets::MembersViewController> membersSheet;
  std::unique_ptr<sheets::PinnedMessagesViewController> pinnedSheet;
  platform::mainloop::Subscription openChatChanges;
  // Export Chat: made at its first use; its exports run in their own scope.
  std::unique_ptr<sheets::ChatExport> chatExport;
  platform::mainloop::TaskScope exportTasks;
  // The data folder that can't be written to, and why: the launch reports it
  // and quits instead of starting anything.
  std::optional<std::pair<fs::path, std::string>> unwritable;
  widgets::AlertHandle unwritableAlert;
  bool firstFrameSeen = false;
  bool quitting = false;
  bool anyWindowActive = false;
  // --quit-after-first-frame: the hook that sees the first window's surface
  // render, and the quit that follows that render.
  guint renderSignal = 0;
  gulong renderHook = 0;
  GdkSurface* firstSurface = nullptr;
  std::optional<platform::mainloop::Env::Id> quitAfterRender;
  // --screenshot: the wait for the main window and its pictures, then the picture.
  std::unique_ptr<platform::ui::ScreenshotWhenReady> screenshot;

  // Exports a chat the store knows, with the active window as the dialog's parent.
  void exportChat(const std::string& threadID) {
    auto conversation = store->conversation(threadID);
    if (!conversation) return;
    if (!chatExport) {
      sheets::ChatExport::Options eo;
      eo.store = store.get();
      eo.dates = &app::text::DateTexts::Shared();
      chatExport = std::make_unique<sheets::ChatExport>(env, std::move(eo));
    }
    exportTasks.Spawn(chatExport->exportChat(threadID, *conversation, gtk ? gtk->get_active_window() : nullptr));
  }

  // Whether the last network path was usable; none before any report (and in demo mode).
  std::optional<bool> lastPathSatisfied() const {
    if (!watcher || !watcher->lastPath()) return std::nullopt;
    return watcher->lastPath()->satisfied;
  }
  void buildMainMenu();
  std::unique_ptr<mainwindow::ChatPane> makeChatPane();
  void makeWebPage();
  void makeCalls();
  void presentMembers(Gtk::Window& parent, const std::string& threadID, const std::string& webSiteOrigin) {
    sheets::MembersViewController::Options o;
    o.store = store.get();
    o.images = imageCache;
    o.threadID = threadID;
    o.webSiteOrigin = webSiteOrigin;
    o.openChat = [this](const std::string& id) {
      if (delegate) delegate->openChat(id);
    };
    membersSheet = std::make_unique<sheets::MembersViewController>(env, std::move(o));
    membersSheet->present(parent);
  }
  // A pick reveals the message in `pane`, loading older pages as far as needed.
  void presentPinned(Gtk::Window& parent, const std::string& threadID, mainwindow::ChatPane* pane) {
    sheets::PinnedMessagesViewController::Options o;
    o.store = store.get();
    o.images = imageCache;
    o.threadID = threadID;
    pinnedSheet = std::make_unique<sheets::PinnedMessagesViewController>(std::move(o));
    pinnedSheet->onReveal = [pane](const std::string& messageID) {
      if (pane) pane->reveal(messageID, true);
    };
    pinnedSheet->present(parent);
  }
  void makeImporters();
  void openAccounts();
  void makeCoreAndStore();
  void configureMedia();
  void makeSearchAndShare();
  void makeChatWindows();
  void makeDelegate();
  void makeNewChatOpener();
  std::unique_ptr<mainwindow::MainWindowController> makeMainWindow();
  void startDemoDirector();
  void quitAfterFirstRender(Gtk::Window& window);
  void startServices();
  void makeNotifier();
  void watchActivation();
  void quitWithTheLastDemoWindow();
  void refreshMenuTitles();
  void saveScreenshot();
};

// The page lives in the host slot of the chat pane made last and tells the
// panes when its restore window closed; its website data store is the
// account's (removed with a forgotten account), its content rules in the
// account's folder.
void Application::Impl::makeWebPage() {
  web::SharedWebPageOptions o;
  o.processMemory = &webProcessMemory;
  o.core = bridge.get();
  o.defaults = &defaults;
  o.dataVersionKey = accounts->accountScopedKey("WebDataVersion");
  o.demoMode = demoFolder.has_value();
  o.currentHost = [this] { return web.invisibleHost; };
  o.onWindowClosed = [this] { web.windowClosed.Publish(); };
  o.onPageLoaded = [this] {
    if (inspector && webPage) inspector->pageLoaded(*webPage);
  };
  o.makeBackend = [this]() -> platform::Result<std::unique_ptr<web::PageBackend>> {
    auto make = web::LoadWebModule(platform::loader::ProgramDirectory() / web::kWebModuleFile);
    if (!make) return platform::Fail(make.error());
    web::WebKitPageOptions wo;
    fs::path store = shell::WebStoreDirectory(options.folders.data, kApplicationID, accounts->activeWebStoreID());
    wo.dataDirectory = store / "Data";
    wo.cacheDirectory = store / "Caches";
    wo.rulesDirectory = accounts->dataDirectory() / "ContentRules";
    wo.developerExtras = web::kDeveloperBuild && defaults.Bool("WebCapture").value_or(false);
    wo.networkLog = defaults.Bool("WebNetLog").value_or(false);
    wo.placeInHost = [](Gtk::Widget* host, Gtk::Widget* view) {
      if (auto* slot = dynamic_cast<chat::WebHostSlot*>(host)) slot->host(view);
    };
    std::unique_ptr<web::WebKitPage> page((*make)(&wo));
    if (!capture) capture = std::make_unique<web::WebCapture>(accounts->dataDirectory());
    capture->install(*page, defaults);
    if (calls) {
      page->addMessageHandler("orvaneCall", web::ScriptWorld::page,
                              [this](const std::string& body) { calls->handleMessage(body); });
      page->addMessagingScript("orvaneCall", web::ScriptWorld::page, web::CallHookScript());
      web::CallDelegate cd;
      cd.popup = [this](bool hidden, const std::string& url, bool gesture) {
        return calls->windowForPopup(hidden, url, gesture);
      };
      cd.closed = [this](const void* view) { calls->viewClosed(view); };
      cd.allowMedia = [this](const void* view, const std::string& origin) { return calls->allowsMedia(view, origin); };
      cd.windowOf = [this](const void* view) { return calls->windowOf(view); };
      page->setCallDelegate(std::move(cd));
    }
    return std::unique_ptr<web::PageBackend>(std::move(page));
  };
  webPage = std::make_unique<web::SharedWebPage>(env, std::move(o));
  web::WebDOMInspectorOptions io;
  io.defaults = &defaults;
  io.dataDirectory = [this] {
    return bridge && !bridge->dataDirectory().empty() ? bridge->dataDirectory() : accounts->dataDirectory();
  };
  io.chatOpened = [this](const std::string& threadID) {
    if (historyImporter) historyImporter->chatOpened(threadID);
  };
  io.postTestNotifications = [this] {
    if (notifier) notifier->postTestNotifications();
  };
  io.windows = [this] {
    std::vector<Gtk::Window*> windows;
    if (gtk) windows = gtk->get_windows();
    return windows;
  };
  inspector = std::make_unique<web::WebDOMInspector>(env, std::move(io));
  webPage->isChatShown = [this](const std::string& threadID) { return web.isChatShown && web.isChatShown(threadID); };
}

namespace {
struct CallPort : cells::CallManager {
  web::CallManager* calls;
  explicit CallPort(web::CallManager* c) : calls(c) {}
  void startCall(const std::string& threadID, bool isVideo) override { calls->startCall(threadID, isVideo); }
};
}  // namespace

// Calls place and answer through the hidden page; the notification's buttons
// run "app.answer-call" with the notification's token and the button's index.
void Application::Impl::makeCalls() {
  web::CallManagerOptions o;
  o.page = webPage.get();
  o.notifications = notificationCenter.get();
  o.conversation = [this](const std::string& id) { return store->conversation(id); };
  o.conversations = [this] { return std::vector<model::Conversation>(store->conversations.begin(), store->conversations.end()); };
  o.webThreadPath = [this](std::string id) { return store->webThreadPath(std::move(id)); };
  o.makeWindow = [this](const std::string& title) {
    return std::make_unique<web::CallWindowController>(title, &defaults);
  };
  o.activate = [this] {
    if (gtk) {
      if (auto* w = gtk->get_active_window()) w->present();
    }
  };
  o.log = [b = bridge.get()](const std::string& line) { b->log(line); };
  o.openInBrowser = [this](const std::string& url) {
    widgets::OpenInDefaultApplication(gtk ? gtk->get_active_window() : nullptr, url, "this link");
  };
  o.callerPicture = [this](const std::optional<std::string>& imageURL, const std::optional<model::Conversation>& chat) {
    system::SharePictures pictures;
    if (store->account) pictures.accountID = store->account->id;
    pictures.memoryImage = [c = imageCache](const std::string& url) { return c->cachedImage(url); };
    return CallerPicturePNG(pictures, imageURL, chat);
  };
  calls = std::make_unique<web::CallManager>(env, std::move(o));
  callPort = std::make_unique<CallPort>(calls.get());
  webPage->hasCallActivity = [c = calls.get()] { return c->hasCallActivity(); };
  if (gtk) {
    auto answer = Gio::SimpleAction::create("answer-call", Glib::VariantType("as"));
    answer->signal_activate().connect([c = calls.get()](const Glib::VariantBase& value) {
      if (!value.is_of_type(Glib::VariantType("as"))) return;
      auto target = Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(value).get();
      if (target.size() != 2) return;
      int64_t index = 0;
      auto [end, ec] = std::from_chars(target[1].data(), target[1].data() + target[1].bytes(), index);
      if (ec != std::errc() || end != target[1].data() + target[1].bytes()) return;
      c->answerFromNotification(target[0], index);
    });
    gtk->add_action(answer);
  }
}

void Application::Impl::makeImporters() {
  auto accountID = [this]() -> std::optional<std::string> {
    return store->account ? std::optional<std::string>(store->account->id) : std::nullopt;
  };
  web::WebChatImporter::Options io;
  io.page = webPage.get();
  io.core = bridge.get();
  io.defaults = &defaults;
  io.listedChatsKey = accounts->accountScopedKey("WebListedChats");
  io.accountID = accountID;
  chatImporter = std::make_unique<web::WebChatImporter>(env, std::move(io));
  web::WebThemeReader::Options ro;
  ro.page = webPage.get();
  ro.core = bridge.get();
  ro.accountID = accountID;
  themeReader = std::make_unique<web::WebThemeReader>(std::move(ro));
  web::WebHistoryRun::Options hr;
  hr.page = webPage.get();
  hr.core = bridge.get();
  hr.accountID = accountID;
  historyRun = std::make_unique<web::WebHistoryRun>(env, std::move(hr));
  web::WebHistoryImporter::Options ho;
  ho.defaults = &defaults;
  ho.run = historyRun.get();
  ho.accountKey = accounts->activeAccountKey();
  ho.demoMode = demoFolder.has_value();
  ho.page = webPage.get();
  ho.readChatList = [this] { return chatImporter->runNow(0); };
  ho.chatListBusy = [this] { return chatImporter->stage().has_value(); };
  ho.conversations = [this] {
    return std::vector<model::Conversation>(store->conversations.begin(), store->conversations.end());
  };
  ho.log = [b = bridge.get()](const std::string& line) { b->log(line); };
  historyImporter = std::make_unique<web::WebHistoryImporter>(env, std::move(ho));
  storeHistory.attach(historyImporter.get());
  web.attach(historyImporter.get(), chatImporter.get(), themeReader.get());
  importers = std::make_unique<AppWebImporters>(*chatImporter, *historyImporter);
}

// The windows show the primary menu in their header bars (no menu bar);
// every shortcut of the table is an application accelerator (the accounts'
// are set as the account menu is filled).
void Application::Impl::buildMainMenu() {
  if (!gtk) return;
  menuChanges = store->changes.Subscribe([this](const store::ChatStore::Change&) { refreshMenuTitles(); });
  InstallShortcuts(*gtk, ApplicationShortcuts(shell::MainMenu(kApplicationName), {}));
  gtk->add_action("quit", [this] { quit(); });
  delegate->installActions(*gtk, primaryMenu.account);
}

std::unique_ptr<mainwindow::ChatPane> Application::Impl::makeChatPane() {
  chat::ChatViewController::Options o;
  o.store = store.get();
  o.images = imageCache;
  o.imageCache = imageCache;
  o.linkPreviews = &cells::sharedLinkPreviews();
  o.mapSnapshots = &cells::sharedMapSnapshots();
  o.callManager = callPort.get();
  o.dateTexts = &app::text::DateTexts::Shared();
  o.mediaViewer = &sheets::MediaViewer::shared();
  o.filePreviewer = filePreviewer.get();
  o.web = &web;
  o.notifier = notifier.get();
  o.input = &input;
  o.addressBook = contactsPort.get();
  o.openChat = [this](const std::string& threadID) {
    if (delegate) delegate->openChat(threadID);
  };
  o.showReactionsList = [this](const std::vector<chat::ReactionEntry>& entries, Gtk::Widget& badge) {
    std::vector<sheets::ReactionsViewController::Entry> list;
    for (const auto& e : entries) list.push_back({e.emoji, e.name, e.avatarURL, e.date});
    sheets::ReactionsViewController::show(std::move(list), badge, app::text::DateTexts::Shared(), *imageCache);
  };
  o.makeReactionMenu = [this](const std::optional<std::string>& selected,
                              std::function<void(const std::string&)> onPick,
                              std::function<void()> onMore) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<sheets::ReactionMenuView>(env, selected, std::move(onPick), std::move(onMore), defaults);
  };
  o.showEmojiInput = [this](Gtk::Widget& anchor, std::function<void(const std::string&)> onPick) {
    sheets::EmojiInputViewController::show(env, anchor, defaults, std::move(onPick));
  };
  compose::ComposeView::Options composer;
  composer.outgoing = outgoing.get();
  composer.defaults = &defaults;
  composer.linkPreviews = &cells::sharedLinkPreviews();
  composer.spellChecker = &compose::sharedSpellChecker();
  o.composer = std::make_unique<compose::ComposeView>(env, drafts, *imageCache, std::move(composer));
  return std::make_unique<chat::ChatViewController>(env, std::move(o));
}

// The application "becomes active" when one of its windows takes the focus
// while none of them had it; the connection watcher then asks for a reconnect.
void Application::Impl::watchActivation() {
  gtk->signal_window_added().connect([this](Gtk::Window* window) {
    input.watch(window->gobj());
    window->property_is_active().signal_changed().connect([this] {
      bool active = false;
      for (auto* w : gtk->get_windows()) active = active || w->is_active();
      if (active && !anyWindowActive && watcher) watcher->didBecomeActive();
      anyWindowActive = active;
      refreshMenuTitles();
    });
  });
}

// The primary menu's titles that follow the window in front: "Mark as Read"
// or "Mark as Unread" for the chat it shows.
void Application::Impl::refreshMenuTitles() {
  if (!primaryMenu.menu || !delegate || !chatWindows || !store) return;
  std::optional<std::string> title;
  for (const auto& id : chatWindows->threadIDs()) {
    auto* c = chatWindows->find(id);
    if (!c || !c->window().is_active()) continue;
    auto conversation = store->conversation(id);
    title = mainwindow::validateChatWindowMenuItem("toggleUnread", conversation ? &*conversation : nullptr).title;
  }
  if (!title) {
    if (auto* m = delegate->mainWindow()) title = m->validate("toggleUnread").title;
  }
  if (title) shell::SetItemTitle(*primaryMenu.menu, "win.toggleUnread", *title);
}

// In demo mode there is no way back to a window once the last one is
// closed (windows only hide when closed): the application quits then.
void Application::Impl::quitWithTheLastDemoWindow() {
  gtk->signal_window_added().connect([this](Gtk::Window* window) {
    input.watch(window->gobj());
    window->property_visible().signal_changed().connect([this, window] {
      if (window->get_visible() || quitting) return;
      for (auto* w : gtk->get_windows()) {
        if (w->get_visible()) return;
      }
      quit();
    });
  });
}

// The notifier; the delegate starts it outside demo mode.
void Application::Impl::makeNotifier() {
  auto* b = bridge.get();
  auto report = [b](std::string line) {
    std::printf("%s\n", line.c_str());
    b->log(std::move(line));
  };
  platform::notify::ApplicationNotificationCenter::Options co;
  co.application = gtk ? G_APPLICATION(gtk->gobj()) : nullptr;
  co.iconFailed = [report](const platform::Error& e) { report("Notifier: image attachment failed: " + e.Text()); };
  notificationCenter = std::make_unique<platform::notify::ApplicationNotificationCenter>(std::move(co));
  system::Notifier::Options no;
  no.store = store.get();
  no.center = notificationCenter.get();
  no.defaults = &defaults;
  notificationPictures = std::make_unique<images::JobQueue>("notification pictures", 1);
  no.pictures = system::Notifier::cachedPictures(*imageCache, *notificationPictures);
  no.coreLog = [b](std::string_view line) { b->log(std::string(line)); };
  no.standardOutput = PrintLine;
  no.actions = gtk ? G_ACTION_MAP(gtk->gobj()) : nullptr;
  // Allowed where GNOME has no switch for the program.
  no.notificationsAllowed = [id = std::string(kApplicationID) + ".desktop"] {
    return system::GnomeNotificationsEnabled(id).value_or(true);
  };
  no.showNotificationsOffAlert = [this] {
    std::vector<Gtk::Window*> windows;
    if (gtk) windows = gtk->get_windows();
    auto* main = delegate && delegate->mainWindow() ? &delegate->mainWindow()->window() : nullptr;
    std::function<void()> open;
    if (system::GnomeSettingsInstalled()) open = system::OpenGnomeNotificationSettings;
    return system::ShowNotificationsOffAlert(system::AlertParent(main, windows),
                                             {&defaults, kApplicationName, std::move(open)});
  };
  notifier = std::make_unique<system::Notifier>(this->env, std::move(no));
  system::IntentEnvironment env{{store.get(), [a = accounts.get()] { return a->isMainAccount(); }},
                                [o = outgoing.get()] { return o->makeOutgoingFolder(); }};
  auto log = [report](std::string_view line) { report(std::string(line)); };
  if (options.intents) {
    options.intents->attach(std::move(env), notificationCenter.get(), std::move(log));
    return;
  }
  if (!gtk) return;
  system::IntentsBus::Options io;
  io.application = G_APPLICATION(gtk->gobj());
  io.env = std::move(env);
  io.center = notificationCenter.get();
  io.log = std::move(log);
  ownIntents = std::make_unique<system::IntentsBus>(this->env, std::move(io));
}

void Application::Impl::startServices() {
  watcher = std::make_unique<store::ConnectionWatcher>(*store);
  watcher->start();
  launcher = std::make_unique<shell::LauncherEntry>(kLauncherURI);
  auto* s = store.get();
  auto* entry = launcher.get();
  badge = std::make_unique<shell::DockBadge>(
      shell::DockBadge::Source{[s]() -> const model::OrderedChats& { return s->conversations; },
                               [s](const std::string& id) { return s->unseenReactions.contains(id); }},
      [entry](const std::optional<std::string>& label) { entry->SetLabel(label); });
  badge->start([s](std::function<void()> handler) {
    return s->changes.Subscribe([handler = std::move(handler)](const store::ChatStore::Change& c) {
      using Kind = store::ChatStore::Change::Kind;
      if (c.kind == Kind::connection || c.kind == Kind::conversations) handler();
    });
  });
}

// The calling (main) thread's CPU time since the process started, on
// standard output for the cold-start benchmark.
namespace {
void PrintFirstFrameCPU() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  std::printf("first-frame main-cpu-ms=%.1f\n",
              static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6);
  std::fflush(stdout);
}
}  // namespace

// Quits once `window` has drawn its first frame: its surface's "render"
// signal is seen (the hook runs as the frame is drawn), and the quit comes
// on the main loop right after that drawing has finished.
void Application::Impl::quitAfterFirstRender(Gtk::Window& window) {
  firstSurface = gtk_native_get_surface(GTK_NATIVE(window.gobj()));
  renderSignal = g_signal_lookup("render", GDK_TYPE_SURFACE);
  if (!firstSurface || !renderSignal) {
    // The second tick comes after the first frame was drawn.
    platform::ui::AfterFrames(window, 2, [this] {
      PrintFirstFrameCPU();
      quit();
    });
    return;
  }
  renderHook = g_signal_add_emission_hook(
      renderSignal, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* d = static_cast<Impl*>(data);
        if (g_value_get_object(&params[0]) != d->firstSurface) return TRUE;  // another window's: keep waiting
        d->renderHook = 0;
        PrintFirstFrameCPU();
        d->quitAfterRender = d->env.idle(G_PRIORITY_DEFAULT_IDLE, [d] {
          d->quitAfterRender.reset();
          d->quit();
        });
        return FALSE;  // the hook is removed
      },
      this, nullptr);
}

// The picture is taken once the main window is mapped (a large demo may show
// it only after the first command file) and the pictures in view have been
// decoded; each wait is bounded, so a picture that never loads delays it by
// a few seconds at most.
void Application::Impl::saveScreenshot() {
  if (!options.screenshot) {
    if (owner->onScreenshot) owner->onScreenshot(std::nullopt);
    quit();
    return;
  }
  platform::ui::ScreenshotWhenReady::Options o;
  o.window = [this]() -> Gtk::Window* {
    auto* m = delegate->mainWindow();
    return m ? &m->window() : nullptr;
  };
  o.busy = [c = imageCache] { return c->loadsUnderWay() > 0; };
  screenshot = std::make_unique<platform::ui::ScreenshotWhenReady>(
      *options.screenshot, std::move(o), [this, file = *options.screenshot](bool saved) {
        if (owner->onScreenshot) owner->onScreenshot(saved ? std::optional<fs::path>(file) : std::nullopt);
        quit();
      });
}

// The defaults (the demo's own in demo mode) and the accounts; the data
// folders are checked, and migrated into, before anything is written there.
void Application::Impl::openAccounts() {
  const auto& folders = options.folders;
  {
    platform::defaults::Defaults user(platform::defaults::Defaults::FileFor(folders.config, kApplicationID));
    demoFolder = options.demoFolder ? options.demoFolder : shell::DemoDataDirectory(user, folders.home);
    defaults = demoFolder ? platform::defaults::Defaults(shell::DemoDefaultsFile(*demoFolder)) : std::move(user);
  }
  // A run killed while it wrote its defaults left a temporary file beside them.
  for (const auto& file : {platform::defaults::Defaults::FileFor(folders.config, kApplicationID), defaults.file()}) {
    (void)platform::defaults::RemoveLeftoverTemporaryFiles(file);
  }
  quietLaunch = defaults.Bool("QuietLaunch").value_or(false);
  accounts = std::make_unique<shell::Accounts>(
      shell::Accounts::Options{&defaults, folders.data, demoFolder, [this] { relauncher.request(); },
                               [library = folders.data](std::string uuid) { return RemoveWebStore(library, uuid); },
                               nullptr});
  // A data folder that can't be written to is found before anything is moved
  // or written: the base folder before the migration fills it, the account's
  // own after (the migration may bring the accounts along).
  auto checkFolder = [this](const fs::path& folder) {
    if (unwritable) return;
    if (auto why = WhyUnwritable(folder)) unwritable.emplace(folder, *why);
  };
  checkFolder(accounts->accountsBaseDirectory());
  if (unwritable) {
    // The run only reports it: not even the defaults are written (an accounts
    // list saved now would keep the migration from bringing the earlier one).
    platform::defaults::Defaults inMemory;
    inMemory.FillMissingFrom(defaults);
    defaults = std::move(inMemory);
  }
  // The earlier product's data moves into the real accounts' folder only: a
  // demo run has the demo folder as its base and must not take it there.
  if (!demoFolder && !unwritable) {
    shell::migrateLegacyData(shell::MigrationOptions{kApplicationID, folders.data, folders.data, folders.config,
                                                     accounts->accountsBaseDirectory(), &defaults});
  }
  if (!unwritable) checkFolder(accounts->dataDirectory());
}

// The core under its bridge (the demo core in demo mode), the outgoing
// files, the address book with its contact cards, and the chat store.
void Application::Impl::makeCoreAndStore() {
  bridge::CoreBridge::Options bo;
  if (demoFolder) {
    demo = std::make_unique<shell::DemoCore>(env, shell::DemoCore::Options{demoFolder, accounts.get()});
    bo.link = std::make_unique<shell::DemoCoreLink>(*demo);
  } else {
    bo.link = std::make_unique<bridge::CoreModuleLink>();
  }
  bridge = std::make_unique<bridge::CoreBridge>(env, std::move(bo));
  outgoing = std::make_unique<compose::OutgoingFiles>(accounts->dataDirectory());
  if (demoFolder) {
    addressBook = std::make_unique<sheets::MemoryAddressBook>();
  } else {
    addressBook = std::make_unique<sheets::EdsAddressBook>();
  }
  sheets::ContactCards::Options cco;
  cco.book = addressBook.get();
  cco.defaults = &defaults;
  cco.demoMode = demoFolder.has_value();
  cco.namesChanged = [this] {
    if (store) store->contactNamesChanged();
  };
  // The image cache is set up with the media, before any card is shown.
  cco.jpegPicture = [this](std::string url) { return sheets::CachedJPEG(*imageCache, std::move(url)); };
  contacts = std::make_unique<sheets::ContactCards>(std::move(cco));
  contactsPort = std::make_unique<sheets::ContactCardsPort>(*contacts);
  store::ChatStore::Options so;
  so.core = bridge.get();
  so.contacts = contacts.get();
  so.media = outgoing.get();
  so.defaults = &defaults;
  so.activeAccountKey = accounts->activeAccountKey();
  so.demoFolder = demoFolder;
  so.importer = &storeHistory;
  so.fileTypes = &platform::mime::SystemRegistry();
  so.standardOutput = PrintLine;
  store = std::make_unique<store::ChatStore>(env, std::move(so));
}

// The shared picture cache, link previews, map snapshots, media viewer with
// its text recognition and the file previewer, over the account's folder.
void Application::Impl::configureMedia() {
  images::ImageCacheOptions io;
  io.dataDirectory = accounts->dataDirectory();
  io.fileAllowed = [s = store.get(), demo = demoFolder](const fs::path& path) {
    return s->isInsideDataFolders(path) || (demo && images::isInsideFolder(path, *demo));
  };
  images::setSharedImageCacheOptions(std::move(io));
  imageCache = &images::sharedImageCache();
  cells::LinkPreviewsOptions lo;
  lo.dataDirectory = accounts->dataDirectory();
  lo.images = imageCache;
  lo.log = [bridge = bridge.get()](const std::string& line) { bridge->log(line); };
  cells::setSharedLinkPreviewsOptions(std::move(lo));
  cells::MapSnapshotsOptions mo;
  mo.dataDirectory = accounts->dataDirectory();
  mo.fetch.userAgent = cells::mapUserAgent(kProgramVersion);
  // The demo's data is fixed and needs no network: its places are drawn.
  if (!demoFolder) mo.tiles = cells::tileSourceFromSetting(defaults.Json(cells::kMapTileSourceKey));
  cells::setSharedMapSnapshotsOptions(env, std::move(mo));
  sheets::TesseractImageAnalyzer::Options analysis;
  if (auto languages = defaults.StringArray(sheets::kLiveTextLanguagesKey); languages && !languages->empty()) {
    analysis.languages = *languages;
  }
  imageAnalyzer = std::make_shared<sheets::TesseractImageAnalyzer>(std::move(analysis));
  sheets::MediaViewer::shared().analyzer = imageAnalyzer;
  // Only downloads in the account's media folder go to other programs.
  filePreviewer = std::make_unique<chat::DesktopFilePreviewer>(chat::DesktopFilePreviewer::Options{
      [media = accounts->dataDirectory() / "media"](const fs::path& p) { return images::isInsideFolder(p, media); },
      {}, {}});
  sheets::MediaViewer::shared().filePreviewer = filePreviewer.get();
}

// The search provider's index and the share support; none in demo mode.
void Application::Impl::makeSearchAndShare() {
  if (!demoFolder) {
    searchIndex = std::make_unique<system::SqliteIndexBackend>(accounts->accountsBaseDirectory() /
                                                               search_provider::kIndexFileName);
    auto memoryImage = [c = imageCache](const std::string& url) { return c->cachedImage(url); };
    auto coreLog = [b = bridge.get()](std::string_view line) { b->log(std::string(line)); };
    spotlight = std::make_unique<system::SpotlightIndex>(
        env, system::SpotlightIndex::Options{store.get(), searchIndex.get(), memoryImage, coreLog});
    system::ShareSupport::Options so;
    so.store = store.get();
    so.container = [] { return system::ShareHandoff::containerURL(); };
    so.memoryImage = memoryImage;
    so.loadImage = [c = imageCache](std::string url) { return c->image(url); };
    so.makeOutgoingFolder = [o = outgoing.get()] { return o->makeOutgoingFolder(); };
    so.confirm = system::AskToSendShares;
    so.log = coreLog;
    share = std::make_unique<system::ShareSupport>(env, std::move(so));
  }
}

// The separate chat windows and their commands.
void Application::Impl::makeChatWindows() {
  mainwindow::ChatWindows::Options co;
  co.store = store.get();
  co.images = imageCache;
  co.lastPathSatisfied = [this] { return lastPathSatisfied(); };
  co.application = gtk;
  co.defaults = &defaults;
  co.makeChatPane = [this] { return makeChatPane(); };
  co.commands.startAudioCall = [this](const std::string& id) { calls->startCall(id, false); };
  co.commands.startVideoCall = [this](const std::string& id) { calls->startCall(id, true); };
  if (demoFolder) co.commands.callsUnavailable = kNoCallsInDemoMode;
  co.commands.showMembers = [this, origin = co.commands.webSiteOrigin](const std::string& id) {
    if (auto* w = chatWindows->find(id)) presentMembers(w->window(), id, origin);
  };
  co.commands.showPinnedMessages = [this](const std::string& id) {
    if (auto* w = chatWindows->find(id)) presentPinned(w->window(), id, w->chatPane());
  };
  co.commands.exportChat = [this](const std::string& id) { exportChat(id); };
  // New Chat and Open Chat from a chat window: the main window's sheets.
  co.commands.newChat = [this] {
    if (delegate) delegate->runInMainWindow("newChat");
  };
  co.commands.newMessage = [this] {
    if (delegate) delegate->runInMainWindow("newMessage");
  };
  co.menus = {primaryMenu.menu, primaryMenu.chat};
  chatWindows = std::make_unique<mainwindow::ChatWindows>(env, std::move(co));
}

// The application delegate, with what it makes windows and starts services with.
void Application::Impl::makeDelegate() {
  AppDelegate::Options ao;
  ao.store = store.get();
  ao.accounts = accounts.get();
  ao.outgoing = outgoing.get();
  ao.chatWindows = chatWindows.get();
  ao.drafts = &drafts;
  ao.notifier = notifier.get();
  ao.intents = intents();
  ao.spotlight = spotlight.get();
  ao.share = share.get();
  ao.application = gtk;
  ao.demoMode = demoFolder.has_value();
  if (!demoFolder) ao.webPage = webPage.get();
  ao.chatImporter = chatImporter.get();
  ao.themeReader = themeReader.get();
  ao.historyImporter = historyImporter.get();
  ao.makeActivityWindow = [this] {
    ActivityWindowParts parts;
    parts.chatList = chatImporter.get();
    parts.history = historyImporter.get();
    parts.store = store.get();
    parts.openChat = [this](const std::string& id) {
      if (delegate) delegate->openChat(id);
    };
    parts.defaults = &defaults;
    parts.images = imageCache;
    return MakeActivityWindow(env, std::move(parts));
  };
  ao.contacts = contacts.get();
  if (auto center = FindSoftwareCenter()) {
    ao.openSoftwareUpdates = [program = *center, b = bridge.get()] {
      if (auto opened = OpenSoftwareUpdates(program); !opened) b->log("Updates: " + opened.error().Text());
    };
  }
  ao.quietLaunch = quietLaunch;
  ao.makeMainWindow = [this] { return makeMainWindow(); };
  ao.makeLoginWindow = [this](std::function<void(const Cookies&)> onCookies) -> std::unique_ptr<LoginWindow> {
    auto make = LoadLoginModule(options.loginModule ? *options.loginModule
                                                    : platform::loader::ProgramDirectory() / kLoginModuleFile);
    if (!make) {
      std::fprintf(stderr, "orvane: %s\n", make.error().Text().c_str());
      return std::make_unique<MissingLoginWindow>(make.error().Text());
    }
    shell::LoginWindowController::Options lo;
    auto* s = store.get();
    lo.userAgent = [s] { return s->userAgent(); };
    lo.log = [b = bridge.get()](const std::string& line) { b->log(line); };
    return std::unique_ptr<LoginWindow>((*make)(&onCookies, &lo));
  };
  ao.startCore = [this] { bridge->start(accounts->dataDirectory()); };
  ao.startDemoDirector = [this] { startDemoDirector(); };
  ao.startServices = [this] { startServices(); };
  ao.buildMainMenu = [this] { buildMainMenu(); };
  delegate = std::make_unique<AppDelegate>(std::move(ao));
}

// What opens the chat that New Chat made, over the main window.
void Application::Impl::makeNewChatOpener() {
  newChatOpener = std::make_unique<NewChatOpener>(NewChatOpener::Options{
      store.get(), [this](const std::string& id) { delegate->openChat(id); }, [this]() -> Gtk::Window* {
        auto* m = delegate->mainWindow();
        return m ? &m->window() : nullptr;
      }});
}

// The main window with its sidebar, and the Open Chat and New Chat sheets
// over it.
std::unique_ptr<mainwindow::MainWindowController> Application::Impl::makeMainWindow() {
  mainwindow::MainWindowController::Options mo;
  mo.store = store.get();
  mo.images = imageCache;
  mo.chatWindows = chatWindows.get();
  mo.lastPathSatisfied = [this] { return lastPathSatisfied(); };
  mo.defaults = &defaults;
  sidebar::ConversationListView::Options lo;
  lo.store = store.get();
  lo.images = imageCache;
  lo.defaults = &defaults;
  lo.chatWindows = chatWindows.get();
  lo.importers = importers.get();
  lo.contacts = contacts.get();
  lo.showContactCard = [this](const std::string& contactID, Gtk::Widget& row) {
    platform::IgnoreError(contacts->showCard(contactID, row), "a contact that can't be read shows no card");
  };
  lo.addToContacts = [this](const std::string& userID, const std::string& name,
                          const std::optional<std::string>& avatarURL) {
    contacts->addToContacts(userID, name, avatarURL, gtk ? gtk->get_active_window() : nullptr);
  };
  mo.sidebar = std::make_shared<sidebar::ConversationListView>(env, std::move(lo));
  mo.makeChatPane = [this] { return makeChatPane(); };
  mo.commands.startAudioCall = [this](const std::string& id) { calls->startCall(id, false); };
  mo.commands.startVideoCall = [this](const std::string& id) { calls->startCall(id, true); };
  if (demoFolder) mo.commands.callsUnavailable = kNoCallsInDemoMode;
  mo.commands.exportChat = [this](const std::string& id) { exportChat(id); };
  mo.menus = {primaryMenu.menu, primaryMenu.chat};
  // Open Chat: the sheet over the main window; a pick opens its chat.
  auto window = std::make_shared<mainwindow::MainWindowController*>(nullptr);
  mo.commands.newMessage = [this, window] {
    if (!*window) return;
    if (!openChatSheet) {
      compose::NewMessageViewController::Options so;
      so.chats = &store->conversations;
      so.images = imageCache;
      so.accountID = [this]() -> std::optional<std::string> {
        return store->account ? std::optional<std::string>(store->account->id) : std::nullopt;
      };
      openChatSheet = std::make_unique<compose::NewMessageViewController>(env, std::move(so));
      openChatSheet->onPick = [this](const compose::OpenChatEntry& e) {
        if (delegate) delegate->openChat(e.threadID);
      };
      openChatChanges = store->changes.Subscribe([this](const store::ChatStore::Change& c) {
        if (c.kind == store::ChatStore::Change::Kind::conversations && openChatSheet) openChatSheet->chatsChanged();
      });
    }
    openChatSheet->chatsChanged();
    openChatSheet->present((*window)->window());
  };
  mo.commands.showMembers = [this, window, origin = mo.commands.webSiteOrigin](const std::string& id) {
    if (*window) presentMembers((*window)->window(), id, origin);
  };
  mo.commands.showPinnedMessages = [this, window](const std::string& id) {
    if (*window) presentPinned((*window)->window(), id, (*window)->chatPane());
  };
  // New Chat: the people picker over the main window; one person opens the
  // direct chat, several make a group; the chat is then shown.
  mo.commands.newChat = [this, window] {
    if (!*window) return;
    compose::NewChatViewController::Options no;
    no.store = store.get();
    no.images = imageCache;
    newChatSheet = std::make_unique<compose::NewChatViewController>(env, std::move(no));
    newChatSheet->onCreate = [this](const std::vector<std::string>& ids) { newChatOpener->open(ids); };
    newChatSheet->present((*window)->window());
  };
  auto controller = std::make_unique<mainwindow::MainWindowController>(env, std::move(mo));
  *window = controller.get();
  controller->onMenuStateChanged = [this] { refreshMenuTitles(); };
  return controller;
}

// The demo's windows and the director that plays its command files.
void Application::Impl::startDemoDirector() {
  demoWindows = std::make_unique<DemoWindows>(*delegate, *chatWindows, *demo);
  demoWindows->onCall = [this](const std::string& threadID) {
    if (auto chat = store->conversation(threadID)) calls->showDemoCall(*chat);
  };
  shell::DemoDirector::Options o;
  o.folder = demoFolder;
  o.target = demoWindows.get();
  if (options.screenshot) {
    bool taken = false;
    o.onDone = [this, taken]() mutable {
      if (std::exchange(taken, true)) return;
      saveScreenshot();
    };
  }
  director = std::make_unique<shell::DemoDirector>(env, std::move(o));
  director->start();
  // The picture comes after a command file: say so, as a run without one waits.
  std::error_code ec;
  if (options.screenshot && !fs::exists(*demoFolder / "command", ec)) {
    env.log("Demo: --screenshot waits for a command file at " + (*demoFolder / "command").string());
  }
}

Application::Application(platform::mainloop::Env& env, LaunchOptions options, Gtk::Application* gtk)
    : impl_(std::make_unique<Impl>(env, std::move(options), gtk)) {
  Impl& d = *impl_;
  d.owner = this;
  InstallProgramData();
  d.openAccounts();
  d.makeCoreAndStore();
  d.configureMedia();
  d.makeNotifier();
  d.makeSearchAndShare();
  d.makeChatWindows();
  d.makeWebPage();
  d.makeCalls();
  d.makeImporters();
  d.makeDelegate();
  d.makeNewChatOpener();
  if (gtk) d.watchActivation();
  if (gtk && d.demoFolder) d.quitWithTheLastDemoWindow();
  if (d.options.quitAfterFirstFrame) {
    d.delegate->onWindowShown = [&d](Gtk::Window& window) {
      if (std::exchange(d.firstFrameSeen, true)) return;
      d.quitAfterFirstRender(window);
    };
  }
}

Application::~Application() {
  Impl& d = *impl_;
  if (d.renderHook) g_signal_remove_emission_hook(d.renderSignal, d.renderHook);
  if (d.quitAfterRender) d.env.cancel(*d.quitAfterRender);
  // Views and services first, then the store, then the bridge and the demo core under it.
  d.screenshot.reset();
  d.menuChanges.Cancel();
  d.openChatChanges.Cancel();
  d.openChatSheet.reset();
  d.newChatSheet.reset();
  d.newChatOpener.reset();
  d.membersSheet.reset();
  d.pinnedSheet.reset();
  d.exportTasks.CancelAll();
  d.chatExport.reset();
  d.director.reset();
  d.demoWindows.reset();
  d.delegate.reset();
  d.chatWindows.reset();
  sheets::MediaViewer::shared().analyzer.reset();
  sheets::MediaViewer::shared().filePreviewer = nullptr;
  if (d.imageAnalyzer) d.imageAnalyzer->Close();
  d.calls.reset();
  d.webPage.reset();
  if (d.options.intents) d.options.intents->detach();
  d.ownIntents.reset();
  d.share.reset();
  d.spotlight.reset();
  d.searchIndex.reset();
  d.notifier.reset();
  d.notificationCenter.reset();
  d.badge.reset();
  d.watcher.reset();
  d.store.reset();
  d.bridge.reset();
  d.demo.reset();
}

void Application::launch() {
  Impl& d = *impl_;
  d.launched = true;
  if (!d.unwritable) {
    d.delegate->didFinishLaunching();
    return;
  }
  // Nothing starts: the person is told, and Quit (or closing the alert) ends the run.
  const auto& [folder, why] = *d.unwritable;
  std::fprintf(stderr, "orvane: can't save data in %s: %s\n", folder.c_str(), why.c_str());
  widgets::Alert alert{UnwritableHeading(folder), UnwritableDetail(why), {{"quit", "Quit", false, true}}, "quit",
                       "quit", nullptr};
  d.unwritableAlert = widgets::ShowAlert(nullptr, std::move(alert), [&d](std::string_view, Gtk::Window*) { d.quit(); });
  if (d.gtk) {
    if (auto* dialog = d.unwritableAlert.dialog()) gtk_window_set_application(GTK_WINDOW(dialog), d.gtk->gobj());
  }
}

void Application::activate() {
  if (!impl_->launched) {
    launch();
  } else if (impl_->unwritable) {
    if (auto* dialog = impl_->unwritableAlert.dialog()) gtk_window_present(GTK_WINDOW(dialog));
  } else {
    impl_->delegate->showMainWindow();
  }
}
void Application::openURLs(const std::vector<std::string>& urls) {
  if (impl_->unwritable) return;  // the run only reports its data folder
  impl_->delegate->openURLs(urls);
}
bool Application::isDemoMode() const { return impl_->demoFolder.has_value(); }
AppDelegate& Application::delegate() { return *impl_->delegate; }
store::ChatStore& Application::store() { return *impl_->store; }
shell::Accounts& Application::accounts() { return *impl_->accounts; }
bridge::CoreBridge& Application::bridge() { return *impl_->bridge; }
mainwindow::ChatWindows& Application::chatWindows() { return *impl_->chatWindows; }
shell::DemoCore* Application::demoCore() { return impl_->demo.get(); }
bool Application::relaunchRequested() const { return impl_->relauncher.requested(); }
platform::Status Application::relaunchIfRequested() const {
  if (!impl_->relauncher.requested()) return platform::Ok();
  // The new run reads the defaults from the file: what this run changed lands first.
  platform::IgnoreError(impl_->defaults.Flush(), "the new run starts with what the file holds");
  return impl_->relauncher.execIfRequested();
}

}  // namespace app::main
