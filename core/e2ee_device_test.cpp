// The encrypted device's life in the core: registered against a fake
// registration site on the first connection, saved and connected to a fake
// encrypted-transport server, reused on the next start, replaced when the
// server refuses or logs it out, deleted on logout, and never connected for
// a protocol client that went away while it was being prepared. Over that
// device, messages, receipts, typing and presence go both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/e2ee_peer_test.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using testing::Device;
using testing::E2EEDeviceTest;
using testing::E2EEPeerTest;
using testing::TextTransport;
using kolvanic::binary::Node;

// Both halves run over the same directory and fake server; only the core is destroyed between
// them. The counts are therefore totals: after the second start there are two handshakes but still
// one registration, which shows the device came from storage.
TEST_F(E2EEDeviceTest, FirstConnectionRegistersAndConnectsAndTheNextStartReusesTheDevice) {
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  ASSERT_TRUE(server.WaitForHandshake());
  EXPECT_EQ(Registrations(), 1u);
  // The app's store holds the device number as text, and the device record itself is listed by
  // SavedDevices(). Both have to name device 7 for the next start to find it again.
  EXPECT_EQ(peer().store()->Get("ox_device_id"), "7");
  EXPECT_EQ(SavedDevices(), std::vector<std::string>{Device(7).String()});
  // The transport logged in with the web session's payload for that device.
  auto identity = server.ClientIdentity();
  // The identity is optional, so it is asserted before it is dereferenced. Its second half is the
  // serialized payload parsed below.
  ASSERT_TRUE(identity);
  OXWebProtobufsOx6::ClientPayload payload;
  ASSERT_TRUE(payload.ParseFromString(identity->second));
  EXPECT_EQ(payload.username(), 42u);
  EXPECT_EQ(payload.device(), 7u);
  EXPECT_EQ(payload.dvcat(), "cat-token");

  core.reset();
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  // The server counts handshakes since the test began, so waiting for two means one more than the
  // first start made.
  ASSERT_TRUE(server.WaitForHandshakes(2));
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_EQ(SavedDevices(), std::vector<std::string>{Device(7).String()});
}

// The hook given to StartCore receives each client while it is being prepared. Keeping a shared
// pointer there lets the test go on asking the first client about its state after the core has
// replaced it.
TEST_F(E2EEDeviceTest, ASecondStartDisconnectsTheClientItReplaces) {
  // The hook runs on a background task of the core while the test thread reads the list, so both
  // sides take this lock.
  std::mutex preparedMu;
  std::vector<std::shared_ptr<kolvanic::Client>> prepared;
  StartCore([&](const std::shared_ptr<kolvanic::Client>& c) {
    std::lock_guard lock(preparedMu);
    prepared.push_back(c);
  });
  Connected();
  ASSERT_TRUE(server.WaitForHandshake());
  Connected();  // a second start for the same connection
  ASSERT_TRUE(server.WaitForHandshakes(2));
  // Copied out under the lock, so the wait below can poll the client without holding it.
  std::shared_ptr<kolvanic::Client> first;
  {
    std::lock_guard lock(preparedMu);
    ASSERT_EQ(prepared.size(), 2u);
    first = prepared[0];
  }
  // The second handshake does not prove that the first client is already down, so its state is
  // polled instead of read once.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !first->IsConnected(); }, "the first client disconnected"));
  EXPECT_EQ(Registrations(), 1u);  // the saved device was reused
}

// A device the server refuses or logs out is replaced by a new registration.
class RefusedDeviceTest : public E2EEDeviceTest, public ::testing::WithParamInterface<int> {};

// Runs once for each reason code. The first client registers as device 7 and shakes hands, the
// failure node reaches it, and the core has to end up with device 8 as its only saved device.
TEST_P(RefusedDeviceTest, IsDeletedAndRegisteredAgain) {
  // With the greeting off, the first client completes its handshake but is not let in, so the
  // failure delivered below is what it hears after logging in.
  Greet(false);
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  ASSERT_TRUE(server.WaitForHandshake());
  // Has to come before the failure is delivered, because the replacement may connect as soon as
  // the core has handled it.
  Greet(true);  // the replacement is let in
  service.Deliver(Node{"failure", {{"reason", std::to_string(GetParam())}}, {}});
  ASSERT_TRUE(WaitForDevice(Device(8)));
  ASSERT_TRUE(server.WaitForHandshakes(2));
  EXPECT_EQ(Registrations(), 2u);
  EXPECT_EQ(peer().store()->Get("ox_device_id"), "8");
  // The whole list is compared, so a record of device 7 left beside the new one would fail here.
  EXPECT_EQ(SavedDevices(), std::vector<std::string>{Device(8).String()});
}

// In the core's event tests 415 and 418 arrive as connect failures and 401 as a logged-out event.
// Here all three start as the same failure node and must lead to the same replacement.
INSTANTIATE_TEST_SUITE_P(Reasons, RefusedDeviceTest, ::testing::Values(415, 418, 401));

// A saved number that does not parse counts as no device: the core registers instead of failing,
// and the new number overwrites the text "seven".
TEST_F(E2EEDeviceTest, UnreadableDeviceNumberRegistersANewDevice) {
  {
    // The store is filled before the core starts and closed at the end of this block, so the core
    // opens the file with the value already in it.
    auto store = OpenStore((dir.path() / "app.db").string());
    ASSERT_TRUE(store);
    (*store)->Set("ox_device_id", "seven");
  }
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_EQ(peer().store()->Get("ox_device_id"), "7");
}

TEST_F(E2EEDeviceTest, LogoutDeletesTheDevice) {
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  ASSERT_EQ(SavedDevices().size(), 1u);
  core->HandleRequest(R"({"id":5,"method":"logout"})");
  // The complete line is compared, so a logout answered with an error would not match and the wait
  // would time out.
  const std::string done = R"({"type":"response","id":5,"result":{}})";
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto all = capture.All();
        return std::find(all.begin(), all.end(), done) != all.end();
      },
      "the logout was answered"));
  // Read without waiting: the device and the client have to be gone by the time the logout is
  // answered.
  EXPECT_TRUE(SavedDevices().empty());
  EXPECT_EQ(peer().e2eeClient(), nullptr);
}

// Two events fix the order of the threads. The start stops inside the hook, the test disconnects
// the protocol client meanwhile, and only then may the start go on to the point where it would
// connect.
TEST_F(E2EEDeviceTest, ClientPreparedForADetachedConnectionNeverConnects) {
  platform::Event preparing, detached;
  StartCore([&](const std::shared_ptr<kolvanic::Client>&) {
    preparing.Set();
    // The wait has a deadline, so a test that fails before setting the event does not block the
    // core's background task forever.
    detached.WaitFor(testkit::kWaitDeadline);
  });
  Connected();
  ASSERT_TRUE(preparing.WaitFor(testkit::kWaitDeadline));
  // The disconnect has to be finished before the hook is released; otherwise the start could
  // connect while its protocol client is still attached.
  peer().disconnect();
  detached.Set();
  // Once the start has run to its end (only the send-queue worker is left),
  // it has had every chance to connect.
  ASSERT_TRUE(testkit::WaitUntil([&] { return peer().backgroundTasks() <= 1; }, "only the send-queue worker runs"));
  // The wait above would also accept zero tasks. This makes it exactly one, so the send-queue
  // worker is still running and the start is not.
  ASSERT_EQ(peer().backgroundTasks(), 1u);
  EXPECT_EQ(peer().e2eeClient(), nullptr);
  // Handshakes and dials are checked separately, since a connection that was opened but never
  // completed would show up only among the dials.
  EXPECT_EQ(server.Handshakes(), 0);
  EXPECT_TRUE(server.Dials().empty());
}

TEST_F(E2EEDeviceTest, APeersTextAndReplyAreStoredAndAnnounced) {
  service.PreKeyCount = 0;  // the new device uploads its keys, so a peer can open a session
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  ASSERT_TRUE(testkit::WaitUntil([&] { return service.HasUpload(); }, "the device uploaded its pre-keys"));
  // The third field is the device number, so this is device 1 of user 8. The stored sender and
  // thread carry the user alone: "8", and "8@zdr" in OXSender.
  const kolvanic::types::JID peerJID{"8", 0, 1, 0, "zdr"};
  auto made = kolvanic::testing::SignalPeer::New(peerJID);
  ASSERT_TRUE(made) << made.error().Text();
  auto& sender = **made;
  auto bundle = service.Bundle(Device(7));
  ASSERT_TRUE(bundle) << bundle.error().Text();
  ASSERT_TRUE(sender.StartSession(Device(7), bundle->get()));
  // Marks the end of the output so far, so the event check below ignores what the start itself
  // sent.
  const size_t from = capture.All().size();
  auto first = sender.EncryptDM(Device(7), TextTransport("hello there"), 3, false);
  ASSERT_TRUE(first) << first.error().Text();
  service.Deliver(kolvanic::testing::FakeService::Message(peerJID, "E1", {*first}));
  // The reply names the quoted message's id and sender but not its text. The "hello there"
  // expected in ReplyTo has to come from the stored E1, which is why E1 is delivered first.
  auto second = sender.EncryptDM(Device(7), TextTransport("a reply", "E1", "8@zdr"), 3, false);
  ASSERT_TRUE(second) << second.error().Text();
  service.Deliver(kolvanic::testing::FakeService::Message(peerJID, "E2", {*second}, std::nullopt, "1700000200"));

  ASSERT_TRUE(testkit::WaitUntil([&] { return peer().store()->GetMessage("E2").has_value(); }, "the reply was stored"));
  auto e1 = peer().store()->GetMessage("E1");
  auto e2 = peer().store()->GetMessage("E2");
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->ThreadID, "8");
  EXPECT_EQ(e1->SenderID, "8");
  EXPECT_EQ(e1->Text, "hello there");
  // The store keeps milliseconds while the message node carries seconds: 1700000100 becomes
  // 1700000100000.
  EXPECT_EQ(e1->Timestamp, 1'700'000'100'000);
  EXPECT_EQ(e1->OXSender, "8@zdr");
  EXPECT_EQ(e2->Text, "a reply");
  ASSERT_TRUE(e2->ReplyTo);
  EXPECT_EQ(e2->ReplyTo->messageID, "E1");
  EXPECT_EQ(e2->ReplyTo->text, "hello there");
  EXPECT_EQ(e2->ReplyTo->senderID, "8");
  auto thread = peer().store()->GetThread("8");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->Type, 15);
  EXPECT_EQ(thread->Snippet, "a reply");
  // One "thread" and one "message" event per message, in that order.
  std::vector<std::string> events;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        // The predicate runs repeatedly over the whole capture, so the list is rebuilt on each
        // pass; otherwise earlier finds would be counted twice.
        events.clear();
        auto all = capture.All();
        for (size_t i = from; i < all.size(); ++i) {
          for (std::string name : {"thread", "message"}) {
            // The closing quote is part of the prefix, so an event whose name merely begins with
            // "thread" or "message" is not picked up.
            if (all[i].starts_with(R"({"type":"event","event":")" + name + "\"")) {
              // Lines that contain the quoted id E2 are marked, which ties the last message event
              // to the reply. The thread event of the reply does not carry that id and stays
              // unmarked.
              events.push_back(name + (all[i].find("\"E2\"") != std::string::npos ? " E2" : ""));
            }
          }
        }
        return events.size() >= 4;
      },
      "the events of both messages"));
  // The wait is satisfied by four or more events; this match allows exactly four, in this order.
  EXPECT_THAT(events, ::testing::ElementsAre("thread", "message", "thread", "message E2"));
}

TEST_F(E2EEDeviceTest, PresenceAndTypingGoBothWays) {
  {
    // Thread 8 exists before the core starts. Type 15 is the type the test above finds on a thread
    // opened by an encrypted peer.
    auto store = OpenStore((dir.path() / "app.db").string());
    ASSERT_TRUE(store);
    (*store)->EnsureThread("8", 15, "inbox");
  }
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));
  // Renders the stanzas of one tag as text: the tag, its attributes as key=value, then the child
  // tags in angle brackets, as in "chatstate to=8@zdr <composing>". It reads the service's list
  // afresh on each call, so it can be polled.
  auto sent = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& n : service.Stanzas()) {
      if (n.Tag != tag) continue;
      std::string s = n.Tag;
      for (const auto& [k, v] : n.Attrs) s += " " + k + "=" + kolvanic::binary::ValueText(v);
      for (const auto& c : n.GetChildren()) s += " <" + c.Tag + ">";
      out.push_back(s);
    }
    return out;
  };
  // The connection announces availability once.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !sent("presence").empty(); }, "the presence was announced"));
  EXPECT_THAT(sent("presence"), ::testing::ElementsAre("presence type=available"));

  ASSERT_TRUE(Request(11, "threads.typing", R"({"threadID":"8","isTyping":true})"));
  // The second request is made only after the first was answered, so the composing state is
  // written before the paused one and the order checked below is fixed.
  ASSERT_TRUE(Request(12, "threads.typing", R"({"threadID":"8","isTyping":false})"));
  // A send is answered once written; the service may read it a moment later.
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent("chatstate").size() >= 2; }, "both typing states arrived"));
  EXPECT_THAT(sent("chatstate"), ::testing::ElementsAre("chatstate to=8@zdr <composing>", "chatstate to=8@zdr <paused>"));
  ASSERT_TRUE(Request(13, "threads.subscribePresence", R"({"threadID":"8"})"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return sent("presence").size() >= 2; }, "the subscription arrived"));
  EXPECT_THAT(sent("presence"),
              ::testing::ElementsAre("presence type=available", "presence to=8@zdr type=subscribe"));

  // Incoming presence and typing reach the app.
  const size_t from = capture.All().size();
  // The node has no type attribute, which reads as online. Its "last" is in seconds, so 1700000000
  // becomes a lastSeen of 1700000000000.
  service.Deliver(Node{"presence", {{"from", kolvanic::types::JID{"8", 0, 0, 0, "zdr"}}, {"last", std::string("1700000000")}}, {}});
  // A typing state from a one-to-one chat names only its sender, so user 8 is expected both as the
  // thread and as the sender.
  service.Deliver(Node{"chatstate", {{"from", kolvanic::types::JID{"8", 0, 0, 0, "zdr"}}},
                       std::vector<Node>{Node{"composing", {}, {}}}});
  const std::vector<std::string> want = {
      R"({"type":"event","event":"presence","data":{"userID":"8","isOnline":true,"lastSeen":1700000000000}})",
      R"({"type":"event","event":"typing","data":{"threadID":"8","senderID":"8","isTyping":true}})"};
  std::vector<std::string> got;
  // EXPECT rather than ASSERT: after a timeout the comparison below still runs and prints which
  // events did arrive.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        got.clear();
        auto all = capture.All();
        for (size_t i = from; i < all.size(); ++i) {
          if (all[i].find(R"("event":"presence")") != std::string::npos ||
              all[i].find(R"("event":"typing")") != std::string::npos) {
            got.push_back(all[i]);
          }
        }
        return got.size() >= 2;
      },
      "the presence and typing events"));
  EXPECT_EQ(got, want);
}

// Follows one text through the whole send: the request, the device lookup, the stanza, the
// server's acknowledgement, the stored message and the peer's decryption. A second send is then
// refused by the server.
TEST_F(E2EEDeviceTest, AnEncryptedSendReachesThePeerAndIsStoredWithTheServersTime) {
  {
    auto store = OpenStore((dir.path() / "app.db").string());
    ASSERT_TRUE(store);
    (*store)->EnsureThread("8", 15, "inbox");
  }
  const kolvanic::types::JID peerJID{"8", 0, 1, 0, "zdr"};
  auto made = kolvanic::testing::SignalPeer::New(peerJID);
  ASSERT_TRUE(made) << made.error().Text();
  auto& receiver = **made;
  // The peer's keys have to be on offer before the first send, because the device opens its
  // session to the peer from them.
  service.ServeBundle(peerJID, receiver.Device());
  // The peer has one device; the own account none but this one.
  service.OnQuery([](const Node& q) {
    Node answer = kolvanic::testing::EmptyResult(q);
    // Queries other than the device lookup get the plain empty result.
    if (kolvanic::testing::Attr(q, "xmlns") != "dvid:devices") return std::vector<Node>{answer};
    std::vector<Node> users;
    for (const auto& u : q.GetChildByTag("users").GetChildren()) {
      const auto jid = u.AttrGetter().JID("jid");
      // User 8 is answered with device 1. Any other user asked for, such as the own account, is
      // answered with device 7, the one this core registers as.
      const std::string device = jid.User == "8" ? "1" : "7";
      users.push_back(Node{"user", {{"jid", jid}},
                           std::vector<Node>{Node{"devices", {}, std::vector<Node>{Node{"device", {{"id", device}}, {}}}}}});
    }
    answer.Content = std::vector<Node>{Node{"users", {}, users}};
    return std::vector<Node>{answer};
  });
  // Atomic because the service's message handler reads it while the test thread sets it.
  std::atomic<bool> reject{false};
  service.OnMessage([&](const Node&) {
    kolvanic::testing::FakeService::MessageAck ack;
    if (reject) ack.ErrorCode = 479;
    return ack;  // "t" 1700000500
  });
  StartCore();
  Connected();
  ASSERT_TRUE(WaitForDevice(Device(7)));

  // Sends one text and returns the line that answers it. The text is pasted into the JSON
  // unescaped, so it must not contain quotes or backslashes.
  auto request = [&](int id, const std::string& text) {
    core->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":"messages.send","params":{"threadID":"8","text":")" +
                        text + R"("}})");
    // The trailing comma closes the number, so a request with id 2 would not match the answer to
    // 21.
    const std::string prefix = R"({"type":"response","id":)" + std::to_string(id) + ",";
    std::string response;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          for (const auto& line : capture.All()) {
            // The comma operator stores the line and then yields true, which ends the wait with
            // the response filled in. After a timeout the response stays empty and the caller's
            // comparison fails.
            if (line.starts_with(prefix)) return response = line, true;
          }
          return false;
        },
        "messages.send was answered"));
    return response;
  };
  auto messages = [&] {
    std::vector<Node> out;
    for (const auto& n : service.Stanzas()) {
      if (n.Tag == "message") out.push_back(n);
    }
    return out;
  };

  EXPECT_EQ(request(21, "hello peer"), R"({"type":"response","id":21,"result":{}})");
  // The request is answered only after the server's acknowledgement, so the stanza is already in
  // the list and no wait is needed.
  auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  // The id on the wire is also the key of the stored message, which lets the test look it up.
  const std::string id = kolvanic::testing::Attr(sent[0], "id");
  auto stored = peer().store()->GetMessage(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ThreadID, "8");
  EXPECT_EQ(stored->Text, "hello peer");
  EXPECT_EQ(stored->Timestamp, 1'700'000'500'000);
  // The peer reads the text from its own node.
  const auto to = sent[0].GetChildByTag("participants").GetChildByTag("to");
  EXPECT_EQ(to.AttrGetter().JID("jid"), peerJID);
  auto plain = receiver.DecryptDM(Device(7), to.GetChildByTag("enc"));
  ASSERT_TRUE(plain) << plain.error().Text();
  // The decrypted bytes are nested: a message transport holds a message application, whose
  // consumer message holds the text. Each layer is parsed from the payload of the one before.
  OXMsgTransport::MessageTransport transport;
  ASSERT_TRUE(transport.ParseFromString(*plain));
  OXMsgApplication::MessageApplication app;
  ASSERT_TRUE(app.ParseFromString(transport.payload().applicationpayload().payload()));
  auto consumer = kolvanic::proto::bastionutil::Unmarshal<OXConsumerApplication::ConsumerApplication>(
      &app.payload().subprotocol().consumermessage(), 1);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  EXPECT_EQ(consumer->payload().content().messagetext().text(), "hello peer");

  // A send the server refuses resolves its pending message with the error.
  reject = true;
  const size_t from = capture.All().size();
  EXPECT_EQ(request(22, "refused"), R"({"type":"response","id":22,"error":"server returned error 479"})");
  sent = messages();
  ASSERT_EQ(sent.size(), 2u);
  const std::string refused = kolvanic::testing::Attr(sent[1], "id");
  // A refused message must not be stored, although its stanza did reach the server.
  EXPECT_FALSE(peer().store()->GetMessage(refused));
  bool resolved = false;
  auto all = capture.All();
  for (size_t i = from; i < all.size(); ++i) {
    // All three parts have to appear in one line, so an error reported for another message does
    // not count.
    resolved |= all[i].find(R"("event":"pendingResolved")") != std::string::npos &&
                all[i].find(R"("error":"server returned error 479")") != std::string::npos &&
                all[i].find(refused) != std::string::npos;
  }
  EXPECT_TRUE(resolved) << ::testing::PrintToString(std::vector<std::string>(all.begin() + from, all.end()));
}

// The peer (8, device 1) with a session to this device, made from the
// pre-keys the device uploaded.

TEST_F(E2EEPeerTest, ThePeersReadReceiptReachesTheApp) {
  // The receipt comes from device 1, but the reader is reported and stored as user 8 without the
  // device. Its time of 1700000300 seconds becomes 1700000300000 milliseconds.
  service.Deliver(Node{"receipt",
                       {{"from", peerJID}, {"id", std::string("S1")}, {"type", std::string("read")},
                        {"t", std::string("1700000300")}},
                       {}});
  ASSERT_TRUE(WaitForEvent(
      R"({"type":"event","event":"readReceipt","data":{"threadID":"8","readerID":"8","timestamp":1700000300000}})"));
  // Starts at zero, so a missing participant fails the comparison just as a wrong time does.
  int64_t watermark = 0;
  for (const auto& p : peer().store()->Participants("8")) {
    if (p.UserID == "8") watermark = p.ReadWatermark;
  }
  EXPECT_EQ(watermark, 1'700'000'300'000);
}

TEST_F(E2EEPeerTest, MarkingTheChatReadSendsAReadReceipt) {
  // The session has to exist before PeerSends can encrypt anything for this device.
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "read me"));
  ASSERT_TRUE(WaitForStored("E1"));
  EXPECT_TRUE(Sent("receipt", "read").empty());  // nothing is read before the user reads it

  ASSERT_TRUE(Request(31, "threads.markRead", R"({"threadID":"8"})"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Sent("receipt", "read").empty(); }, "the read receipt arrived"));
  const auto reads = Sent("receipt", "read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(kolvanic::testing::Attr(reads[0], "id"), "E1");
  // The read receipt is addressed to user 8 with no device, although the message came from device
  // 1. The retry receipt in the next test goes to the exact device instead.
  EXPECT_EQ(reads[0].AttrGetter().JID("to"), (kolvanic::types::JID{"8", 0, 0, 0, "zdr"}));
}

TEST_F(E2EEPeerTest, AnUndecryptableMessageIsAskedForAgainAndTheResendIsStored) {
  // The node looks like an ordinary encrypted message, but its content cannot be decrypted. That
  // makes the transport send a retry receipt with the same message id.
  service.Deliver(kolvanic::testing::FakeService::Message(
      peerJID, "U1",
      {Node{"enc", {{"v", std::string("3")}, {"type", std::string("msg")}},
            kolvanic::binary::Bytes{std::string("not a signal message")}}}));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Sent("receipt", "retry").empty(); }, "the retry receipt arrived"));
  const Node retry = Sent("receipt", "retry").front();
  EXPECT_EQ(kolvanic::testing::Attr(retry, "id"), "U1");
  EXPECT_EQ(retry.AttrGetter().JID("to"), peerJID);
  const Node asked = retry.GetChildByTag("retry");
  EXPECT_EQ(kolvanic::testing::Attr(asked, "id"), "U1");
  EXPECT_EQ(kolvanic::testing::Attr(asked, "count"), "1");
  // The failed attempt leaves nothing in the store, so the resend under the same id is stored as a
  // new message.
  EXPECT_FALSE(peer().store()->GetMessage("U1").has_value());

  // The peer answers as a sender does: a fresh session from the device's
  // published keys, and the same message again with the count it was asked for.
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("U1", "sent again", 1));
  ASSERT_TRUE(WaitForStored("U1"));
  auto stored = peer().store()->GetMessage("U1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ThreadID, "8");
  EXPECT_EQ(stored->Text, "sent again");
  EXPECT_EQ(stored->OXSender, "8@zdr");
}

}  // namespace
}  // namespace core
