// The application's start-up order and its window switch as the core's state
// changes, with stand-in login windows; and the whole application in demo
// mode on the shipped demo data, on a test display.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/main/app_delegate.h"
#include "app/main/application.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/shell/demo_director.h"
#include "app/shell/demo_mode.h"
#include "app/store/chat_store.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/testing.h"
#include "platform/mainloop/timers.h"
#include "platform/ui/testing.h"
#include "testkit/demo_folder.h"
#include "testkit/temp_dir.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using platform::mainloop::Drain;
using platform::mainloop::RunUntil;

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
  };
  const Case cases[] = {
      {{"orvane"}, std::nullopt, std::nullopt, false, false},
      {{"orvane", "--demo", "demo"}, "demo", std::nullopt, false, false},
      {{"orvane", "--demo", "d", "--screenshot", "s.png"}, "d", "s.png", false, false},
      {{"orvane", "--demo", "d", "--quit-after-first-frame"}, "d", std::nullopt, true, false},
      {{"orvane", "--screenshot", "s.png"}, std::nullopt, "s.png", false, true},  // only in demo mode
      {{"orvane", "--demo"}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "--demo", ""}, std::nullopt, std::nullopt, false, true},
      {{"orvane", "orvane://chat?id=1"}, std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    auto p = ParseArguments(c.argv, shell::UserFolders{});
    std::string where = ::testing::PrintToString(c.argv);
    EXPECT_EQ(p.error.has_value(), c.error) << where;
    if (c.error) continue;
    EXPECT_EQ(p.options.argv, c.argv) << where;
    EXPECT_EQ(p.options.demoFolder, c.demo ? std::optional<fs::path>(*c.demo) : std::nullopt) << where;
    EXPECT_EQ(p.options.screenshot, c.screenshot ? std::optional<fs::path>(*c.screenshot) : std::nullopt) << where;
    EXPECT_EQ(p.options.quitAfterFirstFrame, c.quit) << where;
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
    bridge = std::make_unique<bridge::CoreBridge>(std::move(bo));
    store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &storeDefaults;
    so.systemLog = [](std::string_view) {};
    so.standardOutput = [](std::string_view) {};
    chatStore = std::make_unique<store::ChatStore>(std::move(so));
    mainwindow::ChatWindows::Options co;
    co.store = chatStore.get();
    chatWindows = std::make_unique<mainwindow::ChatWindows>(std::move(co));
  }

  void Make(bool demo) {
    AppDelegate::Options o;
    o.store = chatStore.get();
    o.accounts = accounts.get();
    o.chatWindows = chatWindows.get();
    o.demoMode = demo;
    o.makeMainWindow = [this] {
      ++mainWindowsMade;
      mainwindow::MainWindowController::Options mo;
      mo.store = chatStore.get();
      mo.chatWindows = chatWindows.get();
      mo.defaults = &storeDefaults;
      return std::make_unique<mainwindow::MainWindowController>(std::move(mo));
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
  size_t listRequests() { return core->RequestsFor("threads.list").size(); }

  testkit::TempDir dir{"orvane-app"};
  platform::defaults::Defaults defaults{dir.path() / "defaults.json"};
  store::MemoryDefaults storeDefaults;
  std::unique_ptr<shell::Accounts> accounts;
  bridge::ScriptedCore* core = nullptr;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<store::ChatStore> chatStore;
  std::unique_ptr<mainwindow::ChatWindows> chatWindows;
  std::unique_ptr<AppDelegate> delegate;
  std::vector<std::string> steps;
  int mainWindowsMade = 0, loginWindowsMade = 0, relaunches = 0;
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
  ASSERT_TRUE(defaults.SetString("AccountChatToOpen", "31600000003|m1"));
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
  ASSERT_TRUE(defaults.SetString("AccountChatToOpen", "31600000003"));
  Make(true);
  core->Event("state", R"({"state":"connected","account":{"id":"100001","name":"Mira Castell"}})");
  ASSERT_TRUE(RunUntil([&] { return chatStore->isChatListLoaded && chatStore->account.has_value(); }));
  Drain();
  ASSERT_NE(delegate->mainWindow(), nullptr);
  EXPECT_EQ(delegate->mainWindow()->shownThreadID(), std::nullopt);
  EXPECT_EQ(delegate->spotlightTarget(), (shell::ChatToOpen{"31600000003", std::nullopt}));
  EXPECT_TRUE(accounts->loadAccounts().empty());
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

// The application on a copy of the shipped demo folder (demo mode writes its
// "done" file and caches into its folder).
struct DemoApp : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    folder = dir.path() / "demo";
    fs::copy(testkit::ShippedDemoFolder(), folder, fs::copy_options::recursive);
    LaunchOptions o;
    o.argv = {"orvane", "--demo", folder.string()};
    o.folders = shell::UserFolders{dir.path() / "data", dir.path() / "config", dir.path() / "home"};
    o.demoFolder = folder;
    o.screenshot = fs::current_path() / "app_screenshot.png";
    o.timers = &timers;
    app = std::make_unique<Application>(std::move(o), nullptr);
    app->onQuit = [this] { quit = true; };
    app->onScreenshot = [this](const std::optional<fs::path>& f) { shot = f; };
  }
  void TearDown() override {
    app.reset();
    Drain();
  }
  testkit::TempDir dir{"orvane-demoapp"};
  fs::path folder;
  platform::mainloop::FakeTimers timers;
  std::unique_ptr<Application> app;
  bool quit = false;
  std::optional<std::optional<fs::path>> shot;
};

TEST_F(DemoApp, ShowsTheDemoChatsAndSavesAScreenshotAfterTheCommandFile) {
  ASSERT_TRUE(app->isDemoMode());
  EXPECT_EQ(app->bridge().dataDirectory(), fs::path());  // not started before the launch
  app->launch();
  EXPECT_EQ(app->bridge().dataDirectory(), folder);
  EXPECT_EQ(app->delegate().mainWindow(), nullptr);  // the first state is still on its way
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
  timers.Advance(shell::DemoDirector::kPollInterval);
  EXPECT_FALSE(fs::exists(folder / "command"));
  EXPECT_EQ(main->title(), "Weekend hike");
  EXPECT_EQ(app->chatWindows().threadIDs(), std::vector<std::string>{"200001"});
  EXPECT_EQ(main->filter(), mainwindow::ConversationFilter::groups);
  EXPECT_FALSE(fs::exists(folder / "done"));
  timers.Advance(shell::DemoDirector::kDonePause);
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

}  // namespace
}  // namespace app::main
