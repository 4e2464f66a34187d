/*
 * Checks the conversation list rules with GoogleTest, without creating widgets. Each test runs a
 * table of cases through one function in a loop and adds single checks around it. Chat() builds
 * the conversations and Titles() reduces a menu to strings, so an expectation covers item order as
 * well as presence. Test data is built afresh inside each test, so they can run in any order.
 */
#include "app/sidebar/list_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::sidebar {
namespace {

using F = ConversationFilter;
using ::testing::ElementsAre;

Conversation Chat(std::string id, std::string name = "") {
  Conversation c;
  c.id = std::move(id);
  // The default name is built from c.id because id has already been moved from. Chat("7") is thus
  // named Chat 7, which lets a search for Chat match every unnamed one.
  c.name = name.empty() ? "Chat " + c.id : std::move(name);
  return c;
}

TEST(ConversationListRules, SearchFoldsCaseAndAccents) {
  struct Case {
    std::string name, typed;
    bool found;
  };
  // Accents and case are folded on both sides: ZOÉ typed and Zoé stored both become zoe. The zoey
  // case shows that a search text longer than the name is no match.
  const Case cases[] = {
      {"Zoé Martin", "zoe", true},    {"Zoé Martin", "ZOÉ", true},   {"zoe", "Zoé", true},
      {"Élena Voss", "elena v", true}, {"Crème Brûlée", "brul", true}, {"Zoé", "zoey", false},
      {"Anna", "nn", true},           {"Anna", "bo", false},
  };
  for (const auto& c : cases) {
    ListInputs in;
    in.searchText = trimSearchText(c.typed);
    // includes() needs both forms: in.searchText only tells that a search is on, while the folded
    // argument does the matching.
    EXPECT_EQ(includes(Chat("1", c.name), in, foldForSearch(in.searchText)), c.found) << c.name << " / " << c.typed;
  }
  EXPECT_EQ(trimSearchText(" \t zoe \t"), "zoe");
  EXPECT_EQ(trimSearchText("   "), "");
  EXPECT_EQ(trimSearchText("a b"), "a b");
  // Only the name is searched.
  Conversation c = Chat("1", "Anna");
  c.snippet = "zoe said hi";
  ListInputs in;
  in.searchText = "zoe";
  EXPECT_FALSE(includes(c, in, "zoe"));
}

TEST(ConversationListRules, Rows) {
  std::vector<Conversation> source;
  for (int i = 1; i <= 40; ++i) source.push_back(Chat(std::to_string(i)));
  // Gives the filters something to pick: index 2 is the chat with ID 3, the one marked unread, and
  // index 4 is ID 5, the one group.
  source[2].unreadCount = 1;
  source[4].isGroup = true;

  struct Case {
    std::string what;
    ListInputs in;
    size_t count;
  };
  ListInputs listed;
  listed.listedChats = 20;
  ListInputs listedSelected = listed;
  // ID 31 sits at index 30, beyond the 20 listed, so the cut has to stretch to 31 chats.
  listedSelected.selectedID = "31";
  ListInputs listedSearching = listed;
  listedSearching.searchText = "Chat";
  ListInputs listedGroups = listed;
  listedGroups.filter = F::groups;
  ListInputs listedUnread = listed;
  listedUnread.filter = F::unread;
  // listedChats stays 0 here. Chat 10 is not marked unread, so two rows come out: chat 3 by the
  // filter and chat 10 by its selection.
  ListInputs readSelected;
  readSelected.filter = F::unread;
  readSelected.selectedID = "10";
  const Case cases[] = {
      {"nothing listed: the whole store list", {}, 40},
      {"cut to what the web list has listed", listed, 20},
      {"reaching down to the selected chat", listedSelected, 31},
      {"a search searches the whole list", listedSearching, 40},
      {"the cut comes before the filter", listedGroups, 1},
      {"unread is not cut", listedUnread, 1},
      {"a read chat stays in unread while selected", readSelected, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(buildRows(source, c.in).size(), c.count) << c.what;

  // Requests: only the chosen tab.
  std::vector<Conversation> requests{Chat("a"), Chat("b")};
  requests[0].requestList = RequestList::mayKnow;
  requests[1].requestList = RequestList::spam;
  ListInputs tab;
  tab.filter = F::requests;
  tab.requestTab = RequestList::spam;
  auto rows = buildRows(requests, tab);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "b");

  EXPECT_THAT(makeRowIDs({"a", "b"}, true, true), ElementsAre("restore banner", "a", "b", "loading row"));
  EXPECT_THAT(makeRowIDs({"a"}, false, false), ElementsAre("a"));
  // The leading 5 is the numeric value of F::unread, so renumbering the enumerators changes this
  // expectation.
  EXPECT_EQ(listKey(F::unread, RequestList::spam, "zo"), "5|spam|zo");
}

TEST(ConversationListRules, MoveSelection) {
  // Three rows; the selected chat's row, none when nothing or a chat that is no row is selected.
  struct Case {
    std::optional<size_t> selected;
    int delta;
    std::optional<size_t> want;
  };
  // With three rows, steps off either end give none instead of wrapping around. Without a
  // selection, a step in either direction lands on row 0.
  const Case cases[] = {
      {1, 1, 2},  {1, -1, 0}, {0, -1, std::nullopt}, {2, 1, std::nullopt},
      {std::nullopt, 1, 0}, {std::nullopt, -1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(moveSelectionTarget(3, c.selected, c.delta), c.want);
  EXPECT_EQ(moveSelectionTarget(0, std::nullopt, 1), std::nullopt);
}

TEST(ConversationCellRules, Snippets) {
  model::Participant ann;
  ann.id = "u2";
  ann.name = "Ann";
  // The cases below are filled by position, so the field order here must stay in step with them.
  // An unsent value of {} means the flag is absent, which reads as not unsent.
  struct Case {
    std::string what;
    std::string snippet;
    std::optional<std::string> sender;
    std::optional<bool> unsent;
    bool group = false, encrypted = false, typing = false;
    std::optional<std::string> me = "me";
    std::string want;
  };
  const Case cases[] = {
      {"someone else's text", "hello", "u2", {}, false, false, false, "me", "hello"},
      {"own text", "hello", "me", {}, false, false, false, "me", "You: hello"},
      {"own text, empty", "", "me", {}, false, false, false, "me", ""},
      {"no sender and no account count as own", "hi", std::nullopt, {}, false, false, false, std::nullopt, "You: hi"},
      {"unsent by the account", "x", "me", true, false, false, false, "me", "You unsent a message"},
      {"unsent by a participant", "x", "u2", true, false, false, false, "me", "Ann unsent a message"},
      {"unsent by a stranger in a group", "x", "u9", true, true, false, false, "me", "Someone unsent a message"},
      {"unsent by a stranger one to one", "x", "u9", true, false, false, false, "me", "Dora unsent a message"},
      {"unsent false is a plain snippet", "x", "u2", false, false, false, false, "me", "x"},
      {"empty in an encrypted chat", "", "u2", {}, false, true, false, "me", "End-to-end encrypted chat"},
      {"own empty in an encrypted chat", "", "me", {}, false, true, false, "me", "End-to-end encrypted chat"},
      {"typing wins", "hello", "me", true, false, false, true, "me", "typing\u2026"},
  };
  for (const auto& c : cases) {
    // Dora is the chat's name and Ann (u2) its sole participant. Sender u9 therefore matches
    // nobody and shows the fallback: Someone in a group, Dora one to one.
    Conversation conv = Chat("t", "Dora");
    conv.snippet = c.snippet;
    conv.snippetSenderID = c.sender;
    conv.snippetUnsent = c.unsent;
    conv.isGroup = c.group;
    conv.isEncrypted = c.encrypted;
    conv.participants = {ann};
    EXPECT_EQ(snippetText(conv, c.typing, c.me), c.want) << c.what;
  }
}

std::vector<std::string> Titles(const std::vector<ChatMenuItem>& items) {
  std::vector<std::string> out;
  // Separators have an empty title; the dash makes their positions visible in the expected lists.
  for (const auto& i : items) out.push_back(i.action == MenuAction::separator ? "-" : i.title);
  return out;
}

TEST(ConversationMenuRules, Items) {
  Conversation one = Chat("1", "Ann");
  EXPECT_THAT(Titles(menuItems(one, false, {})),
              ElementsAre("Open in New Window", "Open on Web", "-", "Mark as Unread", "Mute", "View Profile",
                          "Add to Contacts", "-", "Block\u2026", "Archive", "Delete Chat\u2026"));
  Conversation group = Chat("g", "Hikers");
  group.isGroup = true;
  group.isMuted = true;
  // A group has no profile, contact or block item; it gets rename and leave instead, and being
  // muted and unread flips both toggle labels.
  EXPECT_THAT(Titles(menuItems(group, true, {})),
              ElementsAre("Open in New Window", "Open on Web", "-", "Mark as Read", "Unmute", "-", "Rename Group\u2026",
                          "Archive", "Delete Chat\u2026", "Leave Group\u2026"));
  Conversation request = one;
  request.requestList = RequestList::mayKnow;
  auto requestTitles = Titles(menuItems(request, false, {}));
  // Counting the title checks that Archive is absent without pinning the rest of the menu.
  EXPECT_EQ(std::count(requestTitles.begin(), requestTitles.end(), "Archive"), 0);
  Conversation market = one;
  market.isMarketplace = true;
  EXPECT_THAT(Titles(menuItems(market, false, {})),
              ElementsAre("Open in New Window", "Open on Web", "-", "Mark as Unread", "Mute", "View Profile", "-",
                          "Block\u2026", "Archive", "Delete Chat\u2026"));

  // The contact item: access not asked, a match, or a match still possible while the index loads.
  struct Case {
    // Filled in the order canRequestAccess, authorized, indexLoaded, found; so {false, true,
    // false, false} is access granted with the index not loaded.
    ContactState s;
    MenuAction want;
  };
  const Case cases[] = {
      {{true, false, false, false}, MenuAction::showContactCard},
      {{false, true, true, true}, MenuAction::showContactCard},
      {{false, true, false, false}, MenuAction::showContactCard},
      {{false, true, true, false}, MenuAction::addToContacts},
      {{false, false, false, false}, MenuAction::addToContacts},
  };
  for (const auto& c : cases) EXPECT_EQ(contactAction(c.s), c.want);
}

TEST(ConversationMenuRules, RenameAndConfirmations) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  };
  // The current name is Hikers, so typing it again gives none, as do empty and blank text; line
  // breaks are trimmed with the other white space.
  const Case cases[] = {
      {"Hikers", std::nullopt}, {"   ", std::nullopt}, {"", std::nullopt},
      {" \n Climbers\t\n", "Climbers"}, {"Hikers 2", "Hikers 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(renamedGroupName(c.typed, "Hikers"), c.want) << c.typed;

  Conversation c = Chat("1", "Ann");
  auto block = confirmationFor(MenuAction::block, c);
  EXPECT_EQ(block.message, "Block Ann?");
  EXPECT_EQ(block.button, "Block");
  EXPECT_EQ(block.method, "users.block");
  auto del = confirmationFor(MenuAction::deleteChat, c);
  EXPECT_EQ(del.message, "Delete the chat with Ann?");
  EXPECT_EQ(del.detail, "This deletes your copy of the conversation. It can't be undone.");
  // confirmationFor() goes by the action and does not look at isGroup, so a one-to-one chat serves
  // here too.
  EXPECT_EQ(confirmationFor(MenuAction::leaveGroup, c).message, "Leave Ann?");
}

}  // namespace
}  // namespace app::sidebar
