/*
 * Checks the reaction strip, the recent list behind it and the emoji entry that writes to the same
 * list. The table tests call the list and text functions directly, with a fresh defaults file for
 * each case that stores something, so no case sees the picks of another. The widget tests call a
 * button's release handler instead of moving a pointer, then run the main loop, because the strip
 * reports a pick on a later idle turn. What a pick wrote is read back from the defaults under the
 * recent list's key.
 */
#include "app/sheets/reaction_menu.h"

#include <gtest/gtest.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>

#include "app/sheets/emoji_input.h"
#include "app/sheets/recent_reactions.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using platform::defaults::Defaults;
using testkit::RunUntil;
using List = std::vector<std::string>;

const std::string kE = "\U0001F436";       // 🐶, in no list
const std::string kSixth = "\U0001F680";   // 🚀
// The first five, in this order, are the lower row when nothing is stored. The heart and the thumb
// belong to the upper row, so picking them is not recorded.
const std::string kJoy = "\U0001F602", kLove = "\U0001F60D", kPray = "\U0001F64F", kFire = "\U0001F525",
                  kParty = "\U0001F389", kHeart = "\u2764\uFE0F", kThumbs = "\U0001F44D";

// The application's defaults as a file in a fresh folder.
struct AppDefaults {
  // Declared before the defaults, whose path is made from it; the folder is therefore also the
  // last of the two to go.
  testkit::TempDir dir;
  Defaults defaults{dir.path() / "defaults.json"};
  platform::mainloop::LoopEnv env;
};

// Stored emoji come first and the fallbacks fill the row up to five. With one other emoji stored,
// the fallbacks move one place along and the party popper falls off the end. An element that isn't
// text makes the whole stored list count as absent, the valid emoji beside it included.
TEST(RecentReactions, StoredListsGiveTheLowerRow) {
  struct Case {
    const char* what;
    std::optional<std::string> storedJson;
    List row;
  } cases[] = {
      {"nothing stored", std::nullopt, {kJoy, kLove, kPray, kFire, kParty}},
      {"one other emoji", R"([")" + kE + R"("])", {kE, kJoy, kLove, kPray, kFire}},
      {"a default is dropped, a fallback not repeated", R"([")" + kJoy + R"(",")" + kHeart + R"("])",
       {kJoy, kLove, kPray, kFire, kParty}},
      {"a non-text element", R"([")" + kE + R"(",7])", {kJoy, kLove, kPray, kFire, kParty}},
      {"not a list", R"(")" + kE + R"(")", {kJoy, kLove, kPray, kFire, kParty}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppDefaults app;
    if (c.storedJson) {
      // Written as raw JSON, so a case can hold shapes that picking emoji would not leave behind,
      // such as a number in the list or a bare string.
      ASSERT_TRUE(app.defaults.SetJson(kRecentReactionsKey, *c.storedJson));
    }
    EXPECT_EQ(recentReactions(app.defaults), c.row);
  }
}

TEST(RecentReactions, PicksUpdateTheStoredList) {
  // A full list of five with the dog in second place. Picking the dog moves it to the front and
  // keeps the other four in order; picking the rocket puts that in front and pushes out the fire
  // at the end.
  const std::string fullJson =
      R"([")" + kJoy + R"(",")" + kE + R"(",")" + kLove + R"(",")" + kPray + R"(",")" + kFire + R"("])";
  struct Case {
    const char* what;
    std::optional<std::string> storedJson;
    std::string pick;
    std::optional<List> stored;  // none: the key stays absent
  } cases[] = {
      {"a default changes nothing", std::nullopt, kThumbs, std::nullopt},
      {"a default keeps a stored list", R"([")" + kE + R"("])", kHeart, List{kE}},
      {"a stored emoji moves to the front", fullJson, kE, List{kE, kJoy, kLove, kPray, kFire}},
      {"a sixth emoji drops the last", fullJson, kSixth, List{kSixth, kJoy, kE, kLove, kPray}},
      {"a non-text element starts afresh", R"([")" + kJoy + R"(",null])", kE, List{kE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppDefaults app;
    if (c.storedJson) {
      ASSERT_TRUE(app.defaults.SetJson(kRecentReactionsKey, *c.storedJson));
    }
    // Taken before the pick, so the case without an expected list can show that the key is exactly
    // as it was, still absent.
    const auto before = app.defaults.Json(kRecentReactionsKey);
    recordRecentReaction(app.defaults, c.pick);
    if (!c.stored) {
      EXPECT_EQ(app.defaults.Json(kRecentReactionsKey), before);
      continue;
    }
    // Kept in the file for the next run.
    ASSERT_TRUE(app.defaults.Flush());
    // A second object over the same file sees what was flushed, not what the first one holds in
    // memory.
    Defaults reread(app.defaults.file());
    EXPECT_EQ(reread.StringArray(kRecentReactionsKey), c.stored);
  }
}

TEST(RecentReactions, EmojiTests) {
  // The two answers can differ. A heart with its selector and a keycap have no emoji presentation
  // by the first function, yet both are accepted as reactions; a bare heart or digit is refused by
  // both. In "a1" followed by a face the letters are skipped, and of two emoji in a row the first
  // is taken.
  struct Case {
    const char* what;
    std::string text;
    bool presentation;
    std::optional<std::string> reaction;  // what the emoji input reports
  } cases[] = {
      {"laughing", "\U0001F606", true, "\U0001F606"},
      {"thumbs up", kThumbs, true, kThumbs},
      {"heart with selector", kHeart, false, kHeart},
      {"heart alone", "\u2764", false, std::nullopt},
      {"keycap one", "1\uFE0F\u20E3", false, "1\uFE0F\u20E3"},
      {"digit", "1", false, std::nullopt},
      {"number sign", "#", false, std::nullopt},
      {"letters", "abc", false, std::nullopt},
      {"after letters and a digit", "a1\U0001F600", true, "\U0001F600"},
      {"two emoji at once", "\U0001F436\U0001F680", true, kE},
      {"a skin tone stays with its emoji", "x\U0001F44D\U0001F3FD", true, "\U0001F44D\U0001F3FD"},
      {"empty", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasEmojiPresentation(c.text), c.presentation);
    EXPECT_EQ(firstReactionEmoji(c.text), c.reaction);
  }
}

// The service's forms, whatever GTK's chooser or the keyboard gave.
TEST(RecentReactions, EmojiTakeTheServicesForm) {
  const std::string kStarStruck = "\U0001F929", kTone = "\U0001F44D\U0001F3FD", kSmiling = "\u263A\uFE0F";
  // The form and the report are separate questions: a bare heart is given its selector by the form
  // function, but the input does not report it.
  struct Case {
    const char* what;
    std::string given, form;
    bool reported;  // by the emoji input (a single scalar without emoji presentation is not)
  } cases[] = {
      {"star-struck as the chooser gives it", kStarStruck + "\uFE0F", kStarStruck, true},
      {"star-struck", kStarStruck, kStarStruck, true},
      {"the heart with its selector", kHeart, kHeart, true},
      {"the heart as the chooser gives it", kHeart + "\uFE0F", kHeart, true},
      {"the heart without a selector", "\u2764", kHeart, false},
      {"a skin tone as the chooser gives it", kTone + "\uFE0F", kTone, true},
      {"a skin tone", kTone, kTone, true},
      {"smiling face", kSmiling, kSmiling, true},
      {"smiling face without a selector", "\u263A", kSmiling, false},
      {"a keycap without its selector", "1\u20E3", "1\uFE0F\u20E3", true},
      {"a flag with its selector inside a sequence", "\U0001F3F3\uFE0F\u200D\U0001F308\uFE0F",
       "\U0001F3F3\uFE0F\u200D\U0001F308", true},
      {"letters stay", "ab", "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serviceEmojiForm(c.given), c.form);
    // The letter in front shows that the emoji is found inside a text and still comes out in the
    // service's form.
    EXPECT_EQ(firstReactionEmoji("x" + c.given), c.reported ? std::optional(c.form) : std::nullopt);
  }
  // A list kept by an earlier version compares equal to what peers send.
  AppDefaults app;
  // The same emoji is stored twice, with and without a trailing selector. Both turn into one
  // entry, so the row is that emoji, the dog and three fallbacks.
  ASSERT_TRUE(app.defaults.SetJson(kRecentReactionsKey, R"([")" + kStarStruck + "\uFE0F" + R"(",")" + kStarStruck +
                                                            R"(",")" + kE + R"("])"));
  EXPECT_EQ(recentReactions(app.defaults), (List{kStarStruck, kE, kJoy, kLove, kPray}));
  // The pick writes the whole list back in the service's form: three entries, the new one first
  // and without its trailing selector. The fallbacks shown in the row are not stored.
  recordRecentReaction(app.defaults, kTone + "\uFE0F");
  EXPECT_EQ(app.defaults.StringArray(kRecentReactionsKey), (List{kTone, kStarStruck, kE}));
}

// The More Emoji button appears in the result as an empty entry.
std::vector<std::optional<std::string>> EmojiOf(const std::vector<EmojiButton*>& buttons) {
  std::vector<std::optional<std::string>> out;
  for (auto* b : buttons) out.push_back(b->emoji());
  return out;
}

TEST(ReactionMenu, TheStripHoldsDefaultsRecentsAndMoreAndMarksTheCurrentReaction) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  // With this list the dog is the first button of the lower row, index 6, right after the six
  // defaults.
  ASSERT_TRUE(app.defaults.SetJson(kRecentReactionsKey, R"([")" + kE + R"("])"));
  struct Case {
    const char* what;
    std::optional<std::string> selected;
    int marked;  // index of the marked button, -1 for none
  } cases[] = {
      {"in the upper row", kThumbs, 5},
      {"in the lower row", kE, 6},
      {"in neither row", kSixth, -1},
      {"no reaction", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing is picked in this test, so the strip gets no callbacks.
    ReactionMenuView strip(app.env, c.selected, nullptr, nullptr, app.defaults);
    int w = 0, h = 0;
    strip.get_size_request(w, h);
    EXPECT_EQ(w, 276);
    EXPECT_EQ(h, 90);
    const auto& buttons = strip.buttons();
    ASSERT_EQ(buttons.size(), 12u);
    // The upper row, then the lower row, with the empty entry of More Emoji at the end.
    std::vector<std::optional<std::string>> want = {kHeart, "\U0001F606", "\U0001F62E", "\U0001F622", "\U0001F620",
                                                    kThumbs, kE, kJoy, kLove, kPray, kFire, std::nullopt};
    EXPECT_EQ(EmojiOf(buttons), want);
    for (size_t i = 0; i < buttons.size(); ++i) {
      // Checking each button, not just the expected one, shows that no second button is marked.
      // The class is checked too, because the style sheet goes by it.
      EXPECT_EQ(buttons[i]->isSelected(), static_cast<int>(i) == c.marked) << i;
      EXPECT_EQ(buttons[i]->has_css_class("selected"), static_cast<int>(i) == c.marked) << i;
    }
    EXPECT_EQ(buttons.back()->get_tooltip_text().raw(), "More Emoji");
  }
}

TEST(ReactionMenu, ARecentReactionKeptInTheChoosersFormIsMarked) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  const std::string kStarStruck = "\U0001F929";
  // Stored with a trailing selector, while the current reaction below comes without one. The strip
  // compares plain strings, so the mark depends on the recent list being brought to the service's
  // form when it is read.
  ASSERT_TRUE(app.defaults.SetJson(kRecentReactionsKey, R"([")" + kStarStruck + "\uFE0F" + R"("])"));
  ReactionMenuView strip(app.env, kStarStruck, nullptr, nullptr, app.defaults);  // as a peer's reaction comes
  ASSERT_EQ(strip.buttons()[6]->emoji(), kStarStruck);
  EXPECT_TRUE(strip.buttons()[6]->isSelected());
}

// A strip in a popover on a window, as in a message's menu.
struct StripInMenu {
  Gtk::Window window;
  Gtk::Popover* menu = nullptr;
  ReactionMenuView* strip = nullptr;

  StripInMenu(platform::mainloop::Env& env, Defaults& defaults, std::function<void(const std::string&)> onPick,
              std::function<void()> onMore) {
    auto* anchor = Gtk::make_managed<Gtk::Box>();
    anchor->set_size_request(300, 200);
    anchor->set_focusable(true);
    window.set_child(*anchor);
    window.present();
    // A popover can open only over a parent that is on the screen.
    EXPECT_TRUE(RunUntil([&] { return anchor->get_mapped(); }));
    anchor->grab_focus();
    menu = Gtk::make_managed<Gtk::Popover>();
    strip = Gtk::make_managed<ReactionMenuView>(env, std::nullopt, std::move(onPick), std::move(onMore), defaults);
    menu->set_child(*strip);
    menu->set_parent(*anchor);
    menu->popup();
    // Waits until the buttons have a size. A release is judged against the button's width and
    // height, so before the layout each point would lie outside.
    EXPECT_TRUE(RunUntil([&] { return strip->buttons().front()->get_width() > 0; }));
  }
  ~StripInMenu() {
    // The popover was parented by hand, so it is taken off the anchor here, before the window
    // member and the anchor with it are destroyed.
    if (menu->get_parent()) menu->unparent();
  }
};

TEST(ReactionMenu, AReleaseInsideClosesTheMenuThenRecordsAndReports) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  std::vector<std::string> events;
  // Starts as true, so the false value checked later has to come from the callback.
  bool menuOpenAtPick = true;
  // The callback refers to the object that is still being constructed. That works because it first
  // runs on a later turn, after a release.
  StripInMenu m(app.env, app.defaults, [&](const std::string& e) {
        menuOpenAtPick = m.menu->get_visible();
        // The recent list is already updated when the pick is reported.
        events.push_back("pick " + e + " first " + recentReactions(app.defaults).front());
      },
      [&] { events.push_back("more"); });
  // 38 × 38 buttons 42 apart; the upper row 6 from the top, the lower 48.
  const auto& buttons = m.strip->buttons();
  // The first six buttons are the upper row. Button 7, for example, is in the second column of the
  // lower row, at x = 56 and y = 48.
  for (size_t i = 0; i < buttons.size(); ++i) {
    double x = 0, y = 0;
    ASSERT_TRUE(buttons[i]->translate_coordinates(*m.strip, 0, 0, x, y));
    EXPECT_EQ(x, 14 + 42 * static_cast<int>(i % 6)) << i;
    EXPECT_EQ(y, i < 6 ? 6 : 48) << i;
    EXPECT_EQ(buttons[i]->get_width(), 38);
    EXPECT_EQ(buttons[i]->get_height(), 38);
  }
  buttons.front()->released(10, 10);  // ❤️, a default: reported, not recorded
  EXPECT_FALSE(m.menu->get_visible());
  // The menu is closed within the release itself, while the report waits for the loop, which has
  // not run yet.
  EXPECT_TRUE(events.empty()) << "reported before the menu had gone";
  ASSERT_TRUE(RunUntil([&] { return events.size() == 1; }));
  // The heart is one of the defaults, so the recent row still begins with its first fallback.
  EXPECT_EQ(events[0], "pick " + kHeart + " first " + kJoy);
  EXPECT_FALSE(menuOpenAtPick);

  // Closing the popover does not destroy the strip in this setup, so the same menu is opened again
  // for the next pick.
  m.menu->popup();
  // The point (37, 37) lies just inside the far corner of a 38 × 38 button.
  m.strip->buttons()[6]->released(37, 37);  // 😂, the lower row's first
  ASSERT_TRUE(RunUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[1], "pick " + kJoy + " first " + kJoy);
  // This emoji led the row before as a fallback, so the event text would be the same without
  // recording. The stored list is what shows that the pick was kept.
  EXPECT_EQ(app.defaults.StringArray(kRecentReactionsKey), List{kJoy});

  m.menu->popup();
  m.strip->buttons().back()->released(19, 19);
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events[2], "more");
  // Asking for more emoji leaves the recent list as it was.
  EXPECT_EQ(app.defaults.StringArray(kRecentReactionsKey), List{kJoy});
}

TEST(ReactionMenu, AReleaseOutsideTheButtonPicksNothing) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  int reports = 0;
  StripInMenu m(app.env, app.defaults, [&](const std::string&) { ++reports; }, [&] { ++reports; });
  // Each point breaks one bound: left of the button, on its lower edge, on its right edge and
  // above it. The far edges at 38 count as outside.
  for (auto [x, y] : {std::pair{-1.0, 10.0}, {10.0, 38.0}, {38.0, 10.0}, {10.0, -0.5}}) {
    m.strip->buttons()[1]->released(x, y);
  }
  EXPECT_TRUE(m.menu->get_visible());
  // A release inside after them is reported alone.
  m.strip->buttons()[2]->released(1, 1);
  ASSERT_TRUE(RunUntil([&] { return reports > 0; }));
  // The wait above ends at the first report. Running out the loop lets any further one arrive, so
  // the count of 1 covers the four releases outside as well.
  testkit::Drain();
  EXPECT_EQ(reports, 1);
}

TEST(ReactionMenu, HoverIsShownUnlessTheButtonIsSelected) {
  ORVANE_WIDGET_TEST();
  struct Case {
    bool selected, hovered;
    // A selected button still gets the hover class, and the style sheet leaves the hover
    // background out for it. The check below repeats that rule on the classes.
    bool hoverLook;  // the hover background applies
  } cases[] = {{false, false, false}, {false, true, true}, {true, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    EmojiButton button(kE, c.selected);
    button.setHovered(c.hovered);
    EXPECT_EQ(button.has_css_class("hovered") && !button.has_css_class("selected"), c.hoverLook);
    EXPECT_EQ(button.has_css_class("selected"), c.selected);
  }
}

TEST(EmojiInput, TheFirstEmojiOfEachChangeIsRecordedAndReported) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  EmojiInputViewController input(app.env, app.defaults);
  std::vector<std::string> reported;
  // Called while the text is being changed: the steps below find the report without running the
  // loop.
  input.onPick = [&](const std::string& e) { reported.push_back(e); };
  struct Step {
    const char* what;
    std::string text;
    List reported;
    std::optional<List> stored;
  } steps[] = {
      {"letters and digits", "a1", {}, std::nullopt},
      {"an emoji after them", "a1\U0001F436", {kE}, List{kE}},
      {"a second emoji: the first again", "a1\U0001F436\U0001F680", {kE, kE}, List{kE}},
      {"a default in front", kThumbs + "\U0001F680", {kE, kE, kThumbs}, List{kE}},
  };
  // The expected reports add up from step to step. Adding the rocket after the dog reports the dog
  // again and leaves the stored list alone, and the thumb is reported but, as a default, not
  // stored.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    input.field().set_text(s.text);
    EXPECT_EQ(reported, s.reported);
    EXPECT_EQ(app.defaults.StringArray(kRecentReactionsKey), s.stored);
    EXPECT_EQ(input.field().get_text().raw(), s.text) << "the entry is not cleared";
  }
}

// The chooser's entry for `emoji` (its label may carry a selector after it).
GtkWidget* EmojiOfChooser(GtkWidget* widget, std::string_view emoji) {
  // Relies on how GTK builds its chooser: each emoji is a flow box child that holds a label.
  if (GTK_IS_FLOW_BOX_CHILD(widget)) {
    GtkWidget* label = gtk_flow_box_child_get_child(GTK_FLOW_BOX_CHILD(widget));
    if (GTK_IS_LABEL(label) && std::string_view(gtk_label_get_text(GTK_LABEL(label))).starts_with(emoji)) {
      return widget;
    }
  }
  // Searches depth first and returns the first match, or null when the chooser has no such entry
  // yet.
  for (auto* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (auto* found = EmojiOfChooser(child, emoji)) return found;
  }
  return nullptr;
}

TEST(EmojiInput, ThePopoverFocusesTheEntryAndClosesOnAnEmoji) {
  ORVANE_WIDGET_TEST();
  AppDefaults app;
  Gtk::Window window;
  auto* anchor = Gtk::make_managed<Gtk::Box>();
  anchor->set_size_request(300, 200);
  anchor->set_focusable(true);
  window.set_child(*anchor);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return anchor->get_mapped(); }));
  anchor->grab_focus();
  std::string picked;
  auto* popover =
      EmojiInputViewController::show(app.env, *anchor, app.defaults, [&](const std::string& e) { picked = e; });
  ASSERT_TRUE(RunUntil([&] { return popover->get_mapped(); }));
  // Expects the entry to be the first child of the popover's content.
  auto* entry = dynamic_cast<Gtk::Entry*>(popover->get_child()->get_first_child());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->get_placeholder_text().raw(), "Emoji");
  // GTK's emoji chooser opens as the entry's own popover and holds the focus.
  auto chooserOpen = [&] {
    // GTK hangs the chooser on the inner text widget that does the entry's editing, not on the
    // entry itself.
    auto* text = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(entry->gobj())));
    for (auto* child = gtk_widget_get_first_child(text); child; child = gtk_widget_get_next_sibling(child)) {
      // A chooser can exist while it is closed, so being mapped is what counts as open.
      if (GTK_IS_EMOJI_CHOOSER(child) && gtk_widget_get_mapped(child)) return true;
    }
    return false;
  };
  EXPECT_TRUE(RunUntil(chooserOpen));
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gobj()));
  // The focus is inside the chooser, which sits below the entry in the widget tree, so the test
  // asks for a descendant and not for the entry itself.
  EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(entry->gobj())));
  int w = 0, h = 0;
  entry->get_size_request(w, h);
  EXPECT_EQ(w, 120);
  // The chooser's own pick of star-struck (which GTK gives with U+FE0F).
  GtkWidget* chooser = nullptr;
  for (auto* child = gtk_widget_get_first_child(GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(entry->gobj()))));
       child; child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_EMOJI_CHOOSER(child)) chooser = child;
  }
  ASSERT_NE(chooser, nullptr);
  GtkWidget* starStruck = nullptr;
  // The chooser may fill its list over several turns of the loop, so the search is repeated until
  // it finds the entry. The predicate also keeps the widget for the next step.
  ASSERT_TRUE(RunUntil([&] { return (starStruck = EmojiOfChooser(chooser, "\U0001F929")) != nullptr; }));
  gtk_widget_activate(starStruck);
  // Already set when the activation returns, and without the selector that GTK adds.
  EXPECT_EQ(picked, "\U0001F929");
  EXPECT_EQ(app.defaults.StringArray(kRecentReactionsKey), List{"\U0001F929"});
  // The popover was the anchor's one child, so an anchor without children shows that it has closed
  // and been removed.
  EXPECT_TRUE(RunUntil([&] { return anchor->get_first_child() == nullptr; }));
}

}  // namespace
}  // namespace app::sheets
