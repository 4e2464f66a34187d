// The windows on the shipped demo data, through the demo core, the bridge and
// the real chat store, on a test display.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/bridge/core_bridge.h"
#include "app/mainwindow/chat_header_view.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/mainwindow/restore_banner.h"
#include "app/mainwindow/store_sidebar_test.h"
#include "app/mainwindow/window_rules.h"
#include "app/shell/demo_mode.h"
#include "app/store/chat_store.h"
#include "app/store/demo_store_test.h"
#include "app/store/services.h"
#include "app/widgets/avatar_view.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::mainwindow {
namespace {

namespace fs = std::filesystem;
using testkit::RunUntil;

constexpr int64_t kOneMinute = 60'000;

struct DemoWindows : ::testing::Test, store::DemoChatStore {
  void SetUp() override {
    ASSERT_TRUE(testkit::InitWidgetTests());
    StartDemoStore();
    if (HasFatalFailure()) return;
    demoEnv.advance(std::chrono::seconds(1));  // the demo's presence events
    testkit::Drain();

    ChatWindows::Options co;
    co.store = chatStore.get();
    co.images = &pictures;
    co.lastPathSatisfied = [this] { return pathSatisfied; };
    co.defaults = &storeDefaults;
    co.commands.showMembers = [this](const std::string& id) { membersShown.push_back(id); };
    chatWindows = std::make_unique<ChatWindows>(env, std::move(co));
    MainWindowController::Options mo;
    mo.sidebar = std::make_shared<StoreSidebar>(*chatStore);
    mo.store = chatStore.get();
    mo.images = &pictures;
    mo.chatWindows = chatWindows.get();
    mo.lastPathSatisfied = [this] { return pathSatisfied; };
    mo.defaults = &storeDefaults;
    mo.commands.showMembers = [this](const std::string& id) { membersShown.push_back(id); };
    main = std::make_unique<MainWindowController>(env, std::move(mo));
  }

  void TearDown() override {
    main.reset();
    chatWindows.reset();
    testkit::Drain();
    StopDemoStore();
  }

  void State(const std::string& state) {
    demo->emitState("state", shell::DemoCore::State{state, std::nullopt});
    testkit::Drain();
  }
  void Presence(const std::string& user, bool online, int64_t lastSeen) {
    demo->emitPresence("presence", model::PresenceEvent{user, online, lastSeen});
    testkit::Drain();
  }

  std::optional<bool> pathSatisfied;
  std::vector<std::string> membersShown;
  std::unique_ptr<ChatWindows> chatWindows;
  std::unique_ptr<MainWindowController> main;
};

TEST_F(DemoWindows, MainWindowListsTheDemoChatsAndFollowsTheSelection) {
  main->window().present();
  ASSERT_TRUE(RunUntil([&] { return main->window().get_mapped(); }));

  std::vector<std::string> names;
  for (const auto& c : chatStore->conversations) names.push_back(c.name);
  EXPECT_EQ(main->listedNames(), names);
  EXPECT_EQ(names, (std::vector<std::string>{"Élena Voss", "Weekend hike", "Yuki Haraldsen", "Priya Okonjo"}));

  // Nothing selected: the app's name, no subtitle while connected, chat commands off.
  EXPECT_EQ(main->title(), "Zedadorad");
  EXPECT_EQ(main->subtitle(), "");
  EXPECT_TRUE(main->shownChatButtons().empty());
  EXPECT_FALSE(main->actionEnabled("sendLike"));
  EXPECT_FALSE(main->actionEnabled("toggleUnread"));
  EXPECT_TRUE(main->actionEnabled("newChat"));
  EXPECT_EQ(main->validate("toggleUnread").title, "Mark as Unread");

  main->openConversation("900001");
  EXPECT_EQ(main->title(), "Weekend hike");
  EXPECT_EQ(main->subtitle(), "4 people");
  EXPECT_EQ(main->chatHeader().nameLabel.get_text(), "Weekend hike");
  EXPECT_TRUE(main->shownChatButtons().contains(ChatButtonKind::members));
  EXPECT_TRUE(main->actionEnabled("sendLike"));
  EXPECT_EQ(main->validate("toggleUnread").title, "Mark as Read");  // one unread message
  EXPECT_EQ(main->presenceThreadID(), std::nullopt);                // groups have no presence
  main->presentMembersSheet();
  EXPECT_EQ(membersShown, std::vector<std::string>{"900001"});

  // Élena is online in the demo data.
  main->openConversation("200001");
  EXPECT_EQ(main->title(), "Élena Voss");
  EXPECT_EQ(main->subtitle(), "Active now");
  EXPECT_EQ(main->presenceThreadID(), "200001");
  EXPECT_EQ(main->shownChatButtons(), (std::set<ChatButtonKind>{ChatButtonKind::audioCall, ChatButtonKind::videoCall}));
  main->presentMembersSheet();  // not a group: nothing
  EXPECT_EQ(membersShown.size(), 1u);

  // Her presence moves the subtitle; the minute tick moves it on without a store change.
  Presence("200001", false, store::kDemoNow - 5 * kOneMinute);
  EXPECT_EQ(main->subtitle(), "Active 5m ago");
  env.advance(MainWindowController::kRefreshInterval);  // a minute on
  EXPECT_EQ(main->subtitle(), "Active 6m ago");

  // Connection states win over the chat's own subtitle.
  State("connecting");
  EXPECT_EQ(main->subtitle(), "Connecting\u2026");
  EXPECT_EQ(main->presenceThreadID(), std::nullopt);  // cleared, and not sent while not connected
  State("disconnected");
  EXPECT_EQ(main->subtitle(), "Reconnecting\u2026");  // no network path reported yet
  pathSatisfied = false;
  main->applyCurrentConversation();
  EXPECT_EQ(main->subtitle(), "Waiting for network\u2026");
  State("connected");
  EXPECT_EQ(main->presenceThreadID(), "200001");  // subscribed again after the reconnect
  EXPECT_EQ(main->subtitle(), "Active 6m ago");
  EXPECT_EQ(main->title(), "Élena Voss");

  // The sidebar collapses with its items and comes back when a chat is opened.
  main->setSidebarCollapsed(true);
  EXPECT_TRUE(main->isSidebarCollapsed());
  EXPECT_FALSE(main->filterItemVisible());
  main->openConversation("31600000003");
  EXPECT_FALSE(main->isSidebarCollapsed());
  EXPECT_TRUE(main->filterItemVisible());
  EXPECT_EQ(main->title(), "Yuki Haraldsen");

  // The filter: an unknown tag changes nothing.
  main->activate("selectFilter", 3);
  EXPECT_EQ(main->filter(), ConversationFilter::groups);
  main->activate("selectFilter", 6);
  EXPECT_EQ(main->filter(), ConversationFilter::groups);
  EXPECT_EQ(main->validate("selectFilter", 3).checked, true);

  // A screenshot for the developer to look at, not compared.
  main->openConversation("900001");
  ASSERT_TRUE(RunUntil([&] {
    return main->window().get_width() > 0 && gtk_widget_get_mapped(GTK_WIDGET(main->chatHeader().gobj()));
  }));
  // Frames drawn after the last change.
  bool drawn = false;
  platform::ui::AfterFrames(main->window(), 3, [&] { drawn = true; });
  ASSERT_TRUE(RunUntil([&] { return drawn; }));
  fs::path shot = fs::current_path() / "mainwindow_screenshot.png";
  ASSERT_TRUE(platform::ui::SaveWindowScreenshot(main->window(), shot));
  std::cout << "main window screenshot: " << shot << std::endl;
}

// Where no call can be placed (demo mode), the call buttons of both kinds of
// window are disabled, with the reason as their tool tip; the others stay.
TEST_F(DemoWindows, CallButtonsWithoutCallsAreDisabledWithTheReason) {
  const std::string reason = "Calls aren't available in demo mode";
  // The window's buttons showing `icon`.
  auto find = [](GtkWidget* root, const char* icon) {
    std::vector<GtkWidget*> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_BUTTON(w) && g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(w)), icon) == 0) out.push_back(w);
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
    };
    walk(root);
    return out;
  };
  MainWindowController::Options mo;
  mo.sidebar = std::make_shared<StoreSidebar>(*chatStore);
  mo.store = chatStore.get();
  mo.images = &pictures;
  mo.chatWindows = chatWindows.get();
  mo.defaults = &storeDefaults;
  mo.commands.callsUnavailable = reason;
  MainWindowController demoMain(env, std::move(mo));
  ChatWindows::Options co;
  co.store = chatStore.get();
  co.images = &pictures;
  co.defaults = &storeDefaults;
  co.commands.callsUnavailable = reason;
  ChatWindows demoChats(env, std::move(co));
  demoChats.open("200001");
  ASSERT_NE(demoChats.find("200001"), nullptr);
  for (GtkWindow* w : {demoMain.window().gobj(), demoChats.find("200001")->window().gobj()}) {
    for (const char* icon : {"call-start-symbolic", "camera-video-symbolic"}) {
      auto buttons = find(GTK_WIDGET(w), icon);
      ASSERT_EQ(buttons.size(), 1u) << icon;
      EXPECT_FALSE(gtk_widget_is_sensitive(buttons[0])) << icon;
      EXPECT_STREQ(gtk_widget_get_tooltip_text(buttons[0]), reason.c_str()) << icon;
      // GTK shows no tool tip over an insensitive button: its group's shows there.
      EXPECT_STREQ(gtk_widget_get_tooltip_text(gtk_widget_get_parent(buttons[0])), reason.c_str()) << icon;
    }
  }
  auto members = find(GTK_WIDGET(demoChats.find("200001")->window().gobj()), "system-users-symbolic");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(gtk_widget_is_sensitive(members[0]));
  // Elsewhere the call buttons keep their own tool tips and actions.
  ChatWindows::Options other;
  other.store = chatStore.get();
  other.images = &pictures;
  other.defaults = &storeDefaults;
  ChatWindows chats(env, std::move(other));
  chats.open("200001");
  auto calls = find(GTK_WIDGET(chats.find("200001")->window().gobj()), "call-start-symbolic");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gtk_widget_is_sensitive(calls[0]));
  EXPECT_STREQ(gtk_widget_get_tooltip_text(calls[0]), "Audio Call");
  EXPECT_FALSE(gtk_widget_get_has_tooltip(gtk_widget_get_parent(calls[0])));
  EXPECT_STREQ(gtk_actionable_get_action_name(GTK_ACTIONABLE(calls[0])), "win.startAudioCall");
  chats.closeAll();
  demoChats.closeAll();
}

TEST_F(DemoWindows, SidebarWidthIsRestoredAndKept) {
  EXPECT_EQ(main->sidebarPosition(), 300);  // nothing stored yet
  main->setSidebarPosition(333);
  EXPECT_EQ(storeDefaults.Json("SidebarWidth"), "333");
  main->setSidebarCollapsed(true);
  main->setSidebarPosition(250);  // while collapsed nothing is stored
  EXPECT_EQ(storeDefaults.Json("SidebarWidth"), "333");
  main.reset();
  MainWindowController::Options mo;
  mo.store = chatStore.get();
  mo.images = &pictures;
  mo.defaults = &storeDefaults;
  MainWindowController again(env, std::move(mo));
  EXPECT_EQ(again.sidebarPosition(), 333);
  EXPECT_EQ(sidebarWidth(std::nullopt), 300);
  EXPECT_EQ(sidebarWidth(0), 300);
  EXPECT_EQ(sidebarWidth(-4), 300);
  EXPECT_EQ(sidebarWidth(1000), 420);
  EXPECT_EQ(sidebarWidth(10), 240);
}

// Dragging the sidebar changes the width many times; the defaults are
// written by their own writer thread, once for the whole drag, never on the
// main thread, and the last width is in the file once the domain closes.
TEST_F(DemoWindows, DraggingTheSidebarNeverWritesOnTheMainThread) {
  std::mutex mu;
  std::vector<std::thread::id> writers;
  platform::defaults::Defaults::Options options;
  options.quiet = options.longest = std::chrono::hours(1);  // the drag is one burst, however slow the machine
  options.write = [&](const fs::path& file, std::string_view content) {
    {
      std::lock_guard lk(mu);
      writers.push_back(std::this_thread::get_id());
    }
    return platform::defaults::WriteFileAtomically(file, content);
  };
  const fs::path file = dir.path() / "drag" / "defaults.json";
  auto recorded = std::make_unique<platform::defaults::Defaults>(file, options);
  main.reset();
  MainWindowController::Options mo;
  mo.store = chatStore.get();
  mo.images = &pictures;
  mo.defaults = recorded.get();
  mo.sidebar = std::make_shared<StoreSidebar>(*chatStore);
  main = std::make_unique<MainWindowController>(env, std::move(mo));
  for (int i = 0; i < 100; ++i) {
    main->setSidebarPosition(240 + i);
    testkit::Drain();
  }
  EXPECT_EQ(recorded->Json("SidebarWidth"), "339");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(writers.empty());
  }
  main.reset();
  recorded.reset();  // closing writes what is unwritten
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_NE(writers[0], std::this_thread::get_id());
  EXPECT_EQ(platform::defaults::Defaults(file).Json("SidebarWidth"), "339");
}

// A chat's window keeps its size under "ChatWindow-<thread ID>": closed
// and opened again, it has the size it was left with; another chat's window
// opens at the default size.
TEST_F(DemoWindows, ChatWindowsKeepTheirSizePerChat) {
  auto& hike = chatWindows->open("900001");
  int width = 0, height = 0;
  hike.window().get_default_size(width, height);
  EXPECT_EQ(std::pair(width, height), std::pair(560, 720));
  hike.window().set_default_size(700, 800);
  hike.close();
  EXPECT_EQ(chatWindows->count(), 0u);
  EXPECT_EQ(restoredFrame(storeDefaults.Json("ChatWindow-900001"), WindowFrame{1, 1, true}, 1, 1),
            (WindowFrame{700, 800, false}));

  chatWindows->open("900001").window().get_default_size(width, height);
  EXPECT_EQ(std::pair(width, height), std::pair(700, 800));
  chatWindows->open("200001").window().get_default_size(width, height);
  EXPECT_EQ(std::pair(width, height), std::pair(560, 720));
}

TEST_F(DemoWindows, ChatWindowsOpenOncePerChatAndCloseWithTheirChat) {
  auto& hike = chatWindows->open("900001");
  EXPECT_EQ(&chatWindows->open("900001"), &hike);  // the same window comes forward
  EXPECT_EQ(chatWindows->count(), 1u);
  EXPECT_EQ(hike.header().nameLabel.get_text(), "Weekend hike");
  EXPECT_EQ(hike.header().subtitleLabel.get_text(), "4 people");
  EXPECT_TRUE(hike.header().subtitleLabel.isClickable());
  EXPECT_EQ(hike.header().avatar.memberCount(), 0);  // the group has its own picture
  EXPECT_TRUE(hike.shownChatButtons().contains(ChatButtonKind::members));

  // The group's subtitle opens the members sheet on a release inside it, not outside.
  ASSERT_TRUE(RunUntil([&] { return hike.header().subtitleLabel.get_width() > 0; }));
  hike.header().subtitleLabel.released(1, 1);
  hike.header().subtitleLabel.released(-5, 1);
  EXPECT_EQ(membersShown, std::vector<std::string>{"900001"});

  auto& elena = chatWindows->open("200001");
  EXPECT_EQ(chatWindows->count(), 2u);
  EXPECT_EQ(elena.header().subtitleLabel.get_text(), "Active now");
  EXPECT_FALSE(elena.header().subtitleLabel.isClickable());
  elena.header().subtitleLabel.released(1, 1);
  EXPECT_EQ(membersShown.size(), 1u);
  Presence("200001", false, store::kDemoNow - 2 * kOneMinute);
  EXPECT_EQ(elena.header().subtitleLabel.get_text(), "Active 2m ago");

  // The store forgets the group: its window closes, the other stays.
  chatStore->handleEvent("threadRemoved", shell::DemoCore::EventText("threadRemoved", R"({"threadID":"900001"})"));
  ASSERT_TRUE(RunUntil([&] { return chatWindows->count() == 1; }));
  EXPECT_EQ(chatWindows->threadIDs(), std::vector<std::string>{"200001"});

  // A closed window's chat opens a new one.
  elena.close();
  EXPECT_EQ(chatWindows->count(), 0u);
  auto& again = chatWindows->open("200001");
  EXPECT_EQ(chatWindows->count(), 1u);
  EXPECT_TRUE(again.window().get_visible());

  // Closing all (log-out) empties the registry; with none open it does nothing.
  chatWindows->open("31600000003");
  chatWindows->closeAll();
  EXPECT_EQ(chatWindows->count(), 0u);
  chatWindows->closeAll();
  testkit::Drain();
}

TEST_F(DemoWindows, AvatarsShowPicturesOrInitials) {
  widgets::AvatarView avatar(pictures);
  avatar.set("Ada Lovelace", std::nullopt);
  EXPECT_EQ(avatar.initialsText(), "AL");
  EXPECT_FALSE(avatar.showsPicture());
  auto picture = "file://" + (folder / "pictures" / "elena.png").string();
  avatar.set("Élena Voss", picture);
  // A local file is read and decoded on the image cache's load threads.
  ASSERT_TRUE(RunUntil([&] { return avatar.showsPicture(); }));
  EXPECT_EQ(avatar.initialsText(), "ÉV");
  avatar.set("Someone Else", picture);  // same URL: only the initials change
  EXPECT_TRUE(avatar.showsPicture());
  EXPECT_EQ(avatar.initialsText(), "SE");
  avatar.set("Someone Else", "not a url");
  EXPECT_FALSE(avatar.showsPicture());
  avatar.set("Someone Else", "file:///no/such/picture.png");
  EXPECT_FALSE(avatar.showsPicture());

  // A group without a picture shows its other members.
  auto group = *chatStore->conversation("900001");
  group.avatarURL.reset();
  widgets::ConversationAvatarView view(pictures);
  view.configure(group, chatStore->account->id);
  EXPECT_EQ(view.memberCount(), 3);
  EXPECT_EQ(view.member(0).initialsText(), "TB");  // the last message's sender first
  EXPECT_TRUE(RunUntil([&] { return view.member(0).showsPicture(); }));
}

// Widgets under `root` (itself included) for which `match` holds.
std::vector<Gtk::Widget*> FindAll(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& match) {
  std::vector<Gtk::Widget*> found;
  if (match(root)) found.push_back(&root);
  for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
    auto inner = FindAll(*child, match);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}
Gtk::Widget* ButtonFor(Gtk::Widget& root, const std::string& action) {
  auto found = FindAll(root, [&](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    return b && b->get_action_name().raw() == action;
  });
  return found.empty() ? nullptr : found.front();
}
Gtk::Widget* HeaderBarOf(Gtk::Widget& w) {
  return Glib::wrap(gtk_widget_get_ancestor(GTK_WIDGET(w.gobj()), GTK_TYPE_HEADER_BAR));
}

// The split header bars: the chat's name shows once, in the title of the
// header bar over the chat, which also holds the call buttons; the New Chat
// button sits in the other header bar, over the list. A chat window has the
// same header bar over its chat.
TEST_F(DemoWindows, TheChatsNameShowsOnceInTheHeaderBarWithTheCallButtons) {
  main->window().present();
  main->openConversation("900001");
  ASSERT_TRUE(RunUntil([&] { return main->window().get_mapped() && main->chatHeader().nameLabel.get_mapped(); }));
  auto named = [](Gtk::Widget& root, const std::string& name) {
    return FindAll(root, [&](Gtk::Widget& w) {
      auto* l = dynamic_cast<Gtk::Label*>(&w);
      return l && l->get_mapped() && l->get_text().raw() == name;
    });
  };
  auto shown = named(main->window(), "Weekend hike");
  ASSERT_EQ(shown.size(), 1u);
  Gtk::Widget* call = ButtonFor(main->window(), "win.startAudioCall");
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->get_mapped());
  Gtk::Widget* paneBar = HeaderBarOf(*call);
  ASSERT_NE(paneBar, nullptr);
  EXPECT_EQ(HeaderBarOf(*shown[0]), paneBar);
  EXPECT_NE(ButtonFor(main->window(), "win.startVideoCall")->get_ancestor(GTK_TYPE_HEADER_BAR), nullptr);
  Gtk::Widget* newChat = ButtonFor(main->window(), "win.newChat");
  ASSERT_NE(newChat, nullptr);
  ASSERT_NE(HeaderBarOf(*newChat), nullptr);
  EXPECT_NE(HeaderBarOf(*newChat), paneBar);

  auto& window = chatWindows->open("200001");
  ASSERT_TRUE(RunUntil([&] { return window.header().nameLabel.get_mapped(); }));
  auto inWindow = named(window.window(), "Élena Voss");
  ASSERT_EQ(inWindow.size(), 1u);
  Gtk::Widget* windowCall = ButtonFor(window.window(), "win.startAudioCall");
  ASSERT_NE(windowCall, nullptr);
  EXPECT_EQ(HeaderBarOf(*inWindow[0]), HeaderBarOf(*windowCall));
}

// The sidebar keeps the width it was given: a window made too narrow for it
// shows it narrower (the chat pane keeps its minimum), and made wide again
// shows it at that width; the narrow moment's width is not stored.
TEST_F(DemoWindows, SidebarWidthComesBackAfterANarrowWindow) {
  auto& window = main->window();
  window.set_default_size(1040, 720);
  window.present();
  // (The window's width is its default size less its frame's.)
  ASSERT_TRUE(RunUntil([&] { return window.get_mapped() && window.get_width() > 1000; }));
  main->setSidebarPosition(333);
  ASSERT_TRUE(RunUntil([&] { return main->sidebarPosition() == 333; }));
  EXPECT_EQ(storeDefaults.Json("SidebarWidth"), "333");

  window.set_default_size(640, 720);
  ASSERT_TRUE(RunUntil([&] { return window.get_width() <= 640 && main->sidebarPosition() < 333; }));
  testkit::Drain();
  EXPECT_LE(main->sidebarPosition(), 640 - 380);
  EXPECT_EQ(storeDefaults.Json("SidebarWidth"), "333");

  // As wide as the test display allows (1280 pixels).
  window.set_default_size(1240, 720);
  ASSERT_TRUE(RunUntil([&] { return window.get_width() > 1200; }));
  ASSERT_TRUE(RunUntil([&] { return main->sidebarPosition() == 333; })) << main->sidebarPosition();
  EXPECT_EQ(storeDefaults.Json("SidebarWidth"), "333");
}

// The banner's texts and its button's action, found by walking its widgets.
TEST(RestoreBannerView, ShowsItsTextsAndSendsTheRestoreAction) {
  ASSERT_TRUE(testkit::InitWidgetTests());
  Gtk::Window window;
  window.set_child(*makeRestoreBanner());
  std::vector<std::string> labels;
  std::string action;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&w)) {
      action = button->get_action_name();
      labels.push_back(button->get_label());
      return;
    }
    if (auto* label = dynamic_cast<Gtk::Label*>(&w)) labels.push_back(label->get_text());
    for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
  };
  walk(*window.get_child());
  EXPECT_EQ(labels, (std::vector<std::string>{"Restore Your Encrypted Chats", "Enter your PIN to see their messages.",
                                              "Restore\u2026"}));
  EXPECT_EQ(action, "app.show-web-sync");
}

// An accepted request: the main window's pane shows the chat in the list,
// the collapsed sidebar coming back first.
TEST_F(DemoWindows, ThePaneShowsAChatInTheListWithTheSidebarUncollapsed) {
  struct BoxPane : ChatPane {
    Gtk::Box box;
    Gtk::Widget& widget() override { return box; }
    Gtk::Widget& initialFocus() override { return box; }
    void showThread(const std::optional<std::string>&) override {}
    void markReadIfVisible() override {}
    void removeKeyMonitors() override {}
    void reveal(const std::string&, bool) override {}
    void scrollChat(std::string_view) override {}
  };
  MainWindowController::Options mo;
  mo.sidebar = std::make_shared<StoreSidebar>(*chatStore);
  mo.store = chatStore.get();
  mo.images = &pictures;
  mo.makeChatPane = [] { return std::make_unique<BoxPane>(); };
  main = std::make_unique<MainWindowController>(env, std::move(mo));
  main->setSidebarCollapsed(true);
  ASSERT_TRUE(main->chatPane() && main->chatPane()->showInChatList);
  const std::string id = chatStore->conversations[1].id;
  main->chatPane()->showInChatList(id);
  EXPECT_FALSE(main->isSidebarCollapsed());
  EXPECT_EQ(main->shownThreadID(), id);
}

}  // namespace
}  // namespace app::mainwindow
