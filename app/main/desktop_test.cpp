// The application as a desktop application, inside a GTK application on the
// shipped demo data: the Keyboard Shortcuts window and the accelerators, the
// About window, windows that come back, the chat windows' New Chat and Open
// Chat, the keyboard in the chat list, and texts in this desktop's words;
// and the software center.
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/main/application.h"
#include "app/main/build_info.h"
#include "app/main/software_center.h"
#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/mainwindow/toolbar.h"
#include "app/model/conversation_filter.h"
#include "app/shell/menu_bar.h"
#include "app/shell/menus.h"
#include "app/sidebar/conversation_list_view.h"
#include "app/store/chat_store.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "testkit/demo_folder.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

// The toplevel windows for which `match` holds.
std::vector<GtkWindow*> Toplevels(const std::function<bool(GtkWindow*)>& match) {
  std::vector<GtkWindow*> out;
  GListModel* all = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(all); ++i) {
    auto* w = GTK_WINDOW(g_list_model_get_item(all, i));
    g_object_unref(w);
    if (match(w)) out.push_back(w);
  }
  return out;
}

void Walk(GtkWidget* w, const std::function<void(GtkWidget*)>& visit) {
  visit(w);
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) Walk(c, visit);
}

// An accelerator in GTK's own spelling, for comparing.
std::string Normal(const std::string& accel) {
  guint key = 0;
  GdkModifierType mods{};
  if (!gtk_accelerator_parse(accel.c_str(), &key, &mods)) {
    ADD_FAILURE() << "not an accelerator: " << accel;
    return accel;
  }
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

// A shortcut row's accelerators: separated by spaces, "<Primary>1...9" a range of digits.
std::vector<std::string> Expanded(const std::string& shown) {
  std::vector<std::string> out;
  gchar** tokens = g_strsplit(shown.c_str(), " ", -1);
  for (gchar** t = tokens; *t; ++t) {
    std::string token = *t;
    auto dots = token.find("...");
    if (dots == std::string::npos) {
      out.push_back(token);
      continue;
    }
    std::string first = token.substr(0, dots);
    char last = token.back();
    for (char c = first.back(); c <= last; ++c) out.push_back(first.substr(0, first.size() - 1) + c);
  }
  g_strfreev(tokens);
  return out;
}

struct DesktopApp : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    folder = dir.path() / "demo";
    fs::copy(testkit::ShippedDemoFolder(), folder, fs::copy_options::recursive);
    gtk = Gtk::Application::create("hu.sollberk.Orvane.DesktopTest", Gio::Application::Flags::NON_UNIQUE);
    ASSERT_TRUE(gtk->register_application());
    LaunchOptions o;
    o.argv = {"orvane", "--demo", folder.string()};
    o.folders = shell::UserFolders{dir.path() / "data", dir.path() / "config", dir.path() / "home"};
    o.demoFolder = folder;
    app = std::make_unique<Application>(env, std::move(o), gtk.get());
    app->onQuit = [this] { ++quits; };
    app->activate();  // the first activation launches
    ASSERT_TRUE(RunUntil([&] {
      auto* m = app->delegate().mainWindow();
      return m && m->window().get_mapped() && m->listedNames().size() == 4;
    }));
  }
  void TearDown() override {
    for (GtkWindow* w : Toplevels([](GtkWindow* w) { return GTK_IS_SHORTCUTS_WINDOW(w) || ADW_IS_ABOUT_WINDOW(w); })) {
      gtk_window_destroy(w);
    }
    app.reset();
    Drain();
  }
  mainwindow::MainWindowController& main() { return *app->delegate().mainWindow(); }
  bool mainShown() { return main().window().get_visible() && main().window().get_mapped(); }
  // The window shown over `parent`, if any.
  GtkWindow* SheetOver(Gtk::Window& parent) {
    auto found = Toplevels([&](GtkWindow* w) {
      return gtk_window_get_transient_for(w) == parent.gobj() && gtk_widget_get_visible(GTK_WIDGET(w));
    });
    return found.empty() ? nullptr : found.front();
  }
  std::string IDNamed(const std::string& name) {
    for (const auto* list : {&app->store().conversations, &app->store().requests}) {
      for (const auto& c : *list) {
        if (c.name == name) return c.id;
      }
    }
    ADD_FAILURE() << "no chat named " << name;
    return "";
  }

  testkit::TempDir dir{"orvane-desktop"};
  fs::path folder;
  platform::mainloop::FakeEnv env;
  Glib::RefPtr<Gtk::Application> gtk;
  std::unique_ptr<Application> app;
  int quits = 0;
};

// The Keyboard Shortcuts window (Ctrl+?) lists the accelerators the
// application installs, no more and no fewer: each shown key is installed
// (with the forms the keyboard layout needs) and each installed one is shown.
TEST_F(DesktopApp, TheShortcutsWindowListsExactlyTheInstalledAccelerators) {
  EXPECT_EQ(gtk->get_accels_for_action(shell::kActionShowShortcuts), std::vector<Glib::ustring>{"<Control>question"});
  gtk->activate_action("show-shortcuts");
  GtkWindow* shortcuts = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    auto found = Toplevels([](GtkWindow* w) { return GTK_IS_SHORTCUTS_WINDOW(w); });
    shortcuts = found.empty() ? nullptr : found.front();
    return shortcuts != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(shortcuts), main().window().gobj());
  std::set<std::string> shown, titles;
  Walk(GTK_WIDGET(shortcuts), [&](GtkWidget* w) {
    if (!GTK_IS_SHORTCUTS_SHORTCUT(w)) return;
    gchar* accel = nullptr;
    gchar* title = nullptr;
    g_object_get(w, "accelerator", &accel, "title", &title, nullptr);
    for (const auto& a : Expanded(accel ? accel : "")) shown.insert(Normal(a));
    titles.insert(title ? title : "");
    g_free(accel);
    g_free(title);
  });
  std::set<std::string> wanted;
  for (const auto& s : shown) {
    for (const auto& form : shell::ResolvedAccelerators(s)) wanted.insert(Normal(form));
  }
  std::set<std::string> installed;
  for (const auto& action : gtk->list_action_descriptions()) {
    for (const auto& accel : gtk->get_accels_for_action(action)) installed.insert(Normal(accel));
  }
  EXPECT_EQ(installed, wanted);
  for (const char* key : {"<Control>question", "<Control>n", "<Control>Tab", "<Alt>Down", "<Control>3", "Home"}) {
    EXPECT_TRUE(shown.contains(Normal(key))) << key;
  }
  EXPECT_TRUE(titles.contains("New Chat"));
  EXPECT_TRUE(titles.contains("Keyboard Shortcuts"));
}

// About Orvane: libadwaita's About window with the build's version, copyright and licence.
TEST_F(DesktopApp, AboutShowsTheBuildsVersionCopyrightAndLicence) {
  gtk->activate_action("about");
  AdwAboutWindow* about = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    auto found = Toplevels([](GtkWindow* w) { return ADW_IS_ABOUT_WINDOW(w); });
    about = found.empty() ? nullptr : ADW_ABOUT_WINDOW(found.front());
    return about != nullptr;
  }));
  EXPECT_STREQ(adw_about_window_get_application_name(about), "Orvane");
  EXPECT_STRNE(kProgramVersion, "");
  EXPECT_STREQ(adw_about_window_get_version(about), kProgramVersion);
  EXPECT_STREQ(adw_about_window_get_copyright(about), kProgramCopyright);
  EXPECT_STREQ(adw_about_window_get_license(about), kProgramLicense);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), main().window().gobj());
}

// The main window closed while a chat window stays open: activating the
// application (a second launch, the launcher) and the primary menu's "Main
// Window" both show it again; the application does not quit meanwhile.
TEST_F(DesktopApp, AClosedMainWindowComesBackOnActivationAndFromTheMenu) {
  auto& chat = app->chatWindows().open("200001");
  ASSERT_TRUE(RunUntil([&] { return chat.window().get_mapped(); }));
  gtk_window_close(main().window().gobj());
  ASSERT_TRUE(RunUntil([&] { return !main().window().get_visible(); }));
  app->activate();
  EXPECT_TRUE(RunUntil([&] { return mainShown(); }));

  gtk_window_close(main().window().gobj());
  ASSERT_TRUE(RunUntil([&] { return !main().window().get_visible(); }));
  gtk->activate_action("show-main-window");
  EXPECT_TRUE(RunUntil([&] { return mainShown(); }));
  EXPECT_EQ(quits, 0);
}

// File ▸ New Chat… and Open Chat… in a chat window: the main window comes
// back with the sheet over it.
TEST_F(DesktopApp, NewChatAndOpenChatInAChatWindowOpenTheMainWindowsSheets) {
  auto& chat = app->chatWindows().open("200001");
  ASSERT_TRUE(RunUntil([&] { return chat.window().get_mapped(); }));
  gtk_window_close(main().window().gobj());
  ASSERT_TRUE(RunUntil([&] { return !main().window().get_visible(); }));
  for (const char* command : {"newChat", "newMessage"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(chat.window().gobj()), ("win." + std::string(command)).c_str(),
                                           nullptr));
    ASSERT_TRUE(RunUntil([&] { return mainShown() && SheetOver(main().window()); }));
    GtkWindow* sheet = SheetOver(main().window());
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    gtk_window_close(sheet);
    ASSERT_TRUE(RunUntil([&] { return !SheetOver(main().window()); }));
  }
}

// Next and previous chat keys, in the list's order, in every filter: the
// chat after (or before) the selected one is shown; nothing past either end.
TEST_F(DesktopApp, ChatKeysSelectTheNextAndPreviousChatInEveryFilter) {
  struct Key {
    const char* accel;
    int delta;
  } keys[] = {{"<Control>Tab", 1},  {"<Shift><Control>Tab", -1}, {"<Alt>Down", 1},
              {"<Alt>Up", -1},      {"<Control>Page_Down", 1},   {"<Control>Page_Up", -1}};
  using F = model::ConversationFilter;
  int filtersWithChats = 0;
  for (F filter : {F::all, F::unread, F::messages, F::groups, F::marketplace, F::requests}) {
    SCOPED_TRACE(static_cast<int>(filter));
    main().activate("selectFilter", static_cast<int>(filter));
    Drain();
    std::vector<std::string> names = main().listedNames();
    if (names.empty()) continue;
    ++filtersWithChats;
    std::set<size_t> starts{0, names.size() / 2, names.size() - 1};
    for (const auto& key : keys) {
      auto actions = gtk->get_actions_for_accel(key.accel);
      ASSERT_EQ(actions.size(), 1u) << key.accel;
      for (size_t start : starts) {
        main().activate("selectRow", static_cast<int>(start));
        Drain();
        ASSERT_EQ(main().shownThreadID(), IDNamed(names[start]));
        ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(main().window().gobj()), actions[0].c_str(), nullptr));
        Drain();
        int64_t want = static_cast<int64_t>(start) + key.delta;
        if (want < 0 || want >= static_cast<int64_t>(names.size())) want = static_cast<int64_t>(start);
        EXPECT_EQ(main().shownThreadID(), IDNamed(names[static_cast<size_t>(want)]))
            << key.accel << " from row " << start;
      }
    }
  }
  EXPECT_GE(filtersWithChats, 4);
}

// Tab leaves the chat list's rows for the chat, Shift+Tab from the chat's
// first control comes back to the list, and from the list to its search
// field; a chat chosen in the list while it has the focus keeps the focus
// there, so the next arrow key moves on through the list.
TEST_F(DesktopApp, TheFocusGoesFromTheListToTheChatAndBack) {
  auto* list = main().sidebar();
  ASSERT_NE(list, nullptr);
  auto* pane = main().chatPane();
  ASSERT_NE(pane, nullptr);
  auto focus = [&] { return gtk_root_get_focus(GTK_ROOT(main().window().gobj())); };
  list->focusList();
  ASSERT_TRUE(list->hasListFocus());
  EXPECT_TRUE(main().handleTab(false));
  ASSERT_NE(focus(), nullptr);
  EXPECT_TRUE(gtk_widget_is_ancestor(focus(), GTK_WIDGET(pane->widget().gobj())));
  EXPECT_TRUE(main().handleTab(true));
  EXPECT_TRUE(list->hasListFocus());
  EXPECT_TRUE(main().handleTab(true));
  EXPECT_NE(gtk_widget_get_ancestor(focus(), GTK_TYPE_SEARCH_ENTRY), nullptr);

  GtkWidget* view = nullptr;
  Walk(GTK_WIDGET(list->widget().gobj()), [&](GtkWidget* w) {
    if (GTK_IS_LIST_VIEW(w)) view = w;
  });
  ASSERT_NE(view, nullptr);
  list->focusList();
  for (guint row : {1u, 2u}) {
    ASSERT_TRUE(gtk_widget_activate_action(view, "list.select-item", "(ubb)", row, FALSE, FALSE));
    Drain();
    EXPECT_EQ(main().shownThreadID(), IDNamed(main().listedNames()[row]));
    EXPECT_TRUE(list->hasListFocus()) << row;
  }
}

// The macOS facilities and keys that no visible text may name; what names
// them in this desktop's words passes ("Keyboard Shortcuts", "Zoom In").
std::vector<std::string> MacOSTerms(const std::string& text) {
  static const std::regex terms(
      "\\b(Spotlight|Siri|Dock|Finder|Launchpad|iCloud|Keychain)\\b|System (Settings|Preferences)|Mission Control|"
      "Quick Look|[Mm]enu [Bb]ar|\\bZoom\\b(?! (In|Out|to))|(and|in) Shortcuts|Shortcuts app|\\b(Cmd|Command|Option)\\+|"
      "\u2318|\u2325|\u21E7|\u2303");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), terms); it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

TEST(VisibleWords, TheListCatchesMacOSFacilitiesAndKeysOnly) {
  struct Case {
    const char* text;
    bool flagged;
  } cases[] = {
      {"Main account, in Spotlight, Siri and Shortcuts", true},
      {"Zoom", true},
      {"Find in Chat (\u2325\u2318F)", true},
      {"Turn it on in System Settings.", true},
      {"Show in Finder", true},
      {"Keep in Dock", true},
      {"Main account, in the desktop's search and automation", false},
      {"Keyboard Shortcuts", false},
      {"Maximize", false},
      {"Zoom In", false},
      {"Find in Chat (Ctrl+Alt+F)", false},
      {"Turn it on in Settings.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!MacOSTerms(c.text).empty(), c.flagged) << c.text;
}

// The labels of a menu model and of its sections and submenus.
void MenuTexts(GMenuModel* menu, std::vector<std::string>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    gchar* label = nullptr;
    if (g_menu_model_get_item_attribute(menu, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) out.emplace_back(label);
    g_free(label);
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      if (GMenuModel* inner = g_menu_model_get_item_link(menu, i, link)) {
        MenuTexts(inner, out);
        g_object_unref(inner);
      }
    }
  }
}

// What a window shows in words: titles, labels, tool tips, placeholders,
// status pages, shortcuts and the menus its menu buttons open.
void WindowTexts(GtkWidget* root, std::vector<std::string>& out) {
  auto add = [&](const char* text) {
    if (text && *text) out.emplace_back(text);
  };
  Walk(root, [&](GtkWidget* w) {
    if (GTK_IS_WINDOW(w)) add(gtk_window_get_title(GTK_WINDOW(w)));
    if (GTK_IS_LABEL(w)) add(gtk_label_get_text(GTK_LABEL(w)));
    add(gtk_widget_get_tooltip_text(w));
    if (GTK_IS_TEXT(w)) add(gtk_text_get_placeholder_text(GTK_TEXT(w)));
    if (ADW_IS_STATUS_PAGE(w)) {
      add(adw_status_page_get_title(ADW_STATUS_PAGE(w)));
      add(adw_status_page_get_description(ADW_STATUS_PAGE(w)));
    }
    if (GTK_IS_SHORTCUTS_SHORTCUT(w) || GTK_IS_SHORTCUTS_GROUP(w)) {
      gchar* title = nullptr;
      g_object_get(w, "title", &title, nullptr);
      add(title);
      g_free(title);
    }
    if (GTK_IS_MENU_BUTTON(w)) {
      // Some buttons get their menu as they first open.
      if (!gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(w)) && gtk_widget_get_mapped(w)) {
        gtk_menu_button_popup(GTK_MENU_BUTTON(w));
        gtk_menu_button_popdown(GTK_MENU_BUTTON(w));
      }
      if (GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(w))) MenuTexts(menu, out);
    }
  });
}

// The application's visible texts: every window it shows on the demo data
// (the main window with and without a chat, a chat window, the sheets, the
// Activity and Keyboard Shortcuts windows) with their menus, the list's row
// menus, the account menu of two accounts and the launcher's quick list;
// none names a macOS facility or key.
TEST_F(DesktopApp, NoVisibleTextNamesAMacOSFacility) {
  std::vector<std::string> texts;
  auto* list = dynamic_cast<sidebar::ConversationListView*>(main().sidebar());
  ASSERT_NE(list, nullptr);
  for (size_t row = 0; row < main().listedNames().size(); ++row) {
    if (auto menu = list->openMenu(row)) MenuTexts(menu->gobj(), texts);
  }
  main().openConversation("900001");
  Drain();
  WindowTexts(GTK_WIDGET(main().window().gobj()), texts);
  auto& chat = app->chatWindows().open("200001");
  ASSERT_TRUE(RunUntil([&] { return chat.window().get_mapped(); }));
  WindowTexts(GTK_WIDGET(chat.window().gobj()), texts);
  for (const char* command : {"newChat", "newMessage"}) {
    main().activate(command);
    ASSERT_TRUE(RunUntil([&] { return SheetOver(main().window()) != nullptr; }));
    WindowTexts(GTK_WIDGET(SheetOver(main().window())), texts);
    gtk_window_close(SheetOver(main().window()));
    ASSERT_TRUE(RunUntil([&] { return SheetOver(main().window()) == nullptr; }));
  }
  for (const char* action : {"toggle-activity", "show-shortcuts"}) gtk->activate_action(action);
  Drain();
  for (GtkWindow* w : Toplevels([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); })) {
    WindowTexts(GTK_WIDGET(w), texts);
  }
  main().activate("selectFilter", static_cast<int>(model::ConversationFilter::all));
  list->setSearchText("no such chat");
  Drain();
  WindowTexts(GTK_WIDGET(main().window().gobj()), texts);
  for (const auto& a : shell::AccountMenuItems({{"a1", "Ana"}, {"b2", "Bo"}}, "a1", "a1")) {
    texts.push_back(a.title);
    if (a.subtitle) texts.push_back(*a.subtitle);
  }
  for (const auto& q : shell::QuickList()) texts.push_back(q.title);
  for (const auto& a : mainwindow::toolbarActions()) texts.push_back(mainwindow::toolTip(a.action));

  EXPECT_GT(texts.size(), 100u);
  for (const auto& text : texts) EXPECT_TRUE(MacOSTerms(text).empty()) << text;
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("Maximize"));
  EXPECT_TRUE(has("Main account, in the desktop's search and automation"));
  EXPECT_TRUE(has("No Results"));
}

// The string literals of a C++ source with their lines; comments and
// character literals are passed over, raw strings read whole.
std::vector<std::pair<int, std::string>> Literals(const std::string& src) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  size_t i = 0, n = src.size();
  auto lines = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(from), src.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  };
  while (i < n) {
    char c = src[i];
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = std::min(src.find("*/", i + 2), n);
      lines(i, end);
      i = end + 2;
      continue;
    }
    bool wordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_');
    if (c == 'R' && i + 1 < n && src[i + 1] == '"' && (!wordBefore || src[i - 1] == '8' || src[i - 1] == 'u' ||
                                                       src[i - 1] == 'U' || src[i - 1] == 'L')) {
      size_t open = src.find('(', i);
      std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = std::min(src.find(close, open), n);
      out.emplace_back(line, src.substr(open + 1, end - open - 1));
      lines(i, end);
      i = end + close.size();
      continue;
    }
    if (c == '\'' && wordBefore && std::isxdigit(static_cast<unsigned char>(src[i - 1]))) {
      ++i;  // a digit separator
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      std::string text;
      while (j < n && src[j] != c) {
        if (src[j] == '\\') text += src[j++];
        text += src[j++];
      }
      if (c == '"') out.emplace_back(line, text);
      i = j + 1;
      continue;
    }
    if (c == '\n') ++line;
    ++i;
  }
  return out;
}

// Every text literal of the application's sources (the alerts' and the
// notifications' among them, which show only when something happens)
// names no macOS facility; diagnostics, which begin with their component's
// name and a colon, are log lines and not shown.
TEST(VisibleWords, NoTextOfTheSourcesNamesAMacOSFacility) {
  const fs::path app = testkit::ShippedDemoFolder().parent_path() / "app";
  ASSERT_TRUE(fs::is_directory(app)) << app;
  static const std::regex logLine("^[A-Z][A-Za-z]*: ");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    const auto& path = entry.path();
    auto name = path.filename().string();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
    if (name.find("_test") != std::string::npos || path.string().find("/testdata/") != std::string::npos) continue;
    ++files;
    std::ifstream in(path);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [line, text] : Literals(src)) {
      if (std::regex_search(text, logLine)) continue;
      auto found = MacOSTerms(text);
      EXPECT_TRUE(found.empty()) << fs::relative(path, app.parent_path()).string() << ":" << line << ": \"" << text
                                 << "\" names " << found.front();
    }
  }
  EXPECT_GT(files, 100);
}

// GNOME Software as the software center: found on the PATH, it is started
// on its updates page; without it there is none.
TEST(SoftwareCenter, IsFoundOnThePathAndOpensOnItsUpdatesPage) {
  testkit::TempDir dir{"orvane-software"};
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "empty");
  const fs::path program = dir.path() / "bin" / "gnome-software";
  const fs::path args = dir.path() / "args";
  {
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << ".part'\nmv '"
                           << args.string() << ".part' '" << args.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const char* saved = std::getenv("PATH");
  std::string path = saved ? saved : "/usr/bin:/bin";
  setenv("PATH", (dir.path() / "empty").c_str(), 1);
  EXPECT_EQ(FindSoftwareCenter(), std::nullopt);
  setenv("PATH", ((dir.path() / "bin").string() + ":" + path).c_str(), 1);
  auto found = FindSoftwareCenter();
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(found, program);
  ASSERT_TRUE(OpenSoftwareUpdates(*found));
  ASSERT_TRUE(RunUntil([&] { return fs::exists(args); }));
  std::ifstream in(args);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "--mode=updates\n");
  EXPECT_FALSE(OpenSoftwareUpdates(dir.path() / "empty" / "gnome-software"));
}

}  // namespace
}  // namespace app::main
