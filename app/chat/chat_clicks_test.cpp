// Clicks on messages and the reaction picker, on the real store over a
// scripted core.
#include <gtest/gtest.h>

#include "app/chat/scripted_pane_test.h"
#include "app/chat/support_views.h"

namespace app::chat {
namespace {

using platform::mainloop::Drain;
using platform::mainloop::RunUntil;
using testing::PaneMessage;

constexpr const char* kHeart = "\u2764\uFE0F";
constexpr const char* kThumbs = "\U0001F44D";

struct ClickFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    model::ChatMessage loved = PaneMessage("o2", "ann", 4);
    loved.reactions = {{"bob", kThumbs, std::nullopt}, {"me", kHeart, std::nullopt}};
    startPane("chat-clicks", {PaneMessage("m1", "me", 1), PaneMessage("o1", "ann", 2), PaneMessage("m2", "me", 3), loved});
  }
  void TearDown() override { stopPane(); }

  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  std::vector<std::string> reactions() {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor("messages.react")) out.push_back(r.params);
    return out;
  }
};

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
    pane->setSelection(c.before, c.anchor, true);
    pane->messageClicked(message(c.clicked), c.modifiers);
    EXPECT_EQ(pane->selectedMessageIDs, c.after);
    EXPECT_EQ(pane->selectionAnchor, c.anchorAfter);
    EXPECT_TRUE(pane->isSelectionActive());
  }
}

TEST_F(ClickFixture, AnyClickOnASearchResultGoesToTheMessageInTheChat) {
  for (cells::Modifiers modifiers : {cells::Modifiers{}, cells::Modifiers{.shift = true}, cells::Modifiers{.command = true}}) {
    pane->showSearch();
    pane->showSearchResults({message("o1")}, false);
    ASSERT_TRUE(pane->rowIndex("o1"));
    pane->messageClicked(message("o1"), modifiers);
    EXPECT_FALSE(pane->searchResults);
    EXPECT_FALSE(pane->searchAccessory().get_visible());
    EXPECT_TRUE(pane->rowIndex("m1"));  // the whole chat again
    ASSERT_TRUE(RunUntil([&] { return !pane->pendingReveal; }));
    EXPECT_EQ(pane->selectedMessageIDs, std::set<std::string>{"o1"});  // revealed and selected
  }
}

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
    ASSERT_TRUE(RunUntil([&] { return !reactions().empty() && reactions().back().find(c.sent) != std::string::npos; }));
    EXPECT_EQ(reactions().back(), R"({"threadID":"t1","messageID":"o2","emoji":")" + c.sent + R"("})");
    ASSERT_TRUE(RunUntil([&] { return pane->tapbackPicker == nullptr; }));
  }
}

}  // namespace
}  // namespace app::chat
