// The application's start-up order and its window switch as the core's state
// changes, with stand-in login windows; and the whole application in demo
// mode on the shipped demo data, on a test display.
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <set>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/compose/drafts.h"
#include "app/images/testing/no_pictures.h"
#include "app/main/app_delegate.h"
#include "app/main/application.h"
#include "app/main/bus_application.h"
#include "app/main/demo_app_test.h"
#include "app/main/new_chat.h"
#include "app/main/web_services.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/mainwindow/restore_banner.h"
#include "app/mainwindow/store_sidebar_test.h"
#include "app/mainwindow/toolbar.h"
#include "app/mainwindow/window_rules.h"
#include "app/sheets/contact_cards.h"
#include "app/shell/demo_director.h"
#include "app/shell/demo_mode.h"
#include "app/shell/menus.h"
#include "app/store/chat_store.h"
#include "app/store/testing/file_work_on_thread.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/mime/registry.h"
#include "app/system/notifier.h"
#include "app/system/share_support.h"
#include "app/system/spotlight_index.h"
#include "app/web/activity_window.h"
#include "app/web/import_test_support.h"
#include "app/web/scripted_page.h"
#include "app/web/shared_web_page.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_history_importer.h"
#include "app/web/web_theme_reader.h"
#include "platform/mainloop/env.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/timers.h"
#include "testkit/demo_folder.h"
#include "testkit/main_loop.h"
#include "testkit/private_bus.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

model::ConnectionState StateNamed(const std::string& text) {
  const auto& texts = model::EnumTexts<model::ConnectionState>::texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<model::ConnectionState>(i);
  }
  ADD_FAILURE() << "no state " << text;
  return model::ConnectionState::disconnected;
}

TEST(Arguments, AreReadAsATable) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> demo, screenshot;
    bool quit;
    bool error;
    std::vector<std::string> links = {};
  };
  const Case cases[] = {
      {{"orvane"}, std::nullopt, std::nullopt, false, false},
      {{"orvane", "--demo", "demo"}, "demo", std::nullopt, false, false},
      {{"orvane", "--demo", "d", "--screenshot", "s.png"}, "d", "s.png", false, false},
      {{"orvane", "--demo", "d", "--quit-after-first-frame"}, "d", std::nullopt, true, false},
      {{"orvane", "--screenshot", "s.png"}, std::nullopt, "s.png", false, true},  // only in demo mode
      {{"orvane", "--demo"}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "--demo", ""}, std::nullopt, std::nullopt, false, true},
      // Links of the application's scheme (any letter case) are handed on; nothing else positional is taken.
      {{"orvane", "orvane://chat?id=1"}, std::nullopt, std::nullopt, false, false, {"orvane://chat?id=1"}},
      {{"orvane", "--demo", "d", "ORVANE://share", "orvane:x"}, "d", std::nullopt, false, false,
       {"ORVANE://share", "orvane:x"}},
      {{"orvane", "https://example.org/chat?id=1"}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "orvane"}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "--launcher-action", "send-message"}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "--launcher-action"}, std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    auto p = ParseArguments(c.argv, shell::UserFolders{});
    std::string where = ::testing::PrintToString(c.argv);
    EXPECT_EQ(p.error.has_value(), c.error) << where;
    if (c.error) continue;
    EXPECT_EQ(p.options.links, c.links) << where;
    // A relaunch repeats the options, not the links (they were handled by this run).
    std::vector<std::string> kept;
    for (const auto& a : c.argv) {
      if (std::find(c.links.begin(), c.links.end(), a) == c.links.end()) kept.push_back(a);
    }
    EXPECT_EQ(p.options.argv, kept) << where;
    EXPECT_EQ(p.options.launcherAction, std::nullopt) << where;
    EXPECT_EQ(p.options.demoFolder, c.demo ? std::optional<fs::path>(*c.demo) : std::nullopt) << where;
    EXPECT_EQ(p.options.screenshot, c.screenshot ? std::optional<fs::path>(*c.screenshot) : std::nullopt) << where;
    EXPECT_EQ(p.options.quitAfterFirstFrame, c.quit) << where;
  }
}

TEST(Arguments, LauncherActionsAreTheQuickListsAndNotRepeatedByARelaunch) {
  for (const auto& q : shell::QuickList()) {
    auto p = ParseArguments({"orvane", "--launcher-action", q.id}, shell::UserFolders{});
    ASSERT_FALSE(p.error) << *p.error;
    EXPECT_EQ(p.options.launcherAction, q.id);
    EXPECT_EQ(p.options.argv, std::vector<std::string>{"orvane"});
  }
}

// One chat, as "threads.list" gives it.
constexpr char kChat[] =
    R"({"id":"31600000003","name":"Yuki Haraldsen","hasCustomName":false,"snippet":"See you","lastActivity":1797282300000,)"
    R"("unreadCount":0,"isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false,)"
    R"("participants":[{"id":"200003","name":"Yuki Haraldsen"}]})";

struct FakeLogin : LoginWindow {
  Gtk::Window w;
  bool didSubmit = true;
  std::string status;
  bool failure = false;
  std::function<void(const Cookies&)> onCookies;
  Gtk::Window& window() override { return w; }
  void setDidSubmit(bool v) override { didSubmit = v; }
  void setStatus(const std::string& text, bool f) override {
    status = text;
    failure = f;
  }
};

// The delegate over a scripted core, with a stand-in login window (the real
// one loads the service's page) and the real main window.
struct Switching : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    accounts = std::make_unique<shell::Accounts>(shell::Accounts::Options{
        &defaults, dir.path() / "data", std::nullopt, [this] { ++relaunches; }, nullptr, nullptr});
    auto link = std::make_unique<bridge::ScriptedCore>();
    core = link.get();
    core->Answer("threads.list", std::string("[") + kChat + "]");
    core->On("login", [](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      return platform::Fail(platform::Error("the session cookies were refused"));
    });
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<bridge::CoreBridge>(env, std::move(bo));
    store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &storeDefaults;
    so.importer = &storeImporter;
    so.fileTypes = &platform::mime::SystemRegistry();
    so.standardOutput = [](std::string_view) {};
    chatStore = std::make_unique<store::ChatStore>(env, std::move(so));
    mainwindow::ChatWindows::Options co;
    co.store = chatStore.get();
    co.images = &pictures;
    chatWindows = std::make_unique<mainwindow::ChatWindows>(env, std::move(co));
  }

  void Make(bool demo) {
    AppDelegate::Options o;
    o.store = chatStore.get();
    o.accounts = accounts.get();
    o.chatWindows = chatWindows.get();
    o.drafts = &drafts;
    o.notifier = notifier;
    o.spotlight = spotlight;
    o.share = share;
    o.webPage = webPage;
    o.chatImporter = chatImporter;
    o.themeReader = themeReader;
    o.historyImporter = historyImporter;
    o.makeActivityWindow = makeActivityWindow;
    o.contacts = contacts;
    o.openSoftwareUpdates = openSoftwareUpdates;
    o.demoMode = demo;
    o.folderWork = folderWork;
    o.makeMainWindow = [this] {
      ++mainWindowsMade;
      mainwindow::MainWindowController::Options mo;
      mo.store = chatStore.get();
      mo.images = &pictures;
      mo.chatWindows = chatWindows.get();
      mo.defaults = &storeDefaults;
      mo.sidebar = std::make_shared<mainwindow::StoreSidebar>(*chatStore);
      return std::make_unique<mainwindow::MainWindowController>(env, std::move(mo));
    };
    o.makeLoginWindow = [this](std::function<void(const Cookies&)> onCookies) -> std::unique_ptr<LoginWindow> {
      auto login = std::make_unique<FakeLogin>();
      login->onCookies = std::move(onCookies);
      ++loginWindowsMade;
      return login;
    };
    o.buildMainMenu = [this] { steps.push_back("menu"); };
    o.startCore = [this] {
      steps.push_back("core");
      bridge->start(dir.path() / "core");
    };
    o.startDemoDirector = [this] { steps.push_back("director"); };
    o.startServices = [this] { steps.push_back("services"); };
    delegate = std::make_unique<AppDelegate>(std::move(o));
    delegate->didFinishLaunching();
  }

  void TearDown() override {
    delegate.reset();
    chatWindows.reset();
    Drain();
    chatStore.reset();
    bridge.reset();
  }

  void State(const std::string& state) {
    core->Event("state", R"({"state":")" + state + R"("})");
    ASSERT_TRUE(RunUntil([&] { return chatStore->connectionState == StateNamed(state); }));
    Drain();
  }
  FakeLogin* login() { return static_cast<FakeLogin*>(delegate->loginWindow()); }
  // A chat-list importer over `page` for the signed-in account.
  std::unique_ptr<web::WebChatImporter> MakeChatImporter(web::ImportPage& page, platform::defaults::Defaults& d,
                                                         platform::mainloop::Env& importerEnv) {
    web::WebChatImporter::Options io;
    io.page = &page;
    io.core = bridge.get();
    io.defaults = &d;
    io.accountID = [this]() -> std::optional<std::string> {
      return chatStore->account ? std::optional<std::string>(chatStore->account->id) : std::nullopt;
    };
    io.log = [](const std::string&) {};
    return std::make_unique<web::WebChatImporter>(importerEnv, std::move(io));
  }
  size_t listRequests() { return core->RequestsFor("threads.list").size(); }

  testkit::TempDir dir{"orvane-app"};
  platform::defaults::Defaults defaults{dir.path() / "defaults.json"};
  platform::defaults::Defaults storeDefaults;
  store::MemoryHistoryImporter storeImporter;
  std::unique_ptr<shell::Accounts> accounts;
  images::NoPictures pictures;
  bridge::ScriptedCore* core = nullptr;
  platform::mainloop::LoopEnv env;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<store::ChatStore> chatStore;
  std::unique_ptr<mainwindow::ChatWindows> chatWindows;
  compose::Drafts drafts;
  system::Notifier* notifier = nullptr;
  system::SpotlightIndex* spotlight = nullptr;
  system::ShareSupport* share = nullptr;
  web::WebPage* webPage = nullptr;
  web::WebChatImporter* chatImporter = nullptr;
  web::WebThemeReader* themeReader = nullptr;
  web::WebHistoryImporter* historyImporter = nullptr;
  std::function<std::unique_ptr<web::ActivityWindowController>()> makeActivityWindow;
  sheets::ContactCards* contacts = nullptr;
  std::function<void()> openSoftwareUpdates;
  std::unique_ptr<AppDelegate> delegate;
  std::vector<std::string> steps;
  int mainWindowsMade = 0, loginWindowsMade = 0, relaunches = 0;
  store::FileWork folderWork;  // the log-out's and the launch's; none: the store's file group
};

TEST_F(Switching, LaunchRunsItsStepsInOrderAndShowsNoWindow) {
  struct Case {
    bool demo;
    std::vector<std::string> steps;
  };
  for (const Case& c : {Case{true, {"menu", "core", "director"}}, Case{false, {"menu", "core", "services"}}}) {
    steps.clear();
    delegate.reset();
    Make(c.demo);
    EXPECT_EQ(steps, c.steps) << c.demo;
    EXPECT_EQ(delegate->mainWindow(), nullptr);
    EXPECT_EQ(delegate->loginWindow(), nullptr);
  }
}

TEST_F(Switching, FirstLaunchWithoutLoginShowsTheLoginWindowOnly) {
  Make(false);
  Drain();
  EXPECT_EQ(loginWindowsMade, 0);  // no state yet
  State("loggedOut");
  ASSERT_NE(login(), nullptr);
  EXPECT_TRUE(login()->window().get_visible());
  EXPECT_EQ(delegate->mainWindow(), nullptr);
  EXPECT_EQ(listRequests(), 0u);
  // The same state again shows the same window again.
  State("loggedOut");
  EXPECT_EQ(loginWindowsMade, 1);
}

TEST_F(Switching, SignedInStatesKeepOneMainWindowAndLoadTheListOncePerPeriod) {
  Make(false);
  State("loggedOut");
  for (const char* s : {"connecting", "connected", "disconnected", "connected"}) State(s);
  EXPECT_EQ(login(), nullptr);  // closed by the first signed-in state
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_TRUE(delegate->mainWindow()->window().get_visible());
  EXPECT_EQ(mainWindowsMade, 1);
  EXPECT_EQ(delegate->chatListLoads(), 1);
  ASSERT_TRUE(RunUntil([&] { return listRequests() == 1; }));
  EXPECT_TRUE(delegate->didLoadConversations());

  // Logged out: the main window goes, the login window comes.
  State("loggedOut");
  EXPECT_EQ(delegate->mainWindow(), nullptr);
  ASSERT_NE(login(), nullptr);
  EXPECT_FALSE(delegate->didLoadConversations());
  EXPECT_EQ(chatWindows->count(), 0u);

  // Signed in again: a new main window and a new list load.
  State("connected");
  EXPECT_EQ(mainWindowsMade, 2);
  EXPECT_EQ(delegate->chatListLoads(), 2);
  ASSERT_TRUE(RunUntil([&] { return listRequests() == 2; }));
  EXPECT_EQ(login(), nullptr);
}

TEST_F(Switching, TheChatRememberedAcrossAnAccountSwitchOpensOnceTheListHasLoaded) {
  defaults.SetString("AccountChatToOpen", "31600000003|m1");
  Make(false);
  ASSERT_EQ(delegate->spotlightTarget(), (shell::ChatToOpen{"31600000003", "m1"}));
  EXPECT_FALSE(defaults.Has("AccountChatToOpen"));  // taken once
  core->Event("state", R"({"state":"connected","account":{"id":"100001","name":"Mira Castell"}})");
  ASSERT_TRUE(RunUntil([&] { return chatStore->isChatListLoaded && chatStore->account.has_value(); }));
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), "31600000003");
  EXPECT_EQ(delegate->spotlightTarget(), std::nullopt);
  auto stored = accounts->loadAccounts();  // the signed-in account is recorded
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].userID, "100001");
  EXPECT_EQ(stored[0].name, "Mira Castell");
}

TEST_F(Switching, DemoModeKeepsTheRememberedChatAndRecordsNoAccount) {
  defaults.SetString("AccountChatToOpen", "31600000003");
  Make(true);
  core->Event("state", R"({"state":"connected","account":{"id":"100001","name":"Mira Castell"}})");
  ASSERT_TRUE(RunUntil([&] { return chatStore->isChatListLoaded && chatStore->account.has_value(); }));
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), std::nullopt);
  EXPECT_EQ(delegate->spotlightTarget(), (shell::ChatToOpen{"31600000003", std::nullopt}));
  EXPECT_TRUE(accounts->loadAccounts().empty());
}

// New Chat that fails is told on the main window with the action's own
// sentence and what went wrong, never dropped; one that may pass offers Try
// Again, which asks the core again; one that succeeds shows the chat.
TEST_F(Switching, ANewChatThatFailsIsToldOnTheMainWindow) {
  Make(false);
  State("connected");
  ASSERT_NE(delegate->mainWindow(), nullptr);
  std::vector<std::string> opened;
  NewChatOpener opener({chatStore.get(), [&](const std::string& id) { opened.push_back(id); },
                        [&] { return &delegate->mainWindow()->window(); }});
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    const char* method;
    std::optional<std::string> error;  // the core's; an answer of {"size":1} when none
    std::string heading, body;
    bool tryAgain;
  };
  const Case cases[] = {
      {"a person who can't be messaged", {"u1"}, "threads.open", "This person isn't available on Zedadorad.",
       "The chat couldn't be opened.", "This person isn't available on Zedadorad.", false},
      {"no network", {"u1", "u2"}, "threads.createGroup", "not connected", "The group couldn't be created.",
       "Orvane isn't connected to Zedadorad. Check your internet connection, then try again.", true},
      {"a refused group", {"u1", "u2"}, "threads.createGroup", "Zedadorad didn't create the group.",
       "The group couldn't be created.", "Zedadorad didn't create the group.", false},
      {"an answer that can't be read", {"u3"}, "threads.open", std::nullopt, "The chat couldn't be opened.",
       "Orvane couldn't read the answer it got (result.id: key missing).", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      core->On(c.method, [e = *c.error](const auto&) -> platform::Result<std::string> { return platform::Fail(e); });
    } else {
      core->Answer(c.method, R"({"size":1})");
    }
    const size_t asked = core->RequestsFor(c.method).size();
    ASSERT_EQ(opener.alert(), nullptr);
    opener.open(c.ids);
    ASSERT_TRUE(RunUntil([&] { return opener.alert() != nullptr; }));
    GtkWidget* shown = opener.alert();
    auto* alert = ADW_MESSAGE_DIALOG(shown);
    EXPECT_EQ(std::string(adw_message_dialog_get_heading(alert)), c.heading);
    EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)), c.body);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), delegate->mainWindow()->window().gobj());
    EXPECT_EQ(adw_message_dialog_has_response(alert, widgets::kTryAgainResponse), c.tryAgain);
    EXPECT_EQ(core->RequestsFor(c.method).size(), asked + 1);
    if (c.tryAgain) {
      adw_message_dialog_response(alert, widgets::kTryAgainResponse);
      ASSERT_TRUE(RunUntil([&] { return core->RequestsFor(c.method).size() == asked + 2; }));
      ASSERT_TRUE(RunUntil([&] { return opener.alert() != nullptr && opener.alert() != shown; }));
    }
    gtk_window_destroy(GTK_WINDOW(opener.alert()));
    ASSERT_TRUE(RunUntil([&] { return opener.alert() == nullptr; }));
  }
  EXPECT_TRUE(opened.empty());
  core->Answer("threads.open", kChat);
  opener.open({"u1"});
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opener.alert(), nullptr);
}

TEST_F(Switching, OtherChangesDoNotSwitchWindows) {
  Make(false);
  State("loggedOut");
  chatStore->notify(store::ChatStore::Change::conversations());
  chatStore->notify(store::ChatStore::Change::typing("1"));
  chatStore->notify(store::ChatStore::Change::presence("1"));
  chatStore->connectionState = model::ConnectionState::connected;  // not announced as a connection change
  chatStore->notify(store::ChatStore::Change::messages("1"));
  Drain();
  EXPECT_EQ(delegate->mainWindow(), nullptr);
  EXPECT_EQ(loginWindowsMade, 1);
}

TEST_F(Switching, AFailedLoginLetsTheWindowHandOverAgain) {
  Make(false);
  State("loggedOut");
  login()->onCookies({{"c_user", "100"}, {"xs", "secret"}});
  ASSERT_TRUE(RunUntil([&] { return !login()->status.empty(); }));
  EXPECT_EQ(login()->status, "Login failed: the session cookies were refused");
  EXPECT_TRUE(login()->failure);
  EXPECT_FALSE(login()->didSubmit);
  EXPECT_EQ(core->RequestsFor("login").size(), 1u);
  EXPECT_EQ(relaunches, 0);
}

TEST_F(Switching, CookiesOfAnotherStoredAccountSwitchToItWithoutLoggingIn) {
  accounts->saveAccounts({shell::StoredAccount{"", std::string(shell::kMainWebStoreID), "100", "Ada"},
                          shell::StoredAccount{"0a1b2c3d", "0E0B2C3D-1111-4222-8333-444455556666", "200", "Bo"}});
  Make(false);
  State("loggedOut");
  login()->onCookies({{"c_user", "200"}, {"xs", "secret"}});
  Drain();
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(defaults.String("ActiveAccount"), "0a1b2c3d");
  // The login request would have been sent before this drained turn ended.
  EXPECT_TRUE(core->RequestsFor("login").empty());
}

// Two signed-in accounts, the first one (key "") the main one.
void SaveTwoAccounts(shell::Accounts& accounts, platform::defaults::Defaults& defaults) {
  accounts.saveAccounts({shell::StoredAccount{"", std::string(shell::kMainWebStoreID), "100001", "Mira Castell"},
                         shell::StoredAccount{"0a1b2c3d", "0E0B2C3D-1111-4222-8333-444455556666", "200", "Bo"}});
  defaults.SetString("MainAccount", "");
}

void SignIn(bridge::ScriptedCore& core, store::ChatStore& store) {
  core.Event("state", R"({"state":"connected","account":{"id":"100001","name":"Mira Castell"}})");
  ASSERT_TRUE(RunUntil([&] { return store.isChatListLoaded && store.account.has_value(); }));
  Drain();
}

std::vector<std::string> MethodsSince(bridge::ScriptedCore& core, size_t from) {
  std::vector<std::string> out;
  auto all = core.Requests();
  for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].method);
  return out;
}

TEST_F(Switching, LinksOnlyOpenOrSelectAChat) {
  Make(false);
  SignIn(*core, *chatStore);
  size_t before = core->Requests().size();
  // Share links, chat links without a usable "id" and other hosts do nothing.
  delegate->openURLs({"orvane://share", "orvane://chat?id=", "orvane://chat", "orvane://settings?id=31600000003"});
  Drain();
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), std::nullopt);
  delegate->openURLs({"orvane://chat?id=31600000003"});
  Drain();
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), "31600000003");
  EXPECT_TRUE(delegate->mainWindow()->window().get_visible());
  // Nothing went to the core but the shown person's presence subscription.
  for (const auto& m : MethodsSince(*core, before)) EXPECT_EQ(m, "threads.subscribePresence");
  EXPECT_EQ(relaunches, 0);
}

TEST_F(Switching, TheNotifierStartsOutsideDemoModeOpensChatsAndEmptiesAtLogOut) {
  platform::notify::RecordingNotificationCenter center;
  system::Notifier::Options no;
  no.store = chatStore.get();
  no.center = &center;
  no.defaults = &storeDefaults;
  no.pictures = [](const std::string&) { return platform::mainloop::Task<std::string>::Ready(std::string()); };
  no.notificationsAllowed = [] { return true; };
  no.standardOutput = [](std::string_view) {};
  auto made = std::make_unique<system::Notifier>(env, std::move(no));
  notifier = made.get();
  Make(true);
  EXPECT_EQ(chatStore->messageEvents.SubscriberCount(), 0u) << "not started in demo mode";
  delegate.reset();
  Make(false);
  EXPECT_EQ(chatStore->messageEvents.SubscriberCount(), 1u);
  SignIn(*core, *chatStore);

  ASSERT_TRUE(notifier->onOpenThread);
  notifier->onOpenThread("31600000003", std::nullopt);
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), "31600000003");

  notifier->postTestNotifications();
  State("loggedOut");
  EXPECT_EQ(center.withdrawn.size(), 4u);
  delegate.reset();
}

TEST_F(Switching, TheSearchIndexAndTheRecentChatsFollowTheMainAccountOutsideDemoMode) {
  platform::mainloop::FakeEnv fakeEnv;
  system::SqliteIndexBackend backend(dir.path() / "SearchIndex.db");
  system::SpotlightIndex index(fakeEnv, {chatStore.get(), &backend, [](const std::string&) {
                                  return Glib::RefPtr<Gdk::Texture>();
                                }, [](std::string_view) {}});
  spotlight = &index;
  int reloads = 0;
  system::ShareSupport writer(fakeEnv, {chatStore.get(), [this] { return std::optional(dir.path() / "shared"); },
                               [](const std::string&) { return Glib::RefPtr<Gdk::Texture>(); }, nullptr,
                               [&reloads] { ++reloads; }, nullptr, nullptr, nullptr});
  share = &writer;
  Make(true);
  SignIn(*core, *chatStore);
  EXPECT_FALSE(index.started()) << "not in demo mode";
  EXPECT_FALSE(writer.started());
  delegate.reset();
  State("loggedOut");
  defaults.SetString("MainAccount", "");
  Make(false);
  SignIn(*core, *chatStore);
  EXPECT_TRUE(index.started());
  EXPECT_TRUE(writer.started());
  fakeEnv.advance(system::ShareSupport::kPublishDelay);
  // The recent chats are written on the writer's thread.
  ASSERT_TRUE(RunUntil([&] { return !index.indexed().empty() && !writer.isWriting(); }));
  EXPECT_TRUE(fs::exists(dir.path() / "shared" / "RecentChats.json"));
  State("loggedOut");
  EXPECT_TRUE(index.indexed().empty()) << "cleared at log-out";
  EXPECT_FALSE(writer.started());
  ASSERT_TRUE(RunUntil([&] { return !writer.isWriting(); }));
  EXPECT_FALSE(fs::exists(dir.path() / "shared" / "RecentChats.json"));
  delegate.reset();
  Drain();
}

// "Restore Encrypted Chats…" shows the hidden page in its window; logged
// out, the page's session is reset with its data kept; the log-out removes it.
TEST_F(Switching, TheRestoreCommandShowsThePageAndLoggingOutResetsItsSession) {
  core->Answer("session.cookies", R"({"c_user":"100"})");
  web::ScriptedPageBackend* page = nullptr;
  web::SharedWebPageOptions wo;
  wo.core = bridge.get();
  wo.defaults = &storeDefaults;
  wo.log = [](const std::string&) {};
  wo.makeBackend = [&page]() -> platform::Result<std::unique_ptr<web::PageBackend>> {
    auto made = std::make_unique<web::ScriptedPageBackend>();
    made->answer("open_chat", "true");
    made->answer("pin_prompt", "false");
    page = made.get();
    return std::unique_ptr<web::PageBackend>(std::move(made));
  };
  platform::mainloop::FakeEnv pageEnv;
  web::SharedWebPage shared(pageEnv, std::move(wo));
  webPage = &shared;
  Make(false);
  SignIn(*core, *chatStore);
  auto actions = Gio::SimpleActionGroup::create();
  delegate->installActions(*actions);
  auto restore = actions->lookup_action("show-web-sync");
  ASSERT_TRUE(restore);
  EXPECT_TRUE(restore->get_enabled());
  actions->activate_action("show-web-sync");
  ASSERT_TRUE(RunUntil([&] { return page && page->windowVisible; }));
  EXPECT_EQ(core->RequestsFor("session.cookies").size(), 1u);
  EXPECT_EQ(page->removals, 1) << "the first set-up's one-time removal";

  State("loggedOut");
  ASSERT_TRUE(RunUntil([&] { return page->loads.back() == "about:blank"; }));
  EXPECT_FALSE(page->windowVisible);
  EXPECT_EQ(page->removals, 1) << "logged out: the data stays";

  core->Answer("logout", "{}");
  auto logOut = delegate->performLogOut();
  ASSERT_TRUE(RunUntil([&] { return logOut.Done(); }));
  EXPECT_EQ(page->removals, 2) << "the log-out removes the page's website data";
  delegate.reset();
}

TEST_F(Switching, TheChatListImporterRunsWhileSignedInOutsideDemoModeAndSignOutForgetsTheReadThemes) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demo mode" : "an account");
    web::ImportPage page;
    page.startAnswer = false;
    platform::defaults::Defaults importerDefaults;
    platform::mainloop::FakeEnv importerEnv;
    web::WebChatImporter::Options io;
    io.page = &page;
    io.core = bridge.get();
    io.defaults = &importerDefaults;
    io.accountID = [this]() -> std::optional<std::string> {
      return chatStore->account ? std::optional<std::string>(chatStore->account->id) : std::nullopt;
    };
    io.log = [](const std::string&) {};
    web::WebChatImporter importer(importerEnv, std::move(io));
    web::WebThemeReader::Options ro;
    ro.page = &page;
    ro.core = bridge.get();
    web::WebThemeReader reader(std::move(ro));
    chatImporter = &importer;
    themeReader = &reader;
    delegate.reset();
    Make(demo);
    SignIn(*core, *chatStore);
    if (demo) {
      EXPECT_FALSE(importer.isStarted());
      EXPECT_EQ(page.starts, 0);
    } else {
      EXPECT_TRUE(importer.isStarted());
      ASSERT_TRUE(RunUntil([&] { return importer.log().size() == 1 && !importer.isRunning(); }));
      EXPECT_EQ(importer.log()[0].summary, "Zedadorad web couldn't be started.");
    }
    reader.readThisSession.insert("t1");
    State("loggedOut");
    EXPECT_FALSE(importer.isStarted());
    EXPECT_TRUE(reader.readThisSession.empty());
    delegate.reset();
    chatImporter = nullptr;
    themeReader = nullptr;
  }
}

// A history importer over the application's defaults (a file in the test's
// folder) and the store's chats, its runs held, with its log lines and the
// chat-list reads it asked for; its page is `page`, else one of its own.
struct History {
  web::ScriptedHistoryRun run;
  platform::mainloop::FakeEnv env;
  web::ImportPage ownPage;
  std::vector<std::string> logs;
  int chatListReads = 0;
  std::unique_ptr<web::WebHistoryImporter> importer;

  History(platform::defaults::Defaults& defaults, store::ChatStore& store, web::WebPage* page = nullptr) {
    run.hold = true;
    web::WebHistoryImporter::Options o;
    o.defaults = &defaults;
    o.run = &run;
    o.page = page ? page : &ownPage;
    o.readChatList = [this]() -> platform::mainloop::Task<> {
      ++chatListReads;
      co_return;
    };
    o.conversations = [&store] {
      return std::vector<model::Conversation>(store.conversations.begin(), store.conversations.end());
    };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    importer = std::make_unique<web::WebHistoryImporter>(env, std::move(o));
  }
};

// The history importer resumes its saved work once per process, after the
// first load of the chat list and only outside demo mode; "loggedOut" resets it.
TEST_F(Switching, TheHistoryImporterResumesOnceOutsideDemoModeAndIsResetWhenLoggedOut) {
  using Importer = web::WebHistoryImporter;
  const Importer::Job saved{"31600000003", Importer::Mode::latest, true};
  for (bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo mode" : "an account");
    auto pending = Importer::EncodePending({{saved}, {}});
    ASSERT_TRUE(pending);
    ASSERT_TRUE(defaults.SetJson("WebHistoryImporterPending", *pending));
    History history(defaults, *chatStore);
    historyImporter = history.importer.get();
    delegate.reset();
    Make(demo);
    SignIn(*core, *chatStore);
    if (demo) {
      EXPECT_FALSE(history.importer->isPending(saved.threadID));
      EXPECT_EQ(history.chatListReads, 0);
      EXPECT_TRUE(history.logs.empty());
      State("loggedOut");
    } else {
      ASSERT_TRUE(RunUntil([&] { return history.run.waiting() == 1; }));
      EXPECT_EQ(history.run.calls[0]->job, saved);
      EXPECT_EQ(history.logs, std::vector<std::string>{"WebHistoryImporter: resuming 1 imports, 0 to check again"});
      // No restore was ever recorded: the first encrypted chat is looked for after a read of the web chat list.
      ASSERT_TRUE(RunUntil([&] { return history.chatListReads == 1; }));

      State("loggedOut");
      EXPECT_FALSE(history.importer->isPending(saved.threadID));
      EXPECT_FALSE(history.importer->isRunning());
      EXPECT_FALSE(defaults.Has("WebHistoryImporterPending"));
      EXPECT_EQ(defaults.Json("WebHistoryImporterState"), R"({"coverage":{},"reachedStart":[]})");

      // Signed in again in the same process: the list loads again, the importer is not resumed again.
      State("connected");
      ASSERT_TRUE(RunUntil([&] { return chatStore->isChatListLoaded; }));
      Drain();
      EXPECT_EQ(delegate->chatListLoads(), 2);
      EXPECT_EQ(history.chatListReads, 1);
      EXPECT_EQ(history.run.calls.size(), 1u);
    }
    delegate.reset();
    historyImporter = nullptr;
  }
}

// Outside demo mode a finished restore on the web page reaches the history
// importer, which records it and clears its restore marks.
TEST_F(Switching, AFinishedRestoreOnTheWebPageReachesTheHistoryImporter) {
  web::ImportPage page;
  History history(defaults, *chatStore, &page);
  historyImporter = history.importer.get();
  webPage = &page;
  Make(true);
  EXPECT_FALSE(page.onRestoreFinished) << "not in demo mode";
  delegate.reset();
  Make(false);
  history.importer->recordOutcome({"t1", web::WebHistoryImporter::Mode::latest, true},
                                  web::WebHistoryImporter::Record::Result::needsRestore, "");
  ASSERT_TRUE(history.importer->isRestoreNeeded());
  ASSERT_TRUE(page.onRestoreFinished);
  page.onRestoreFinished();
  EXPECT_EQ(history.logs, std::vector<std::string>{"WebHistoryImporter: restore finished"});
  EXPECT_TRUE(history.importer->lastRestoreDate().has_value());
  EXPECT_TRUE(defaults.Has("WebRestoredAt"));
  EXPECT_FALSE(history.importer->isRestoreNeeded());
  EXPECT_TRUE(history.importer->needsRestore().empty());
  delegate.reset();
  webPage = nullptr;
}

// What the store, the chat views and the conversation list ask of the web
// importers reaches the history importer once it is attached.
TEST_F(Switching, TheStoreTheChatViewsAndTheListReadTheHistoryImporter) {
  using Importer = web::WebHistoryImporter;
  using Job = Importer::Job;
  web::ImportPage page;
  std::set<std::string> shown;  // chats another chat view still shows
  page.isChatShown = [&](const std::string& id) { return shown.contains(id); };
  History history(defaults, *chatStore, &page);
  Importer& importer = *history.importer;
  StoreHistoryImporter storePort;
  AppWebServices services;
  // Before the importer exists nothing is pending and asking changes nothing.
  services.chatOpened("a");
  EXPECT_FALSE(storePort.isPending("a"));
  EXPECT_FALSE(services.isPending("a"));
  EXPECT_EQ(services.firstReadProgress("a"), std::nullopt);

  storePort.attach(&importer);
  services.attach(&importer, nullptr, nullptr);
  std::vector<std::string> changed;
  int activity = 0;
  services.onStateChange = [&](const std::string& id) { changed.push_back(id); };
  auto subscription = services.activity.Subscribe([&] { ++activity; });

  services.chatOpened("a");
  EXPECT_EQ(importer.queue(), (std::vector<Job>{{"a", Importer::Mode::latest, true}}));
  EXPECT_TRUE(storePort.isPending("a"));
  EXPECT_TRUE(services.isPending("a"));
  EXPECT_EQ(services.firstReadProgress("a"), 0.0) << "a first read waiting";
  EXPECT_EQ(changed, std::vector<std::string>{"a"});
  EXPECT_GT(activity, 0);
  // Leaving a chat another view still shows keeps its job; leaving it for good drops it.
  shown = {"a"};
  services.chatClosed("a");
  EXPECT_TRUE(services.isPending("a"));
  shown.clear();
  services.chatClosed("a");
  EXPECT_FALSE(services.isPending("a"));

  // Coverage: earlier history can be asked for; the store's resync forgets it.
  importer.mutableSaved().coverage["b"] = {1, 2};
  importer.mutableSaved().coverage["c"] = {1, 2};
  EXPECT_TRUE(storePort.canImportEarlier("b"));
  EXPECT_TRUE(services.canImportEarlier("b"));
  services.importEarlier("b");
  EXPECT_EQ(importer.queue().front(), (Job{"b", Importer::Mode::earlier, true}));
  storePort.forgetThread("c");
  EXPECT_FALSE(importer.saved().coverage.contains("c"));
  EXPECT_FALSE(storePort.canImportEarlier("c"));
  EXPECT_EQ(importer.queue().front(), (Job{"c", Importer::Mode::latest, true}));

  // The restore marks: the chat view's rows and the list's banner.
  web::ImportPage listPage;
  listPage.startAnswer = false;
  platform::defaults::Defaults importerDefaults;
  platform::mainloop::FakeEnv importerEnv;
  auto chatList = MakeChatImporter(listPage, importerDefaults, importerEnv);
  AppWebImporters list(*chatList, importer);
  int listActivity = 0;
  auto listSubscription = list.activityChanged.Subscribe([&] { ++listActivity; });
  importer.recordOutcome({"d", Importer::Mode::latest, true}, Importer::Record::Result::needsRestore, "");
  EXPECT_TRUE(services.needsRestore("d"));
  EXPECT_FALSE(services.needsRestore("a"));
  EXPECT_TRUE(list.isRestoreNeeded());
  importer.restoreFinished();
  EXPECT_FALSE(services.needsRestore("d"));
  EXPECT_FALSE(list.isRestoreNeeded());
  EXPECT_EQ(listActivity, 1) << "the history importer's broadcast";
  chatList->stop();
  EXPECT_EQ(listActivity, 2) << "the chat-list importer's broadcast";
  Drain();
}

// "Activity" shows and closes the window of both importers' work: each
// importer's broadcast refreshes it, and a double click on a chat's row opens it.
TEST_F(Switching, TheActivityCommandTogglesTheWindowOfBothImporters) {
  web::ImportPage page;
  page.startAnswer = false;  // the chat-list importer's run fails at once
  platform::defaults::Defaults importerDefaults;
  platform::mainloop::FakeEnv importerEnv;
  auto made = MakeChatImporter(page, importerDefaults, importerEnv);
  web::WebChatImporter& importer = *made;
  chatImporter = &importer;
  History history(defaults, *chatStore);
  historyImporter = history.importer.get();
  makeActivityWindow = [&] {
    ActivityWindowParts parts;
    parts.chatList = &importer;
    parts.history = history.importer.get();
    parts.store = chatStore.get();
    parts.openChat = [this](const std::string& id) { delegate->openChat(id); };
    parts.defaults = &defaults;
    parts.images = &pictures;
    return MakeActivityWindow(env, std::move(parts));
  };
  Make(false);
  auto actions = Gio::SimpleActionGroup::create();
  delegate->installActions(*actions);
  ASSERT_TRUE(actions->lookup_action("toggle-activity")->get_enabled());
  EXPECT_EQ(delegate->activityWindow(), nullptr) << "made at the first toggle";

  actions->activate_action("toggle-activity");
  auto* window = delegate->activityWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isShown());
  EXPECT_TRUE(window->showsEmptyLabel());
  auto has = [&](const std::string& id) {
    const auto& ids = window->rowIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  auto startsWith = [&](const std::string& prefix) {
    return std::ranges::any_of(window->rowIDs(), [&](const std::string& id) { return id.starts_with(prefix); });
  };

  // The chat-list importer's failed run shows under Done through its broadcast (no timer tick).
  SignIn(*core, *chatStore);
  ASSERT_TRUE(RunUntil([&] { return !importer.log().empty() && !importer.isRunning(); }));
  Drain();
  EXPECT_TRUE(has("header|Done"));
  EXPECT_TRUE(startsWith("done|"));
  // The history importer's running job shows under Now through its broadcast.
  history.importer->chatOpened("31600000003");
  ASSERT_TRUE(RunUntil([&] { return history.run.waiting() == 1; }));
  Drain();
  EXPECT_TRUE(has("header|Now"));
  ASSERT_TRUE(has("live|31600000003"));
  EXPECT_FALSE(window->showsEmptyLabel());

  // A double click on the chat's row opens it in the main window.
  const auto& ids = window->rowIDs();
  window->openChat(static_cast<size_t>(std::find(ids.begin(), ids.end(), "live|31600000003") - ids.begin()));
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), "31600000003");

  actions->activate_action("toggle-activity");
  EXPECT_EQ(delegate->activityWindow(), window) << "one window for the application's life";
  EXPECT_FALSE(window->isShown());
  EXPECT_FALSE(window->hasTimer());
  actions->activate_action("toggle-activity");
  EXPECT_TRUE(window->isShown());
  delegate.reset();
  chatImporter = nullptr;
  historyImporter = nullptr;
}

TEST_F(Switching, AChatLinkWhileLoggedOutOpensAMainWindowBesideTheLoginWindow) {
  Make(false);
  State("loggedOut");
  delegate->openURLs({"orvane://chat?id=31600000003"});
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_TRUE(delegate->mainWindow()->window().get_visible());
  ASSERT_NE(login(), nullptr);
  // Signing in keeps that window.
  State("connected");
  EXPECT_EQ(mainWindowsMade, 1);
}

TEST_F(Switching, LinksInAnotherAccountRelaunchIntoTheMainAccount) {
  SaveTwoAccounts(*accounts, defaults);
  defaults.SetString("ActiveAccount", "0a1b2c3d");
  Make(false);
  delegate->openURLs({"orvane://share", "orvane://chat?id=", "orvane://chat?id=5", "orvane://chat?id=6"});
  Drain();
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(defaults.String("ActiveAccount"), "");
  EXPECT_EQ(defaults.String("AccountChatToOpen"), "");  // the first chat link's "id", empty as it was
  EXPECT_EQ(delegate->mainWindow(), nullptr);            // nothing handled in this process
}

// The log-out confirmation: Cancel does nothing; "Log Out" logs out and,
// with another signed-in account, relaunches into it.
TEST_F(Switching, LogOutAsksFirst) {
  struct Case {
    const char* what;
    bool twoAccounts;
    std::string body;
    int relaunches;
  } cases[] = {
      {"only account", false, "", 0},
      {"another signed in", true, "\n\nZedadorad then switches to Bo.", 1},
  };
  const std::string base =
      "The account and its chats are removed from this computer. To use it again, add it with File \u203a Add Account\u2026, "
      "then restore your encrypted chats with your PIN.";
  core->Answer("logout", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate.reset();
    relaunches = 0;
    if (c.twoAccounts) SaveTwoAccounts(*accounts, defaults);
    // The account's folder: the core's database, a file kept for sending again, caches and the picture.
    const fs::path data = accounts->dataDirectory();
    for (const char* file : {"app.db", "outgoing/0A1B2C3D-0000-4000-8000-000000000001/photo.jpg", "imagecache/a",
                             "linkpreviews/b", "mapsnapshots/c", "maptiles/d", "account.png"}) {
      fs::create_directories((data / file).parent_path());
      std::ofstream(data / file) << "x";
    }
    Make(false);
    SignIn(*core, *chatStore);
    drafts.save("5", {"unsent", {}});
    auto actions = Gio::SimpleActionGroup::create();
    delegate->installActions(*actions);
    size_t before = core->RequestsFor("logout").size();
    actions->activate_action("log-out");
    auto* dialog = static_cast<AdwMessageDialog*>(delegate->logOutDialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Log out of Mira Castell?");
    EXPECT_EQ(std::string(adw_message_dialog_get_body(dialog)), base + c.body);
    adw_message_dialog_response(dialog, "cancel");
    gtk_window_destroy(GTK_WINDOW(dialog));
    Drain();
    EXPECT_EQ(drafts.size(), 1u);  // kept while still signed in
    // Confirming the second dialog gives exactly one "logout": the cancelled one sent none.
    actions->activate_action("log-out");
    dialog = static_cast<AdwMessageDialog*>(delegate->logOutDialog());
    ASSERT_NE(dialog, nullptr);
    adw_message_dialog_response(dialog, widgets::kConfirmResponse);
    gtk_window_destroy(GTK_WINDOW(dialog));
    // The account's picture goes last, after the folders (removed off the main thread).
    ASSERT_TRUE(RunUntil([&] {
      return relaunches == c.relaunches && !chatStore->account && !fs::exists(data / "account.png");
    }));
    Drain();
    EXPECT_EQ(core->RequestsFor("logout").size(), before + 1);
    EXPECT_EQ(relaunches, c.relaunches);
    EXPECT_EQ(drafts.size(), 0u);  // no unsent text is left for the next account
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"app.db"});
    if (c.twoAccounts) {
      EXPECT_EQ(defaults.String("ActiveAccount"), "0a1b2c3d");
    } else {
      auto stored = accounts->loadAccounts();  // kept, signed out
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_FALSE(stored[0].userID);
    }
  }
}

// The log-out removes the account's folders off the main thread, on the
// work named, and forgets the account (here: relaunches into the other one)
// once they went.
TEST_F(Switching, TheLogOutRemovesTheFoldersOffTheMainThreadFirst) {
  core->Answer("logout", "{}");
  delegate.reset();
  SaveTwoAccounts(*accounts, defaults);
  const fs::path data = accounts->dataDirectory();
  for (const char* file : {"imagecache/a", "linkpreviews/b", "mapsnapshots/c"}) {
    fs::create_directories((data / file).parent_path());
    std::ofstream(data / file) << "x";
  }
  std::vector<std::thread::id> ran;
  std::optional<int> relaunchesAsked;  // as the removal was asked for
  folderWork = [&](std::function<platform::Result<fs::path>()> job) {
    relaunchesAsked = relaunches;
    return store::testing::OnOwnThread(&ran, std::move(job));
  };
  Make(false);
  SignIn(*core, *chatStore);
  ran.clear();  // the launch's clean-up's
  auto logOut = delegate->performLogOut();
  ASSERT_TRUE(RunUntil([&] { return logOut.Done(); }));
  ASSERT_EQ(ran.size(), 1u) << "removed on the main thread";
  EXPECT_NE(ran[0], std::this_thread::get_id());
  EXPECT_EQ(relaunchesAsked, 0);
  EXPECT_EQ(relaunches, 1);
  for (const char* folder : {"imagecache", "linkpreviews", "mapsnapshots"}) {
    EXPECT_FALSE(fs::exists(data / folder)) << folder;
  }
  EXPECT_EQ(defaults.String("ActiveAccount"), "0a1b2c3d");
  delegate.reset();
}

// The application's commands: enabled, checked and titled by their rules,
// the account menu refilled, and the account switch limited to signed-in accounts.
TEST_F(Switching, ApplicationCommandsFollowTheAccountAndTheUnreadChats) {
  SaveTwoAccounts(*accounts, defaults);
  std::string unread = kChat;
  unread.replace(unread.find(R"("unreadCount":0)"), 15, R"("unreadCount":2)");
  core->Answer("threads.list", "[" + unread + "]");
  Make(false);
  auto actions = Gio::SimpleActionGroup::create();
  auto accountMenu = Gio::Menu::create();
  delegate->installActions(*actions, accountMenu);
  auto enabled = [&](const char* name) { return actions->lookup_action(name)->get_enabled(); };
  auto logOutTitle = [&] {
    auto section = accountMenu->get_item_link(accountMenu->get_n_items() - 1, Gio::MenuModel::Link::SECTION);
    gchar* v = nullptr;
    std::string out = g_menu_model_get_item_attribute(section->gobj(), 0, "label", "s", &v) ? v : "";
    g_free(v);
    return out;
  };
  EXPECT_FALSE(enabled("log-out"));
  EXPECT_FALSE(enabled("mark-all-read"));
  EXPECT_EQ(logOutTitle(), "Log Out\u2026");
  for (const char* absent : {"show-web-sync", "toggle-activity", "toggle-prefer-nicknames"}) {
    EXPECT_FALSE(enabled(absent)) << absent;
  }
  EXPECT_FALSE(actions->has_action("check-for-updates"));  // no software center: not offered
  SignIn(*core, *chatStore);
  EXPECT_TRUE(enabled("log-out"));
  EXPECT_TRUE(enabled("mark-all-read"));
  EXPECT_EQ(logOutTitle(), "Log Out Mira Castell\u2026");
  EXPECT_EQ(accountMenu->get_n_items(), 2);  // the accounts, then log-out

  actions->activate_action("mark-all-read");
  Drain();
  auto marked = core->RequestsFor("threads.markRead");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].params, R"({"threadID":"31600000003"})");

  // Switching: the active account, an account that is not signed in and a
  // malformed key do nothing; a signed-in account relaunches into it.
  for (const char* key : {"", "deadbeef", "../x"}) {
    actions->activate_action("switch-account", Glib::Variant<Glib::ustring>::create(key));
  }
  Drain();
  EXPECT_EQ(relaunches, 0);
  actions->activate_action("switch-account", Glib::Variant<Glib::ustring>::create("0a1b2c3d"));
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(defaults.String("ActiveAccount"), "0a1b2c3d");
}

// "Prefer Nicknames" with an address book: enabled, checked from the stored
// setting, and each activation switches the setting and the check.
TEST_F(Switching, PreferNicknamesSwitchesTheAddressBooksSetting) {
  defaults.SetBool("PreferNicknames", false);
  sheets::MemoryAddressBook book;
  sheets::ContactCards::Options co;
  co.book = &book;
  co.defaults = &defaults;
  int refreshed = 0;
  co.namesChanged = [&] { ++refreshed; };
  co.jpegPicture = [](std::string) { return platform::mainloop::Task<std::string>::Ready(std::string()); };
  sheets::ContactCards cards(std::move(co));
  contacts = &cards;
  Make(false);
  auto actions = Gio::SimpleActionGroup::create();
  delegate->installActions(*actions, Gio::Menu::create());
  auto action = actions->lookup_action("toggle-prefer-nicknames");
  auto checked = [&] {
    GVariant* v = g_action_get_state(action->gobj());
    bool on = v && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    return on;
  };
  EXPECT_TRUE(action->get_enabled());
  EXPECT_FALSE(checked());
  actions->activate_action("toggle-prefer-nicknames");
  EXPECT_TRUE(checked());
  EXPECT_TRUE(cards.prefersNicknames());
  EXPECT_EQ(defaults.Bool("PreferNicknames"), true);
  ASSERT_TRUE(RunUntil([&] { return refreshed == 1; })) << "names refresh once the contacts are loaded";
  actions->activate_action("toggle-prefer-nicknames");
  EXPECT_FALSE(checked());
  EXPECT_EQ(defaults.Bool("PreferNicknames"), false);
  EXPECT_EQ(refreshed, 2);
  delegate.reset();
}

// Every command of the primary menu, the window shortcuts and the restore
// banner's button names an action that answers it (with a software center,
// "Check for Updates…" too, which opens its updates page).
TEST_F(Switching, EveryMenuCommandReachesAnAction) {
  int updatesOpened = 0;
  openSoftwareUpdates = [&] { ++updatesOpened; };
  Make(false);
  State("connected");
  auto actions = Gio::SimpleActionGroup::create();
  delegate->installActions(*actions);
  auto windowActions = delegate->mainWindow()->actionNames();
  auto answered = [&](std::string_view detailed) {
    gchar* name = nullptr;
    GVariant* target = nullptr;
    if (!g_action_parse_detailed_name(std::string(detailed).c_str(), &name, &target, nullptr)) return false;
    std::string n = name;
    g_free(name);
    if (target) g_variant_unref(target);
    auto dot = n.find('.');
    std::string prefix = n.substr(0, dot), action = n.substr(dot + 1);
    if (prefix == "app") return action == "quit" || actions->has_action(action);
    if (prefix == "win") return std::find(windowActions.begin(), windowActions.end(), action) != windowActions.end();
    // GTK's own window actions.
    return prefix == "window" && (action == "close" || action == "minimize" || action == "toggle-maximized");
  };
  for (const auto& m : shell::MainMenu("Orvane")) {
    for (const auto& section : m.sections) {
      for (const auto& item : section) EXPECT_TRUE(answered(item.action)) << item.title << ": " << item.action;
    }
  }
  for (const auto& q : shell::QuickList()) EXPECT_TRUE(answered(q.action)) << q.action;
  for (const auto& s : mainwindow::mainWindowShortcuts()) EXPECT_TRUE(answered(s.action)) << s.action;
  for (const auto& a : mainwindow::toolbarActions()) {
    EXPECT_TRUE(answered(mainwindow::actionName(a.action))) << mainwindow::actionName(a.action);
  }
  EXPECT_TRUE(answered(mainwindow::kRestoreAction));
  EXPECT_TRUE(answered(shell::kActionSwitchAccount));
  actions->activate_action("check-for-updates");
  EXPECT_EQ(updatesOpened, 1);
}

// Each tool tip names its command's shortcut in this desktop's words, the
// way GTK itself labels that accelerator in the menus.
TEST(Shortcuts, ToolTipsNameTheMenuAccelerators) {
  ORVANE_WIDGET_TEST();
  std::map<std::string, std::string> accels;  // command (the action without its prefix) -> accelerator
  for (const auto& m : shell::MainMenu("Orvane")) {
    for (const auto& section : m.sections) {
      for (const auto& item : section) {
        auto dot = item.action.find('.');
        if (!item.accel.empty()) accels[item.action.substr(dot + 1)] = item.accel;
      }
    }
  }
  accels["toggleActivity"] = accels["toggle-activity"];
  for (const auto& a : mainwindow::toolbarActions()) {
    SCOPED_TRACE(std::string(a.raw));
    auto it = accels.find(std::string(a.command));
    ASSERT_NE(it, accels.end());
    guint key = 0;
    GdkModifierType mods{};
    ASSERT_TRUE(gtk_accelerator_parse(it->second.c_str(), &key, &mods));
    gchar* label = gtk_accelerator_get_label(key, mods);
    EXPECT_EQ(mainwindow::toolTip(a.action), std::string(a.label) + " (" + label + ")");
    g_free(label);
  }
}

// The shortcuts share no key with the menu bar's commands.
TEST(Shortcuts, DoNotCollideWithTheMenus) {
  std::map<std::pair<guint, GdkModifierType>, std::string> seen;
  auto add = [&](const std::string& accel, const std::string& what) {
    guint key = 0;
    GdkModifierType mods{};
    ASSERT_TRUE(gtk_accelerator_parse(accel.c_str(), &key, &mods)) << accel;
    auto [it, fresh] = seen.emplace(std::pair{key, mods}, what);
    EXPECT_TRUE(fresh) << what << " and " << it->second << " share " << accel;
  };
  for (const auto& m : shell::MainMenu("Orvane")) {
    for (const auto& section : m.sections) {
      for (const auto& item : section) {
        if (!item.accel.empty()) add(item.accel, item.title);
      }
    }
  }
  std::vector<shell::AccountEntry> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"k" + std::to_string(i), "A"});
  for (const auto& a : shell::AccountMenuItems(nine, "k0", std::nullopt)) add(a.accel, "account " + a.accountKey);
  for (const auto& s : mainwindow::mainWindowShortcuts()) add(s.accel, s.action);
}

TEST_F(Switching, TheMainWindowKeepsItsSizeAcrossWindows) {
  Make(false);
  State("connected");
  auto size = [](Gtk::Window& w) {
    int width = 0, height = 0;
    w.get_default_size(width, height);
    return std::pair{width, height};
  };
  auto& first = delegate->mainWindow()->window();
  EXPECT_EQ(size(first).first, mainwindow::MainWindowController::kWidth);
  first.set_default_size(900, 600);
  first.close();  // hides, and stores the size
  Drain();
  EXPECT_EQ(mainwindow::restoredFrame(storeDefaults.Json(mainwindow::kMainWindowFrameKey),
                                      mainwindow::WindowFrame{1, 1, true}, 1, 1),
            (mainwindow::WindowFrame{900, 600, false}));
  State("loggedOut");
  State("connected");
  ASSERT_EQ(mainWindowsMade, 2);
  EXPECT_EQ(size(delegate->mainWindow()->window()), (std::pair{900, 600}));
}

// The installer script writes a desktop file that GLib reads back as the
// handler of orvane:// links starting this program, and the icon.
TEST(DesktopFile, RegistersTheSchemeHandlerWithTheIcon) {
  testkit::TempDir dir{"orvane-desktop"};
  // A path that needs the Exec key's quoting.
  fs::path program = dir.path() / "my apps" / "o\"r$v`a\\ne" / "orvane";
  fs::create_directories(program.parent_path());
  { std::ofstream(program) << "#!/bin/sh\n"; }
  fs::permissions(program, fs::perms::owner_all);
  fs::path provider = program.parent_path() / "search provider";
  fs::path widgetProgram = program.parent_path() / "orvane widget";
  { std::ofstream(widgetProgram) << "#!/bin/sh\n"; }
  fs::permissions(widgetProgram, fs::perms::owner_all);
  fs::path script = testkit::ShippedDemoFolder().parent_path() / "scripts" / "install-desktop";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string data = (dir.path() / "share").string();
    execl("/bin/bash", "bash", script.c_str(), "--exec", program.c_str(), "--provider", provider.c_str(), "--widget",
          widgetProgram.c_str(), "--data-dir", data.c_str(), "--no-default", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  fs::path desktop = dir.path() / "share" / "applications" / (std::string(kApplicationID) + ".desktop");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop.c_str());
  ASSERT_NE(info, nullptr);  // GLib found the program the Exec key names
  // Its arguments as GLib splits them: the program, then the link.
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  ASSERT_NE(argv[0], nullptr);
  EXPECT_EQ(std::string(argv[0]), program.string());
  ASSERT_NE(argv[1], nullptr);
  EXPECT_STREQ(argv[1], "%u");
  EXPECT_EQ(argv[2], nullptr);
  g_strfreev(argv);
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
  gchar* mime = g_desktop_app_info_get_string(info, "MimeType");
  EXPECT_STREQ(mime, "x-scheme-handler/orvane;");
  g_free(mime);
  gchar* icon = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_STREQ(icon, kApplicationID);  // the launcher badge and the icon name follow the application's ID
  g_free(icon);
  // The quick-list actions: titled as the launcher's items, and their command runs that action.
  const gchar* const* actions = g_desktop_app_info_list_actions(info);
  std::vector<std::string> listed;
  for (size_t i = 0; actions && actions[i]; ++i) listed.emplace_back(actions[i]);
  std::vector<std::string> ids;
  for (const auto& q : shell::QuickList()) ids.push_back(q.id);
  EXPECT_EQ(listed, ids);
  GKeyFile* keys = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(keys, desktop.c_str(), G_KEY_FILE_NONE, nullptr));
  for (const auto& q : shell::QuickList()) {
    gchar* name = g_desktop_app_info_get_action_name(info, q.id.c_str());
    EXPECT_EQ(std::string(name ? name : ""), q.title);
    g_free(name);
    gchar* exec = g_key_file_get_string(keys, ("Desktop Action " + q.id).c_str(), "Exec", nullptr);
    ASSERT_NE(exec, nullptr) << q.id;
    gchar** words = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &words, nullptr)) << exec;
    std::vector<std::string> argv;
    for (size_t i = 0; words[i]; ++i) argv.emplace_back(words[i]);
    g_strfreev(words);
    g_free(exec);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], program.string());
    auto parsed = ParseArguments(argv, shell::UserFolders{});
    EXPECT_EQ(parsed.options.launcherAction, q.id) << ::testing::PrintToString(argv);
  }
  g_key_file_free(keys);
  g_object_unref(info);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                  (std::string(kApplicationID) + ".svg")));

  // The search provider's service file: the bus starts the provider under its name.
  fs::path service = dir.path() / "share" / "dbus-1" / "services" / (std::string(kApplicationID) + ".SearchProvider.service");
  std::ifstream in(service);
  std::map<std::string, std::string> entries;
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(entries["Name"], std::string(kApplicationID) + ".SearchProvider");
  gchar** words = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(entries["Exec"].c_str(), nullptr, &words, nullptr)) << entries["Exec"];
  ASSERT_NE(words[0], nullptr);
  EXPECT_EQ(std::string(words[0]), provider.string());
  EXPECT_EQ(words[1], nullptr);
  g_strfreev(words);

  // The widget program's own entry: its window's title and description, started without arguments.
  fs::path widgetFile = dir.path() / "share" / "applications" / (std::string(kApplicationID) + ".Widget.desktop");
  GDesktopAppInfo* widgetInfo = g_desktop_app_info_new_from_filename(widgetFile.c_str());
  ASSERT_NE(widgetInfo, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(widgetInfo)), "Recent Chats");
  EXPECT_STREQ(g_app_info_get_description(G_APP_INFO(widgetInfo)), "Your recent chats. Click one to open it.");
  gchar** widgetArgv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(widgetInfo)), nullptr, &widgetArgv, nullptr));
  ASSERT_NE(widgetArgv[0], nullptr);
  EXPECT_EQ(std::string(widgetArgv[0]), widgetProgram.string());
  EXPECT_EQ(widgetArgv[1], nullptr);
  g_strfreev(widgetArgv);
  g_object_unref(widgetInfo);
}

TEST_F(DemoApp, ShowsTheDemoChatsAndSavesAScreenshotAfterTheCommandFile) {
  ASSERT_TRUE(app->isDemoMode());
  EXPECT_EQ(app->bridge().dataDirectory(), fs::path());  // not started before the launch
  app->launch();
  EXPECT_EQ(app->bridge().dataDirectory(), folder);
  EXPECT_EQ(app->delegate().mainWindow(), nullptr);  // the first state is still on its way
  // No command file yet: the run says what its screenshot waits for.
  EXPECT_TRUE(std::ranges::any_of(env.logged(), [](const std::string& l) {
    return l.find("--screenshot waits for a command file") != std::string::npos;
  }));
  ASSERT_TRUE(RunUntil([&] {
    auto* m = app->delegate().mainWindow();
    return m && m->window().get_mapped() && !m->listedNames().empty();
  }));
  auto* main = app->delegate().mainWindow();
  EXPECT_EQ(main->listedNames(),
            (std::vector<std::string>{"Élena Voss", "Weekend hike", "Yuki Haraldsen", "Priya Okonjo"}));
  EXPECT_EQ(app->delegate().loginWindow(), nullptr);

  // The demo director plays a command file; then the screenshot is taken and the application quits.
  {
    std::ofstream(folder / "command") << "select 900001\nwindow 200001\nfilter groups\n";
  }
  env.advance(shell::DemoDirector::kPollInterval);
  EXPECT_FALSE(fs::exists(folder / "command"));
  EXPECT_EQ(main->title(), "Weekend hike");
  EXPECT_EQ(app->chatWindows().threadIDs(), std::vector<std::string>{"200001"});
  EXPECT_EQ(main->filter(), mainwindow::ConversationFilter::groups);
  EXPECT_FALSE(fs::exists(folder / "done"));
  env.advance(shell::DemoDirector::kDonePause);
  EXPECT_TRUE(fs::exists(folder / "done"));
  ASSERT_TRUE(RunUntil([&] { return shot.has_value(); }));
  ASSERT_TRUE(shot->has_value());
  EXPECT_TRUE(quit);
  std::ifstream png(**shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  std::cout << "application screenshot: " << **shot << std::endl;
}

// The program's GTK application hands its registration to its hook before it
// asks for its bus name (the entry exports the automation interface there),
// so the name never appears without what it offers.
TEST(BusApplication, TheRegistrationHookRunsBeforeTheNameIsOwned) {
  ORVANE_WIDGET_TEST();
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  bus.UseAsSessionBus();
  GDBusConnection* other = bus.Connect();
  ASSERT_NE(other, nullptr);
  constexpr char kID[] = "hu.sollberk.OrvaneBusTest";
  auto owned = [&] {
    GVariant* r = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kID),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) g_variant_get(r, "(b)", &has);
    if (r) g_variant_unref(r);
    return bool(has);
  };
  auto gtk = BusApplication::create(kID, Gio::Application::Flags::NONE);
  std::vector<std::string> registered;
  std::optional<bool> ownedThen;
  gtk->onRegister = [&](GDBusConnection* connection, const char* path) {
    registered.push_back(path);
    ownedThen = owned();
    EXPECT_EQ(connection, g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    g_object_unref(connection);  // the reference g_bus_get_sync took
  };
  ASSERT_TRUE(gtk->register_application());
  g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(G_APPLICATION(gtk->gobj())), FALSE);
  EXPECT_EQ(registered, std::vector<std::string>{"/hu/sollberk/OrvaneBusTest"});
  EXPECT_EQ(ownedThen, false);
  EXPECT_TRUE(owned());
}

// A data folder that can't be written to (a file stands where a folder of
// the path should be) is reported as the launch's only step, before any
// window: "Orvane can't save its data in <folder>" with the reason and Quit.
// Nothing starts and nothing is written into the data folder; Quit ends the run.
TEST(UnwritableData, IsReportedAtStartAndTheRunEndsWithNothingWritten) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& data)> block;  // makes the obstacle; the folder reported
    bool demo;
  };
  const Case cases[] = {
      {"the accounts' base folder", [](const fs::path& data) {
         std::ofstream(data) << "a file in the folder's place";
         return data / "Orvane";
       }, false},
      {"the demo folder", [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "demo") << "a file in the folder's place";
         return data / "demo" / "run";
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir{"orvane-unwritable"};
    const fs::path data = dir.path() / "data";
    const fs::path folder = c.block(data);
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    LaunchOptions o;
    o.folders = shell::UserFolders{data, dir.path() / "config", dir.path() / "home"};
    if (c.demo) o.demoFolder = folder;
    fs::create_directories(dir.path() / "config");
    const auto before = listing();
    bool quit = false;
    {
      platform::mainloop::LoopEnv env;
      Application app(env, std::move(o), nullptr);
      app.onQuit = [&] { quit = true; };
      app.launch();
      GtkWidget* alert = nullptr;
      ASSERT_TRUE(RunUntil([&] {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
          auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
          if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) alert = w;
          g_object_unref(w);
        }
        return alert != nullptr;
      }));
      EXPECT_EQ(std::string(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(alert))),
                "Orvane can't save its data in " + folder.string());
      EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert)),
                   "Not a directory. Make sure the folder can be made and written to, then open Orvane again.");
      EXPECT_STREQ(adw_message_dialog_get_response_label(ADW_MESSAGE_DIALOG(alert), "quit"), "Quit");
      // Nothing else started: no window, no core.
      EXPECT_EQ(app.delegate().loginWindow(), nullptr);
      EXPECT_EQ(app.delegate().mainWindow(), nullptr);
      EXPECT_EQ(app.bridge().dataDirectory(), fs::path());
      EXPECT_FALSE(quit);
      adw_message_dialog_response(ADW_MESSAGE_DIALOG(alert), "quit");
      EXPECT_TRUE(quit);
    }
    Drain();
    EXPECT_EQ(listing(), before);
  }
}

TEST(UnwritableData, AMissingFolderIsJudgedByTheFolderAboveIt) {
  testkit::TempDir dir{"orvane-why"};
  EXPECT_EQ(WhyUnwritable(dir.path()), std::nullopt);
  EXPECT_EQ(WhyUnwritable(dir.path() / "not" / "yet"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "not"));  // nothing made
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(WhyUnwritable(dir.path() / "file"), "Not a directory");
  EXPECT_EQ(WhyUnwritable(dir.path() / "file" / "below"), "Not a directory");
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "locked");
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(WhyUnwritable(dir.path() / "locked" / "Orvane"), "Permission denied");
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
}

// --quit-after-first-frame (the cold-start benchmark's end): the application
// quits once its first window has drawn a frame, not before.
TEST(DemoQuitAfterFirstFrame, QuitsOnceTheMainWindowHasDrawnAFrame) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-firstframe"};
  fs::path folder = dir.path() / "demo";
  fs::copy(testkit::ShippedDemoFolder(), folder, fs::copy_options::recursive);
  platform::mainloop::FakeEnv env;
  LaunchOptions o;
  o.argv = {"orvane", "--demo", folder.string(), "--quit-after-first-frame"};
  o.folders = shell::UserFolders{dir.path() / "data", dir.path() / "config", dir.path() / "home"};
  o.demoFolder = folder;
  o.quitAfterFirstFrame = true;
  // Every surface's renders, counted as they start.
  g_type_class_unref(g_type_class_ref(GDK_TYPE_SURFACE));
  guint render = g_signal_lookup("render", GDK_TYPE_SURFACE);
  ASSERT_NE(render, 0u);
  std::map<GdkSurface*, int> renders;
  gulong hook = g_signal_add_emission_hook(
      render, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* counts = static_cast<std::map<GdkSurface*, int>*>(data);
        ++(*counts)[GDK_SURFACE(g_value_get_object(&params[0]))];
        return TRUE;
      },
      &renders, nullptr);
  auto app = std::make_unique<Application>(env, std::move(o), nullptr);
  int quits = 0;
  int drawnAtQuit = -1;
  app->onQuit = [&] {
    ++quits;
    auto* m = app->delegate().mainWindow();
    drawnAtQuit = m ? renders[gtk_native_get_surface(GTK_NATIVE(m->window().gobj()))] : 0;
  };
  app->launch();
  ASSERT_TRUE(RunUntil([&] { return quits > 0; }));
  EXPECT_EQ(quits, 1);
  EXPECT_GE(drawnAtQuit, 1);
  g_signal_remove_emission_hook(render, hook);
  app.reset();
  Drain();
}

// Inside a GTK application: no menu bar anywhere; the main window has one
// primary menu's button, drawn, and the application's commands and
// accelerators are installed.
TEST(DemoInGtkApplication, TheMainWindowShowsThePrimaryMenu) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-menubar"};
  fs::path folder = dir.path() / "demo";
  fs::copy(testkit::ShippedDemoFolder(), folder, fs::copy_options::recursive);
  auto gtk = Gtk::Application::create("hu.sollberk.Orvane.MenuBarTest", Gio::Application::Flags::NON_UNIQUE);
  ASSERT_TRUE(gtk->register_application());
  LaunchOptions o;
  o.argv = {"orvane", "--demo", folder.string()};
  o.folders = shell::UserFolders{dir.path() / "data", dir.path() / "config", dir.path() / "home"};
  o.demoFolder = folder;
  platform::mainloop::LoopEnv env;
  auto app = std::make_unique<Application>(env, std::move(o), gtk.get());
  app->launch();
  ASSERT_TRUE(RunUntil([&] {
    auto* m = app->delegate().mainWindow();
    return m && m->window().get_mapped() && !m->listedNames().empty();
  }));
  auto& window = app->delegate().mainWindow()->window();
  EXPECT_EQ(window.get_application(), gtk);
  std::function<std::vector<GtkWidget*>(GtkWidget*, GType)> findAll = [&](GtkWidget* w, GType type) {
    std::vector<GtkWidget*> found;
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
      auto inner = findAll(c, type);
      found.insert(found.end(), inner.begin(), inner.end());
    }
    return found;
  };
  EXPECT_TRUE(findAll(GTK_WIDGET(window.gobj()), GTK_TYPE_POPOVER_MENU_BAR).empty());
  EXPECT_EQ(gtk->get_menubar(), nullptr);
  GtkWidget* primary = nullptr;
  for (GtkWidget* b : findAll(GTK_WIDGET(window.gobj()), GTK_TYPE_MENU_BUTTON)) {
    if (gtk_menu_button_get_primary(GTK_MENU_BUTTON(b))) {
      EXPECT_EQ(primary, nullptr) << "one primary menu";
      primary = b;
    }
  }
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(gtk_widget_get_mapped(primary));
  EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(primary)), "open-menu-symbolic");
  // The menu is given to the button as it first opens.
  EXPECT_EQ(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(primary)), nullptr);
  gtk_menu_button_popup(GTK_MENU_BUTTON(primary));
  GMenuModel* menuModel = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(primary));
  ASSERT_NE(menuModel, nullptr);
  GtkPopover* opened = gtk_menu_button_get_popover(GTK_MENU_BUTTON(primary));
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(opened)); }));
  gtk_menu_button_popdown(GTK_MENU_BUTTON(primary));
  // With the sidebar hidden the chat pane's header bar has it, and it is still one.
  auto* main0 = app->delegate().mainWindow();
  main0->setSidebarCollapsed(true);
  ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_mapped(primary); }));
  std::vector<GtkWidget*> primaries;
  for (GtkWidget* b : findAll(GTK_WIDGET(main0->paneHeaderBar().gobj()), GTK_TYPE_MENU_BUTTON)) {
    if (gtk_menu_button_get_primary(GTK_MENU_BUTTON(b))) primaries.push_back(b);
  }
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(primaries[0]); }));
  gtk_menu_button_popup(GTK_MENU_BUTTON(primaries[0]));
  EXPECT_EQ(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(primaries[0])), menuModel);
  gtk_menu_button_popdown(GTK_MENU_BUTTON(primaries[0]));
  EXPECT_FALSE(gtk_menu_button_get_primary(GTK_MENU_BUTTON(primary)));
  main0->setSidebarCollapsed(false);
  EXPECT_EQ(gtk->get_accels_for_action("app.quit"), std::vector<Glib::ustring>{"<Control>q"});
  EXPECT_EQ(gtk->get_accels_for_action("win.selectRow(2)"), std::vector<Glib::ustring>{"<Control>3"});
  EXPECT_TRUE(gtk->has_action("log-out"));

  // The primary menu's "Mark as Read"/"Mark as Unread" follows the shown chat,
  // and the filter menu checks the shown filter (the action's state).
  auto* main = app->delegate().mainWindow();
  std::function<std::string(GMenuModel*)> unreadTitle = [&](GMenuModel* m) -> std::string {
    for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
      gchar* action = nullptr;
      gchar* label = nullptr;
      g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      g_menu_model_get_item_attribute(m, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      std::string found = action && std::string_view(action) == "win.toggleUnread" && label ? label : "";
      g_free(action);
      g_free(label);
      for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
        if (GMenuModel* inner = g_menu_model_get_item_link(m, i, link)) {
          if (found.empty()) found = unreadTitle(inner);
          g_object_unref(inner);
        }
      }
      if (!found.empty()) return found;
    }
    return "";
  };
  // (The chat pane reads a chat shown in the active window, so each chat is
  // put in a known state after it is shown.)
  for (const char* chat : {"200001", "31600000003", "900001"}) {
    main->openConversation(chat);
    Drain();
    app->store().markRead(chat);
    Drain();
    EXPECT_EQ(unreadTitle(menuModel), "Mark as Unread") << chat;
    app->store().conversationsByID.at(chat).unreadCount = 3;  // a new message came in
    app->store().notify(store::ChatStore::Change::conversations());
    Drain();
    EXPECT_EQ(unreadTitle(menuModel), "Mark as Read") << chat;
  }
  for (auto f : {mainwindow::ConversationFilter::groups, mainwindow::ConversationFilter::unread}) {
    main->activate("selectFilter", static_cast<int>(f));
    GVariant* state = g_action_group_get_action_state(main->actionGroup(), "selectFilter");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(g_variant_get_int32(state), static_cast<int>(f));
    g_variant_unref(state);
  }

  // Edit ▸ Find… (Ctrl+F) puts the focus into the conversation list's search field.
  EXPECT_EQ(gtk->get_accels_for_action("win.focusSearch"), std::vector<Glib::ustring>{"<Control>f"});
  gtk_widget_activate_action(GTK_WIDGET(window.gobj()), "win.focusSearch", nullptr);
  Drain();
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gobj()));
  ASSERT_NE(focus, nullptr);
  EXPECT_NE(gtk_widget_get_ancestor(focus, GTK_TYPE_SEARCH_ENTRY), nullptr);

  // In demo mode closing the last window quits: there is no way back to one.
  int quits = 0;
  app->onQuit = [&] { ++quits; };
  gtk_window_close(GTK_WINDOW(window.gobj()));
  ASSERT_TRUE(RunUntil([&] { return quits > 0; }));
  EXPECT_EQ(quits, 1);
  app.reset();
  Drain();
}

// The options of a run for an account (not a demo) whose user folders are
// "data", "config" and "home" in `dir`.
LaunchOptions AccountRun(const fs::path& dir) {
  LaunchOptions o;
  o.argv = {"orvane"};
  o.folders = shell::UserFolders{dir / "data", dir / "config", dir / "home"};
  return o;
}

// The application icon (the About window's) comes with the program, not
// from an icon theme that install-desktop may or may not have filled.
TEST(ProgramData, TheApplicationIconShipsWithTheProgram) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-icon"};
  platform::mainloop::FakeEnv env;
  Application app(env, AccountRun(dir.path()), nullptr);
  GBytes* svg = g_resources_lookup_data((std::string(kIconResourcePath) + "/scalable/apps/" + kApplicationID + ".svg").c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(svg, nullptr);
  EXPECT_GT(g_bytes_get_size(svg), 0u);
  g_bytes_unref(svg);
  EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), kApplicationID));
  Drain();
}

// A forgotten account's website data store is deleted at the next launch.
TEST(CleanUp, RemovedWebStoresAreDeleted) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-webstores"};
  const std::string gone = "0A1B2C3D-0000-4000-8000-00000000000B", kept = "0A1B2C3D-0000-4000-8000-00000000000C";
  const fs::path library = dir.path() / "data";
  for (const auto& uuid : {gone, kept}) {
    fs::path store = shell::WebStoreDirectory(library, kApplicationID, uuid);
    fs::create_directories(store / "cookies");
    std::ofstream(store / "cookies" / "jar") << "x";
  }
  {
    platform::defaults::Defaults d(platform::defaults::Defaults::FileFor(dir.path() / "config", kApplicationID));
    d.SetStringArray("RemovedWebStores", {gone});
  }
  platform::mainloop::FakeEnv env;
  Application app(env, AccountRun(dir.path()), nullptr);
  app.accounts().cleanUpAccountData();
  ASSERT_TRUE(RunUntil([&] { return !fs::exists(shell::WebStoreDirectory(library, kApplicationID, gone)); }));
  EXPECT_TRUE(fs::exists(shell::WebStoreDirectory(library, kApplicationID, kept) / "cookies" / "jar"));
  Drain();
}

// A run killed while it wrote the user defaults left a temporary file beside
// them: the next start removes it and keeps the defaults.
TEST(CleanUp, TheDefaultsWritersLeftoversGoAtStart) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-leftovers"};
  const fs::path file = platform::defaults::Defaults::FileFor(dir.path() / "config", kApplicationID);
  {
    platform::defaults::Defaults d(file);
    d.SetBool("QuietLaunch", false);
  }
  const fs::path leftover = file.parent_path() / ".defaults.json.k1LL3d";
  std::ofstream(leftover) << R"({"QuietLaunch":)";
  platform::mainloop::FakeEnv env;
  Application app(env, AccountRun(dir.path()), nullptr);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(file));
  Drain();
}

// A demo run and a normal run on one config folder: the demo run, started
// before the normal run added an account, keeps its defaults in the demo
// folder, so it neither writes its view of the account list back into the
// real defaults nor leads the next normal run to delete the new account's data.
TEST_F(DemoApp, ADemoRunBesideAnAccountAdditionLeavesTheRealDefaultsAlone) {
  const fs::path realFile = platform::defaults::Defaults::FileFor(dir.path() / "config", kApplicationID);
  // A normal run's accounts (another process), on the real defaults file.
  struct NormalRun {
    platform::defaults::Defaults defaults;
    shell::Accounts accounts;
    NormalRun(const fs::path& file, const fs::path& data)
        : defaults(file), accounts(shell::Accounts::Options{&defaults, data, std::nullopt, [] {}, nullptr, nullptr}) {}
  };
  const fs::path data = dir.path() / "data";
  {
    NormalRun first(realFile, data);
    first.accounts.recordSignedInAccount(model::Account{"100", "Ada", std::nullopt});
  }
  app->launch();
  ASSERT_TRUE(RunUntil([&] {
    auto* m = app->delegate().mainWindow();
    return m && m->window().get_mapped() && !m->listedNames().empty();
  }));

  // Meanwhile a normal run adds an account; its relaunch creates the account's folder.
  std::string added;
  {
    NormalRun adding(realFile, data);
    adding.accounts.createAccount();
    added = adding.accounts.loadAccounts().back().key;
  }
  ASSERT_EQ(added.size(), 8u);
  fs::path addedFolder = data / "Orvane" / "Accounts" / added;
  fs::create_directories(addedFolder);
  std::ofstream(addedFolder / "e2ee.db") << "keys";
  std::ifstream realIn(realFile);
  const std::string realText((std::istreambuf_iterator<char>(realIn)), std::istreambuf_iterator<char>());
  ASSERT_NE(realText.find(added), std::string::npos);

  // The demo run changes its defaults and ends.
  app->delegate().mainWindow()->setSidebarPosition(321);
  app->delegate().mainWindow()->activate("selectFilter", 3);
  Drain();
  app.reset();
  Drain();

  std::ifstream after(realFile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), realText);
  platform::defaults::Defaults demoDefaults(shell::DemoDefaultsFile(folder));
  EXPECT_TRUE(demoDefaults.Has("Accounts"));
  EXPECT_TRUE(demoDefaults.Has("ConversationFilter"));

  NormalRun next(realFile, data);
  EXPECT_EQ(next.accounts.activeAccountKey(), added);
  next.accounts.cleanUpAccountData();
  EXPECT_TRUE(fs::exists(addedFolder / "e2ee.db"));
}

TEST_F(DemoApp, PrimaryWithADigitSelectsThatRowAndScrollingWaitsForTheChatView) {
  app->launch();
  ASSERT_TRUE(RunUntil([&] {
    auto* m = app->delegate().mainWindow();
    return m && m->window().get_mapped() && m->listedNames().size() == 4;
  }));
  auto* main = app->delegate().mainWindow();
  main->activate("selectRow", 1);
  Drain();
  EXPECT_EQ(main->title(), "Weekend hike");
  main->activate("selectRow", 8);  // past the last chat: taken, nothing selected
  Drain();
  EXPECT_EQ(main->title(), "Weekend hike");
  EXPECT_TRUE(main->actionEnabled("selectRow"));
  EXPECT_TRUE(main->actionEnabled("scrollChat"));  // a chat is shown in the chat view
}

}  // namespace
}  // namespace app::main
