// Clicks on messages, the reaction picker and the message menu's reaction
// strip, on the real store over a scripted core.
#include <gtest/gtest.h>

#include "app/chat/scripted_pane_test.h"
#include "app/cells/message_cell.h"
#include "app/chat/support_views.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::PaneMessage;

// The heart ends in the variation selector U+FE0F. Picks and request bodies are compared as plain
// strings, so a heart without it would be a different reaction here.
constexpr const char* kHeart = "\u2764\uFE0F";
constexpr const char* kThumbs = "\U0001F44D";

// The four messages go in with o2 last, which the picker test relies on when it changes the list's
// last element. o2 carries a thumbs up from bob and a heart from "me"; the heart is what picks are
// compared with, while bob's reaction shows that another person's is not taken for the user's own.
struct ClickFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    model::ChatMessage loved = PaneMessage("o2", "ann", 4);
    loved.reactions = {{"bob", kThumbs, std::nullopt}, {"me", kHeart, std::nullopt}};
    startPane("chat-clicks", {PaneMessage("m1", "me", 1), PaneMessage("o1", "ann", 2), PaneMessage("m2", "me", 3), loved});
  }
  void TearDown() override { stopPane(); }

  // Returns a copy, so a message fetched before the store changes keeps its old reactions. An
  // unknown id fails the test without stopping it, and the caller goes on with an empty message.
  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // The params of the react requests made so far. Nothing is cleared between cases, so a test
  // either looks at the last entry or compares the count before and after a pick.
  std::vector<std::string> reactions() {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor("messages.react")) out.push_back(r.params);
    return out;
  }
};

// Runs the click rules as a table. A plain click leaves one message selected and moves the anchor
// to it. Shift keeps the anchor and takes the range: from anchor m1 a click on m2 gives m1, o1 and
// m2. Ctrl toggles the clicked message and moves the anchor there even when that deselects it, and
// with both modifiers on the anchor the toggle wins: {m1, o1} becomes {m1} with the anchor still
// on o1.
TEST_F(ClickFixture, ClicksSelectExtendAndToggle) {
  struct Case {
    std::string name;
    std::set<std::string> before;
    std::optional<std::string> anchor;
    std::string clicked;
    cells::Modifiers modifiers;
    std::set<std::string> after;
    std::optional<std::string> anchorAfter;
  } cases[] = {
      {"plain", {"m1", "o1"}, "m1", "m2", {}, {"m2"}, "m2"},
      {"shift from the anchor", {"m1"}, "m1", "m2", {.shift = true}, {"m1", "o1", "m2"}, "m1"},
      {"shift upwards", {"m2"}, "m2", "m1", {.shift = true}, {"m1", "o1", "m2"}, "m2"},
      {"shift without an anchor", {}, std::nullopt, "o1", {.shift = true}, {"o1"}, "o1"},
      {"shift on the anchor with ctrl", {"m1", "o1"}, "o1", "o1", {.shift = true, .command = true}, {"m1"}, "o1"},
      {"ctrl on a selected one", {"m1", "o1"}, "m1", "o1", {.command = true}, {"m1"}, "o1"},
      {"ctrl on another", {"m1"}, "m1", "m2", {.command = true}, {"m1", "m2"}, "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Selection and anchor are set afresh for each case, so no case depends on the one before it.
    pane->setSelection(c.before, c.anchor, true);
    pane->messageClicked(message(c.clicked), c.modifiers);
    EXPECT_EQ(pane->selectedMessageIDs, c.after);
    EXPECT_EQ(pane->selectionAnchor, c.anchorAfter);
    EXPECT_TRUE(pane->isSelectionActive());
  }
}

// In search results the modifiers make no difference: instead of building a selection, a click
// closes the search and reveals the message in the chat.
TEST_F(ClickFixture, AnyClickOnASearchResultGoesToTheMessageInTheChat) {
  for (cells::Modifiers modifiers : {cells::Modifiers{}, cells::Modifiers{.shift = true}, cells::Modifiers{.command = true}}) {
    pane->showSearch();
    // The results hold o1 alone, so finding a row for m1 after the click proves that the full list
    // is back.
    pane->showSearchResults({message("o1")}, false);
    ASSERT_TRUE(pane->rowIndex("o1"));
    pane->messageClicked(message("o1"), modifiers);
    EXPECT_FALSE(pane->searchResults);
    EXPECT_FALSE(pane->searchAccessory().get_visible());
    EXPECT_TRUE(pane->rowIndex("m1"));  // the whole chat again
    // The reveal finishes later than the click, and the selection is read after pendingReveal has
    // cleared.
    ASSERT_TRUE(RunUntil([&] { return !pane->pendingReveal; }));
    EXPECT_EQ(pane->selectedMessageIDs, std::set<std::string>{"o1"});  // revealed and selected
  }
}

// The pick is judged against the copy handed to the picker, not the store. The store's reaction
// becomes a thumbs up while the copy keeps the heart, so picking the heart still sends an empty
// emoji (removal), and picking the thumbs up sends it rather than removing it.
TEST_F(ClickFixture, ThePickerComparesWithTheMessageAsItWasWhenItOpened) {
  const model::ChatMessage opened = message("o2");
  struct Case {
    std::string picked, sent;
  } cases[] = {{kHeart, ""}, {kThumbs, kThumbs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    pane->showTapbackPicker(opened, pane->widget());
    ASSERT_TRUE(pane->tapbackPicker);
    EXPECT_EQ(pane->tapbackPicker->current(), std::optional<std::string>(kHeart));
    EXPECT_EQ(pane->tapbackPicker->choices().size(), 6u);
    // Meanwhile the reaction changed elsewhere: the pick still compares with the copy.
    store->messagesByThread["t1"].back().reactions = {{"me", kThumbs, std::nullopt}};
    pane->tapbackPicker->onPick(c.picked);
    // An empty c.sent is found in whatever string is searched, so the first case waits just for a
    // first request; the second waits until the thumbs up shows in the last one.
    ASSERT_TRUE(RunUntil([&] { return !reactions().empty() && reactions().back().find(c.sent) != std::string::npos; }));
    EXPECT_EQ(reactions().back(), R"({"threadID":"t1","messageID":"o2","emoji":")" + c.sent + R"("})");
    // The pane lets go of the picker some time after the pick. Waiting for that makes sure the
    // next case looks at a newly opened picker.
    ASSERT_TRUE(RunUntil([&] { return pane->tapbackPicker == nullptr; }));
  }
}

// The message menu's strip and the emoji input as the pane's options make
// them, standing in for the sheets' views.
struct StripFixture : ClickFixture {
  // What the pane passed when it asked for a strip. The callbacks are kept so that a test can call
  // them in place of a real strip, even after the menu or the pane has gone.
  struct Made {
    std::optional<std::string> selected;
    std::function<void(const std::string&)> onPick;
    std::function<void()> onMore;
    // Not owned: the label goes to the caller in a unique_ptr, so this pointer is good only as
    // long as that widget lives.
    Gtk::Widget* strip;
  };
  std::vector<Made> made;
  std::vector<std::pair<Gtk::Widget*, std::function<void(const std::string&)>>> inputs;

  void SetUp() override {
    // The options must be in place before the base SetUp runs, because that is what starts the
    // pane.
    configure = [this](ChatViewController::Options& o) {
      o.makeReactionMenu = [this](const std::optional<std::string>& selected,
                                  std::function<void(const std::string&)> onPick, std::function<void()> onMore) {
        auto strip = std::make_unique<Gtk::Label>("strip");
        made.push_back({selected, std::move(onPick), std::move(onMore), strip.get()});
        return std::unique_ptr<Gtk::Widget>(std::move(strip));
      };
      o.showEmojiInput = [this](Gtk::Widget& anchor, std::function<void(const std::string&)> onPick) {
        inputs.emplace_back(&anchor, std::move(onPick));
      };
    };
    ClickFixture::SetUp();
  }
  // Searches the visible cells, so the message has to be on screen. A cell may hold no message,
  // which is why that is tested before its id is read.
  cells::MessageCellView* cellOf(const std::string& id) {
    for (auto& [row, cell] : pane->visibleMessageCells()) {
      if (cell->message() && cell->message()->id == id) return cell;
    }
    ADD_FAILURE() << "no cell for " << id;
    return nullptr;
  }
  // A right click on the middle of the message's bubble.
  Gtk::PopoverMenu* openMenuOf(const std::string& id) {
    auto* cell = cellOf(id);
    if (!cell) return nullptr;
    double x = 0, y = 0;
    auto& bubble = cell->bubble();
    // contextMenuAt is called on the cell, so the middle of the bubble is first converted from the
    // bubble's coordinates to the cell's.
    EXPECT_TRUE(bubble.translate_coordinates(*cell, bubble.get_width() / 2.0, bubble.get_height() / 2.0, x, y));
    cell->contextMenuAt(x, y);
    return cell->openMenu();
  }
};

// Reads the "custom" attribute of the first item in the menu's first section, the name by which a
// GtkPopoverMenu places a custom child widget. A menu that doesn't start with a section, an empty
// section and an item without the attribute all give nullopt.
std::optional<std::string> FirstCustomItem(const std::shared_ptr<Gio::MenuModel>& menu) {
  auto section = menu->get_item_link(0, Gio::MenuModel::Link::SECTION);
  if (!section || section->get_n_items() == 0) return std::nullopt;
  GVariant* custom = g_menu_model_get_item_attribute_value(section->gobj(), 0, "custom", G_VARIANT_TYPE_STRING);
  if (!custom) return std::nullopt;
  std::string name = g_variant_get_string(custom, nullptr);
  // The attribute value comes with a reference of its own. The string is copied out first, since
  // g_variant_get_string points into the variant.
  g_variant_unref(custom);
  return name;
}

TEST_F(StripFixture, TheMenuOpensWithTheStripWhosePicksAndMoreEmojiReactToTheMessage) {
  Gtk::PopoverMenu* menu = openMenuOf("o2");
  ASSERT_TRUE(menu);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].selected, std::optional<std::string>(kHeart)) << "the user's own reaction is marked";
  EXPECT_EQ(FirstCustomItem(std::dynamic_pointer_cast<Gio::MenuModel>(menu->get_menu_model())), "reactions");
  // Having the popover as an ancestor shows that the strip was really put into this menu, beyond
  // the model merely naming a place for it.
  EXPECT_EQ(made[0].strip->get_ancestor(GTK_TYPE_POPOVER_MENU), static_cast<Gtk::Widget*>(menu))
      << "the strip is the first item";
  menu->popdown();

  struct Case {
    std::string picked, sent;
  } cases[] = {{kHeart, ""}, {kThumbs, kThumbs}};  // the own reaction again removes it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    // The count is taken before the pick and the wait is for one request more; otherwise an
    // earlier request could be mistaken for this pick's.
    const size_t before = reactions().size();
    made[0].onPick(c.picked);
    ASSERT_TRUE(RunUntil([&] { return reactions().size() > before; }));
    EXPECT_EQ(reactions().back(), R"({"threadID":"t1","messageID":"o2","emoji":")" + c.sent + R"("})");
  }

  // More Emoji: the input points at the bubble; what it reports is the reaction.
  made[0].onMore();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, &cellOf("o2")->bubble());
  const size_t before = reactions().size();
  inputs[0].second("🐶");
  ASSERT_TRUE(RunUntil([&] { return reactions().size() > before; }));
  EXPECT_EQ(reactions().back(), R"({"threadID":"t1","messageID":"o2","emoji":"🐶"})");

  // Once the pane and its cells have gone the strip's callbacks do nothing.
  auto onPick = made[0].onPick;
  auto onMore = made[0].onMore;
  // The window gives up the pane's widget before the pane itself is destroyed. The copied
  // callbacks outlive both, and calling them must open no further input and send no request.
  window->unset_child();
  pane.reset();
  const size_t requests = reactions().size();
  onMore();
  onPick(kThumbs);
  Drain();
  EXPECT_EQ(inputs.size(), 1u);
  EXPECT_EQ(reactions().size(), requests);
}

// The plain fixture sets no makeReactionMenu. The menu must then still have a first section with
// ordinary items, but no place kept for a strip.
TEST_F(ClickFixture, WithoutTheSheetsTheMenuHasNoStrip) {
  auto* cell = [&]() -> cells::MessageCellView* {
    for (auto& [row, c] : pane->visibleMessageCells()) {
      if (c->message() && c->message()->id == "o2") return c;
    }
    return nullptr;
  }();
  ASSERT_TRUE(cell);
  auto menu = pane->messageMenu(message("o2"), *cell);
  ASSERT_TRUE(menu);
  EXPECT_EQ(FirstCustomItem(menu), std::nullopt);
  EXPECT_GT(menu->get_item_link(0, Gio::MenuModel::Link::SECTION)->get_n_items(), 0);
}

}  // namespace
}  // namespace app::chat
