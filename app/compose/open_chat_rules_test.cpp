// The "Open Chat" search over a few chats as a table, and its list's
// selection rules.
#include "app/compose/open_chat_rules.h"

#include <gtest/gtest.h>

#include "app/compose/participant_test.h"

namespace app::compose {
namespace {


// The defaults build a one-to-one chat, whose name stays empty because such chats are found by the
// other participant.
model::Conversation Chat(std::string id, int64_t activity, std::vector<model::Participant> people, bool group = false,
                         std::string name = "") {
  model::Conversation c;
  c.id = std::move(id);
  c.lastActivity = activity;
  c.participants = std::move(people);
  c.isGroup = group;
  c.name = std::move(name);
  return c;
}

struct OpenChat : ::testing::Test {
  void SetUp() override {
    const auto me = Person("me", "Mia Self");
    chats.put(Chat("t1", 90, {me, Person("ann", "Ann")}));
    // The account comes second here, so the other person has to be found by ID and not by
    // position.
    chats.put(Chat("t2", 80, {Person("ANN2", "ANN Two"), me}));
    chats.put(Chat("t3", 70, {me, Person("ann3", "Ánn Accent")}));
    chats.put(Chat("g1", 60, {me, Person("bo", "Bo"), Person("joanne", "Joanne")}, true, "Hiking"));
    chats.put(Chat("g2", 50, {me, Person("cy", "Cy")}, true, "Book club"));
    chats.put(Chat("t4", 40, {me}));  // only the account
    // No participant carries the account's ID, so Zed at index 0 counts as the other person.
    chats.put(Chat("t5", 30, {Person("zed", "Zed")}));
    index.refresh(chats, std::string("me"));
  }
  std::vector<std::string> Ids(std::string_view q) {
    std::vector<std::string> ids;
    // The prefix shows which kind of row matched, since id() returns a user ID for a person and a
    // thread ID for a group.
    for (const auto& e : index.entries(q)) ids.push_back((e.kind == OpenChatEntry::Kind::group ? "g:" : "p:") + e.id());
    return ids;
  }
  model::OrderedChats chats;
  OpenChatIndex index;
};

TEST_F(OpenChat, FindsGroupsByNameOrMemberAndOneToOneChatsByTheOtherPerson) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"p:ann", "p:ANN2", "p:ann3", "g:g1", "g:g2", "p:zed"}},
      {"ann", {"p:ann", "p:ANN2", "p:ann3", "g:g1"}},  // Ann, ANN, Ánn, and Joanne in Hiking
      {"ÁNN", {"p:ann", "p:ANN2", "p:ann3", "g:g1"}},
      {"hik", {"g:g1"}},
      {"cy", {"g:g2"}},
      {"mia", {"g:g1", "g:g2"}},  // the account's own name lists its groups
      {"nobody", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.query), c.ids) << c.query;
}

TEST_F(OpenChat, WithoutAnAccountTheFirstParticipantIsTheOther) {
  index.refresh(chats, std::nullopt);
  // The account's own name is searchable now, because nothing marks that participant as the one to
  // skip.
  EXPECT_EQ(Ids("mia").front(), "p:me");  // t1's first participant
  // t4 is included this time: with no ID to exclude, its only participant becomes the other, which
  // gives 7 rows instead of 6.
  EXPECT_EQ(index.entries("").size(), 7u);
}

TEST_F(OpenChat, ANewChatListIsFoundAfterRefresh) {
  chats.put(Chat("t6", 100, {Person("me", "Mia Self"), Person("dee", "Dee")}));
  // The index answers from what it folded last, so the added chat is found only after this call.
  index.refresh(chats, std::string("me"));
  EXPECT_EQ(Ids("dee"), (std::vector<std::string>{"p:dee"}));
  EXPECT_EQ(index.entries("dee").at(0).threadID, "t6");  // the chat a pick opens
}

TEST(OpenChatSelection, KeepsTheRememberedEntryAndStopsAtTheEnds) {
  // Rows default to the person kind, so the first two are identified by person.id and only the
  // third by group.id.
  std::vector<OpenChatEntry> results(3);
  results[0].person.id = "a";
  results[1].person.id = "b";
  results[2].kind = OpenChatEntry::Kind::group;
  results[2].group.id = "g";
  EXPECT_EQ(openChatRowToSelect(results, std::string("g")), 2);
  EXPECT_EQ(openChatRowToSelect(results, std::string("gone")), 0);
  // With no rows there is nothing to select, even when an ID is remembered.
  EXPECT_EQ(openChatRowToSelect({}, std::string("a")), std::nullopt);
  EXPECT_EQ(openChatRowAfterMove(2, 1, 3), 2);
  EXPECT_EQ(openChatRowAfterMove(0, -1, 3), 0);
  EXPECT_EQ(openChatRowAfterMove(std::nullopt, -1, 3), 0);
  EXPECT_EQ(openChatRowAfterMove(std::nullopt, 1, 3), 0);
  EXPECT_EQ(openChatRowAfterMove(1, 1, 3), 2);
  // The count is checked before the selection, so an empty list gives -1 and not row 0.
  EXPECT_EQ(openChatRowAfterMove(std::nullopt, 1, 0), -1);
}

}  // namespace
}  // namespace app::compose
