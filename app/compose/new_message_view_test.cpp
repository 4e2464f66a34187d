// The "Open Chat" sheet under Xvfb: the list it shows, the selection kept by
// entry ID, Up and Down stopping at the ends, and closing before onPick.
#include "app/compose/new_message_view.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "app/images/testing/no_pictures.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

using testkit::RunUntil;

model::Conversation SheetChat(std::string id, int64_t activity, std::string other, std::string name) {
  model::Conversation c;
  c.id = std::move(id);
  c.lastActivity = activity;
  model::Participant me, p;
  me.id = "me";
  me.name = "Mia";
  p.id = std::move(other);
  p.name = std::move(name);
  c.participants = {me, p};
  return c;
}

TEST(OpenChatSheet, ListsSearchesKeepsTheSelectionAndClosesBeforePicking) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  model::OrderedChats chats;
  images::NoPictures pictures;
  chats.put(SheetChat("t1", 30, "ann", "Ann"));
  chats.put(SheetChat("t2", 20, "anna", "Anna"));
  chats.put(SheetChat("t3", 10, "bo", "Bo"));
  NewMessageViewController sheet(env, {&chats, [] { return std::optional<std::string>("me"); }, &pictures});
  Gtk::Window parent;
  sheet.present(parent);
  EXPECT_TRUE(sheet.isShown());
  ASSERT_TRUE(RunUntil([&] { return sheet.results().size() == 3; }));
  EXPECT_EQ(sheet.selectedRow(), 0);
  EXPECT_TRUE(sheet.handleKey(GDK_KEY_Up));  // stops at the top
  EXPECT_EQ(sheet.selectedRow(), 0);
  sheet.handleKey(GDK_KEY_Down);
  EXPECT_EQ(sheet.selectedRow(), 1);  // Anna
  sheet.searchField().set_text("  ann ");
  EXPECT_TRUE(sheet.isSearchPending());  // applied when the loop is free
  ASSERT_TRUE(RunUntil([&] { return sheet.results().size() == 2; }));
  EXPECT_EQ(sheet.selectedRow(), 1);  // Anna kept by ID
  sheet.handleKey(GDK_KEY_Down);
  EXPECT_EQ(sheet.selectedRow(), 1);  // stops at the bottom
  sheet.searchField().set_text("bo");
  ASSERT_TRUE(RunUntil([&] { return sheet.results().size() == 1; }));
  EXPECT_EQ(sheet.selectedRow(), 0);  // Anna gone: row 0

  std::vector<std::string> picks;
  bool shownAtPick = true;
  sheet.onPick = [&](const OpenChatEntry& e) {
    picks.push_back(e.id());
    shownAtPick = sheet.isShown();
  };
  EXPECT_TRUE(sheet.handleKey(GDK_KEY_Return));
  EXPECT_EQ(picks, std::vector<std::string>{"bo"});
  EXPECT_FALSE(shownAtPick);
  EXPECT_FALSE(sheet.isShown());
}

// Closed from outside (the window's close, the parent going away), the
// sheet lets go of its window: it is no longer shown and opens again.
TEST(OpenChatSheet, ClosedFromOutsideItOpensAgain) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  model::OrderedChats chats;
  images::NoPictures pictures;
  chats.put(SheetChat("t1", 30, "ann", "Ann"));
  NewMessageViewController sheet(env, {&chats, {}, &pictures});
  Gtk::Window parent;
  for (int round = 0; round < 2; ++round) {
    sheet.present(parent);
    ASSERT_TRUE(sheet.isShown());
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(sheet.content().gobj())));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(window), parent.gobj());
    gtk_window_close(window);
    testkit::Drain();
    EXPECT_FALSE(sheet.isShown());
    EXPECT_EQ(sheet.content().get_parent(), nullptr);
  }
}

TEST(OpenChatSheet, AnEmptyListIgnoresTheKeys) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  model::OrderedChats chats;
  images::NoPictures pictures;
  NewMessageViewController sheet(env, {&chats, {}, &pictures});
  int picks = 0;
  sheet.onPick = [&](const OpenChatEntry&) { ++picks; };
  sheet.showResults({});
  EXPECT_TRUE(sheet.handleKey(GDK_KEY_Down));
  EXPECT_TRUE(sheet.handleKey(GDK_KEY_Return));
  EXPECT_EQ(picks, 0);
  EXPECT_FALSE(sheet.handleKey(GDK_KEY_a));
}

}  // namespace
}  // namespace app::compose
