// Receipts through the client connected to the test service: incoming
// receipt nodes as the events and acks they give, and the read receipts
// MarkRead sends.
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic::receipt_tests {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using types::JID;

const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};
// Device 0 leaves no trace in the text: Dev("5", 0) is expected as "5@zdr", Dev("5", 1) as
// "5:1@zdr".
JID Dev(const std::string& user, uint16_t device) {
  return JID{user, 0, device, 0, std::string(types::ZedadoradServer)};
}

// "<tag> k=v k=v ..." in attribute order, and the children the same way in brackets.
std::string Full(const Node& n) {
  std::string s = n.Tag;
  // Attributes come in the iteration order of Attrs, and the expected strings count on that order
  // being by key: class, error, id, recipient, to, type.
  for (const auto& [k, v] : n.Attrs) s += " " + k + "=" + binary::ValueText(v);
  const auto children = n.GetChildren();
  // A node without children ends after its attributes, so no empty brackets appear in an expected
  // string. A list holding B and C gives "list [item id=B, item id=C]".
  if (!children.empty()) {
    s += " [";
    for (size_t i = 0; i < children.size(); ++i) s += (i ? ", " : "") + Full(children[i]);
    s += "]";
  }
  return s;
}

// The handler registered in SetUp turns receipt events into lines of noted_, while the service
// keeps the stanzas the client sent. The table tests take a count before they send, then compare
// what was added since, which lets many rows share one connection.
class ReceiptTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // Options and handler are set before the login, so they are in place when the first node
    // arrives.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    client_->AddEventHandlerWithSuccessStatus([this](const events::Event& e) { return note(e); });
    ConnectAndLogIn();
  }

  // The stanzas sent since `from` but queries, in full.
  std::vector<std::string> StanzasFrom(size_t from) {
    std::vector<std::string> out;
    auto all = service_.Stanzas();
    for (size_t i = from; i < all.size(); ++i) out.push_back(Full(all[i]));
    return out;
  }
  // Waits until the client handled everything sent before: a "status" node
  // from another user is queued behind it and acked once it is done; then
  // until `want` more stanzas went out. Gives the stanzas since `from`
  // without the probe's ack.
  std::vector<std::string> SettleFrom(size_t from, size_t want) {
    // The counter gives each probe of a fixture its own ID, so the ack of an earlier row's probe
    // can't be taken for this one.
    const std::string id = "probe-" + std::to_string(++probes_);
    Send(Node{"status", {{"from", Dev("900", 0)}, {"id", id}, {"t", std::string("1700000100")}}, {}});
    std::vector<std::string> out;
    // A timeout is recorded as a failure but doesn't end the test; the caller still gets what was
    // seen last, and its comparison shows the difference.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          // Read afresh on each poll, since the erasure below takes the probe's ack out of the
          // list.
          out = StanzasFrom(from);
          // The space after the ID ends it: without it "id=probe-1" would also match
          // "id=probe-10". This relies on another attribute following the ID in the ack.
          const bool probed =
              std::erase_if(out, [&](const std::string& s) { return s.find("id=" + id + " ") != std::string::npos; });
          // Both conditions are needed: the ack of the probe alone doesn't show that the awaited
          // answers went out. With `want` 0 the probe's ack is enough, and stanzas beyond `want`
          // are kept, so a surplus answer fails the comparison.
          return probed && out.size() >= want;
        },
        "the probe was acked and the answers went out"));
    return out;
  }

  // The receipts the handlers saw: "<type>|<chat>|<sender>|<ids>|<unix s>|<recipient>".
  std::vector<std::string> NotedFrom(size_t from) {
    std::lock_guard lock(notedMu_);
    return {noted_.begin() + std::min(from, noted_.size()), noted_.end()};
  }
  size_t NotedCount() {
    std::lock_guard lock(notedMu_);
    return noted_.size();
  }

  // Atomic because the test sets it while the client's handler reads it in note().
  std::atomic<bool> failReceipts_{false};

 private:
  // Returning true means handled. Events other than receipts pass as handled, so failReceipts_
  // affects receipts alone.
  bool note(const events::Event& e) {
    const auto* r = std::get_if<events::Receipt>(&e);
    if (!r) return true;
    std::string ids;
    for (const auto& id : r->MessageIDs) ids += (ids.empty() ? "" : ",") + id;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(r->Timestamp.time_since_epoch()).count();
    std::lock_guard lock(notedMu_);
    // Recorded before the status is returned, so a receipt whose handler fails still shows up
    // among the expected events.
    noted_.push_back(r->Type.value + "|" + r->MessageSource.Chat.String() + "|" + r->MessageSource.Sender.String() +
                     "|" + ids + "|" + std::to_string(secs) + "|" + r->MessageSender.String());
    return !failReceipts_;
  }

  std::mutex notedMu_;
  std::vector<std::string> noted_;  // guarded by notedMu_
  int probes_ = 0;
};

Node Item(const std::string& id) { return Node{"item", {{"id", id}}, {}}; }

TEST_F(ReceiptTest, IncomingReceiptTable) {
  struct Row {
    std::string name;
    Node node;
    bool handlerFails;
    std::vector<std::string> events;
    // An empty list means that no ack may go out: SettleFrom then waits for the probe alone.
    std::vector<std::string> stanzas;
  };
  const std::string t = "1700000001";
  const JID from = Dev("5", 1);
  const std::vector<Row> rows = {
      {"list items after the main ID; items without a text ID and other tags skipped",
       Node{"receipt", {{"from", from}, {"id", std::string("A")}, {"t", t}, {"type", std::string("read")}},
            std::vector<Node>{Node{"list",
                                   {},
                                   std::vector<Node>{Item("B"), Node{"item", {}, {}},
                                                     Node{"item", {{"id", Dev("7", 0)}}, {}},
                                                     Node{"other", {{"id", std::string("X")}}, {}}, Item("C")}}}},
       false,
       {"read|5@zdr|5:1@zdr|A,B,C|1700000001|"},
       {"ack class=receipt id=A to=5:1@zdr type=read"}},
      {"two children: only the main ID",
       Node{"receipt", {{"from", from}, {"id", std::string("A2")}, {"t", t}},
            std::vector<Node>{Node{"list", {}, std::vector<Node>{Item("B")}}, Node{"other", {}, {}}}},
       false,
       {"|5@zdr|5:1@zdr|A2|1700000001|"},
       {"ack class=receipt id=A2 to=5:1@zdr"}},
      {"recipient and a time of 0",
       Node{"receipt", {{"from", from}, {"id", std::string("A3")}, {"t", std::string("0")},
                        {"recipient", Dev("8", 0)}, {"type", std::string("played")}}, {}},
       false,
       {"played|5@zdr|5:1@zdr|A3|0|8@zdr"},
       {"ack class=receipt id=A3 recipient=8@zdr to=5:1@zdr type=played"}},
      {"missing t", Node{"receipt", {{"from", from}, {"id", std::string("B1")}}, {}}, false, {},
       {"ack class=receipt error=487 id=B1 to=5:1@zdr"}},
      {"missing id", Node{"receipt", {{"from", from}, {"t", t}, {"type", std::string("read")}}, {}}, false, {},
       {"ack class=receipt error=487 to=5:1@zdr type=read"}},
      {"grouped: one event per user, a user without jid skipped",
       Node{"receipt", {{"from", kGroup}, {"id", std::string("G1")}, {"type", std::string("read")}},
            std::vector<Node>{
                Node{"participants",
                     {{"key", std::string("K1")}},
                     std::vector<Node>{Node{"user", {{"jid", Dev("5", 1)}, {"t", std::string("10")}}, {}},
                                       Node{"user", {{"t", std::string("11")}}, {}}}},
                Node{"participants",
                     {{"key", std::string("K2")}},
                     std::vector<Node>{Node{"user", {{"jid", Dev("6", 0)}, {"t", std::string("12")}}, {}},
                                       Node{"odd", {}, {}},
                                       Node{"user", {{"jid", Dev("7", 3)}, {"t", std::string("13")}}, {}}}}}},
       false,
       {"read|123-456@g.ombrix.net|5:1@zdr|K1|10|", "read|123-456@g.ombrix.net|6@zdr|K2|12|",
        "read|123-456@g.ombrix.net|7:3@zdr|K2|13|"},
       {"ack class=receipt id=G1 to=123-456@g.ombrix.net type=read"}},
      {"grouped without participants",
       Node{"receipt", {{"from", kGroup}, {"id", std::string("G2")}, {"t", t}}, std::vector<Node>{Node{"list", {}, {}}}},
       false, {}, {"ack class=receipt error=487 id=G2 to=123-456@g.ombrix.net"}},
      {"a failing handler suppresses the ack",
       Node{"receipt", {{"from", from}, {"id", std::string("F1")}, {"t", t}}, {}}, true,
       {"|5@zdr|5:1@zdr|F1|1700000001|"}, {}},
      {"a failing handler of one grouped entry suppresses the whole ack",
       Node{"receipt", {{"from", kGroup}, {"id", std::string("F2")}},
            std::vector<Node>{Node{"participants", {{"key", std::string("K3")}},
                                   std::vector<Node>{Node{"user", {{"jid", Dev("5", 0)}, {"t", std::string("5")}}, {}}}}}},
       true, {"|123-456@g.ombrix.net|5@zdr|K3|5|"}, {}},
      {"retry: dispatched; acked once its handling ends",
       Node{"receipt", {{"from", from}, {"id", std::string("R1")}, {"t", t}, {"type", std::string("retry")}},
            std::vector<Node>{Node{"retry", {{"id", std::string("R1")}, {"t", t}, {"count", std::string("1")}}, {}}}},
       false,
       {"retry|5@zdr|5:1@zdr|R1|1700000001|"},
       {"ack class=receipt id=R1 to=5:1@zdr type=retry"}},
  };
  // Rows run on one client, so the log counts at the end add up over the whole table.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    failReceipts_ = row.handlerFails;
    // Taken before Send, or the answer to this row could already be counted and would be missed.
    const size_t stanzas = service_.Stanzas().size();
    const size_t noted = NotedCount();
    Send(row.node);
    // Settling comes first: NotedFrom doesn't wait, so the events are complete only once the probe
    // has been acked.
    EXPECT_EQ(SettleFrom(stanzas, row.stanzas.size()), row.stanzas);
    EXPECT_EQ(NotedFrom(noted), row.events);
  }
  // The rows without t, without id and the group receipt G2 without participants; these are also
  // the rows acked with error 487.
  EXPECT_EQ(LogCount("Failed to parse receipt"), 3u);
  EXPECT_EQ(LogCount("Failed to parse user node"), 1u);
  // The "odd" child in G1's second participants node; the user after it is still reported.
  EXPECT_EQ(LogCount("Unexpected node in grouped receipt participants"), 1u);
}

TEST_F(ReceiptTest, MarkReadNodeTable) {
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    JID chat;
    JID sender;
    // Holds no type or one: empty takes the call without a type argument, otherwise row.type[0] is
    // passed.
    std::vector<types::ReceiptType> type;
    std::string want;
  };
  // Among the rows below, a participant is expected for kGroup alone, and "read-self" for this
  // channel alone.
  const JID channel{"99", 0, 0, 0, std::string(types::NewsletterServer)};
  const JID pn{"555", 0, 0, 0, std::string(types::DefaultUserServer)};
  const JID lid{"777", 0, 0, 0, std::string(types::HiddenUserServer)};
  const std::vector<Row> rows = {
      {"one ID in a one-to-one chat", {"A"}, Dev("5", 0), {}, {}, "receipt id=A t=1700000050 to=5@zdr type=read"},
      {"further IDs in a list, in order",
       {"A", "B", "C"},
       Dev("5", 0),
       {},
       {},
       "receipt id=A t=1700000050 to=5@zdr type=read [list [item id=B, item id=C]]"},
      {"group sender without its device", {"A"}, kGroup, Dev("6", 4), {},
       "receipt id=A participant=6@zdr t=1700000050 to=123-456@g.ombrix.net type=read"},
      {"no participant in a one-to-one chat", {"A"}, Dev("5", 0), Dev("5", 4), {},
       "receipt id=A t=1700000050 to=5@zdr type=read"},
      {"nor on the phone-number server", {"A"}, pn, pn, {}, "receipt id=A t=1700000050 to=555@s.ombrix.net type=read"},
      {"nor on the lid server", {"A"}, lid, lid, {}, "receipt id=A t=1700000050 to=777@lid type=read"},
      {"channels read for the user only", {"A"}, channel, {}, {},
       "receipt id=A t=1700000050 to=99@newsletter type=read-self"},
      {"an explicit type", {"A"}, Dev("5", 0), {}, {types::ReceiptTypePlayed},
       "receipt id=A t=1700000050 to=5@zdr type=played"},
  };
  // This is 1'700'000'050 seconds after the epoch, which the rows expect as t=1700000050.
  const auto at = std::chrono::system_clock::time_point(1'700'000'050s);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = service_.Stanzas().size();
    platform::Status st;
    if (row.type.empty()) {
      st = client_->MarkRead(platform::Background(), row.ids, at, row.chat, row.sender);
    } else {
      st = client_->MarkRead(platform::Background(), row.ids, at, row.chat, row.sender, {row.type[0]});
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // The wait must succeed before back() is read, or the last stanza would still be that of the
    // row before.
    ASSERT_TRUE(service_.WaitForStanzas(before + 1));
    EXPECT_EQ(Full(service_.Stanzas().back()), row.want);
  }

  const size_t before = service_.Stanzas().size();
  // Refused by a returned error, unlike the call with two types below, which throws.
  auto none = client_->MarkRead(platform::Background(), {}, at, Dev("5", 0), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no message IDs specified");
  EXPECT_THROW((void)client_->MarkRead(platform::Background(), {"A"}, at, Dev("5", 0), {},
                                       {types::ReceiptTypeRead, types::ReceiptTypeReadSelf}),
               std::logic_error);
  // Shows that neither call sent a stanza: the probe's ack is removed and nothing else may remain.
  EXPECT_EQ(SettleFrom(before, 0), std::vector<std::string>{});
}

TEST_F(ReceiptTest, MarkReadReportsASendFailure) {
  // The arguments below are those of a call that succeeds in the table above, so the missing
  // connection alone accounts for the error.
  client_->Disconnect();
  auto st = client_->MarkRead(platform::Background(), {"A"}, std::chrono::system_clock::time_point(1'700'000'050s),
                              Dev("5", 0), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), ErrNotConnected)) << st.error().Text();
}

}  // namespace
}  // namespace kolvanic::receipt_tests
