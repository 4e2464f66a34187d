// Find in Chat on the real store over a scripted core: the wait before a
// search, the status texts while older history is fetched, switching chats
// during a search, and the search bar's reports.
#include <gtest/gtest.h>

#include "app/chat/chat_search_bar.h"
#include "app/chat/scripted_pane_test.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using namespace std::chrono_literals;

// Only the ID varies. The thread is always t1, even when the test searches from t2.
std::string SearchMessageJSON(const std::string& id) {
  return R"({"id":")" + id +
         R"(","threadID":"t1","senderID":"ann","isFromMe":false,"isSystem":false,"text":"found","timestamp":1699963200000,"attachments":[],"reactions":[],"status":"sent","isUnsent":false,"isEdited":false})";
}

// A search answer of `count` matches.
std::string Matches(int count, bool hasMore) {
  std::string list;
  // IDs count up from r0, so Matches(2, false) holds r0 and r1, which tests look up as rows.
  for (int i = 0; i < count; ++i) list += (list.empty() ? "" : ",") + SearchMessageJSON("r" + std::to_string(i));
  return R"({"messages":[)" + list + R"(],"hasMore":)" + (hasMore ? "true" : "false") + "}";
}

// Starts a pane on t1 with two messages and adds t2, a copy of that conversation with its own ID
// and no messages, so a test can switch chats. Requests stay open until answerSearch() or
// answerFetch() replies, which lets a test check the state in between.
struct SearchFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    startPane("chat-search", {testing::PaneMessage("o1", "ann", 1), testing::PaneMessage("m1", "me", 2)});
    model::Conversation other = store->conversationsByID["t1"];
    other.id = "t2";
    store->conversationsByID["t2"] = other;
    store->messagesByThread["t2"] = {};
  }
  void TearDown() override { stopPane(); }

  std::string status() { return pane->searchBar().statusLabel().get_text(); }
  size_t searches() { return core->RequestsFor("messages.search").size(); }
  size_t fetches() { return core->RequestsFor("messages.fetchOlder").size(); }
  void answerSearch(const std::string& page) {
    auto requests = core->RequestsFor("messages.search");
    ASSERT_FALSE(requests.empty());
    // The newest request gets the answer, so a test must wait for the expected request count
    // before replying, or an earlier request is answered again.
    core->Respond(requests.back().id, page);
    Drain();
  }
  void answerFetch(int fetched) {
    auto requests = core->RequestsFor("messages.fetchOlder");
    ASSERT_FALSE(requests.empty());
    core->Respond(requests.back().id, R"({"fetched":)" + std::to_string(fetched) + R"(,"hasMore":true})");
    Drain();
  }
  // Types into the search field, one change per letter.
  void type(const std::string& letters, std::chrono::milliseconds apart) {
    for (char c : letters) {
      auto& field = pane->searchBar().searchField();
      field.set_text(field.get_text() + std::string(1, c));
      // The clock moves after each letter, the last one included, so `apart` also counts towards
      // the wait that follows the final letter.
      env.advance(apart);
      Drain();
    }
  }
};

TEST_F(SearchFixture, LettersTypedQuicklySendOneSearchAfterTheLast) {
  pane->findInChat();  // the windows' Find in Chat
  EXPECT_TRUE(pane->searchAccessory().get_visible());
  // 249 ms is one short of the 250 ms wait, so each next letter restarts the timer just before it
  // fires. After the "d", 249 ms still sends nothing and 1 ms more sends the search.
  type("wor", 249ms);
  type("d", 0ms);
  EXPECT_EQ(searches(), 0u);
  env.advance(249ms);
  Drain();
  EXPECT_EQ(searches(), 0u);
  env.advance(1ms);
  ASSERT_TRUE(RunUntil([&] { return searches() == 1; }));
  EXPECT_EQ(core->RequestsFor("messages.search")[0].params, R"({"threadID":"t1","text":"word","limit":500})");
  answerSearch(Matches(2, false));
  EXPECT_EQ(status(), "2 found");
  ASSERT_TRUE(pane->searchResults);
  EXPECT_EQ(pane->searchResults->size(), 2u);
  EXPECT_TRUE(pane->rowIndex("r0"));
  // The chat's own message has no row while results stand in for the chat.
  EXPECT_FALSE(pane->rowIndex("o1"));

  // Only spaces: the whole chat again, at once, with an empty status.
  pane->searchBar().searchField().set_text("   ");
  Drain();
  EXPECT_FALSE(pane->searchResults);
  EXPECT_EQ(status(), "");
  EXPECT_TRUE(pane->rowIndex("o1"));
  // Well past the wait: a timer left over from the spaces would have sent a second search by now.
  env.advance(1s);
  Drain();
  EXPECT_EQ(searches(), 1u);
}

TEST_F(SearchFixture, OlderHistoryIsSearchedUntilAFetchBringsNothing) {
  pane->showSearch();
  // Called directly, so the field stays empty; only the wait and the search loop are under test
  // here.
  pane->search("lunch");
  env.advance(250ms);
  ASSERT_TRUE(RunUntil([&] { return searches() == 1; }));
  answerSearch(Matches(0, true));
  EXPECT_EQ(status(), "No matches \u00B7 searching older\u2026");
  ASSERT_TRUE(RunUntil([&] { return fetches() == 1; }));
  EXPECT_EQ(core->RequestsFor("messages.fetchOlder")[0].params, R"({"threadID":"t1"})");
  answerFetch(50);
  ASSERT_TRUE(RunUntil([&] { return searches() == 2; }));
  answerSearch(Matches(1, true));  // the fetched page brought a match
  EXPECT_EQ(status(), "1 found \u00B7 searching older\u2026");
  EXPECT_TRUE(pane->rowIndex("r0"));
  ASSERT_TRUE(RunUntil([&] { return fetches() == 2; }));
  answerFetch(0);  // nothing more: one last search, shown with the plain count
  ASSERT_TRUE(RunUntil([&] { return searches() == 3; }));
  // The page still claims more history, yet the suffix goes: the empty fetch before it has already
  // settled that this search is the last.
  answerSearch(Matches(1, true));
  EXPECT_EQ(status(), "1 found");
  Drain();
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(SearchFixture, FiftyFetchesEndWithThePlainCount) {
  // Both handlers reply on their own and never run dry: each fetch brings 20 messages and each
  // page says there is more. Only the session's own limit can end the loop.
  core->On("messages.fetchOlder", [](const auto&) -> platform::Result<std::string> {
    return std::string(R"({"fetched":20,"hasMore":true})");
  });
  core->On("messages.search", [](const auto&) -> platform::Result<std::string> { return Matches(3, true); });
  pane->showSearch();
  pane->search("x");
  env.advance(250ms);
  // One search comes first and one follows each of the 50 fetches, which makes 51.
  ASSERT_TRUE(RunUntil([&] { return searches() == 51; }));
  // Gives a surplus fetch the chance to be sent before the count is checked.
  Drain();
  EXPECT_EQ(fetches(), 50u);
  EXPECT_EQ(status(), "3 found");
}

TEST_F(SearchFixture, SwitchingChatsEmptiesTheBarAndALateReplyChangesNothing) {
  pane->showSearch();
  pane->searchBar().searchField().set_text("word");
  env.advance(250ms);
  ASSERT_TRUE(RunUntil([&] { return searches() == 1; }));
  pane->showThread("t2");
  Drain();
  EXPECT_FALSE(pane->searchAccessory().get_visible());
  EXPECT_EQ(pane->searchBar().searchField().get_text(), "");
  EXPECT_EQ(status(), "");
  // This answers the request sent for t1 while t2 is shown; neither the results nor the status may
  // change.
  answerSearch(Matches(2, false));
  EXPECT_FALSE(pane->searchResults);
  EXPECT_EQ(status(), "");

  // A failed fetch ends a search with its last results and the suffix.
  pane->showSearch();
  pane->search("word");
  env.advance(250ms);
  // The count runs on from the search made in t1, so this chat's first search is number two.
  ASSERT_TRUE(RunUntil([&] { return searches() == 2; }));
  answerSearch(Matches(1, true));
  ASSERT_TRUE(RunUntil([&] { return fetches() == 1; }));
  core->RespondError(core->RequestsFor("messages.fetchOlder")[0].id, "offline");
  Drain();
  // The status was written before the fetch began, and a failed fetch leaves the loop without
  // another page to rewrite it.
  EXPECT_EQ(status(), "1 found \u00B7 searching older\u2026");
  EXPECT_EQ(searches(), 2u);

  // Done closes the search and shows the whole chat again.
  g_signal_emit_by_name(pane->searchBar().doneButton().gobj(), "clicked");
  Drain();
  EXPECT_FALSE(pane->searchAccessory().get_visible());
  EXPECT_FALSE(pane->searchResults);
}

TEST(ChatSearchBar, ReportsEveryEditAndClosesOnEscapeButNotReturn) {
  ORVANE_WIDGET_TEST();
  ChatSearchBar bar;
  std::vector<std::string> changes;
  int closes = 0;
  bar.onChange = [&](const std::string& text) { changes.push_back(text); };
  bar.onClose = [&] { ++closes; };
  EXPECT_EQ(bar.searchField().property_placeholder_text().get_value(), "Search in Chat");
  // Editing through the C interface makes each insertion and deletion its own edit, so the reports
  // can be compared one by one.
  GtkEditable* field = GTK_EDITABLE(bar.searchField().gobj());
  for (const char* letter : {"a", "b", "c"}) {
    // A position of -1 appends; it is set anew for each letter because the call writes the new
    // position back.
    int at = -1;
    gtk_editable_insert_text(field, letter, -1, &at);
  }
  for (int i = 0; i < 3; ++i) {
    int length = static_cast<int>(std::string(gtk_editable_get_text(field)).size());
    // Removes the last letter: with "abc" the range 2 to 3 goes and "ab" stays. Byte length serves
    // as character position because the letters are ASCII.
    gtk_editable_delete_text(field, length - 1, length);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"a", "ab", "abc", "ab", "a", ""}));

  // Return activates the field and closes nothing; Escape's stop-search closes once.
  g_signal_emit_by_name(bar.searchField().gobj(), "activate");
  EXPECT_EQ(closes, 0);
  g_signal_emit_by_name(bar.searchField().gobj(), "stop-search");
  EXPECT_EQ(closes, 1);
  g_signal_emit_by_name(bar.doneButton().gobj(), "clicked");
  EXPECT_EQ(closes, 2);
  // Clearing by the owner reports nothing.
  gtk_editable_set_text(field, "x");
  // Setting "x" was itself reported, so the list is emptied first and anything found in it
  // afterwards comes from clear().
  changes.clear();
  bar.clear();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(std::string(gtk_editable_get_text(field)), "");
}

}  // namespace
}  // namespace app::chat
