/*
 * Checks the toolbar tables and the functions over them, and the rule for showing the restore
 * banner, without opening a window. Most tests compare results with literal strings, positions and
 * counts, so a change to a table's order, wording or length shows up here and has to be made in
 * both places. Conversations come from the Conv helper and are then adjusted field by field to
 * reach the case wanted. The larger tests run a table of cases through one loop and print the
 * failing case's inputs.
 */
#include "app/mainwindow/toolbar.h"

#include <gtest/gtest.h>

#include "app/mainwindow/conversation_test.h"
#include "app/mainwindow/restore_banner.h"

namespace app::mainwindow {
namespace {

TEST(Toolbar, ActionIdentifiersRoundTripExactly) {
  // Going through the whole table also checks its order: info() looks up by enum value, so a
  // misplaced row would come back as a different action.
  for (const auto& a : toolbarActions()) {
    EXPECT_EQ(toolbarActionFromIdentifier(identifier(a.action)), a.action) << a.raw;
  }
  EXPECT_EQ(identifier(ToolbarAction::exportChat), "action.export");
  // Near misses: the prefix alone, wrong case in either half, no prefix, a trailing space, an item
  // that is no action, and empty text.
  for (const char* bad : {"action.", "action.OpenChat", "Action.openChat", "openChat", "action.openChat ", "filter", ""}) {
    EXPECT_EQ(toolbarActionFromIdentifier(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(toolTip(ToolbarAction::openChat), "Open Chat (Ctrl+O)");
  EXPECT_EQ(toolTip(ToolbarAction::activity), "Activity (Ctrl+Alt+0)");
  // Activity is the application's command, the others the window's.
  EXPECT_EQ(actionName(ToolbarAction::activity), "app.toggle-activity");
  // The window action is made from the command "sendLike", not from the raw name "like".
  EXPECT_EQ(actionName(ToolbarAction::like), "win.sendLike");
  EXPECT_EQ(info(ToolbarAction::toggleUnread).paletteLabel, "Mark as Read/Unread");
}

TEST(Toolbar, IdentifierLists) {
  EXPECT_EQ(mainToolbarDefaultIdentifiers(),
            (std::vector<std::string>{"toggleSidebar", "flexibleSpace", "filter", "newMessage",
                                      "sidebarTrackingSeparator", "flexibleSpace", "chatButtons"}));
  auto allowed = mainToolbarAllowedIdentifiers();
  // An assertion that ends the test, because the lines below index up to 13 and would read past
  // the end of a shorter list.
  ASSERT_EQ(allowed.size(), 16u);
  // Index 5 is the first place after the five fixed items, and 13 the last of the nine actions, so
  // the two checks pin both ends of the block.
  EXPECT_EQ(allowed[5], "action.openChat");
  EXPECT_EQ(allowed[13], "action.activity");
  EXPECT_EQ(chatWindowToolbarDefaultIdentifiers(), (std::vector<std::string>{"chatHeader", "flexibleSpace", "chatButtons"}));
  auto chat = chatWindowToolbarAllowedIdentifiers();
  EXPECT_EQ(std::find(chat.begin(), chat.end(), "action.openChat"), chat.end());
  // With Open Chat left out, the second action of the table moves up to the place right after the
  // two fixed items.
  EXPECT_EQ(chat[2], "action.findInChat");
  EXPECT_EQ(chat.size(), 12u);
}

// The argument says how the chat is now, so true expects the wording and icons for marking it
// read.
TEST(Toolbar, UnreadItemLook) {
  EXPECT_EQ(unreadItemLook(true),
            (UnreadItemLook{"Mark as Read", "Mark as Read (Shift+Ctrl+U)", "envelope.open", "mail-read-symbolic"}));
  EXPECT_EQ(unreadItemLook(false), (UnreadItemLook{"Mark as Unread", "Mark as Unread (Shift+Ctrl+U)", "envelope.badge",
                                                   "mail-unread-symbolic"}));
}

// Every command of both windows against no chat, a read chat and an unread one.
TEST(Toolbar, CommandValidation) {
  auto read = Conv("r", "Read");
  auto unread = Conv("u", "Unread");
  // One is the smallest count that makes a chat unread, so this sits right on the limit that the
  // titles depend on.
  unread.unreadCount = 1;
  using F = ConversationFilter;
  // Each row gives a validator, its input and the complete ItemState expected. An unset title
  // means that the item keeps the one it has, which differs from a title set to the same words.
  struct Case {
    const char* where;  // "menu", "chat" (a chat window's menu) or "toolbar"
    const char* command;
    const model::Conversation* conversation;
    ItemState want;
  } cases[] = {
      {"menu", "toggleUnread", nullptr, {false, "Mark as Unread", std::nullopt}},
      {"menu", "toggleUnread", &read, {true, "Mark as Unread", std::nullopt}},
      {"menu", "toggleUnread", &unread, {true, "Mark as Read", std::nullopt}},
      {"menu", "sendLike", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "editMessage", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "findInChat", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "exportChat", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "refreshChat", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "startAudioCall", nullptr, {false, std::nullopt, std::nullopt}},
      {"menu", "startVideoCall", &read, {true, std::nullopt, std::nullopt}},
      {"menu", "newMessage", nullptr, {true, std::nullopt, std::nullopt}},
      {"menu", "newChat", nullptr, {true, std::nullopt, std::nullopt}},
      {"menu", "attachFiles", nullptr, {true, std::nullopt, std::nullopt}},
      {"menu", "focusSearch", nullptr, {true, std::nullopt, std::nullopt}},
      {"menu", "showMembers", nullptr, {true, std::nullopt, std::nullopt}},
      {"menu", "", nullptr, {true, std::nullopt, std::nullopt}},
      {"chat", "toggleUnread", nullptr, {false, "Mark as Unread", std::nullopt}},
      {"chat", "toggleUnread", &unread, {true, "Mark as Read", std::nullopt}},
      {"chat", "newMessage", nullptr, {false, std::nullopt, std::nullopt}},
      {"chat", "showMembers", &read, {true, std::nullopt, std::nullopt}},
      {"toolbar", "action.openChat", nullptr, {true, std::nullopt, std::nullopt}},
      {"toolbar", "action.activity", nullptr, {true, std::nullopt, std::nullopt}},
      {"toolbar", "action.like", nullptr, {false, std::nullopt, std::nullopt}},
      {"toolbar", "action.export", &read, {true, std::nullopt, std::nullopt}},
      {"toolbar", "action.toggleUnread", nullptr, {false, "Mark as Unread", std::nullopt}},
      {"toolbar", "action.toggleUnread", &unread, {true, "Mark as Read", std::nullopt}},
      {"toolbar", "action.Like", nullptr, {true, std::nullopt, std::nullopt}},  // no action: enabled
      {"toolbar", "filter", nullptr, {true, std::nullopt, std::nullopt}},
      {"toolbar", "chatButtons", nullptr, {true, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // A std::string, so that the comparisons below look at the text and not at the addresses of
    // two literals.
    std::string w = c.where;
    // Tag 0 and the All filter are only fillers here, since no case uses "selectFilter"; the check
    // mark is tested with the filter menu.
    ItemState got = w == "menu"   ? validateMainMenuItem(c.command, 0, c.conversation, F::all)
                    : w == "chat" ? validateChatWindowMenuItem(c.command, c.conversation)
                                  : validateToolbarItem(c.command, c.conversation);
    EXPECT_EQ(got, c.want) << c.where << " " << c.command << (c.conversation ? " with chat" : "");
  }
}

TEST(Toolbar, FilterMenuAndTags) {
  std::vector<int> tags;
  for (const auto& e : filterMenu()) tags.push_back(static_cast<int>(e.filter));
  // The filters' numeric values in menu order: All 0, Unread 5, Messages 1, Groups 3, Marketplace
  // 2, Requests 4. Renumbering the enum breaks this line even if the menu looks the same.
  EXPECT_EQ(tags, (std::vector<int>{0, 5, 1, 3, 2, 4}));
  // One below the range, one above it, and one far outside.
  for (int tag : {-1, 6, 100}) EXPECT_EQ(filterForTag(tag), std::nullopt) << tag;
  EXPECT_EQ(filterForTag(5), ConversationFilter::unread);
  // The check mark sits on the current filter only.
  EXPECT_EQ(validateMainMenuItem("selectFilter", 3, nullptr, ConversationFilter::groups).checked, true);
  // Expects a check mark that is set to false, not one left unset: a filter item always reports
  // its state.
  EXPECT_EQ(validateMainMenuItem("selectFilter", 0, nullptr, ConversationFilter::groups).checked, false);
  EXPECT_EQ(filterItemSymbol(ConversationFilter::all), "line.3.horizontal.decrease.circle");
  EXPECT_EQ(filterItemSymbol(ConversationFilter::requests), "line.3.horizontal.decrease.circle.fill");
}

TEST(Toolbar, ChatButtonKinds) {
  using K = ChatButtonKind;
  auto person = Conv("p");
  auto market = Conv("m");
  market.isMarketplace = true;
  auto group = Conv("g", "", true);
  group.pinnedMessageIDs = std::vector<std::string>{"mid.1"};
  // A pin list that is present but empty, to tell it apart from the list that was never set.
  auto emptyPins = Conv("e");
  emptyPins.pinnedMessageIDs = std::vector<std::string>{};
  // The missing chat wins over the request for the pinned button, so the result is empty.
  EXPECT_EQ(chatButtonKinds(nullptr, true), std::set<K>{});
  EXPECT_EQ(chatButtonKinds(&person, false), (std::set<K>{K::audioCall, K::videoCall}));
  EXPECT_EQ(chatButtonKinds(&market, false), (std::set<K>{K::listing, K::audioCall, K::videoCall}));
  // Uses hasPins() for the flag, so the two functions are tested together; the one pinned message
  // brings in the pinned button.
  EXPECT_EQ(chatButtonKinds(&group, hasPins(&group)), (std::set<K>{K::pinned, K::audioCall, K::videoCall, K::members}));
  EXPECT_FALSE(hasPins(&emptyPins));
  EXPECT_FALSE(hasPins(nullptr));
}

TEST(RestoreBanner, ShowsOnlyWhenNeededUnsearchedAndNotOnRequests) {
  using F = ConversationFilter;
  // The cases start from one that shows the banner and then break the three conditions one at a
  // time. A search of a single space counts as a search, because only empty text passes.
  struct Case {
    bool needed;
    const char* search;
    F filter;
    bool want;
  } cases[] = {
      {true, "", F::all, true},       {true, "", F::unread, true}, {false, "", F::all, false},
      {true, "a", F::all, false},     {true, " ", F::groups, false}, {true, "", F::requests, false},
  };
  for (const auto& c : cases) {
    // The quotes around the search text make an empty search and a single space distinguishable in
    // a failure message.
    EXPECT_EQ(showsRestoreBanner(c.needed, c.search, c.filter), c.want)
        << c.needed << " '" << c.search << "' " << static_cast<int>(c.filter);
  }
}

}  // namespace
}  // namespace app::mainwindow
