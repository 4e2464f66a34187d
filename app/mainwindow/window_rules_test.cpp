/*
 * Checks the rules behind the main window by calling them with plain values and comparing what
 * they return: the frame restored from stored JSON, the shortcut table, the split of the title
 * button layout and the condition for scrolling a chat. No window is opened; GTK and GLib only
 * parse accelerators and action names. The tests share no state, so each can run alone.
 */
#include "app/mainwindow/window_rules.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

namespace app::mainwindow {
namespace {

// Unusable input gives back the defaults whole, even when one dimension was good: width 0 with
// height 900 yields 1040x720. A positive width below the minimum is raised instead, so 100x900
// becomes 640x900. A missing "maximized" reads as false.
TEST(WindowFrame, RestoredFromTheStoredValue) {
  const WindowFrame defaults{1040, 720, false};
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    WindowFrame want;
  } cases[] = {
      {"nothing stored", std::nullopt, defaults},
      {"stored size", R"({"width":1300,"height":900,"maximized":false})", {1300, 900, false}},
      {"maximised", R"({"width":1300,"height":900,"maximized":true})", {1300, 900, true}},
      {"below the minimum", R"({"width":100,"height":900})", {640, 900, false}},
      {"zero", R"({"width":0,"height":900})", defaults},
      {"negative", R"({"width":-5,"height":-5})", defaults},
      {"not JSON", "1300x900", defaults},
      {"wrong type", R"({"width":"wide","height":900})", defaults},
      {"absurdly large", R"({"width":9000000000,"height":900})", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(restoredFrame(c.stored, defaults, 640, 420), c.want) << c.what;
  // What is stored reads back.
  WindowFrame f{1111, 777, true};
  EXPECT_EQ(restoredFrame(storedFrame(f), defaults, 640, 420), f);
}

TEST(WindowShortcuts, ParseAndPointAtDistinctKeys) {
  // Holds parsed keys rather than accelerator texts, so two spellings of the same combination
  // still collide.
  std::set<std::pair<guint, GdkModifierType>> keys;
  for (const auto& s : mainWindowShortcuts()) {
    guint key = 0;
    GdkModifierType mods{};
    // Stops the test on a bad accelerator, since key and mods would mean nothing in the insert
    // below.
    ASSERT_TRUE(gtk_accelerator_parse(s.accel.c_str(), &key, &mods)) << s.accel;
    EXPECT_TRUE(keys.insert({key, mods}).second) << s.accel;
    GError* error = nullptr;
    gchar* name = nullptr;
    GVariant* target = nullptr;
    EXPECT_TRUE(g_action_parse_detailed_name(s.action.c_str(), &name, &target, &error)) << s.action;
    g_free(name);
    // Null for an action without a parameter, and g_variant_unref does not accept null, unlike
    // g_free and g_clear_error.
    if (target) g_variant_unref(target);
    g_clear_error(&error);
  }
  auto all = mainWindowShortcuts();
  // The table's order matters here: row indexes start at 0 and digits at 1, so entry 8 selects row
  // 8 with the 9 key.
  EXPECT_EQ(all.front().action, "win.selectRow(0)");
  EXPECT_EQ(all.front().accel, "<Primary>1");
  EXPECT_EQ(all[8].action, "win.selectRow(8)");
  EXPECT_EQ(all[8].accel, "<Primary>9");
  EXPECT_EQ(all.back().action, "win.scrollChat('pageDown')");
  EXPECT_EQ(all.back().accel, "Page_Down");
}

// Both halves keep a colon, so each is a complete layout string by itself; ":" means no buttons on
// either side.
TEST(WindowLayout, TitleButtonsSplitBetweenTheSidebarAndThePane) {
  struct Case {
    const char* layout;
    SplitLayout want;
  } cases[] = {
      {"menu:minimize,maximize,close", {"menu:", ":minimize,maximize,close"}},
      {":close", {":", ":close"}},
      {"close,minimize:", {"close,minimize:", ":"}},
      {"close", {"close:", ":"}},  // no colon: all at the start
      {"", {":", ":"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDecorationLayout(c.layout), c.want) << c.layout;
}

TEST(WindowShortcuts, ScrollingNeedsAChatAndAChatView) {
  EXPECT_FALSE(scrollChatEnabled(false, false));
  EXPECT_FALSE(scrollChatEnabled(true, false));  // this window: no chat view yet
  EXPECT_FALSE(scrollChatEnabled(false, true));
  EXPECT_TRUE(scrollChatEnabled(true, true));
}

}  // namespace
}  // namespace app::mainwindow
