/*
 * Drives the poll code through a whole core with a fake client, whose recorded tasks show what
 * would be sent and whose `execute` hook supplies the answers. Input comes either as a request,
 * for creating and voting, or as a table handed to the core. Results are read from the tasks, the
 * store and the events emitted after a mark. Detail fetches run in the background, so their test
 * waits for conditions instead of checking at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;

struct PollsTest : ::testing::Test {
  // Thread 10 stands for a plain chat, and thread 15 has a type that counts as encrypted, which
  // createPoll refuses.
  SyncCore c{[](Store& s) {
    s.EnsureThread("10", 2, "inbox");
    s.EnsureThread("15", 15, "inbox");
  }};
  void SetUp() override {
    // An empty table is a success without rows, so requests go through and whatever the store then
    // holds comes from the test or from the code's own writes.
    c.client->execute = [] { return platform::Result<std::shared_ptr<parlox::table::KSTable>>(NewTable()); };
  }
  // Tasks are recorded as label, name and payload with spaces between. The space in the prefix
  // keeps a label from matching a longer one that begins with it.
  std::vector<std::string> Tasks(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& t : c.client->Tasks()) {
      if (t.starts_with(label + " ")) out.push_back(t);
    }
    return out;
  }
  // Returns just the events this table caused, so those of earlier steps can't satisfy a check.
  std::vector<std::string> Apply(const std::shared_ptr<parlox::table::KSTable>& t) {
    size_t from = c.Mark();
    c.peer().handleTable(t);
    return c.EventsSince(from);
  }
  // Cards are accepted only for stored messages, and `ts` decides which of two messages keeps the
  // poll.
  void StoreMessage(const std::string& id, int64_t ts) {
    messageRow m;
    m.ID = id;
    m.ThreadID = "10";
    m.SenderID = "7";
    m.Timestamp = ts;
    m.Text = "poll";
    c.store().PutMessage(m);
  }
};

TEST_F(PollsTest, CreationOptionRules) {
  const std::string longQuestion(250, 'q');
  struct Case {
    const char* name;
    std::string threadID, question;
    std::vector<std::string> options;
    std::string wantError;   // empty: sent
    std::string wantInTask;  // part of the task's payload
  };
  std::vector<std::string> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back("o" + std::to_string(i));
  // The folding is the simple, one-to-one kind: final and medial sigma are twins, and so are ß and
  // ẞ, while İ and i stay two options. "Ä" and "ä " fold to one, which leaves too few options for
  // a poll.
  for (const auto& tc : std::vector<Case>{
           {"twins count once", "10", " Lunch? ", {"Pizza", " pizza ", "Soup", ""}, "",
            R"({"question_text":"Lunch?","thread_key":10,"options":["Pizza","Soup"],"sync_group":1})"},
           {"only twins", "10", "Lunch?", {"Ä", "ä "}, "a poll needs a question and two different options", ""},
           {"Unicode white space trimmed", "10", "\u00A0Lunch?\u3000", {"Yes", "\u00A0Yes", "No\u2003", "\u00A0"}, "",
            R"({"question_text":"Lunch?","thread_key":10,"options":["Yes","No"],"sync_group":1})"},
           {"twins by case folding", "10", "Q", {"ΣΑΣ", "σας", "Straße", "STRAẞE", "İ", "i"}, "",
            R"("options":["ΣΑΣ","Straße","İ","i"])"},
           {"no question", "10", "  ", {"a", "b"}, "a poll needs a question and two different options", ""},
           {"long question and many options", "10", longQuestion, eleven, "",
            R"({"question_text":")" + std::string(200, 'q') +
                R"(","thread_key":10,"options":["o1","o2","o3","o4","o5","o6","o7","o8","o9","o10"],)"},
           {"encrypted chat", "15", "Q", {"a", "b"}, "polls can't be created in encrypted chats", ""},
           {"unknown chat", "99", "Q", {"a", "b"}, "unknown thread 99", ""},
       }) {
    // Each value is marshalled by itself, so quotes and non-ASCII text reach the request as valid
    // JSON.
    auto params = platform::json::Marshal(std::map<std::string, platform::json::Raw>{
        {"threadID", platform::json::Raw{*platform::json::Marshal(tc.threadID)}},
        {"text", platform::json::Raw{*platform::json::Marshal(tc.question)}},
        {"options", platform::json::Raw{*platform::json::Marshal(tc.options)}}});
    // The client's record grows from case to case, so a case is judged by the difference: one task
    // more when sent, none when refused.
    size_t before = Tasks("163").size();
    auto resp = c.Request(R"({"id":1,"method":"polls.create","params":)" + *params + "}");
    if (tc.wantError.empty()) {
      EXPECT_EQ(resp, R"({"type":"response","id":1,"result":{}})") << tc.name;
      auto tasks = Tasks("163");
      ASSERT_EQ(tasks.size(), before + 1) << tc.name;
      EXPECT_THAT(tasks.back(), HasSubstr(tc.wantInTask)) << tc.name;
      EXPECT_TRUE(tasks.back().starts_with("163 poll_creation ")) << tc.name;
    } else {
      EXPECT_THAT(resp, HasSubstr(R"("error":")" + tc.wantError + "\"")) << tc.name;
      EXPECT_EQ(Tasks("163").size(), before) << tc.name;
    }
  }
}

TEST_F(PollsTest, AVoteRecordsOnlyOptionsOfThePoll) {
  StoreMessage("card", 100);
  // Set directly, because without a known card the vote would be stored but no message emitted.
  c.store().Set("pollcard:900", "card");
  c.store().PutPollOption("900", "1", "Yes", 0, 1);
  c.store().PutPollOption("900", "2", "No", 0, 2);
  size_t from = c.Mark();
  auto resp = c.Request(
      R"({"id":1,"method":"polls.vote","params":{"threadID":"10","pollID":"900","selected":["1","x","3"],)"
      R"("added":[{"text":"  Maybe ","voted":true},{"text":" ","voted":true},{"text":"\u00a0","voted":true}]}})");
  EXPECT_EQ(resp, R"({"type":"response","id":1,"result":{}})");
  auto tasks = Tasks("164");
  ASSERT_EQ(tasks.size(), 1u);
  // "x" is no number and is dropped, whereas 3 is sent although the poll lacks it: the check
  // against known options concerns just the local record. Both blank additions vanish, the
  // no-break space included.
  EXPECT_EQ(tasks[0],
            R"(164 poll_update {"thread_key":10,"poll_id":900,"added_options":[{"Maybe":true}],"selected_options":[1,3],"sync_group":1})");
  auto options = c.store().pollOptions("900");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].Voters, std::vector<std::string>{"42"});  // option 1 only: "3" is not in the poll
  EXPECT_TRUE(options[1].Voters.empty());
  // The card message is re-emitted with the user's vote.
  auto ev = c.EventsSince(from);
  auto card = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with(R"("message","data":{"id":"card")"); });
  ASSERT_NE(card, ev.end());
  EXPECT_THAT(*card, HasSubstr(R"("voted":true)"));

  // Thread 10 exists and the client is there, so the refusal comes from the poll ID alone.
  EXPECT_THAT(c.Request(R"({"id":2,"method":"polls.vote","params":{"threadID":"10","pollID":"abc"}})"),
              HasSubstr(R"("error":"invalid poll")"));
}

TEST_F(PollsTest, TablesMarkTheCardAndTheEarliestMessageWins) {
  StoreMessage("later", 200);
  StoreMessage("earlier", 100);
  // Applies a table with a single reference from `message` to poll 900. The time compared is that
  // of the stored message, as the row has none.
  auto ref = [&](const std::string& message) {
    auto t = NewTable();
    AddRow(*t, t->KSInsertAttachmentCta, [&](auto& r) {
      r.Type_ = "xma_poll";  // no underscore: still a reference
      r.AttachmentDvid = "900";
      r.MessageId = message;
      r.ThreadKey = 10;
    });
    return Apply(t);
  };
  // With no card known the first reference wins, whatever its time.
  ref("later");
  EXPECT_EQ(c.store().Get("pollcard:900"), "later");
  auto ev = ref("earlier");
  EXPECT_EQ(c.store().Get("pollcard:900"), "earlier");
  // The later message loses the poll and is re-emitted.
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.starts_with(R"("message","data":{"id":"later")"); }));
  // Time 200 against the current card's 100: a repeated reference from the later message must not
  // take the poll back.
  ref("later");
  EXPECT_EQ(c.store().Get("pollcard:900"), "earlier");

  // Option rows alone still re-emit the card message, with counts and percentages.
  auto t = NewTable();
  // The option is a row of the first kind and the vote one of the V2 kind, so the count of 1 shows
  // that both lists are read, and that a vote finds an option from the same table.
  AddRow(*t, t->KSAddPollOption, [](auto& r) {
    r.PollID = 900;
    r.OptionID = 1;
    r.OptionText = "Yes";
  });
  AddRow(*t, t->KSAddPollVoteV2, [](auto& r) {
    r.PollID = 900;
    r.OptionID = 1;
    r.ContactID = 7;
  });
  ev = Apply(t);
  auto card = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with(R"("message","data":{"id":"earlier")"); });
  ASSERT_NE(card, ev.end());
  EXPECT_THAT(*card, HasSubstr(R"("text":"Yes","voteCount":1)"));
}

TEST_F(PollsTest, CardVotersOnlyFromCompleteLists) {
  StoreMessage("m1", 100);
  c.store().PutPollOption("900", "1", "Yes", 0, 1);
  // The list names three voters in each call; `total` decides whether it counts as complete, and
  // `ts` whether the card is new.
  auto card = [&](int64_t total, int64_t ts) {
    auto t = NewTable();
    AddRow(*t, t->KSInsertXmaAttachment, [&](auto& r) {
      r.MessageId = "m1";  // not in the batch: an orphan card
      // "x1" joins this row to the one below, which gives the card its type. As it is not a
      // decimal number, handlePollReferences passes over it and the orphan path alone sets the
      // card.
      r.AttachmentDvid = "x1";
      r.TargetId = 900;
      r.TimestampMs = ts;
      r.ListItemId1 = 1;
      r.ListItemTitleText1 = "Yes";
      r.ListItemTotalCount1 = total;
      r.ListItemContactUrlFallbackList1 =
          "https://x.example/p?entity_id=5, https://x.example/p?entity_id=6, https://x.example/p?entity_id=7";
    });
    AddRow(*t, t->KSInsertAttachmentCta, [](auto& r) {
      r.AttachmentDvid = "x1";
      r.Type_ = "xma_poll_details";
    });
    Apply(t);
    return c.store().pollOptions("900").at(0).Voters;
  };
  EXPECT_TRUE(card(4, 1000).empty());  // three links, four voters: incomplete
  // The incomplete card has left its time, 1000, as the stamp. Without this deletion the next
  // card, of the same time, would be skipped before its list was looked at.
  c.store().Delete("pollvoters:900");
  auto voters = card(3, 1000);
  std::sort(voters.begin(), voters.end());
  EXPECT_EQ(voters, (std::vector<std::string>{"5", "6", "7"}));
  // One voter in place of three serves as a marker: had the repeated card been read, the size
  // would be 3 again.
  c.store().SetOptionVoters("900", "1", {"5"}, 1000);
  EXPECT_EQ(card(3, 1000).size(), 1u);  // not newer: nothing changes
  EXPECT_EQ(c.store().Get("pollcard:900"), "m1");
}

TEST_F(PollsTest, DetailFetchRunsOncePerPollAtATime) {
  platform::Event release;
  // Atomic because the hook runs on a background task while the test reads the count.
  std::atomic<int> calls{0};
  c.client->execute = [&]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    ++calls;
    // Holds the first fetch open until the test lets it go. The deadline keeps a failed assertion
    // from leaving the task waiting for good.
    release.WaitFor(testkit::kWaitDeadline);
    auto t = NewTable();
    AddRow(*t, t->KSAddPollOption, [](auto& r) {
      r.PollID = 900;
      r.OptionID = 1;
      r.OptionText = "Yes";
    });
    return t;
  };
  auto poll = [&] {
    auto t = NewTable();
    AddRow(*t, t->KSAddPollForThread, [](auto& r) {
      r.PollID = 900;
      r.ThreadKey = 10;
    });
    Apply(t);
  };
  poll();
  ASSERT_TRUE(testkit::WaitUntil([&] { return calls >= 1; }, "the poll's details were asked for"));
  poll();  // the first fetch is still under way: the decision is made before poll() returns
  release.Set();
  EXPECT_TRUE(testkit::WaitUntil([&] { return !c.store().pollOptions("900").empty(); }, "the poll's options were stored"));
  EXPECT_EQ(c.store().pollOptions("900").size(), 1u);
  // Stopped by the stored options, whether or not the first fetch has already left the set of
  // those in flight.
  poll();  // the poll has options now
  EXPECT_EQ(calls.load(), 1);
  auto tasks = Tasks("170");
  // The recorded tasks confirm the count from the client's side: three tables named the poll and
  // one request went out.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], R"(170 poll_point_query {"thread_key":10,"poll_id":900,"sync_group":1,"is_cm_poll":0})");
}

}  // namespace
}  // namespace core
