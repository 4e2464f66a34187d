// Receipts on their own, over scripted functions: the order in which a
// receipt's events, its ack and a retry answer happen, and the read receipt
// that the account's settings turn into "read-self".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/receipt.h"

namespace kolvanic::internal {
namespace {

using ::testing::ElementsAre;
using binary::Node;
using types::JID;

const JID kOwn{"1", 0, 0, 0, std::string(types::DefaultUserServer)};
const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
const JID kContact{"2", 0, 0, 0, std::string(types::DefaultUserServer)};

// Records what the receipts do, in order; handlers fail for the senders in `failFor`.
struct Recorder {
  // Events, acks, refusals and retry answers share this one list, so comparing it checks their
  // order too; sent nodes go to `sent` instead.
  std::vector<std::string> steps;
  std::vector<std::string> failFor;
  std::string readReceipts = "all";
  std::vector<Node> sent;

  // The functions capture this, so the Recorder must stay in place and outlive the Receipts made
  // from it; the tests declare it first.
  Receipts Make() {
    return Receipts(
        [this](const platform::Context&) {
          types::PrivacySettings s;
          s.ReadReceipts = readReceipts;
          return s;
        },
        [this](const platform::Context&, const Node& node) -> platform::Result<std::string> {
          sent.push_back(node);
          return std::string("bytes");
        },
        [](const Node& node) {
          // A group's sender is its "participant"; in other chats the sender is the chat itself,
          // which is why kContact's events name user 2.
          types::MessageSource source;
          auto ag = node.AttrGetter();
          source.Chat = ag.JID("from");
          source.IsGroup = source.Chat.Server == types::GroupServer;
          source.Sender = ag.OptionalJIDOrEmpty("participant");
          if (!source.IsGroup) source.Sender = source.Chat;
          return std::pair{source, ag.Error()};
        },
        [this](const events::Event& event) {
          const auto& receipt = std::get<events::Receipt>(event);
          steps.push_back("event " + receipt.MessageSource.Sender.User + " " + receipt.MessageIDs.front());
          // True means the handler failed, the opposite of the success status that a client's
          // handler returns.
          return std::find(failFor.begin(), failFor.end(), receipt.MessageSource.Sender.User) != failFor.end();
        },
        [this](const platform::Context&, const Node& node) {
          // The ack has two stages: this call comes before the events, and the returned function
          // runs after them with a pointer to the outcome. A null pointer counts as no failure.
          steps.push_back("ack step for " + node.AttrGetter().OptionalString("id"));
          return [this](const bool* failed) { steps.push_back(failed && *failed ? "no ack" : "ack"); };
        },
        [this](const platform::Context&, const Node&, int code) { steps.push_back("refused " + std::to_string(code)); },
        [this](const platform::Context&, const events::Receipt& receipt, const Node&) {
          steps.push_back("retry answer " + receipt.MessageIDs.front());
        },
        util::log::Noop());
  }
};

Node Receipt(binary::AttrMap attrs, std::vector<Node> children = {}) {
  // Overwrites a time given in attrs, so no row fails for lack of "t"; the row without an ID is
  // refused for that alone.
  attrs["t"] = std::string("1700000000");
  binary::NodeContent content;
  // Moved in only when there are children; otherwise the content stays at its default.
  if (!children.empty()) content = std::move(children);
  return Node{"receipt", std::move(attrs), std::move(content)};
}

Node User(const std::string& user) {
  return Node{"user", {{"jid", JID{user, 0, 0, 0, std::string(types::DefaultUserServer)}}, {"t", std::string("1")}}, {}};
}

TEST(Receipts, EventsAcksAndRetryAnswersInOrder) {
  struct Row {
    std::string name;
    Node node;
    // Users, not messages: "6" fails one of the three events of the grouped row, the event for 7
    // still follows, and the ack is withheld.
    std::vector<std::string> failFor;
    std::vector<std::string> steps;
  };
  const std::vector<Row> rows = {
      {"plain", Receipt({{"from", kContact}, {"id", std::string("A")}}), {}, {"ack step for A", "event 2 A", "ack"}},
      {"a failed handler keeps the ack",
       Receipt({{"from", kContact}, {"id", std::string("A")}}),
       {"2"},
       {"ack step for A", "event 2 A", "no ack"}},
      {"grouped: one event per user, one ack after all of them",
       Receipt({{"from", kGroup}, {"id", std::string("G")}},
               {Node{"participants", {{"key", std::string("K1")}}, std::vector<Node>{User("5"), User("6")}},
                Node{"participants", {{"key", std::string("K2")}}, std::vector<Node>{User("7")}}}),
       {"6"},
       {"ack step for G", "event 5 K1", "event 6 K1", "event 7 K2", "no ack"}},
      {"retry: the answer starts first and acks itself",
       Receipt({{"from", kContact}, {"id", std::string("R")}, {"type", std::string("retry")}}),
       {},
       {"retry answer R", "event 2 R"}},
      {"unparsable: refused without an event", Receipt({{"from", kContact}}), {}, {"refused 487"}},
      {"grouped without participants is unparsable",
       Receipt({{"from", kGroup}, {"id", std::string("G")}}),
       {},
       {"refused 487"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Recorder for each row keeps the steps of earlier rows out of the comparison.
    Recorder rec;
    rec.failFor = row.failFor;
    auto receipts = rec.Make();
    receipts.Handle(platform::Background(), row.node);
    // Compared right after Handle returns, so the steps must have happened within that call.
    EXPECT_EQ(rec.steps, row.steps);
  }
}

TEST(Receipts, ReadReceiptsOffOrAChannelSendReadSelf) {
  const JID channel{"9", 0, 0, 0, std::string(types::NewsletterServer)};
  struct Row {
    std::string readReceipts;
    JID chat;
    std::string type;
  };
  // Channels give "read-self" even when the setting is "all"; a contact does so when it is "none".
  for (const auto& row : {Row{"all", kContact, "read"}, Row{"none", kContact, "read-self"},
                          Row{"all", channel, "read-self"}}) {
    Recorder rec;
    rec.readReceipts = row.readReceipts;
    auto receipts = rec.Make();
    ASSERT_TRUE(receipts.MarkRead(platform::Background(), {"A"}, types::Time{}, row.chat, {}));
    // Must hold before sent[0] is read. MarkRead's own success doesn't show that exactly one node
    // went out.
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].AttrGetter().OptionalString("type"), row.type) << row.readReceipts;
  }
}

}  // namespace
}  // namespace kolvanic::internal
