// The composer's poll panel: modes, growing and pruning fields, the length
// cap, the choice check and the keys, as tables.
#include "app/compose/compose_poll_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

using testkit::RunUntil;
using Mode = ComposePollPanel::Mode;
using Command = ComposePollPanel::Command;

// Option ids come from the position ("o0", "o1"), so they differ even when two texts are the same.
// The poll id is fixed, so two polls built from equal texts compare equal, which the Mode
// comparison below relies on.
model::Poll PanelPoll(std::vector<std::string> texts) {
  model::Poll p;
  p.id = "p1";
  for (size_t i = 0; i < texts.size(); ++i) {
    model::Poll::Option o;
    o.id = "o" + std::to_string(i);
    o.text = texts[i];
    p.options.push_back(o);
  }
  return p;
}

// One entry per field, top to bottom, so a single comparison checks both how many fields there are
// and how they are numbered.
std::vector<std::string> Placeholders(const ComposePollPanel& panel) {
  std::vector<std::string> out;
  for (auto* f : panel.fields()) out.push_back(f->get_placeholder_text());
  return out;
}

// The raw texts, unlike fieldTexts(), which trims them and leaves empty ones out. Tests need this
// to see which blank fields are still in the column.
std::vector<std::string> Texts(const ComposePollPanel& panel) {
  std::vector<std::string> out;
  for (auto* f : panel.fields()) out.push_back(f->get_text());
  return out;
}

// Counts are in grapheme clusters, not bytes or code points: two accented letters out of three
// keep four code points, and one thumbs-up with its skin tone keeps two.
TEST(PollChoices, CutsAndChecks) {
  struct Cut {
    std::string text;
    size_t count;
    std::string want;
  } cuts[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},  // a letter and its accent are one character
      {"👍🏽👍🏽👍🏽", 1, "👍🏽"},
      {"", 5, ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(firstCharacters(c.text, c.count), c.want) << c.text;
  EXPECT_EQ(trimmedChoice(" \t red\n "), "red");
  // Both characters take several bytes in UTF-8, so trimming has to decode them; a check byte by
  // byte for ASCII spaces would leave them in.
  EXPECT_EQ(trimmedChoice("\u00a0red\u2028"), "red");

  // The last row matches only under full case folding, where "ß" becomes "ss"; plain lower-casing
  // would keep the two spellings apart. The row with "Yes" and "yes" as options stays valid
  // because only new choices are checked for repeats.
  struct Check {
    const char* what;
    std::vector<std::string> existing;
    std::vector<std::string> choices;
    size_t minimum;
    bool want;
  } checks[] = {
      {"one choice of a new poll", {}, {"red"}, 2, false},
      {"two different choices", {}, {"red", "blue"}, 2, true},
      {"the same choice twice, case and spaces aside", {}, {"red", "Red", " red "}, 2, false},
      {"empty fields do not count", {}, {"red", "", "  "}, 2, false},
      {"a new choice repeating an option", {"yes", "no"}, {"YES"}, 1, false},
      {"a new choice of its own", {"yes", "no"}, {"maybe"}, 1, true},
      {"options repeating each other do not block", {"Yes", "yes", "No"}, {"Maybe"}, 1, true},
      {"nothing new", {"Yes"}, {}, 1, false},
      {"folded forms", {"Straße"}, {"STRASSE"}, 1, false},
  };
  for (const auto& c : checks) EXPECT_EQ(validPollChoices(c.existing, c.choices, c.minimum), c.want) << c.what;
}

// Takes one panel from create to add and back to create, so anything setMode leaves behind from
// the previous mode shows up.
TEST(ComposePollPanel, ModesBuildTheColumn) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  // A new panel already reports the create mode but has an empty column: the fields appear only
  // once setMode is called.
  ComposePollPanel panel(env);
  EXPECT_TRUE(panel.mode().isCreate());
  EXPECT_TRUE(panel.fields().empty());
  panel.setMode(Mode::create());
  EXPECT_EQ(Placeholders(panel), (std::vector<std::string>{"Choice 1", "Choice 2"}));
  EXPECT_TRUE(panel.existingLabels().empty());
  const int twoFields = panel.scrollHeight();
  // 40 is the height the panel starts with, so a larger value shows that setMode fitted the height
  // to the new fields.
  EXPECT_GT(twoFields, 40);

  panel.setMode(Mode::addChoices(PanelPoll({"Red", "Green", "Blue"})));
  // Numbering continues after the existing options: three options make the first new field number
  // 4. One field is enough here, while a new poll starts with two.
  EXPECT_EQ(Placeholders(panel), std::vector<std::string>{"Choice 4"});
  EXPECT_EQ(panel.existing(), (std::vector<std::string>{"Red", "Green", "Blue"}));
  ASSERT_EQ(panel.existingLabels().size(), 3u);
  EXPECT_EQ(panel.existingLabels()[1]->get_text(), "Green");
  EXPECT_GT(panel.scrollHeight(), twoFields);
  // The polls come from separate calls, so this compares their contents and not their identity.
  EXPECT_TRUE(Mode::addChoices(PanelPoll({"Red"})) == Mode::addChoices(PanelPoll({"Red"})));
  EXPECT_FALSE(Mode::addChoices(PanelPoll({"Red"})) == Mode::create());

  // Each mode starts afresh.
  panel.fields()[0]->set_text("Teal");
  panel.setMode(Mode::create());
  EXPECT_EQ(Texts(panel), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(panel.existing().empty());
  EXPECT_EQ(panel.closeButton().get_tooltip_text(), "Cancel Poll");
}

// No window or running loop is needed: set_text emits the entry's change signal at once, so the
// column has grown, or the text has been cut, by the time it returns.
TEST(ComposePollPanel, TypingGrowsTheColumnUpToTen) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  ComposePollPanel panel(env);
  int changes = 0;
  // Set before setMode, so the count of 1 below also shows that building the column reports no
  // change.
  panel.onChange = [&] { ++changes; };
  panel.setMode(Mode::create());
  panel.fields()[0]->set_text("a");  // not the last field
  EXPECT_EQ(panel.fields().size(), 2u);
  EXPECT_EQ(changes, 1);
  panel.fields()[1]->set_text(" ");  // a space in the last one adds a field…
  EXPECT_EQ(Placeholders(panel), (std::vector<std::string>{"Choice 1", "Choice 2", "Choice 3"}));
  EXPECT_EQ(panel.fieldTexts(), std::vector<std::string>{"a"});  // …but is no choice
  // The single choice "a" is below the minimum of two for a new poll.
  EXPECT_FALSE(panel.hasValidChoices());
  int lastHeight = panel.scrollHeight();
  // Starts with three fields. Rounds 0 to 6 each add one, which makes ten; round 7 fills the
  // tenth, and rounds 8 to 11 only replace its text.
  for (int i = 0; i < 12; ++i) {
    panel.fields().back()->set_text("choice " + std::to_string(i));
    EXPECT_GE(panel.scrollHeight(), lastHeight);
    lastHeight = panel.scrollHeight();
  }
  EXPECT_EQ(panel.fields().size(), 10u);
  EXPECT_EQ(panel.scrollHeight(), 300);  // stops growing; the column scrolls
  EXPECT_TRUE(panel.hasValidChoices());

  // A pasted text keeps its first 140 characters.
  panel.fields()[0]->set_text(std::string(200, 'x'));
  EXPECT_EQ(std::string(panel.fields()[0]->get_text()), std::string(140, 'x'));
}

// Each case gets its own panel outside any window, so no field has the focus and none is kept for
// being edited. One empty field stays at the end, and the column keeps at least its mode's
// minimum.
TEST(ComposePollPanel, EndOfEditingDropsEmptyFields) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* what;
    bool create;
    std::vector<std::string> texts;  // filled in order; more fields are added as typing does
    std::vector<std::string> want;
  } cases[] = {
      {"red, nothing, blue, nothing", true, {"red", "", "blue", ""}, {"red", "blue", ""}},
      {"two empty fields stay", true, {"", ""}, {"", ""}},
      {"spaces and tabs are empty, a line break is not", true, {"red", " \t", "\n", "blue", ""}, {"red", "\n", "blue", ""}},
      {"never below one when adding", false, {"", "", ""}, {""}},
  };
  platform::mainloop::LoopEnv env;
  for (const auto& c : cases) {
    ComposePollPanel panel(env);
    panel.setMode(c.create ? Mode::create() : Mode::addChoices(PanelPoll({"x"})));
    // Fill the last field first so that typing grows the column to the size asked.
    while (panel.fields().size() < c.texts.size()) panel.fields().back()->set_text("-");
    for (size_t i = 0; i < c.texts.size(); ++i) panel.fields()[i]->set_text(c.texts[i]);
    // Guards the setup: a table row whose last text is not empty could add one more field and
    // shift what is compared below.
    ASSERT_EQ(panel.fields().size(), c.texts.size()) << c.what;
    panel.editingEnded();
    EXPECT_EQ(Texts(panel), c.want) << c.what;
    std::vector<std::string> placeholders;
    for (size_t j = 0; j < c.want.size(); ++j) {
      // Numbers close up after the pruning. The added-to poll has one option, "x", so its first
      // field is "Choice 2" (j = 0, plus 2).
      placeholders.push_back("Choice " + std::to_string(j + (c.create ? 1 : 2)));
    }
    EXPECT_EQ(Placeholders(panel), placeholders) << c.what;
  }
}

TEST(ComposePollPanel, KeysMoveTheFocus) {
  ORVANE_WIDGET_TEST();
  struct Key {
    unsigned keyval;
    Gdk::ModifierType state;
    Command want;
  } keys[] = {
      {GDK_KEY_Tab, Gdk::ModifierType{}, Command::insertTab},
      {GDK_KEY_Tab, Gdk::ModifierType::SHIFT_MASK, Command::insertBacktab},
      {GDK_KEY_ISO_Left_Tab, Gdk::ModifierType::SHIFT_MASK, Command::insertBacktab},
      {GDK_KEY_Return, Gdk::ModifierType{}, Command::insertNewline},
      {GDK_KEY_KP_Enter, Gdk::ModifierType{}, Command::insertNewline},
      {GDK_KEY_Escape, Gdk::ModifierType{}, Command::cancelOperation},
      {GDK_KEY_a, Gdk::ModifierType{}, Command::other},
  };
  for (const auto& k : keys) EXPECT_EQ(ComposePollPanel::commandFor(k.keyval, k.state), k.want) << k.keyval;

  // Declared before the window so that it outlives the panel, which keeps a reference to it.
  platform::mainloop::LoopEnv env;
  Gtk::Window window;
  auto* panel = Gtk::make_managed<ComposePollPanel>(env);
  window.set_child(*panel);
  panel->setMode(Mode::create());
  panel->fields()[0]->set_text("red");
  // Text in the second field adds the third, and "blue" there adds the fourth. Clearing the second
  // afterwards leaves a gap, because empty fields go only when editing ends.
  panel->fields()[1]->set_text("-");
  panel->fields()[2]->set_text("blue");
  panel->fields()[1]->set_text("");  // fields: red, "", blue, ""
  ASSERT_EQ(panel->fields().size(), 4u);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return panel->get_mapped(); }));
  auto focused = [&]() -> int {
    Gtk::Widget* focus = window.get_focus();
    for (size_t i = 0; i < panel->fields().size(); ++i) {
      // A GTK 4 entry hands the focus to a text widget inside it, so the focus widget is usually a
      // descendant of the field and not the field itself.
      if (focus && (focus == panel->fields()[i] || focus->is_ancestor(*panel->fields()[i]))) return static_cast<int>(i);
    }
    return -1;
  };
  int finished = 0, closed = 0;
  panel->onFinishChoices = [&] { ++finished; };
  panel->onClose = [&] { ++closed; };
  struct Case {
    const char* what;
    size_t from;
    Command command;
    int focus;  // afterwards; −1 for "unchanged"
    int finished, closed;
  } cases[] = {
      {"Return in a filled field", 0, Command::insertNewline, 1, 0, 0},
      {"Return in an empty field", 1, Command::insertNewline, -1, 1, 0},
      {"Return in the last field", 3, Command::insertNewline, -1, 1, 0},
      {"Tab", 1, Command::insertTab, 2, 0, 0},
      {"Tab in the last field", 3, Command::insertTab, -1, 1, 0},
      {"Shift-Tab", 2, Command::insertBacktab, 1, 0, 0},
      {"Shift-Tab in the first field", 0, Command::insertBacktab, -1, 0, 0},
      {"Escape", 2, Command::cancelOperation, -1, 0, 1},
  };
  // The loop does not run between cases, so the idle turn that follows a lost focus cannot prune
  // the empty fields the `from` indexes count on.
  for (const auto& c : cases) {
    finished = closed = 0;
    panel->fields()[c.from]->grab_focus();
    ASSERT_EQ(focused(), static_cast<int>(c.from)) << c.what;
    // Shift-Tab in the first field moves nothing and still counts as handled.
    EXPECT_TRUE(panel->doCommand(*panel->fields()[c.from], c.command)) << c.what;
    EXPECT_EQ(focused(), c.focus < 0 ? static_cast<int>(c.from) : c.focus) << c.what;
    EXPECT_EQ(finished, c.finished) << c.what;
    EXPECT_EQ(closed, c.closed) << c.what;
  }
  EXPECT_FALSE(panel->doCommand(*panel->fields()[0], Command::other));

  // The field being edited is not dropped; the last filled one takes the focus back.
  panel->fields()[1]->grab_focus();
  panel->editingEnded();
  EXPECT_EQ(Texts(*panel), (std::vector<std::string>{"red", "", "blue", ""}));
  panel->focusLastFilledChoice();
  // Index 2 is "blue"; the empty field after it is passed over. With the focus gone from field 1,
  // the next editingEnded() may drop it.
  EXPECT_EQ(focused(), 2);
  panel->editingEnded();
  EXPECT_EQ(Texts(*panel), (std::vector<std::string>{"red", "blue", ""}));

  // Many choices: the panel stops at 300 px and shows the end of the column.
  for (int i = 0; i < 8; ++i) panel->fields().back()->set_text("more " + std::to_string(i));
  auto adjustment = panel->scroll().get_vadjustment();
  // Size and scroll range change only when the window is laid out, so the loop has to run. The
  // lowest scroll position is the upper bound less one page.
  ASSERT_TRUE(RunUntil([&] {
    return panel->get_height() == 300 && adjustment->get_upper() > 300 &&
           adjustment->get_value() == adjustment->get_upper() - adjustment->get_page_size();
  }));

  closed = 0;
  // Emitted on the button itself, so the test also covers the link from its signal to onClose.
  g_signal_emit_by_name(panel->closeButton().gobj(), "clicked");
  EXPECT_EQ(closed, 1);
  window.destroy();
}

}  // namespace
}  // namespace app::compose
