// Received message nodes end to end: a client on a real key store, connected
// to the fake service, gets nodes built around a Signal peer's ciphertexts;
// the tests read the events and the stanzas the client sent back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/log/context_logger.h"

namespace kolvanic {
namespace {

using binary::Node;
using store::sqlstore::testing::Zdr;
using testing::SignalPeer;
using types::JID;

const JID kGroup{"123-456", 0, 0, 0, std::string(types::GroupServer)};

// A version 3 plaintext: a transport carrying a consumer text.
std::string TransportWithText(const std::string& text) {
  // Built from the inside out: the consumer text is marshalled into the application message, and
  // that into the transport. A failed Marshal is recorded by its EXPECT, and value_or then puts an
  // empty SubProtocol in its place, so the helper still returns a string instead of reading a
  // missing value.
  OXConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  OXMsgApplication::MessageApplication app;
  auto sub = proto::bastionutil::Marshal(consumer, 1);
  EXPECT_TRUE(sub.has_value());
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() = sub.value_or(OXCommon::SubProtocol{});
  auto wrapped = proto::bastionutil::Marshal(app, 2);
  EXPECT_TRUE(wrapped.has_value());
  OXMsgTransport::MessageTransport transport;
  *transport.mutable_payload()->mutable_applicationpayload() = wrapped.value_or(OXCommon::SubProtocol{});
  return transport.SerializeAsString();
}

// A version 3 text that an own device sent to `destination`.
std::string TransportTo(const std::string& text, const std::string& destination) {
  // Parses the finished text transport again and adds the destination, so the result differs from
  // TransportWithText(text) in that one field. Setting the field to an empty string would still
  // create the dsm part, which is why a caller wanting no destination calls TransportWithText
  // itself.
  OXMsgTransport::MessageTransport transport;
  EXPECT_TRUE(transport.ParseFromString(TransportWithText(text)));
  transport.mutable_protocol()->mutable_integral()->mutable_dsm()->set_destinationjid(destination);
  return transport.SerializeAsString();
}

// Tests note how many stanzas and events there are, send a node, wait with SettleFrom and compare
// what was added since. SettleFrom does the waiting, so events are read after it; NotedFrom on its
// own returns at once with whatever has arrived.
class ReceiveTest : public testing::KeyStoreServiceTest {
 protected:
  // The key store is put in place before the client is made, and the option and the handler are
  // set before connecting, so the first node received already meets both.
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(Zdr("1", 2)));
    MakeClient();
    // With this option maybeDeferredAck holds an ack back until the handlers are done. The tests
    // expect that order unless they turn it off themselves.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    client_->AddEventHandlerWithSuccessStatus([this](const events::Event& e) { return note(e); });
    ConnectAndLogIn();
  }

  // Device 1 of the user, so "200" sends as 200:1@zdr.
  std::unique_ptr<SignalPeer> Peer(const std::string& user) { return Peer(Zdr(user, 1)); }
  // Makes a peer with keys of its own and opens its session from the client's bundle, so its first
  // child is a pre-key message. Two calls with one JID give two identities at the same address.
  // The result is null when the peer could not be made, which is why tests assert it before use.
  // EXPECT is used because gtest's fatal assertions need a function returning void.
  std::unique_ptr<SignalPeer> Peer(const JID& jid) {
    auto p = SignalPeer::New(jid);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    if (!p) return nullptr;
    auto bundle = service_.Bundle(Self());  // from the keys the client uploaded
    EXPECT_TRUE(bundle.has_value()) << bundle.error().Text();
    if (bundle) {
      EXPECT_TRUE((*p)->StartSession(Self(), bundle->get()).has_value());
    }
    return std::move(*p);
  }
  // Dereferences the ID, so the device must already have one.
  JID Self() const { return *device_->ID(); }

  // The peer's "enc" child of a version 3 text.
  Node Enc(SignalPeer& peer, const std::string& text) {
    // Each call encrypts anew and moves the peer's session on, so children should be made in the
    // order they are to be received.
    auto n = peer.EncryptDM(Self(), TransportWithText(text), 3, false);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(Node{});
  }
  // The client answers once so that the peer's later children are "msg".
  void Answer(SignalPeer& peer) {
    // Encrypts straight from the client's device store, past the service, so the reply adds
    // nothing to Stanzas(). The client must already hold a session with the peer, which means a
    // message from it has to be handled first. Once the peer decrypts the reply its session counts
    // as confirmed, and it stops sending pre-key messages.
    auto reply = SignalPeer::Over(device_)->EncryptDM(peer.JID(), "ack");
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    ASSERT_TRUE(peer.DecryptDM(Self(), *reply).has_value());
  }

  static Node Message(const JID& from, const std::string& id, std::vector<Node> children,
                      std::optional<JID> participant = std::nullopt) {
    return testing::FakeService::Message(from, id, std::move(children), std::move(participant));
  }

  // The non-query stanzas the client sent, as "ack <class> <id>[ error=<code>]"
  // or "receipt <id>[ type=<type>]".
  std::vector<std::string> Stanzas() {
    std::vector<std::string> out;
    for (const auto& n : service_.Stanzas()) {
      // A stanza of another tag is listed as the bare tag, so an unexpected one still upsets the
      // comparison.
      std::string s = n.Tag;
      if (n.Tag == "ack") {
        s += " " + testing::Attr(n, "class") + " " + testing::Attr(n, "id");
        if (n.Attrs.contains("error")) s += " error=" + testing::Attr(n, "error");
      } else if (n.Tag == "receipt") {
        s += " " + testing::Attr(n, "id");
        if (n.Attrs.contains("type")) s += " type=" + testing::Attr(n, "type");
      }
      out.push_back(s);
    }
    return out;
  }

  // Waits until the client handled everything sent before: a "status" node
  // from another user is queued behind it and acked once it is done. Gives
  // the stanzas sent since `from`, without the probe's ack.
  std::vector<std::string> SettleFrom(size_t from) {
    // A fresh id for each call, so the ack of an earlier probe cannot end this wait.
    const std::string id = "probe-" + std::to_string(++probes_);
    Send(Node{"status", {{"from", Zdr("900", 0)}, {"id", id}, {"t", std::string("1700000100")}}, {}});
    const std::string probeAck = "ack status " + id;
    std::vector<std::string> got;
    // `got` keeps the last list polled, the one in which the ack was found, and the result is cut
    // from that same list. On a timeout the failure is recorded and the caller still gets what had
    // arrived.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          got = Stanzas();
          return std::find(got.begin(), got.end(), probeAck) != got.end();
        },
        "the probe was acked"));
    // The clamp keeps the iterator in range when fewer than `from` stanzas are there.
    std::vector<std::string> out(got.begin() + std::min(from, got.size()), got.end());
    // Removes by prefix rather than by this probe's id, since a low `from` takes in earlier probes
    // too: the third SettleFrom(0) of a test sees the acks of probe-1, probe-2 and probe-3.
    std::erase_if(out, [](const std::string& s) { return s.starts_with("ack status probe-"); });
    return out;
  }

  // What reached the handlers since `from`: "DV <id>" or
  // "Undecryptable <id> unavailable=<0|1> <type> <fail mode>".
  std::vector<std::string> NotedFrom(size_t from) {
    // The handler may run on a thread of the client, so the copy is made under the lock.
    std::lock_guard lock(notedMu_);
    return {noted_.begin() + std::min(from, noted_.size()), noted_.end()};
  }
  size_t NotedCount() {
    std::lock_guard lock(notedMu_);
    return noted_.size();
  }

  // The handler reports failure for this many more DVMessage events.
  std::atomic<int> failNext_{0};
  // The handler throws for this many more DVMessage events.
  std::atomic<int> throwNext_{0};
  // Run inside the handler for each DVMessage (for ordering checks).
  std::function<void()> onDV_;

 private:
  // The handler's answer to the client: true for success, false for a reported failure, or an
  // exception. An event is noted in each of these cases, so a message whose handler failed still
  // shows up in NotedFrom.
  bool note(const events::Event& e) {
    std::string text;
    bool ok = true;
    if (const auto* dv = std::get_if<events::DVMessage>(&e)) {
      text = "DV " + dv->Info.ID;
      // Called without notedMu_ held and before the event is noted, so the hook may read the noted
      // events without locking the mutex twice.
      if (onDV_) onDV_();
      // Counts down one event at a time: with failNext_ at 1 the first message fails and the next
      // succeeds.
      if (failNext_ > 0) {
        --failNext_;
        ok = false;
      }
      if (throwNext_ > 0) {
        --throwNext_;
        {
          // Noted here because the throw below skips the common path at the end of the function.
          std::lock_guard lock(notedMu_);
          noted_.push_back(text);
        }
        throw std::runtime_error("no room for it");
      }
    } else if (const auto* c = std::get_if<events::IdentityChange>(&e)) {
      // `implicit` marks a change learnt from a message; the new-identity test expects that form.
      text = "IdentityChange " + c->JID.String() + (c->Implicit ? " implicit" : "");
    } else if (const auto* u = std::get_if<events::UndecryptableMessage>(&e)) {
      text = "Undecryptable " + u->Info.ID + " unavailable=" + (u->IsUnavailable ? "1" : "0") + " " +
             u->UnavailableType + " " + u->DecryptFailMode;
    } else {
      // Other events succeed without being noted, so events of the connection do not shift the
      // expected lists.
      return true;
    }
    std::lock_guard lock(notedMu_);
    noted_.push_back(text);
    return ok;
  }

  // Guards noted_ alone. The two failure counters are atomic instead, being set by the test and
  // counted down in the handler.
  std::mutex notedMu_;
  std::vector<std::string> noted_;  // guarded by notedMu_
  int probes_ = 0;
};

// The rows share one client and one peer, so their order matters and the session carries over from
// row to row. Children that are encrypted but never decrypted, such as "two" in H1, leave gaps in
// the peer's chain; Signal keeps the keys of skipped messages, so later rows still decrypt.
TEST_F(ReceiveTest, DecryptionTable) {
  auto peer = Peer("200");
  ASSERT_TRUE(peer);
  const JID from = peer->JID();
  // Gives the peer a sender key to encrypt with in the group rows; as the client lacks it, those
  // children fail to decrypt.
  ASSERT_TRUE(peer->DistributionMessage(kGroup).has_value());  // the client never gets it
  struct Row {
    std::string name;
    // A function rather than a ready node, so the children are encrypted when their row is sent
    // and not while the table is built.
    std::function<Node()> node;
    std::vector<std::string> events;
    std::vector<std::string> stanzas;
    // How many message events of this row the handler fails, and below how many it throws on.
    int failHandlers = 0;
    int throwingHandlers = 0;
  };
  const std::vector<Row> rows = {
      {"unavailable alone",
       [&] { return Message(from, "U1", {Node{"unavailable", {{"type", std::string("view_once")}}, {}}}); },
       {"Undecryptable U1 unavailable=1 view_once "},
       {"ack message U1"}},
      {"no enc child", [&] { return Message(from, "N1", {Node{"other", {}, {}}}); }, {}, {"ack message N1 error=488"}},
      {"enc child without type",
       [&] {
         // The child cannot be decrypted without a type, yet it counts as an encrypted child: the
         // node gets a receipt, where N1, with no "enc" child, gets error 488.
         return Message(from, "T1", {Node{"enc", {{"v", std::string("3")}}, binary::Bytes{"x"}}});
       },
       {},
       {"receipt T1 type=inactive"}},
      // The session's first message; "available" was never sent.
      {"good pre-key message beside unavailable",
       [&] {
         // An "unavailable" child is reported only when no encrypted child stands beside it, so
         // there is just the message event here.
         return Message(from, "P1", {Node{"unavailable", {}, {}}, Enc(*peer, "hello")});
       },
       {"DV P1"},
       {"receipt P1 type=inactive"}},
      {"version 3 bytes that are not a transport",
       [&] {
         // Encryption does not look at the content, so these bytes decrypt well and fail only when
         // parsed: each 0xff announces a further byte of a protobuf tag that never ends. The
         // answer is error 491 and not a retry, because sending the same content again would not
         // help.
         auto child = peer->EncryptDM(Self(), std::string("\xff\xff\xff", 3), 3, false);
         EXPECT_TRUE(child.has_value());
         return Message(from, "B1", {child.value_or(Node{})});
       },
       {},
       {"ack message B1 error=491"}},
      {"version 2 is not handled yet",
       [&] {
         // Decryption itself succeeds, or an Undecryptable event would be expected; the plaintext
         // gives no event and the answer is the 491 of B1.
         auto child = peer->EncryptDM(Self(), "old format", 2, true);
         EXPECT_TRUE(child.has_value());
         return Message(from, "V2", {child.value_or(Node{})});
       },
       {},
       {"ack message V2 error=491"}},
      {"unknown version keeps the receipt",
       [&] {
         // An unknown version hands nothing over either, but is not counted as a payload that
         // failed to decode, so the receipt goes out where version 2 gets 491.
         auto child = peer->EncryptDM(Self(), "later", 9, true);
         EXPECT_TRUE(child.has_value());
         return Message(from, "V9", {child.value_or(Node{})});
       },
       {},
       {"receipt V9 type=inactive"}},
      // The second child is never handed over and nothing is answered.
      {"handler fails on the first of two children",
       [&] { return Message(from, "H1", {Enc(*peer, "one"), Enc(*peer, "two")}); },
       {"DV H1"},
       {},
       1},
      // A handler that throws while storing the message has not stored it.
      {"handler throws on the message",
       [&] { return Message(from, "X1", {Enc(*peer, "thrown")}); },
       {"DV X1"},
       {},
       0,
       1},
      {"undecryptable child",
       [&] {
         // The "hide" given here comes back as the fail mode of the event. The expected text has
         // two spaces before it because the unavailable type between them is empty. The good child
         // after it gives no event, since a failed decryption that is no duplicate ends the
         // handling of the node.
         Node bad = testing::FakeService::EncChild(
             Node{"enc", {{"v", std::string("3")}, {"type", std::string("msg")}}, binary::Bytes{"not a signal message"}},
             1, "hide");
         return Message(from, "D1", {bad, Enc(*peer, "never")});
       },
       {"Undecryptable D1 unavailable=0  hide"},
       {"receipt D1 type=retry", "ack message D1"}},
      {"sender-key child alone without the sender key",
       [&] {
         // With no one-to-one child before it, the failed group child is reported with
         // unavailable=1; compare G2.
         auto child = peer->EncryptGroup(kGroup, TransportWithText("all"), 3, false);
         EXPECT_TRUE(child.has_value());
         return Message(kGroup, "G1", {child.value_or(Node{})}, from);
       },
       {"Undecryptable G1 unavailable=1  "},
       {"receipt G1 type=retry", "ack message G1"}},
      {"direct child before the sender-key child",
       [&] {
         // The direct child is decrypted and handed over first, so the failure that follows is
         // reported with unavailable=0. The node is still answered with a retry, although one of
         // its children was handled.
         auto child = peer->EncryptGroup(kGroup, TransportWithText("all"), 3, false);
         EXPECT_TRUE(child.has_value());
         return Message(kGroup, "G2", {Enc(*peer, "direct"), child.value_or(Node{})}, from);
       },
       {"DV G2", "Undecryptable G2 unavailable=0  "},
       {"receipt G2 type=retry", "ack message G2"}},
      {"sender-key child outside a group is not handled",
       [&] {
         // The same kind of child as in G1, but "from" is a user and not a group. It is logged and
         // passed over without a decryption attempt, so there is no event and no retry, just the
         // receipt.
         auto child = peer->EncryptGroup(kGroup, TransportWithText("all"), 3, false);
         EXPECT_TRUE(child.has_value());
         return Message(from, "G3", {child.value_or(Node{})});
       },
       {},
       {"receipt G3 type=inactive"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t stanzas = Stanzas().size();
    const size_t noted = NotedCount();
    // Set for every row, also to 0, so a count left unspent by one row cannot reach the next.
    failNext_ = row.failHandlers;
    throwNext_ = row.throwingHandlers;
    Send(row.node());
    // Has to come before NotedFrom: it returns once the node has been handled, and the events are
    // complete only then.
    EXPECT_EQ(SettleFrom(stanzas), row.stanzas);
    EXPECT_EQ(NotedFrom(noted), row.events);
  }
  // Counted over the whole table. G3 accounts for it; G1 and G2 carry the same type in a group and
  // must not add to it.
  EXPECT_EQ(LogCount("Unhandled encrypted message (type skmsg)"), 1u);
  EXPECT_EQ(LogCount("Handler for H1 failed"), 1u);
  EXPECT_EQ(LogCount("Handler for X1 failed"), 1u);
}

// A second copy of a child: with the decrypted-event buffer it is known as
// handled and skipped; without it the copy's keys are gone and it is asked
// for again, never receipted as delivered.
TEST_F(ReceiveTest, DuplicateChildIsSkippedOnlyWhenTheBufferKnowsIt) {
  auto peer = Peer("200");
  ASSERT_TRUE(peer);
  Send(Message(peer->JID(), "F1", {Enc(*peer, "first")}));
  // Besides checking the receipt, this waits until the client holds the session that Answer
  // encrypts with.
  ASSERT_EQ(SettleFrom(0), (std::vector<std::string>{"receipt F1 type=inactive"}));
  Answer(*peer);
  const struct {
    bool buffer;
    std::string id;
    std::vector<std::string> stanzas;
    std::vector<std::string> events;
  } rows[] = {
      {true, "F2", {"receipt F2 type=inactive"}, {"DV F2"}},
      {false, "F3", {"receipt F3 type=retry", "ack message F3"}, {"DV F3", "Undecryptable F3 unavailable=0  "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = row.buffer; });
    // One ciphertext placed twice in the node. The first copy uses up its message key, so the
    // second can be passed over only if the buffer remembers it. F2 therefore ends in a receipt,
    // while F3 has its event from the first copy and a retry from the second.
    const Node child = Enc(*peer, "twice");
    // Makes sure that Answer took effect and the copies are ordinary messages, not pre-key ones.
    ASSERT_EQ(child.AttrGetter().OptionalString("type"), "msg");
    const size_t stanzas = Stanzas().size();
    const size_t noted = NotedCount();
    Send(Message(peer->JID(), row.id, {child, child}));
    EXPECT_EQ(SettleFrom(stanzas), row.stanzas);
    EXPECT_EQ(NotedFrom(noted), row.events);
  }
  EXPECT_EQ(LogCount("Ignoring message F2 from"), 1u);
  EXPECT_EQ(LogCount("Ignoring message F3 from"), 0u);
}

// The whole of the last `tag` stanza: "<tag> k=v k=v ..." in attribute order.
std::string Full(const Node& n) {
  std::string s = n.Tag;
  // ValueText turns values of any kind into text, as an attribute may hold a JID as well as a
  // string.
  for (const auto& [k, v] : n.Attrs) s += " " + k + "=" + binary::ValueText(v);
  return s;
}

// Calls sendAck directly with nodes that were never received, so that only the mapping from node
// to ack is tested. The ack's "to" is the node's "from".
TEST_F(ReceiveTest, AckAttributeTable) {
  const platform::Context ctx = platform::Background();
  struct Row {
    std::string name;
    Node node;
    // 0 means no error, and the ack then has no "error" attribute.
    int code;
    std::string want;
  };
  // This bot has a phone number known to the client. An ack for a message names that number as the
  // recipient (M1), while one for a receipt keeps the bot's own address (R1). The bot 42 has no
  // such number and stays 42@bot even for a message.
  const JID bot = types::NewJID("867051314767696", std::string(types::BotServer));
  const std::vector<Row> rows = {
      {"message: no type, bot recipient mapped",
       Node{"message", {{"id", std::string("M1")}, {"from", kGroup}, {"participant", Zdr("5", 1)},
                        {"recipient", bot}, {"type", std::string("text")}}, {}},
       0, "ack class=message id=M1 participant=5:1@zdr recipient=13135550000@s.ombrix.net to=123-456@g.ombrix.net"},
      {"message with unknown bot and error",
       Node{"message", {{"id", std::string("M2")}, {"from", Zdr("5", 0)},
                        {"recipient", types::NewJID("42", std::string(types::BotServer))}}, {}},
       491, "ack class=message error=491 id=M2 recipient=42@bot to=5@zdr"},
      {"read receipt keeps its type",
       Node{"receipt", {{"id", std::string("R1")}, {"from", Zdr("5", 0)}, {"type", std::string("read")},
                        {"recipient", bot}}, {}},
       0, "ack class=receipt id=R1 recipient=867051314767696@bot to=5@zdr type=read"},
      {"notification with error", Node{"notification", {{"id", std::string("N1")}, {"from", Zdr("5", 0)}}, {}},
       487, "ack class=notification error=487 id=N1 to=5@zdr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Read before sending, so that the wait below is for one stanza more and back() is the ack of
    // this row.
    const size_t before = service_.Stanzas().size();
    ClientTestPeer(*client_).sendAck(ctx, row.node, row.code);
    ASSERT_TRUE(service_.WaitForStanzas(before + 1));
    EXPECT_EQ(Full(service_.Stanzas().back()), row.want);
  }
}

TEST_F(ReceiveTest, MessageReceiptTypeTable) {
  struct Row {
    std::string name;
    bool fromMe;
    std::string type;
    // The value for sendActiveReceipts. It decides only for messages of others: 0 gives type
    // "inactive", 1 gives no type. Own messages are typed "sender", or "peer_msg" when that is the
    // message's type, whatever this value is.
    uint32_t active;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"own message", true, "text", 0, "receipt id=X participant=1:3@zdr to=123-456@g.ombrix.net type=sender"},
      {"own peer message", true, "peer_msg", 1,
       "receipt id=X participant=1:3@zdr to=123-456@g.ombrix.net type=peer_msg"},
      {"before available", false, "text", 0, "receipt id=X participant=1:3@zdr to=123-456@g.ombrix.net type=inactive"},
      {"after available", false, "text", 1, "receipt id=X participant=1:3@zdr to=123-456@g.ombrix.net"},
  };
  // The receipt's "to" and "participant" must come from this node, since the info filled in below
  // has no sender or chat.
  const Node node{"message", {{"id", std::string("X")}, {"from", kGroup}, {"participant", Zdr("1", 3)}}, {}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    types::MessageInfo info;
    info.ID = "X";
    info.IsFromMe = row.fromMe;
    info.Type = row.type;
    // The accessor gives a reference into the client, so the value lasts beyond the row and each
    // row sets its own.
    ClientTestPeer(*client_).sendActiveReceipts() = row.active;
    const size_t before = service_.Stanzas().size();
    ClientTestPeer(*client_).sendMessageReceipt(platform::Background(), info, node);
    ASSERT_TRUE(service_.WaitForStanzas(before + 1));
    EXPECT_EQ(Full(service_.Stanzas().back()), row.want);
  }
}

TEST_F(ReceiveTest, SynchronousAckWaitsForTheHandlersAndIsDroppedOnFailure) {
  // Carries the fixture's sink, so that LogCount sees what is logged through this context.
  const platform::Context ctx = platform::log::WithLogger(
      platform::Background(), platform::log::Logger(sink_, platform::log::Level::kDebug));
  auto node = [](const std::string& id) {
    return Node{"notification", {{"id", id}, {"from", Zdr("5", 0)}}, {}};
  };
  // Returns the step to run after the handlers; it takes a pointer to a flag that says whether
  // they failed.
  auto step = ClientTestPeer(*client_).maybeDeferredAck(ctx, node("S1"));
  // Nothing went out before the step: the probe's ack comes first.
  EXPECT_EQ(SettleFrom(0), std::vector<std::string>{});
  const bool ok = false;
  // The flag tells of failure, so false lets the ack go out.
  step(&ok);
  EXPECT_EQ(SettleFrom(0), (std::vector<std::string>{"ack notification S1"}));

  const bool failed = true;
  ClientTestPeer(*client_).maybeDeferredAck(ctx, node("S2"))(&failed);
  const platform::Context cancelled = platform::WithCancel(ctx);
  cancelled.Cancel();
  // No flag is given here, so the cancelled context alone keeps the ack back.
  ClientTestPeer(*client_).maybeDeferredAck(cancelled, node("S3"))(nullptr);
  // Still just S1 from the very first stanza on: S2 was dropped for the failure and S3 for the
  // cancellation, and each accounts for one of the two log lines below.
  EXPECT_EQ(SettleFrom(0), (std::vector<std::string>{"ack notification S1"}));
  EXPECT_EQ(LogCount("Not sending ack for node"), 2u);
}

TEST_F(ReceiveTest, AsynchronousAckGoesOutBeforeTheHandlersFinish) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = false; });
  auto step = ClientTestPeer(*client_).maybeDeferredAck(platform::Background(), Node{"notification", {{"id", std::string("A1")}, {"from", Zdr("5", 0)}}, {}});
  // The handlers have not finished (the step has not run) and the ack is there.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto s = Stanzas();
        return std::find(s.begin(), s.end(), "ack notification A1") != s.end();
      },
      "the ack went out at once"));
  const bool failed = true;
  // The ack has gone out already, so a reported failure can no longer hold it back.
  step(&failed);
  EXPECT_EQ(LogCount("Not sending ack for node"), 0u);

  // A decrypted message in this mode: the handler sees its event while the
  // receipt is still to come, and the receipt follows.
  auto peer = Peer("200");
  ASSERT_TRUE(peer);
  std::atomic<bool> receiptBeforeHandler{false};
  // Set before the message is sent, since it runs inside the handler. The flag is atomic because
  // the handler writes it and the test reads it.
  onDV_ = [&] {
    auto s = Stanzas();
    receiptBeforeHandler = std::find(s.begin(), s.end(), "receipt AS1 type=inactive") != s.end();
  };
  const size_t before = Stanzas().size();
  Send(Message(peer->JID(), "AS1", {Enc(*peer, "async")}));
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto s = Stanzas();
        return std::find(s.begin() + before, s.end(), "receipt AS1 type=inactive") != s.end();
      },
      "the receipt went out"));
  EXPECT_FALSE(receiptBeforeHandler.load());
}

TEST_F(ReceiveTest, IntakeAnswers) {
  // Unparsable nodes get 487; a status from someone else a plain ack; a
  // newsletter message or status is acked without an event.
  Send(Node{"message", {{"from", Zdr("5", 0)}, {"id", std::string("E1")}}, {}});
  Send(Node{"status", {{"from", Zdr("5", 0)}, {"id", std::string("E2")}, {"t", std::string("1")}}, {}});
  const JID news = types::NewJID("120", std::string(types::NewsletterServer));
  Send(Node{"message", {{"from", news}, {"id", std::string("E3")}, {"t", std::string("1")}}, {}});
  Send(Node{"status", {{"from", news}, {"id", std::string("E4")}, {"t", std::string("1")}}, {}});
  // This node has all the attributes that E1 lacks one of, so it parses; what it gets is 488, the
  // code of a message without encrypted children.
  Send(Node{"appdata", {{"from", Zdr("5", 0)}, {"id", std::string("E5")}, {"t", std::string("1")}}, {}});
  EXPECT_EQ(SettleFrom(0), (std::vector<std::string>{"ack message E1 error=487", "ack status E2",
                                                     "ack message E3", "ack status E4", "ack appdata E5 error=488"}));
  EXPECT_EQ(NotedFrom(0), std::vector<std::string>{});
  // E1 is the one node without "t", and the one that must fail to parse.
  EXPECT_EQ(LogCount("Failed to parse message: "), 1u);
}

TEST_F(ReceiveTest, CancelledContextSendsNothing) {
  auto peer = Peer("200");
  ASSERT_TRUE(peer);
  // Parsed from a node without children, as the info comes from the attributes alone; the child is
  // passed to decryptMessages below.
  auto info = ClientTestPeer(*client_).parseMessageInfo(Message(peer->JID(), "C1", {}));
  ASSERT_TRUE(info.has_value());
  const platform::Context cancelled = platform::WithCancel(platform::Background());
  cancelled.Cancel();
  Node bad{"enc", {{"v", std::string("3")}, {"type", std::string("msg")}}, binary::Bytes{"garbage"}};
  // Called directly, because a node sent through the service would not be handled under the
  // cancelled context. The same garbage under a live context would bring an Undecryptable event, a
  // retry and an ack, as D1 shows; here the failure is only logged.
  ClientTestPeer(*client_).decryptMessages(cancelled, *info, Message(peer->JID(), "C1", {bad}));
  EXPECT_EQ(SettleFrom(0), std::vector<std::string>{});
  EXPECT_EQ(NotedFrom(0), std::vector<std::string>{});
  EXPECT_EQ(LogCount("Error decrypting message C1"), 1u);
}

TEST_F(ReceiveTest, PhoneNumberSenderIsDecryptedUnderItsLIDAfterItsSessionsMoved) {
  // Both addresses name device 1, so the session moves from 5:1 to 99:1.
  const JID pn{"5", 0, 1, 0, std::string(types::DefaultUserServer)};
  const JID lid{"99", 0, 1, 0, std::string(types::HiddenUserServer)};
  auto peer = Peer(pn);
  ASSERT_TRUE(peer);
  // No LID known yet: decrypted under the phone number.
  Send(Message(pn, "L1", {Enc(*peer, "first")}));
  ASSERT_EQ(SettleFrom(0), (std::vector<std::string>{"receipt L1 type=inactive"}));
  EXPECT_EQ(LogCount("No LID found for 5:1@s.ombrix.net"), 1u);
  Answer(*peer);

  // The next message names the LID: the session moves and decrypts under it.
  Node second = Message(pn, "L2", {Enc(*peer, "second")});
  // The type matters: a pre-key message could open a new session under the LID, and its decryption
  // would not show that the old one had moved.
  ASSERT_EQ(second.GetChildByTag("enc").AttrGetter().OptionalString("type"), "msg");
  // Given without a device; the checks below expect the session under the LID with the sender's
  // device 1.
  second.Attrs["sender_lid"] = lid.ToNonAD();
  const size_t before = Stanzas().size();
  Send(second);
  EXPECT_EQ(SettleFrom(before), (std::vector<std::string>{"receipt L2 type=inactive"}));
  EXPECT_EQ(NotedFrom(0), (std::vector<std::string>{"DV L1", "DV L2"}));
  const auto bg = platform::Background();
  // The fallbacks are chosen so that a failed lookup fails the test: false where a session is
  // expected, and true below where none should be left.
  EXPECT_TRUE(device_->Sessions()->HasSession(bg, lid.SignalAddress().String()).value_or(false));
  EXPECT_FALSE(device_->Sessions()->HasSession(bg, pn.SignalAddress().String()).value_or(true));
  auto mapped = device_->LIDs()->GetLIDForPN(bg, pn.ToNonAD());
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, lid.ToNonAD());
}

// A message from another device of the account is filed under the chat its
// "recipient" names, which the server sets: the encrypted destination, when
// the message carries one, must name the same chat.
TEST_F(ReceiveTest, AnOwnDevicesMessageIsDroppedWhenItsDestinationIsAnotherChat) {
  // Device 3 of the account whose device 2 is the client, so its messages count as own and their
  // receipts have type "sender".
  auto own = Peer(Zdr("1", 3));
  ASSERT_TRUE(own);
  const struct {
    std::string id;
    std::string destination;  // empty: none
    std::vector<std::string> events;
    std::vector<std::string> stanzas;
  } rows[] = {
      {"O1", "8@zdr", {"DV O1"}, {"receipt O1 type=sender"}},
      {"O2", "", {"DV O2"}, {"receipt O2 type=sender"}},
      {"O3", "9@zdr", {}, {"ack message O3 error=491"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto child = own->EncryptDM(
        Self(), row.destination.empty() ? TransportWithText("mine") : TransportTo("mine", row.destination), 3, false);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    Node node = Message(own->JID(), row.id, {*child});
    // The chat for every row is 8@zdr. O1 names the same chat, O2 names none and passes as well,
    // and O3 names 9@zdr and is dropped. O3 did decrypt, so it gets error 491 and not a retry.
    node.Attrs["recipient"] = Zdr("8", 0);
    const size_t stanzas = Stanzas().size();
    const size_t noted = NotedCount();
    Send(node);
    EXPECT_EQ(SettleFrom(stanzas), row.stanzas);
    EXPECT_EQ(NotedFrom(noted), row.events);
  }
  EXPECT_EQ(LogCount("Dropped message O3 from own device 1:3@zdr: its destination 9@zdr is not its chat 8@zdr"), 1u);
}

// A pre-key message under a new identity of a known contact is trusted, and
// the change reaches the handlers before the message; one whose decryption
// fails (a forgery) changes nothing, and the contact's next message decrypts.
TEST_F(ReceiveTest, ANewIdentityIsReportedBeforeItsMessageAndAForgeryChangesNothing) {
  // The three peers share the address 300:1 but have different identities. Each opens its own
  // session from the client's bundle, so the first child of each is a pre-key message.
  auto known = Peer("300");
  ASSERT_TRUE(known);
  auto forger = Peer("300");
  ASSERT_TRUE(forger);
  auto reinstalled = Peer("300");
  ASSERT_TRUE(reinstalled);
  const std::string who = Zdr("300", 1).String();
  // The order of the rows carries the test. I1 makes the first identity known. I2 brings a second
  // one with a broken MAC, and its failure must undo whatever was stored for it. I3 shows this, as
  // the first peer still decrypts with no change reported. I4 brings a third identity whose
  // message decrypts, so the change is reported, and ahead of the message.
  const struct {
    std::string id;
    std::function<Node()> child;
    std::vector<std::string> events;
    std::vector<std::string> stanzas;
  } rows[] = {
      {"I1", [&] { return Enc(*known, "first contact"); }, {"DV I1"}, {"receipt I1 type=inactive"}},
      {"I2", [&] { return testing::WithBrokenMAC(Enc(*forger, "take over")); }, {"Undecryptable I2 unavailable=0  "},
       {"receipt I2 type=retry", "ack message I2"}},
      {"I3", [&] { return Enc(*known, "still me"); }, {"DV I3"}, {"receipt I3 type=inactive"}},
      {"I4", [&] { return Enc(*reinstalled, "new phone"); }, {"IdentityChange " + who + " implicit", "DV I4"},
       {"receipt I4 type=inactive"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const size_t stanzas = Stanzas().size();
    const size_t noted = NotedCount();
    Send(Message(Zdr("300", 1), row.id, {row.child()}));
    EXPECT_EQ(SettleFrom(stanzas), row.stanzas);
    EXPECT_EQ(NotedFrom(noted), row.events);
  }
}

// A failure of the key store says nothing of the message: it is left
// unanswered, and the copy delivered again is decrypted and receipted.
TEST_F(ReceiveTest, AKeyStoreFailureLeavesTheMessageForTheServerToDeliverAgain) {
  // Decryption now also writes to the event buffer, the table that is taken away below.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = true; });
  auto peer = Peer("400");
  ASSERT_TRUE(peer);
  // Built once and sent twice, so both deliveries hold the same ciphertext. The second can decrypt
  // only if the failed first attempt left the session and its keys as they were.
  const Node message = Message(peer->JID(), "K1", {Enc(*peer, "kept")});
  ASSERT_TRUE(keys_.db->Exec("ALTER TABLE kolvanic_event_buffer RENAME TO parked").has_value());
  Send(message);
  // Also makes sure the client is done with the first delivery before the table gets its name
  // back. The empty list means that not even a retry was sent.
  EXPECT_EQ(SettleFrom(0), std::vector<std::string>{});
  EXPECT_EQ(NotedFrom(0), std::vector<std::string>{});
  ASSERT_TRUE(keys_.db->Exec("ALTER TABLE parked RENAME TO kolvanic_event_buffer").has_value());
  const size_t stanzas = Stanzas().size();
  Send(message);
  EXPECT_EQ(SettleFrom(stanzas), (std::vector<std::string>{"receipt K1 type=inactive"}));
  // Counted from the start, so a single entry covers both deliveries: the first must not have
  // reached the handlers.
  EXPECT_EQ(NotedFrom(0), (std::vector<std::string>{"DV K1"}));
  EXPECT_EQ(LogCount("Failed to keep the decryption of message K1"), 1u);
}

}  // namespace
}  // namespace kolvanic
