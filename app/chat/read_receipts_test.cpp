/*
 * Pins down who is shown as the reader of which message, which status ends a chat, and what the
 * reaction snapshot holds. The first two tests walk a table of cases and build a fresh chat from
 * each. The receipts test compares the described rows, so placement among the other rows is
 * checked too; the status test calls the computation directly and compares it with the last built
 * row. The snapshot test goes from a small chat to hundreds of hand-made rows.
 */
#include "app/chat/read_receipts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"

namespace app::chat {
namespace {

using namespace testing;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using V = std::vector<std::string>;
using Status = ChatMessage::Status;

// Rows of a group of me, ann and bob (in that order unless a case reorders
// them), after the separator.
std::vector<std::string> RowsAfterSeparator(Chat& chat) {
  // A separator is dropped at the front alone; one further down stays in the list and fails the
  // comparison.
  auto rows = Describe(chat.rows());
  if (!rows.empty() && rows[0] == "separator") rows.erase(rows.begin());
  return rows;
}

TEST(ReadReceipts, ReadersStandUnderTheLastSentMessageTheyRead) {
  struct Case {
    const char* name;
    std::vector<Participant> participants;
    std::vector<ChatMessage> messages;
    V rows;
  };
  // The messages are a minute apart, so t1 - 1 lies before all of them and t3 + 5 after all, while
  // a watermark equal to a message's time tests that the limit is inclusive.
  const int64_t t1 = kT0, t2 = kT0 + kMinute, t3 = kT0 + 2 * kMinute;
  // Two cases traced. With ann's watermark at t1 and her own message m2 at t2, her position
  // becomes t2; the last message there is m2, hers, so she stands nowhere and m3 stays "Sent".
  // With a watermark of t2 and both m2 and m3 at t2, the search for the first later message stops
  // at m4, index 3, and the reader lands on index 2, m3.
  const std::vector<Case> cases = {
      {"a writer without watermark is not under their own message nor anywhere else",
       {Person("me"), Person("ann"), Person("bob")},
       {Mine("m1", t1), Text("m2", "bob", t2)},
       {"m1 first last", "m2 first last"}},
      {"a watermark older than every sent message",
       {Person("me"), Person("ann", t1 - 1)},
       {Mine("m1", t1), Mine("m2", t2)},
       {"m1 first", "m2 last", "status: Sent"}},
      {"two readers of one message in conversation order",
       {Person("me"), Person("bob", t3 + 5), Person("ann", t2)},
       {Mine("m1", t1), Mine("m2", t2)},
       {"m1 first", "m2 last", "readers bob,ann"}},
      {"readers of different messages",
       {Person("me"), Person("ann", t1), Person("bob", t2)},
       {Mine("m1", t1), Mine("m2", t2)},
       {"m1 first", "readers ann", "m2 last", "readers bob"}},
      {"the user's own entry is never a reader",
       {Person("me", t3), Person("ann")},
       {Mine("m1", t1), Text("m2", "ann", t2)},
       {"m1 first last", "m2 first last"}},
      {"a watermark below the reader's own message is raised to it",
       {Person("me"), Person("ann", t1)},
       {Mine("m1", t1), Text("m2", "ann", t2), Mine("m3", t3)},
       {"m1 first last", "m2 first last", "m3 first last", "status: Sent"}},
      {"a read position after a failed message lands on the last sent one",
       {Person("me"), Person("ann", t3)},
       {Mine("m1", t1), Mine("m2", t2, Status::failed)},
       {"m1 first", "readers ann", "m2 last", "not delivered m2"}},
      {"a pending message is never the one read last",
       {Person("me"), Person("ann", t3)},
       {Mine("m1", t1), Mine("m2", t2, Status::pending)},
       {"m1 first", "readers ann", "m2 last", "status: Sending\u2026"}},
      {"a system message carries no receipt",
       {Person("me"), Person("ann", t3)},
       {Mine("m1", t1), System("s", t2, "Bob joined")},
       {"m1 first last", "readers ann", "caption: Bob joined"}},
      {"of messages of one time the last is read",
       {Person("me"), Person("ann", t2)},
       {Mine("m1", t1), Mine("m2", t2), Mine("m3", t2), Mine("m4", t3)},
       {"m1 first", "m2", "m3", "readers ann", "m4 last", "status: Sent"}},
      {"a watermark before every message reads none",
       {Person("me"), Person("ann", t1 - 1), Person("bob", t1 - 1)},
       {System("s", t1, "Bob joined"), Mine("m2", t2, Status::pending)},
       {"caption: Bob joined", "m2 first last", "status: Sending\u2026"}},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.conversation.participants = c.participants;
    chat.messages = c.messages;
    EXPECT_THAT(RowsAfterSeparator(chat), ElementsAreArray(c.rows)) << c.name;
  }
}

TEST(ReadReceipts, StatusUnderTheUsersLastMessage) {
  struct Case {
    const char* name;
    std::vector<Participant> participants;
    std::vector<ChatMessage> messages;
    std::optional<std::string> account;
    std::optional<std::string> status;  // the last row's description, when it is a status row
  };
  const int64_t t1 = kT0, t2 = kT0 + kMinute;
  // The delivery cases turn on one comparison: a delivered watermark of t1 reaches the message at
  // t1, t1 - 1 does not. The user's own watermark of t2 gives "Sent" while signed in as me and
  // "Delivered" when signed out, since that entry is then counted like another's.
  const std::vector<Case> cases = {
      {"pending", {Person("me"), Person("ann")}, {Mine("m1", t1, Status::pending)}, "me", "status: Sending\u2026"},
      {"sent and read: the readers row stands there", {Person("me"), Person("ann", t1)}, {Mine("m1", t1)}, "me",
       std::nullopt},
      {"delivered: a watermark equal to the time", {Person("me"), Person("ann", std::nullopt, t1)},
       {Mine("m1", t1)}, "me", "status: Delivered"},
      {"delivered only before it", {Person("me"), Person("ann", std::nullopt, t1 - 1)}, {Mine("m1", t1)}, "me",
       "status: Sent"},
      {"the user's own delivery does not count", {Person("me", std::nullopt, t2), Person("ann")}, {Mine("m1", t1)},
       "me", "status: Sent"},
      {"signed out: every participant counts", {Person("me", std::nullopt, t2), Person("ann")}, {Mine("m1", t1)},
       std::nullopt, "status: Delivered"},
      {"failed", {Person("me"), Person("ann")}, {Mine("m1", t1, Status::failed)}, "me", "not delivered m1"},
      {"a system message after the user's last message", {Person("me"), Person("ann")},
       {Mine("m1", t1, Status::failed), System("s", t2, "Ann left")}, "me", std::nullopt},
      {"the last message is another's", {Person("me"), Person("ann")}, {Mine("m1", t1), Text("m2", "ann", t2)}, "me",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.conversation.participants = c.participants;
    chat.messages = c.messages;
    // Must match the account given to statusRow below, or the built rows and the direct result
    // would be for different users.
    chat.accountID = c.account;
    auto rows = chat.rows();
    auto status = statusRow(chat.messages, readersByMessage(chat.messages, chat.conversation, c.account),
                            chat.conversation, c.account);
    EXPECT_EQ(status.has_value(), c.status.has_value()) << c.name;
    if (c.status) {
      EXPECT_EQ(Describe(*status), *c.status) << c.name;
      EXPECT_EQ(rows.back(), *status) << c.name;  // the status row ends the rows
    }
  }
}

TEST(ReadReceipts, ReactionSnapshotOfMessageRows) {
  Chat chat;
  ChatMessage a = Text("a", "ann", kT0);
  a.reactions = {{"bob", "👍", 5}, {"me", "❤️", std::nullopt}};
  // The poll gets a reaction of its own, so the null result for its ID below comes from the kind
  // of its rows, not from a lack of reactions.
  ChatMessage poll = PollMessage("p", kT0 + kMinute, "p1", 2);
  poll.reactions = {{"bob", "😮", 6}};
  chat.messages = {a, poll, Mine("b", kT0 + 2 * kMinute)};
  auto snapshot = reactionSnapshot(chat.rows());
  EXPECT_EQ(snapshot.size(), 2u);  // the poll's caption and card are not message rows
  ASSERT_NE(snapshot.find("a"), nullptr);
  EXPECT_THAT(*snapshot.find("a"),
              UnorderedElementsAre(model::Reaction{"bob", "👍", 5}, model::Reaction{"me", "❤️", std::nullopt}));
  // The reaction's time is part of its value.
  EXPECT_FALSE(snapshot.find("a")->contains(model::Reaction{"bob", "👍", 7}));
  ASSERT_NE(snapshot.find("b"), nullptr);  // an entry without reactions
  EXPECT_TRUE(snapshot.find("b")->empty());
  EXPECT_EQ(snapshot.find("p"), nullptr);
  EXPECT_EQ(snapshot.find("c"), nullptr);

  // A later row of the same message replaces the earlier entry; IDs of every
  // length are found among many.
  std::vector<Row> rows;
  // The IDs are i % 40 times 'x' and then i: 0 gives "0", 1 gives "x1", 41 gives "x41". The number
  // keeps them distinct, while lengths run from 1 to 42 and many share a start.
  for (int i = 0; i < 300; ++i) {
    rows.push_back(Row::message(Text(std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i), "ann", kT0), {}));
  }
  // "x1" is already the ID for i = 1, so 301 rows leave 300 entries.
  ChatMessage again = Text("x1", "ann", kT0);
  again.reactions = {{"ann", "😂", 1}};
  rows.push_back(Row::message(again, {}));
  auto many = ReactionSnapshot(rows);
  EXPECT_EQ(many.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_NE(many.find(std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i)), nullptr) << i;
  }
  EXPECT_THAT(*many.find("x1"), UnorderedElementsAre(model::Reaction{"ann", "😂", 1}));
  // A bare "x" starts many of the IDs but equals none of them, so a match on a prefix would show
  // here.
  EXPECT_EQ(many.find("x"), nullptr);
  ReactionSnapshot copy = many;  // a copy keeps its own IDs
  // The source is emptied before the copy is searched, so the copy has to find "x1" in a buffer of
  // its own.
  many = ReactionSnapshot();
  EXPECT_EQ(many.find("x1"), nullptr);
  EXPECT_NE(copy.find("x1"), nullptr);
}

}  // namespace
}  // namespace app::chat
