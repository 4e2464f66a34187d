// The request bar of a message request: who can be blocked, what Accept does
// in the main window and in a chat window, and what the confirmations send
// and say when something fails.
#include <gtest/gtest.h>

#include "app/chat/scripted_pane_test.h"
#include "app/sidebar/requests_views.h"
#include "app/widgets/confirm.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;

// Tests call start() themselves instead of leaving it to SetUp, so a table test can run one pane
// per case. Those loops end with stopPane(), and TearDown calls it again, so stopPane() has to
// accept a pane that is already stopped.
struct RequestFixture : ::testing::Test, testing::ScriptedPane {
  std::vector<std::string> shownInList;

  void SetUp() override { ORVANE_WIDGET_TEST(); }

  // A request of "ann" (a one-to-one chat unless `group`), with `participants` as given.
  void start(bool group, std::vector<std::string> participants) {
    // The participants are replaced in the order given, because requester() takes the first one
    // who isn't the account: {"ann", "me"} stops at once, {"me", "ann"} skips one entry, and
    // {"me"} finds nobody.
    startPane("chat-requests", {testing::PaneMessage("o1", "ann", 1)}, [&](model::Conversation& c) {
      c.isGroup = group;
      c.requestList = model::RequestList::mayKnow;
      c.participants.clear();
      for (const auto& id : participants) c.participants.push_back(testing::PanePerson(id));
    });
  }
  void TearDown() override { stopPane(); }

  sidebar::RequestActionsView& bar() { return pane->requestBar(); }
  // Draining runs only the work that is ready now; a result that arrives later still needs
  // RunUntil.
  void answer(AdwMessageDialog* alert, const char* response) {
    adw_message_dialog_response(alert, response);
    Drain();
  }
};

TEST_F(RequestFixture, TheBarShowsForARequestWithBlockOnlyForOnePerson) {
  start(false, {"me", "ann"});
  EXPECT_TRUE(pane->requestAccessory().get_visible());
  EXPECT_FALSE(pane->composeAccessory().get_visible());
  EXPECT_TRUE(bar().blockButton.get_visible());
  // The flag is changed directly in the store, so the bar is updated by hand. Using the same pane
  // shows that a visible Block button is hidden again, not just left out at the start.
  store->conversationsByID["t1"].isGroup = true;
  pane->updateRequestBar();
  EXPECT_FALSE(bar().blockButton.get_visible());
}

TEST_F(RequestFixture, BlockAndDeleteAskFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> participants;
    bool blockAsks;
    std::string blockHeading;
  } cases[] = {
      {"requester known", {"me", "ann"}, true, "Block Name of ann?"},
      {"no account entry first", {"ann", "me"}, true, "Block Name of ann?"},
      // Only the account itself: nobody to block, but the request can be deleted.
      {"requester missing", {"me"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(false, c.participants);
    bar().onBlock();
    if (c.blockAsks) {
      AdwMessageDialog* alert = waitForAlert();
      ASSERT_TRUE(alert);
      EXPECT_EQ(adw_message_dialog_get_heading(alert), c.blockHeading);
      // EXPECT_STREQ because both sides are C strings, where EXPECT_EQ would compare pointers; the
      // heading above is compared with a std::string.
      EXPECT_STREQ(adw_message_dialog_get_body(alert),
                   "They won't be able to message or call you on Zedadorad, and the request is deleted.");
      EXPECT_STREQ(adw_message_dialog_get_response_label(alert, widgets::kConfirmResponse), "Block");
      EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, widgets::kConfirmResponse),
                ADW_RESPONSE_DESTRUCTIVE);
      answer(alert, "cancel");
      EXPECT_TRUE(core->RequestsFor("users.block").empty());
    } else {
      // With no requester, blockRequester() returns before it builds an alert. Pending work runs
      // first, so that a late alert would be counted.
      Drain();
      EXPECT_EQ(alertCount(), 0u);
    }
    bar().onDelete();
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Delete this message request?");
    EXPECT_STREQ(adw_message_dialog_get_body(alert), "The chat is deleted, and the sender isn't told.");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, widgets::kConfirmResponse), ADW_RESPONSE_DESTRUCTIVE);
    answer(alert, widgets::kConfirmResponse);
    // The count is exactly one in each pass, which relies on start() giving every case an empty
    // request record.
    ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("threads.delete").size() == 1; }));
    EXPECT_EQ(core->RequestsFor("threads.delete")[0].params, R"({"threadID":"t1"})");
    stopPane();
  }
}

TEST_F(RequestFixture, BlockFailuresSayWhatHappened) {
  struct Case {
    std::string name;
    bool blockFails;
    std::string heading, body;
    // BlockThenDelete returns as soon as the block fails, so no delete is sent then; when the
    // block succeeds, one is sent and fails.
    size_t deletes;
  } cases[] = {
      {"block fails", true, "Block failed", "not allowed", 0},
      {"delete fails", false, "The request couldn't be deleted",
       "Name of ann is blocked, but the request is still there: not allowed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(false, {"me", "ann"});
    // The handler keeps its own copy of the flag and so doesn't depend on the loop's reference.
    const bool blockFails = c.blockFails;
    core->On("users.block", [blockFails](const auto&) -> platform::Result<std::string> {
      if (blockFails) return platform::Fail("not allowed");
      return std::string("{}");
    });
    core->On("threads.delete", [](const auto&) -> platform::Result<std::string> { return platform::Fail("not allowed"); });
    bar().onBlock();
    AdwMessageDialog* confirm = waitForAlert();
    ASSERT_TRUE(confirm);
    answer(confirm, widgets::kConfirmResponse);
    AdwMessageDialog* failure = nullptr;
    // The confirmation may still be up when the failure sheet is due, so the wait goes on until a
    // different dialog appears. The count is checked first so that waitForAlert() is called only
    // when there is one.
    ASSERT_TRUE(RunUntil([&] {
      failure = alertCount() > 0 ? waitForAlert() : nullptr;
      return failure && failure != confirm;
    }));
    // While `blocked` is false the sheet passes heading and body through; once it is true, it puts
    // in its own heading and adds the name before the error text.
    EXPECT_EQ(adw_message_dialog_get_heading(failure), c.heading);
    EXPECT_EQ(adw_message_dialog_get_body(failure), c.body);
    EXPECT_EQ(core->RequestsFor("users.block")[0].params, R"({"userID":"ann"})");
    EXPECT_EQ(core->RequestsFor("threads.delete").size(), c.deletes);
    stopPane();
  }
}

TEST_F(RequestFixture, AcceptShowsTheChatInTheMainWindowsListOnly) {
  for (bool mainWindow : {false, true}) {
    SCOPED_TRACE(mainWindow ? "main window" : "chat window");
    start(false, {"me", "ann"});
    // The fixture outlives both passes, so an ID from one would otherwise count in the next.
    shownInList.clear();
    if (mainWindow) pane->showInChatList = [this](const std::string& id) { shownInList.push_back(id); };
    core->On("requests.accept", [](const auto&) -> platform::Result<std::string> { return std::string("{}"); });
    bar().onAccept();
    ASSERT_TRUE(RunUntil([&] { return pane->composeAccessory().get_visible(); }));
    EXPECT_FALSE(pane->requestAccessory().get_visible());
    EXPECT_EQ(shownInList, mainWindow ? std::vector<std::string>{"t1"} : std::vector<std::string>{});
    stopPane();
  }
}

TEST_F(RequestFixture, AFailedAcceptIsShownAndTheBarStays) {
  start(false, {"me", "ann"});
  // The callback is set so that an empty list proves the failed accept returned before calling it.
  pane->showInChatList = [this](const std::string& id) { shownInList.push_back(id); };
  core->On("requests.accept", [](const auto&) -> platform::Result<std::string> { return platform::Fail("gone"); });
  bar().onAccept();
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The message request couldn't be accepted.");
  EXPECT_STREQ(adw_message_dialog_get_body(alert), "gone");
  EXPECT_TRUE(pane->requestAccessory().get_visible());
  EXPECT_TRUE(shownInList.empty());
}

}  // namespace
}  // namespace app::chat
