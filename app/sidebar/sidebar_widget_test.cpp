// The sidebar on the shipped demo data, through the demo core, the bridge
// and the real chat store, inside the main window on a test display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <adwaita.h>
#include <giomm/menumodel.h>
#include <gtk/gtk.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "app/bridge/core_bridge.h"
#include "app/images/testing/no_pictures.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/shell/demo_mode.h"
#include "app/sidebar/conversation_cell.h"
#include "app/sidebar/conversation_list_view.h"
#include "app/sidebar/requests_views.h"
#include "app/sidebar/snippet_label.h"
#include "app/sidebar/web_importers_test.h"
#include "app/store/chat_store.h"
#include "app/store/demo_store_test.h"
#include "app/store/services.h"
#include "testkit/main_loop.h"
#include "testkit/widget_pixels.h"
#include "testkit/widget_test.h"

namespace app::sidebar {
namespace {

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;
using ::testing::ElementsAre;

using store::kDemoNow;

struct DemoSidebar : ::testing::Test, store::DemoChatStore {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    StartDemoStore(RecordInto(sent));
    if (HasFatalFailure()) return;

    mainwindow::ChatWindows::Options co;
    co.store = chatStore.get();
    co.images = &pictures;
    chatWindows = std::make_unique<mainwindow::ChatWindows>(env, std::move(co));
    ConversationListView::Options lo;
    lo.store = chatStore.get();
    lo.images = &pictures;
    lo.defaults = &storeDefaults;
    lo.importers = &importers;
    lo.chatWindows = chatWindows.get();
    lo.openURL = [this](const std::string& url) { opened.push_back(url); };
    sidebar = std::make_shared<ConversationListView>(env, std::move(lo));
    mainwindow::MainWindowController::Options mo;
    mo.store = chatStore.get();
    mo.images = &pictures;
    mo.chatWindows = chatWindows.get();
    mo.defaults = &storeDefaults;
    mo.sidebar = sidebar;
    main = std::make_unique<mainwindow::MainWindowController>(env, std::move(mo));
    main->window().present();
    ASSERT_TRUE(RunUntil([&] { return main->window().get_mapped(); }));
    sent.clear();
  }

  void TearDown() override {
    main.reset();
    sidebar.reset();
    chatWindows.reset();
    Drain();
    StopDemoStore();
  }

  // Puts a chat into the store as the core's "thread" event does.
  void PutChat(const model::Conversation& c) {
    chatStore->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  }
  // `count` chats a day older than the demo's and a minute apart ("7000100"
  // on, "Older 0" on, each with a snippet "Old 0" on), delivered at once.
  void AddOlderChats(int count) {
    auto base = *chatStore->conversation("31600000003");
    for (int i = 0; i < count; ++i) {
      auto c = base;
      c.id = "7000" + std::to_string(100 + i);
      c.name = "Older " + std::to_string(i);
      c.snippet = "Old " + std::to_string(i);
      c.lastActivity = kDemoNow - 86'400'000LL - 60'000LL * i;
      PutChat(c);
    }
    chatStore->flushChanges();
  }
  // What every bound cell shows, by chat.
  std::map<std::string, std::string> BoundTexts() {
    std::map<std::string, std::string> out;
    for (const auto& [id, cell] : sidebar->boundCells()) {
      out[id] = std::string(cell->nameLabel.get_text()) + "|" + std::string(cell->dateLabel.get_text()) + "|" +
                cell->snippetLabel.get_text() + "|" + std::to_string(cell->unreadDot.get_opacity()) + "|" +
                std::to_string(cell->mutedIcon.get_visible()) + "|" + std::to_string(cell->nameLabel.has_css_class("unread"));
    }
    return out;
  }

  std::vector<std::string> Sent(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) out.push_back(s);
    }
    return out;
  }

  static std::vector<std::string> MenuTitles(const Glib::RefPtr<Gio::MenuModel>& menu) {
    std::vector<std::string> out;
    for (int s = 0; s < menu->get_n_items(); ++s) {
      auto section = menu->get_item_link(s, Gio::MenuModel::Link::SECTION);
      if (s > 0) out.push_back("-");
      for (int i = 0; i < section->get_n_items(); ++i) {
        gchar* label = nullptr;
        g_menu_model_get_item_attribute(section->gobj(), i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        out.emplace_back(label ? label : "");
        g_free(label);
      }
    }
    return out;
  }

  MemoryWebImporters importers;
  std::vector<std::string> sent, opened;
  std::unique_ptr<mainwindow::ChatWindows> chatWindows;
  std::shared_ptr<ConversationListView> sidebar;
  std::unique_ptr<mainwindow::MainWindowController> main;
};

TEST_F(DemoSidebar, ListsSelectsAndSearchesTheDemoChats) {
  EXPECT_THAT(main->listedNames(), ElementsAre("Élena Voss", "Weekend hike", "Yuki Haraldsen", "Priya Okonjo"));
  EXPECT_THAT(sidebar->modelIDs(), ElementsAre("200001", "900001", "31600000003", "200004"));
  // The chat list was loaded: the first chat is chosen, and the window shows it.
  EXPECT_EQ(sidebar->selectedTableRow(), 0u);
  EXPECT_EQ(main->shownThreadID(), "200001");
  EXPECT_EQ(main->title(), "Élena Voss");

  // The cells of the chats on screen.
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("900001") != nullptr; }));
  auto* hike = sidebar->cellFor("900001");
  EXPECT_EQ(std::string(hike->nameLabel.get_text()), "Weekend hike");
  EXPECT_EQ(std::string(hike->snippetLabel.get_text()), "Which trail?");
  EXPECT_EQ(hike->unreadDot.get_opacity(), 1);
  EXPECT_TRUE(hike->nameLabel.has_css_class("unread"));
  auto* yuki = sidebar->cellFor("31600000003");
  ASSERT_NE(yuki, nullptr);
  EXPECT_EQ(yuki->unreadDot.get_opacity(), 0);
  EXPECT_FALSE(yuki->nameLabel.has_css_class("unread"));
  EXPECT_FALSE(std::string(yuki->dateLabel.get_text()).empty());
  // Tool tips are given when GTK asks: the name's real name, the date's day and time.
  EXPECT_EQ(hike->nameToolTip(), "Weekend hike");
  EXPECT_TRUE(hike->nameLabel.get_has_tooltip());
  EXPECT_NE(yuki->dateToolTip(), std::string(yuki->dateLabel.get_text()));
  EXPECT_FALSE(yuki->dateToolTip().empty());
  EXPECT_EQ(std::string(yuki->snippetLabel.get_text()), "You: See you at the station");  // the account's own
  EXPECT_FALSE(yuki->mutedIcon.get_visible());

  // Someone types: the row shows it, and returns to the snippet when typing ends.
  chatStore->typing["31600000003"] = {"u9"};
  chatStore->notify(store::ChatStore::Change::typing("31600000003"));
  Drain();
  EXPECT_EQ(std::string(sidebar->cellFor("31600000003")->snippetLabel.get_text()), "typing\u2026");
  chatStore->typing.erase("31600000003");
  chatStore->notify(store::ChatStore::Change::typing("31600000003"));
  Drain();
  EXPECT_NE(std::string(sidebar->cellFor("31600000003")->snippetLabel.get_text()), "typing\u2026");

  // The person picks another row: the window follows.
  main->openConversation("900001");
  EXPECT_EQ(sidebar->selectedTableRow(), 1u);
  EXPECT_EQ(main->title(), "Weekend hike");

  // A search folds accents; only spaces show the whole list.
  sidebar->setSearchText("elena");
  EXPECT_THAT(sidebar->modelIDs(), ElementsAre("200001"));
  sidebar->setSearchText("   ");
  EXPECT_EQ(sidebar->modelIDs().size(), 4u);
  sidebar->setSearchText("");

  // The selection survives a reload that moves rows.
  auto yukiChat = *chatStore->conversation("31600000003");
  yukiChat.lastActivity = kDemoNow + 60'000;
  yukiChat.snippet = "On my way";
  std::vector<model::Conversation> all;
  for (auto& [id, c] : chatStore->conversationsByID) all.push_back(id == yukiChat.id ? yukiChat : c);
  chatStore->applyChatList(all);
  Drain();
  EXPECT_EQ(sidebar->modelIDs().front(), "31600000003");
  auto selected = sidebar->selectedTableRow();
  ASSERT_TRUE(selected);
  EXPECT_EQ(sidebar->modelIDs()[*selected], "900001");
  EXPECT_EQ(main->shownThreadID(), "900001");
}

// A search that finds no chat shows the "No Results" status page in the
// list's place; one that finds a chat, spaces only, or no search, the list.
TEST_F(DemoSidebar, ASearchWithoutResultsSaysSo) {
  struct Case {
    const char* search;
    bool noResults;
  } cases[] = {{"zzz", true}, {"elena", false}, {"   ", false}, {"nobody here", true}, {"", false}};
  for (const auto& c : cases) {
    sidebar->setSearchText(c.search);
    Drain();
    EXPECT_EQ(sidebar->showsNoResults(), c.noResults) << "'" << c.search << "'";
    EXPECT_EQ(sidebar->modelIDs().empty(), c.noResults) << "'" << c.search << "'";
  }
  // In the window: the status page is drawn with its title, the list is not.
  sidebar->setSearchText("zzz");
  ASSERT_TRUE(RunUntil([&] {
    bool titled = false;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (ADW_IS_STATUS_PAGE(w) && gtk_widget_get_mapped(w)) {
        titled = std::string_view(adw_status_page_get_title(ADW_STATUS_PAGE(w))) == "No Results";
      }
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
    };
    walk(GTK_WIDGET(sidebar->widget().gobj()));
    return titled;
  }));
  sidebar->setSearchText("");
  Drain();
  EXPECT_FALSE(sidebar->showsNoResults());
}

TEST_F(DemoSidebar, RequestsTabAndFilterMenu) {
  // The window's filter menu reaches the list, which keeps it.
  main->activate("selectFilter", static_cast<int>(ConversationFilter::requests));
  Drain();
  EXPECT_EQ(sidebar->filter(), ConversationFilter::requests);
  EXPECT_EQ(storeDefaults.Json("ConversationFilter"), "4");
  EXPECT_TRUE(sidebar->requestsHeaderShown());
  EXPECT_EQ(sidebar->requestsHeader().selected(), RequestList::mayKnow);
  // The tab's list, then more of it, as the one request does not fill the sidebar.
  auto loads = Sent("requests.load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_NE(loads[0].find(R"("requestList":"mayKnow","more":false)"), std::string::npos);
  EXPECT_NE(loads[1].find(R"("requestList":"mayKnow","more":true)"), std::string::npos);
  EXPECT_THAT(sidebar->modelIDs(), ElementsAre("200005"));

  // The Spam tab loads its list; clicking it again loads nothing.
  sidebar->requestsHeader().tabChanged(1);
  sidebar->requestsHeader().tabChanged(1);
  Drain();
  loads = Sent("requests.load");
  ASSERT_GE(loads.size(), 3u);
  EXPECT_NE(loads[2].find(R"("requestList":"spam","more":false)"), std::string::npos);
  for (size_t i = 3; i < loads.size(); ++i) EXPECT_NE(loads[i].find(R"("more":true)"), std::string::npos) << loads[i];
  EXPECT_TRUE(sidebar->modelIDs().empty());

  // Opening a chat from outside goes back to All.
  main->openConversation("900001");
  EXPECT_EQ(main->filter(), ConversationFilter::all);
  EXPECT_FALSE(sidebar->requestsHeaderShown());
  EXPECT_EQ(sidebar->modelIDs().size(), 4u);
}

TEST_F(DemoSidebar, RowMenuAndConfirmedActions) {
  EXPECT_FALSE(sidebar->openMenu(99));  // below the last row: no menu
  auto groupMenu = sidebar->openMenu(1);
  ASSERT_TRUE(groupMenu);
  EXPECT_THAT(MenuTitles(groupMenu),
              ElementsAre("Open in New Window", "Open on Web", "-", "Mark as Read", "Mute", "-", "Rename Group\u2026",
                          "Archive", "Delete Chat\u2026", "Leave Group\u2026"));

  // Delete asks first: Cancel sends nothing, Delete sends the request.
  sidebar->activateMenuAction("deleteChat");
  auto* dialog = static_cast<AdwMessageDialog*>(sidebar->lastDialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Delete the chat with Weekend hike?");
  adw_message_dialog_response(dialog, "cancel");
  gtk_window_destroy(GTK_WINDOW(dialog));
  Drain();
  EXPECT_TRUE(Sent("threads.delete").empty());
  sidebar->activateMenuAction("deleteChat");
  dialog = static_cast<AdwMessageDialog*>(sidebar->lastDialog());
  ASSERT_NE(dialog, nullptr);
  adw_message_dialog_response(dialog, "confirm");
  gtk_window_destroy(GTK_WINDOW(dialog));
  ASSERT_TRUE(RunUntil([&] { return !Sent("threads.delete").empty(); }));
  EXPECT_NE(Sent("threads.delete")[0].find(R"("threadID":"900001")"), std::string::npos);

  // Open on Web: the demo core knows no path, so the messages page opens.
  sidebar->activateMenuAction("openOnWeb");
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened[0], "https://www.duduvuzi.com/messages/");

  // One-to-one chat: View Profile opens the person's page; Open in New Window opens the chat's window.
  auto personMenu = sidebar->openMenu(0);
  ASSERT_TRUE(personMenu);
  EXPECT_THAT(MenuTitles(personMenu),
              ElementsAre("Open in New Window", "Open on Web", "-", "Mark as Read", "Mute", "View Profile",
                          "Add to Contacts", "-", "Block\u2026", "Archive", "Delete Chat\u2026"));
  sidebar->activateMenuAction("viewProfile");
  EXPECT_EQ(opened.back(), "https://www.duduvuzi.com/200001");
  sidebar->activateMenuAction("openInWindow");
  EXPECT_EQ(chatWindows->threadIDs(), std::vector<std::string>{"200001"});
  chatWindows->closeAll();
}

// A row whose menu was opened with a right click looks like the others once
// the menu has closed: the press that opened it never got its release (the
// menu took the pointer), and only the selected row looks selected.
TEST_F(DemoSidebar, AfterARowsMenuOnlyTheSelectedRowLooksSelected) {
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("31600000003") != nullptr; }));
  auto rowOf = [&](const std::string& id) -> GtkWidget* {
    GtkWidget* w = GTK_WIDGET(sidebar->cellFor(id)->gobj());
    while (w && !GTK_IS_LIST_VIEW(gtk_widget_get_parent(w))) w = gtk_widget_get_parent(w);
    return w;
  };
  GtkWidget* pressed = rowOf("31600000003");
  ASSERT_TRUE(pressed);
  // As the toolkit marks a row on a press.
  gtk_widget_set_state_flags(pressed, GTK_STATE_FLAG_ACTIVE, FALSE);
  ASSERT_TRUE(sidebar->openMenu(2));
  GtkWidget* menu = nullptr;
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    for (GtkWidget* c = gtk_widget_get_first_child(w); c && !menu; c = gtk_widget_get_next_sibling(c)) {
      if (GTK_IS_POPOVER_MENU(c) && gtk_widget_get_visible(c)) menu = c;
      find(c);
    }
  };
  ASSERT_TRUE(RunUntil([&] {
    find(GTK_WIDGET(main->window().gobj()));
    return menu != nullptr;
  }));
  gtk_popover_popdown(GTK_POPOVER(menu));
  ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_visible(menu); }));
  for (const std::string id : {"200001", "900001", "31600000003", "200004"}) {
    GtkWidget* row = rowOf(id);
    ASSERT_TRUE(row) << id;
    const GtkStateFlags flags = gtk_widget_get_state_flags(row);
    EXPECT_EQ((flags & GTK_STATE_FLAG_ACTIVE) != 0, false) << id;
    EXPECT_EQ((flags & GTK_STATE_FLAG_SELECTED) != 0, id == "200001") << id;
  }
}

TEST_F(DemoSidebar, RestoreBannerAndLoadingRow) {
  importers.restoreNeeded = true;
  sidebar->list().updateRestoreBanner();
  EXPECT_EQ(sidebar->modelIDs().front(), "restore banner");
  EXPECT_EQ(sidebar->selectedTableRow(), 1u);  // the selected chat moved down one row
  EXPECT_FALSE(sidebar->openMenu(0));          // no menu on the banner
  importers.loadingMore = true;
  sidebar->list().updateLoadingRow();
  EXPECT_EQ(sidebar->modelIDs().back(), "loading row");
  EXPECT_EQ(sidebar->modelIDs().size(), 6u);
  importers.loadingMore = false;
  sidebar->list().updateLoadingRow();
  EXPECT_EQ(sidebar->modelIDs().size(), 5u);
}

// A chat that gets a message moves to the top in one change of the list's
// model: the cells on screen stay the same widgets, the moved one shows its
// new snippet, and the selection stays on the chosen chat.
TEST_F(DemoSidebar, AChatThatMovesKeepsItsCell) {
  ASSERT_TRUE(RunUntil([&] {
    return sidebar->cellFor("200001") && sidebar->cellFor("900001") && sidebar->cellFor("31600000003");
  }));
  auto* first = sidebar->cellFor("200001");
  auto* hike = sidebar->cellFor("900001");
  auto* yuki = sidebar->cellFor("31600000003");
  ASSERT_EQ(sidebar->selectedTableRow(), 0u);

  auto c = *chatStore->conversation("31600000003");
  c.lastActivity = kDemoNow + 60'000;
  c.snippet = "On my way";
  chatStore->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  chatStore->flushChanges();
  Drain();
  EXPECT_THAT(sidebar->modelIDs(), ElementsAre("31600000003", "200001", "900001", "200004"));
  EXPECT_EQ(sidebar->cellFor("31600000003"), yuki);
  EXPECT_EQ(sidebar->cellFor("200001"), first);
  EXPECT_EQ(sidebar->cellFor("900001"), hike);
  EXPECT_THAT(std::string(yuki->snippetLabel.get_text()), ::testing::HasSubstr("On my way"));
  EXPECT_EQ(sidebar->selectedTableRow(), 1u);
  EXPECT_EQ(main->shownThreadID(), "200001");
}

// A chat that moves to the top of a long list shown from its top is in view
// there, in the list's first row (the list view would keep its old top row).
TEST_F(DemoSidebar, AChatMovingToTheTopOfAListShownFromItsTopIsInView) {
  auto base = *chatStore->conversation("31600000003");
  for (int i = 0; i < 60; ++i) {
    auto c = base;
    c.id = "7000" + std::to_string(100 + i);
    c.name = "Older " + std::to_string(i);
    c.lastActivity = kDemoNow - 86'400'000LL - 60'000LL * i;
    chatStore->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  }
  chatStore->flushChanges();
  auto top = [&](const std::string& id) {
    auto* cell = sidebar->cellFor(id);
    graphene_rect_t r;
    if (!cell || !cell->get_mapped() || cell->get_height() == 0 ||
        !gtk_widget_compute_bounds(GTK_WIDGET(cell->gobj()), GTK_WIDGET(main->window().gobj()), &r)) {
      return std::optional<float>();
    }
    return std::optional<float>(r.origin.y);
  };
  ASSERT_TRUE(RunUntil([&] { return top("200001").has_value(); }));
  float firstRowTop = *top("200001");

  auto c = *chatStore->conversation("7000140");
  c.lastActivity = kDemoNow + 60'000;
  chatStore->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  chatStore->flushChanges();
  ASSERT_THAT(sidebar->modelIDs(), ::testing::Contains("7000140"));
  EXPECT_EQ(sidebar->modelIDs().front(), "7000140");
  EXPECT_TRUE(RunUntil([&] { return top("7000140") == firstRowTop; }))
      << "the moved chat's row is at " << top("7000140").value_or(-1) << ", the list's first row at " << firstRowTop;
}

// A delivery fills the rows of its chats alone: a chat whose snippet
// changes in its place fills its own row, not every row on screen.
TEST_F(DemoSidebar, ADeliveryFillsTheRowsOfItsChatsAlone) {
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("31600000003") && sidebar->rowsWaitingForFill() == 0; }));
  const size_t before = sidebar->rowFills();
  auto c = *chatStore->conversation("31600000003");
  c.snippet = "Running late";
  chatStore->handleEvent("thread", R"({"type":"event","event":"thread","data":)" + model::Encode(c).value() + "}");
  chatStore->flushChanges();
  Drain();
  EXPECT_EQ(sidebar->rowFills() - before, 1u);
  EXPECT_THAT(std::string(sidebar->cellFor("31600000003")->snippetLabel.get_text()), ::testing::HasSubstr("Running late"));
}

// A change of the list's model makes GTK bind again every row it holds from
// the change's first place on, each to the chat it showed: those rows keep
// their contents, and a delivery fills the rows of its own chats alone, in a
// long list shown from its top, with every cell as a fill of every row makes it.
TEST_F(DemoSidebar, RowsBoundAgainToTheirChatsByAChangeKeepTheirContents) {
  const auto base = *chatStore->conversation("31600000003");
  AddOlderChats(60);
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("200001") && sidebar->rowsWaitingForFill() == 0; }));
  const std::string top = sidebar->modelIDs().front();

  struct Case {
    const char* what;
    std::function<model::Conversation()> chat;  // the delivery's one chat
  };
  int64_t at = kDemoNow + 60'000;
  const Case cases[] = {
      {"a message into the chat at the top",
       [&] {
         auto c = *chatStore->conversation(top);
         c.snippet = "Another one";
         c.lastActivity = at;
         return c;
       }},
      {"a chat on screen moving to the top",
       [&] {
         auto c = *chatStore->conversation("900001");
         c.snippet = "Up we go";
         c.lastActivity = at;
         return c;
       }},
      {"a chat off screen moving to the top",
       [&] {
         auto c = *chatStore->conversation("7000150");
         c.snippet = "From below";
         c.lastActivity = at;
         return c;
       }},
      {"a new chat at the top",
       [&] {
         auto c = base;
         c.id = "7000999";
         c.name = "Newcomer";
         c.snippet = "Hello";
         c.lastActivity = at;
         return c;
       }},
  };
  for (const auto& test : cases) {
    at += 60'000;
    const size_t before = sidebar->rowFills();
    const auto c = test.chat();
    PutChat(c);
    chatStore->flushChanges();
    ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor(c.id) && sidebar->rowsWaitingForFill() == 0; })) << test.what;
    EXPECT_EQ(sidebar->modelIDs().front(), c.id) << test.what;
    EXPECT_EQ(sidebar->rowFills() - before, 1u) << test.what;
    EXPECT_THAT(std::string(sidebar->cellFor(c.id)->snippetLabel.get_text()), ::testing::HasSubstr(c.snippet))
        << test.what;
    const auto afterDelivery = BoundTexts();
    sidebar->list().reloadRows();  // the same list: every bound row filled again
    ASSERT_TRUE(RunUntil([&] { return sidebar->rowsWaitingForFill() == 0; }));
    EXPECT_EQ(afterDelivery, BoundTexts()) << test.what;
  }
}

// Rows filled again with what they show ask for no frame: after every bound
// row of a long list is refilled, the rows off screen are filled in idle
// slices without a frame of the window for each slice (counted by its layouts).
TEST_F(DemoSidebar, RowsFilledAgainWithWhatTheyShowAskForNoFrames) {
  AddOlderChats(60);
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("200001") && sidebar->rowsWaitingForFill() == 0; }));
  Drain();
  int frames = 0;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main->window().gobj()));
  ASSERT_NE(clock, nullptr);
  gulong counting = g_signal_connect_swapped(clock, "layout", G_CALLBACK(+[](int* n) { ++*n; }), &frames);
  const size_t fillsBefore = sidebar->rowFills();
  sidebar->list().reloadRows();  // the same list: every bound row filled again
  const size_t waiting = sidebar->rowsWaitingForFill();
  EXPECT_TRUE(RunUntil([&] { return sidebar->rowsWaitingForFill() == 0; }));
  Drain();
  g_signal_handler_disconnect(clock, counting);
  EXPECT_GT(waiting, 20u);
  EXPECT_GE(sidebar->rowFills() - fillsBefore, waiting);
  EXPECT_LE(frames, 1) << waiting << " rows off screen filled again";
}

// A row's snippet is laid out once for a new text at the row's width, and
// not again when its chat changes otherwise or the row is filled again.
TEST_F(DemoSidebar, ARowsSnippetIsLaidOutOncePerText) {
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("31600000003") && sidebar->rowsWaitingForFill() == 0; }));
  Drain();
  auto* cell = sidebar->cellFor("31600000003");
  const unsigned before = cell->snippetLabel.layouts();
  auto c = *chatStore->conversation("31600000003");
  c.snippet = "Running late, the train stopped between two stations and nobody knows for how long";
  PutChat(c);
  chatStore->flushChanges();
  ASSERT_TRUE(RunUntil([&] { return cell->snippetLabel.layouts() > before; }));
  Drain();
  EXPECT_EQ(cell->snippetLabel.layouts(), before + 1);
  EXPECT_THAT(cell->snippetLabel.get_text(), ::testing::HasSubstr("Running late"));
  c.unreadCount = 3;  // the name in bold and the dot: the snippet stays as it is
  PutChat(c);
  chatStore->flushChanges();
  sidebar->list().reloadRows();
  ASSERT_TRUE(RunUntil([&] { return cell->unreadDot.get_opacity() == 1 && sidebar->rowsWaitingForFill() == 0; }));
  Drain();
  EXPECT_EQ(cell->snippetLabel.layouts(), before + 1);
}

// Rows off screen filled with new contents in the idle slices are measured
// there: the frames after the slices lay out none of their snippets again.
TEST_F(DemoSidebar, RowsFilledOffScreenAreMeasuredInTheirSlice) {
  AddOlderChats(60);
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("200001") && sidebar->rowsWaitingForFill() == 0; }));
  // New snippets for the chats off screen, then every bound row filled again.
  for (int i = 20; i < 60; ++i) {
    auto c = *chatStore->conversation("7000" + std::to_string(100 + i));
    c.snippet = "A new snippet for chat " + std::to_string(i) + ", long enough to wrap onto its second line";
    PutChat(c);
  }
  chatStore->flushChanges();
  sidebar->list().reloadRows();
  ASSERT_GT(sidebar->rowsWaitingForFill(), 20u);
  std::map<ConversationCell*, unsigned> laidOut;  // by the slices, when they fill the row
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& [id, cell] : sidebar->boundCells()) laidOut[cell] = cell->snippetLabel.layouts();
    return sidebar->rowsWaitingForFill() == 0;
  }));
  for (const auto& [id, cell] : sidebar->boundCells()) laidOut[cell] = cell->snippetLabel.layouts();
  // Two frames after the last slice.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main->window().gobj()));
  ASSERT_NE(clock, nullptr);
  const int64_t frame = gdk_frame_clock_get_frame_counter(clock);
  gtk_widget_queue_draw(GTK_WIDGET(main->window().gobj()));
  ASSERT_TRUE(RunUntil([&] {
    gtk_widget_queue_draw(GTK_WIDGET(main->window().gobj()));
    return gdk_frame_clock_get_frame_counter(clock) >= frame + 2;
  }));
  for (const auto& [id, cell] : sidebar->boundCells()) {
    EXPECT_EQ(cell->snippetLabel.layouts(), laidOut[cell]) << id;
  }
}

// After a burst that moves, changes and adds chats in a long list, every
// bound cell shows what a fill of every row shows.
TEST_F(DemoSidebar, AfterABurstEveryBoundCellShowsWhatAFullFillShows) {
  auto base = *chatStore->conversation("31600000003");
  AddOlderChats(80);
  ASSERT_TRUE(RunUntil([&] { return sidebar->cellFor("200001") && sidebar->rowsWaitingForFill() == 0; }));

  // Chats changed in place, some further down moving past a neighbour, one new there.
  for (int i = 0; i < 80; i += 3) {
    auto c = *chatStore->conversation("7000" + std::to_string(100 + i));
    c.snippet = "New " + std::to_string(i);
    c.unreadCount = i % 2;
    c.isMuted = i % 4 == 0;
    if (i % 6 == 0 && i >= 60) c.lastActivity -= 90'000;
    PutChat(c);
  }
  auto fresh = base;
  fresh.id = "7000999";
  fresh.name = "Newcomer";
  fresh.lastActivity = kDemoNow - 86'400'000LL - 60'000LL * 70 - 30'000;
  PutChat(fresh);
  chatStore->flushChanges();
  ASSERT_TRUE(RunUntil([&] { return sidebar->rowsWaitingForFill() == 0; }));
  const auto afterBurst = BoundTexts();
  ASSERT_GT(afterBurst.size(), 20u);

  sidebar->list().reloadRows();  // the same list: every bound row filled again
  ASSERT_TRUE(RunUntil([&] { return sidebar->rowsWaitingForFill() == 0; }));
  EXPECT_EQ(afterBurst, BoundTexts());
}

}  // namespace
}  // namespace app::sidebar

namespace app::sidebar {
namespace {

// A click as the button's own "clicked" signal (a toggle button toggles on it).
void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// The unread dot stands out from a selected row as it does from an
// unselected one: drawn, its colour has a contrast of at least 3:1 with the
// row's background beside it.
TEST(ConversationCellLook, TheUnreadDotKeepsItsContrastOnASelectedRow) {
  ORVANE_WIDGET_TEST();
  installListStyle();
  images::NoPictures pictures;
  Gtk::Window window;
  window.set_default_size(320, 80);
  GtkWidget* list = gtk_list_box_new();
  auto* cell = Gtk::make_managed<ConversationCell>(pictures);
  model::Conversation c;
  c.id = "t";
  c.name = "Ada";
  c.unreadCount = 1;
  cell->configure(c, true, false, std::nullopt, kDemoNow);
  gtk_list_box_append(GTK_LIST_BOX(list), GTK_WIDGET(cell->gobj()));
  gtk_window_set_child(window.gobj(), list);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return cell->unreadDot.get_width() > 0 && gtk_widget_get_mapped(list); }));

  auto contrast = [&](bool selected) {
    if (selected) {
      gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
    } else {
      gtk_list_box_unselect_all(GTK_LIST_BOX(list));
    }
    Drain();
    const graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(gtk_widget_get_width(list)),
                                                   static_cast<float>(gtk_widget_get_height(list)));
    const testkit::Pixels pixels = testkit::RenderWidget(list, all);
    const graphene_rect_t dot = testkit::BoundsIn(GTK_WIDGET(cell->unreadDot.gobj()), list);
    const double x = std::floor(dot.origin.x + dot.size.width / 2), y = std::floor(dot.origin.y + dot.size.height / 2);
    const double beside = std::max(0.0, std::floor(dot.origin.x) - 1.0);  // the row just beside the dot
    return testkit::Contrast(pixels.at(x, y), pixels.at(beside, y));
  };
  EXPECT_GE(contrast(false), 3.0);
  EXPECT_GE(contrast(true), 3.0);
}

// The snippet draws what a label of its settings draws (two lines at most,
// wrapped at words or within one, ellipsized at its end), pixel for pixel, in
// both directions and at several widths.
TEST(ConversationCellLook, TheSnippetDrawsWhatALabelOfItsSettingsDraws) {
  ORVANE_WIDGET_TEST();
  installListStyle();
  const char* texts[] = {
      "Short",
      "You: See you at the station tomorrow morning, the train leaves at eight and we should not be late again",
      "Averyveryverylongwordwithoutanyspacesthatmustbebrokenwithinitselftofitthewidthofthecell",
      "\u05e9\u05dc\u05d5\u05dd \u05dc\u05db\u05d5\u05dc\u05dd, \u05e0\u05ea\u05e8\u05d0\u05d4 "
      "\u05de\u05d7\u05e8 \u05d1\u05ea\u05d7\u05e0\u05d4 \u05d4\u05de\u05e8\u05db\u05d6\u05d9\u05ea "
      "\u05d1\u05e9\u05de\u05d5\u05e0\u05d4 \u05d1\u05d1\u05d5\u05e7\u05e8",
      "Photos \U0001F4F7 from the hike \U0001F3D4 and a line\nbreak",
      "typing\u2026",
  };
  for (Gtk::TextDirection direction : {Gtk::TextDirection::LTR, Gtk::TextDirection::RTL}) {
    for (int width : {90, 190, 260}) {
      for (const char* text : texts) {
        // The window's width is the column's: a label's natural width is its unwrapped text's.
        Gtk::Window window;
        window.set_default_size(width, 300);
        Gtk::ScrolledWindow scroll;
        scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        Gtk::Box column(Gtk::Orientation::VERTICAL, 0);
        column.add_css_class("conversation-cell");
        column.set_direction(direction);
        Gtk::Label label;
        SnippetLabel snippet;
        for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&label), static_cast<Gtk::Widget*>(&snippet)}) {
          w->add_css_class("chat-snippet");
          w->add_css_class("dim-label");
          w->set_direction(direction);
          column.append(*w);
        }
        label.set_xalign(0);
        label.set_yalign(0);
        label.set_wrap(true);
        label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        label.set_lines(2);
        label.set_ellipsize(Pango::EllipsizeMode::END);
        label.set_width_chars(1);
        label.set_text(text);
        snippet.set_text(text);
        scroll.set_child(column);
        window.set_child(scroll);
        window.present();
        ASSERT_TRUE(RunUntil([&] { return label.get_width() > 0 && snippet.get_width() > 0; }));
        ASSERT_EQ(label.get_width(), width);
        Drain();
        const std::string what = std::string(text) + " at " + std::to_string(width) +
                                 (direction == Gtk::TextDirection::RTL ? ", right to left" : "");
        ASSERT_EQ(snippet.get_width(), label.get_width()) << what;
        ASSERT_EQ(snippet.get_height(), label.get_height()) << what;
        const graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(label.get_width()),
                                                       static_cast<float>(label.get_height()));
        const auto drawn = testkit::RenderWidget(GTK_WIDGET(snippet.gobj()), all);
        const auto expected = testkit::RenderWidget(GTK_WIDGET(label.gobj()), all);
        EXPECT_TRUE(drawn.bgra == expected.bgra) << what;
        scroll.unset_child();
        window.unset_child();
      }
    }
  }
}

// A chat with no activity yet shows no date (not the first day of 1970),
// and gets one once something happens in it.
TEST(ConversationCellLook, AChatWithoutActivityShowsNoDate) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  ConversationCell cell(pictures);
  model::Conversation c;
  c.id = "t";
  c.name = "Ada";
  cell.configure(c, false, false, std::nullopt, kDemoNow);
  EXPECT_EQ(std::string(cell.dateLabel.get_text()), "");
  EXPECT_EQ(cell.dateToolTip(), "");
  c.lastActivity = kDemoNow;
  cell.configure(c, false, false, std::nullopt, kDemoNow);
  EXPECT_NE(std::string(cell.dateLabel.get_text()), "");
  EXPECT_NE(cell.dateToolTip(), "");
}

TEST(RequestViews, ReportChoicesThroughCallbacks) {
  ORVANE_WIDGET_TEST();
  RequestsHeaderView header;
  EXPECT_EQ(header.selected(), RequestList::mayKnow);
  Click(header.spamTab);  // no callback yet: the tab changes, nothing is reported
  EXPECT_EQ(header.selected(), RequestList::spam);
  std::vector<RequestList> told;
  header.onTabChange = [&](RequestList l) { told.push_back(l); };
  Click(header.spamTab);  // the tab already chosen is reported again
  Click(header.mayKnowTab);
  EXPECT_THAT(told, ElementsAre(RequestList::spam, RequestList::mayKnow));
  header.select(RequestList::spam);  // chosen by the list: not reported
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(std::string(header.explanation.get_text()), std::string(kRequestsExplanation));

  RequestActionsView bar;
  Click(bar.acceptButton);  // no callback: nothing happens
  int accepted = 0, blocked = 0;
  bar.onAccept = [&] { ++accepted; };
  bar.onBlock = [&] { ++blocked; };
  Click(bar.acceptButton);
  Click(bar.blockButton);
  Click(bar.deleteButton);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(blocked, 1);
}

}  // namespace
}  // namespace app::sidebar
