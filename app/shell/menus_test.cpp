/*
 * Checks the menu data first and then the Gio models and actions made from it. The Menus tests
 * compare plain values, with GTK used just to parse accelerator texts. The MenuBar tests build
 * real menus and action groups, pass them through BuildPrimaryMenu, FillAccountMenu and
 * ApplyValidation, and read the outcome back from the models. The keyboard layout test also needs
 * a display, as its expected values depend on what Shift does to a digit there.
 */
#include "app/shell/menus.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <gtkmm.h>
#include <map>
#include <set>

#include "app/shell/menu_bar.h"
#include "testkit/widget_test.h"

namespace app::shell {
namespace {

// Compares the exact text, so the order of the tags counts as well. The last case shows that an
// empty key gives no accelerator even with a modifier.
TEST(Menus, AcceleratorForm) {
  struct Case {
    const char* key;
    unsigned mods;
    const char* want;
  } cases[] = {
      {"n", kCommand, "<Primary>n"},
      {"z", kShift | kCommand, "<Shift><Primary>z"},
      {"0", kOption | kCommand, "<Primary><Alt>0"},
      {"s", kControl | kCommand, "<Primary><Alt>s"},
      {" ", kControl | kCommand, "<Primary><Alt>space"},
      {"?", kCommand, "<Primary>question"},
      {"", kCommand, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Accelerator(c.key, c.mods), c.want) << c.key;
}

// Every accelerator is one GTK understands, and no two commands share one.
TEST(Menus, AcceleratorsParseAndDoNotCollide) {
  // Keyed by the parsed key and modifiers rather than by the text, so two spellings of one
  // accelerator would still count as a collision.
  std::map<std::pair<guint, GdkModifierType>, std::string> seen;
  int withAccel = 0;
  for (const auto& m : MainMenu("Orvane")) {
    for (const auto& section : m.sections) {
      for (const auto& item : section) {
        EXPECT_FALSE(item.action.empty()) << item.title;
        if (item.accel.empty()) continue;
        ++withAccel;
        guint key = 0;
        GdkModifierType mods{};
        // Stops the test at once, since a failed parse leaves no meaningful key and modifiers to
        // record.
        ASSERT_TRUE(gtk_accelerator_parse(item.accel.c_str(), &key, &mods)) << item.accel;
        // When the pair is already taken, emplace returns the earlier entry, so the message below
        // can name both commands.
        auto [it, fresh] = seen.emplace(std::pair{key, mods}, item.title);
        EXPECT_TRUE(fresh) << item.title << " and " << it->second << " share " << item.accel;
      }
    }
  }
  // Guards against passing for lack of input: if the items lost their accelerators, the loop above
  // would check nothing.
  EXPECT_GT(withAccel, 10);
}

TEST(Menus, OrderAndNames) {
  auto menus = MainMenu("Orvane");
  std::vector<std::string> titles;
  for (const auto& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Orvane", "File", "Edit", "View", "Chat", "Account", "Window"}));
  EXPECT_EQ(menus[0].sections.front().front().title, "About Orvane");
  // Compares the whole item, so it also confirms that Quit is not hidden without its action.
  EXPECT_EQ(menus[0].sections.back().back(), (MenuBarItem{"Quit Orvane", kActionQuit, "<Primary>q"}));
  EXPECT_TRUE(menus[5].dynamic);
  EXPECT_TRUE(menus[5].sections.empty());
}

TEST(Menus, ValidationTable) {
  MenuState none;
  // The fields are, in order, the nickname preference, unread conversations and the account name.
  // In the expected Validation values they are enabled, checked and title.
  MenuState full{true, true, "Ana"};
  struct Case {
    const char* action;
    MenuState state;
    Validation want;
  } cases[] = {
      {kActionTogglePreferNicknames, none, {true, false, std::nullopt}},
      {kActionTogglePreferNicknames, full, {true, true, std::nullopt}},
      {kActionMarkAllRead, none, {false, std::nullopt, std::nullopt}},
      {kActionMarkAllRead, full, {true, std::nullopt, std::nullopt}},
      {kActionLogOut, none, {false, std::nullopt, "Log Out…"}},
      {kActionLogOut, full, {true, std::nullopt, "Log Out Ana…"}},
      {kActionAddAccount, none, {true, std::nullopt, std::nullopt}},
      {kActionSwitchAccount, none, {true, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateAppAction(c.action, c.state), c.want) << c.action;
}

TEST(Menus, AccountItems) {
  // One account: checked, Shift+Ctrl+1, no subtitle.
  auto one = AccountMenuItems({{"a1", "Ana"}}, "a1", "a1");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (AccountMenuItem{"Ana", "a1", "<Shift><Primary>1", true, std::nullopt}));

  // Two accounts: the main one carries the subtitle; a nameless one is "Account".
  auto two = AccountMenuItems({{"a1", "Ana"}, {"b2", std::nullopt}}, "b2", "a1");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].subtitle, "Main account, in the desktop's search and automation");
  EXPECT_FALSE(two[0].checked);
  EXPECT_EQ(two[1].title, "Account");
  EXPECT_TRUE(two[1].checked);
  EXPECT_FALSE(two[1].subtitle);

  // Ten accounts: the tenth has no accelerator.
  std::vector<AccountEntry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"k" + std::to_string(i), "N"});
  // Without a main key no item gets a subtitle, so only the accelerators differ along the list.
  auto items = AccountMenuItems(ten, "k0", std::nullopt);
  EXPECT_EQ(items[8].accel, "<Shift><Primary>9");
  EXPECT_EQ(items[9].accel, "");

  // An active key that matches no account is harmless; the list is simply empty.
  EXPECT_TRUE(AccountMenuItems({}, "a1", std::nullopt).empty());
}

// The Gio side: one section of submenus in the menus' order, then the
// application menu's sections; an item shown only with its action says so;
// the Chat submenu and the account submenu are handed out, and the account
// submenu is filled with the account items and a separate log-out section.
TEST(MenuBar, BuildsThePrimaryMenuAndFillsTheAccountMenu) {
  // Sets up the gtkmm wrappers for Gio types, as no application object is created here to do it.
  Gio::init();
  auto menus = MainMenu("Orvane");
  auto built = BuildPrimaryMenu(menus);
  // Reads one string attribute of an item. "(none)" stands for a missing attribute, which keeps it
  // apart from an empty one.
  auto attr = [](const Glib::RefPtr<Gio::MenuModel>& m, int i, const char* name) {
    gchar* v = nullptr;
    std::string out = g_menu_model_get_item_attribute(m->gobj(), i, name, "s", &v) ? v : "(none)";
    g_free(v);
    return out;
  };
  // One section holds the submenus and each of the application menu's two sections follows on its
  // own, three in all.
  ASSERT_EQ(built.menu->get_n_items(), 1 + static_cast<int>(menus[0].sections.size()));
  auto submenus = built.menu->get_item_link(0, Gio::MenuModel::Link::SECTION);
  std::vector<std::string> titles;
  for (int i = 0; i < submenus->get_n_items(); ++i) titles.push_back(attr(submenus, i, "label"));
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Chat", "Account", "Window"}));
  auto app = built.menu->get_item_link(1, Gio::MenuModel::Link::SECTION);
  // The update item counts although no action exists here, because hiding happens when GTK shows
  // the menu and not in the model.
  ASSERT_EQ(app->get_n_items(), 3);
  EXPECT_EQ(attr(app, 0, "label"), "About Orvane");
  EXPECT_EQ(attr(app, 1, "action"), kActionCheckForUpdates);
  EXPECT_EQ(attr(app, 1, "hidden-when"), "action-missing");
  EXPECT_EQ(attr(app, 0, "hidden-when"), "(none)");
  EXPECT_EQ(attr(built.menu->get_item_link(2, Gio::MenuModel::Link::SECTION), 0, "action"), kActionQuit);
  ASSERT_TRUE(built.chat);
  // Compares addresses: the submenu handed out must be the very object linked in the menu, or
  // later changes to it would not appear there. The account submenu is checked the same way below.
  EXPECT_EQ(G_MENU_MODEL(built.chat->gobj()), submenus->get_item_link(3, Gio::MenuModel::Link::SUBMENU)->gobj());
  auto& account = built.account;
  ASSERT_TRUE(account);
  EXPECT_EQ(G_MENU_MODEL(account->gobj()), submenus->get_item_link(4, Gio::MenuModel::Link::SUBMENU)->gobj());
  EXPECT_EQ(account->get_n_items(), 0);

  auto items = AccountMenuItems({{"a1", "Ana"}, {"b2", "Bo"}}, "a1", "a1");
  FillAccountMenu(*account, items, ValidateAppAction(kActionLogOut, {false, false, "Ana"}));
  ASSERT_EQ(account->get_n_items(), 2);  // accounts section, log-out section
  auto accounts = account->get_item_link(0, Gio::MenuModel::Link::SECTION);
  ASSERT_EQ(accounts->get_n_items(), 2);
  EXPECT_EQ(attr(accounts, 1, "label"), "Bo");
  EXPECT_EQ(attr(accounts, 1, "target"), "b2");
  EXPECT_EQ(attr(accounts, 0, "label"), "Ana\nMain account, in the desktop's search and automation");
  auto out = account->get_item_link(1, Gio::MenuModel::Link::SECTION);
  EXPECT_EQ(attr(out, 0, "label"), "Log Out Ana…");
  EXPECT_EQ(attr(out, 0, "action"), kActionLogOut);

  // Refilling replaces: no account left, only the log-out section.
  FillAccountMenu(*account, {}, ValidateAppAction(kActionLogOut, {}));
  ASSERT_EQ(account->get_n_items(), 1);
}

// Shift+Ctrl+1…9 switch accounts also where Shift turns the digit into
// another key (on a US layout Shift+2 arrives as "at"): the account items'
// accelerators include the form with the key that the layout gives.
TEST(MenuBar, ShiftedAcceleratorsFollowTheKeyboardLayout) {
  ORVANE_WIDGET_TEST();
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymapKey* keys = nullptr;
  int n = 0;
  guint shifted = 0;
  // Finds out what Shift+2 gives on this display, with the same calls that ResolvedAccelerators
  // uses. If the lookup fails, `shifted` stays 0 and the test is skipped like on another layout.
  if (gdk_display_map_keyval(display, GDK_KEY_2, &keys, &n) && n > 0) {
    gdk_display_translate_key(display, keys[0].keycode, GDK_SHIFT_MASK, keys[0].group, &shifted, nullptr, nullptr,
                              nullptr);
  }
  g_free(keys);
  if (shifted != GDK_KEY_at) GTEST_SKIP() << "the display's keyboard layout is not a US one";
  struct Case {
    std::string accel;
    std::vector<std::string> want;
  } cases[] = {
      {"<Shift><Primary>1", {"<Shift><Primary>1", "<Shift><Control>exclam"}},
      {"<Shift><Primary>2", {"<Shift><Primary>2", "<Shift><Control>at"}},
      {"<Shift><Primary>9", {"<Shift><Primary>9", "<Shift><Control>parenleft"}},
      {"<Primary>2", {"<Primary>2"}},             // no Shift: as it is
      {"<Shift><Primary>u", {"<Shift><Primary>u"}},  // a letter: GTK matches its capital already
      {"<Shift><Primary>Tab", {"<Shift><Primary>Tab"}},  // and Shift+Tab, which arrives as ISO_Left_Tab
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedAccelerators(c.accel), c.want) << c.accel;

  // Every one of them is an accelerator of the account's item.
  auto app = Gtk::Application::create("hu.sollberk.Orvane.AccountAccels", Gio::Application::Flags::NON_UNIQUE);
  ASSERT_TRUE(app->register_application());
  auto menu = Gio::Menu::create();
  FillAccountMenu(*menu, AccountMenuItems({{"a1", "Ana"}, {"b2", "Bo"}}, "a1", "a1"),
                  ValidateAppAction(kActionLogOut, {}), app.get());
  // The second account has the accelerator "<Shift><Primary>2". GTK returns it in its own
  // spelling, so Primary reads Control here, next to the form for the shifted key.
  EXPECT_EQ(app->get_accels_for_action(std::string(kActionSwitchAccount) + "::b2"),
            (std::vector<Glib::ustring>{"<Shift><Control>2", "<Shift><Control>at"}));
}

TEST(MenuBar, ValidationReachesTheActions) {
  Gio::init();
  // The group holds the names without "app.", so this also covers the prefix being removed before
  // the lookup.
  auto group = Gio::SimpleActionGroup::create();
  auto nick = group->add_action_bool("toggle-prefer-nicknames", false);
  auto markAll = group->add_action("mark-all-read");
  auto logOut = group->add_action("log-out");
  // New actions start enabled, so this first call has to switch two of them off and the toggle on.
  // The second call reverses all three, which shows that both directions are applied.
  ApplyValidation(*group, {true, false, std::nullopt});
  bool state = false;
  nick->get_state(state);
  EXPECT_TRUE(state);
  EXPECT_FALSE(markAll->get_enabled());
  EXPECT_FALSE(logOut->get_enabled());
  ApplyValidation(*group, {false, true, "Ana"});
  nick->get_state(state);
  EXPECT_FALSE(state);
  EXPECT_TRUE(markAll->get_enabled());
  EXPECT_TRUE(logOut->get_enabled());
}

TEST(Menus, QuickListActivatesApplicationActions) {
  // The desktop file refers to an entry by its id, so id and application action are kept in step:
  // "dock-new-chat" belongs to "app.dock-new-chat".
  for (const auto& q : QuickList()) EXPECT_EQ(q.action, std::string("app.") + q.id);
}

}  // namespace
}  // namespace app::shell
