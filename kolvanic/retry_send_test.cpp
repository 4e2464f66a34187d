// Retry receipts for undecryptable messages: what the client asks of the
// sender's device at each attempt, and the requests to the account's phone
// outside Zedadorad mode.
#include <gtest/gtest.h>

#include <future>

#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"

namespace kolvanic::retry_send_tests {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using store::sqlstore::testing::Zdr;
using testing::Attr;
using types::JID;

// The client under test is device 2 of user 1. The default sender below, Zdr("5", 1), prints as
// 5:1@zdr and is another user's device, while Zdr("1", 5) is a further device of the client's own
// user.
const JID kSelf = Zdr("1", 2);

// An undecryptable message node from `from` with these children.
Node Undecryptable(const std::string& id, std::vector<Node> children, const JID& from = Zdr("5", 1)) {
  return Node{"message", {{"from", from}, {"id", id}, {"t", std::string("1700000100")}}, std::move(children)};
}
// Without a count the attribute is left out altogether, and the first receipt for such a message
// has count=1. With Enc(2) the next receipt has count=3, because counting goes on from the
// message's own number.
Node Enc(std::optional<int> count = std::nullopt) {
  Node n{"enc", {{"type", std::string("msg")}, {"v", std::string("3")}}, binary::Bytes{std::string("x")}};
  if (count) n.Attrs["count"] = std::to_string(*count);
  return n;
}
// Fields other than these three keep their defaults, so the to= address expected in the receipts
// must come from the node's "from" attribute.
types::MessageInfo Info(const std::string& id, bool fromMe = false, const std::string& type = "text") {
  types::MessageInfo info;
  info.ID = id;
  info.IsFromMe = fromMe;
  info.Type = type;
  return info;
}

// "<attrs> [retry <attrs>] keys=<key ID or ->" of a retry receipt.
std::string Summary(const Node& n) {
  // Attributes are written in the map's own order, and the expected strings rely on it: category,
  // id, to, type. Of the keys child only its presence is recorded, as "keys" or "no-keys"; a
  // separate test looks at its content.
  std::string s;
  for (const auto& [k, v] : n.Attrs) s += (s.empty() ? "" : " ") + k + "=" + binary::ValueText(v);
  const Node retry = n.GetChildByTag("retry");
  s += " [retry";
  for (const auto& [k, v] : retry.Attrs) s += " " + k + "=" + binary::ValueText(v);
  s += "]";
  auto [keys, hasKeys] = n.GetOptionalChildByTag("keys");
  s += hasKeys ? " keys" : " no-keys";
  return s;
}

class RetrySendTest : public testing::KeyStoreServiceTest {
 protected:
  void SetUp() override {
    // The qualified call runs FakeServiceTest's version only, so the key store and the client are
    // set up here. The store goes in before MakeClient, and the option is changed before the
    // client connects.
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kSelf));
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    ConnectAndLogIn();
  }
  // Runs one attempt; gives the retry receipt it sent, if any.
  std::optional<Node> Attempt(const Node& node, const types::MessageInfo& info, bool force = false) {
    // Marks where this attempt's stanzas begin. The scan below starts here, so a receipt from an
    // earlier attempt is not taken for this one's.
    const size_t before = service_.Stanzas().size();
    ClientTestPeer(*client_).sendRetryReceipt(platform::Background(), node, info, force);
    // The receipt is written on this task: it is there once the service read it,
    // which a following probe's ack shows.
    const std::string probe = "probe-" + std::to_string(++probes_);
    Send(Node{"status", {{"from", Zdr("900", 0)}, {"id", probe}, {"t", std::string("1700000100")}}, {}});
    std::optional<Node> got;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          auto all = service_.Stanzas();
          bool probed = false;
          // The predicate runs again on each poll with a new snapshot, so the result is cleared
          // and the scan starts over. If several receipts were found, the last would be returned.
          got.reset();
          for (size_t i = before; i < all.size(); ++i) {
            if (all[i].Tag == "receipt") got = all[i];
            probed |= all[i].Tag == "ack" && Attr(all[i], "id") == probe;
          }
          return probed;
        },
        "the probe was acked"));
    // Empty means that the probe was acked and no receipt came before it. That is how a test shows
    // that nothing was sent without sleeping for a fixed time.
    return got;
  }

  // Makes each probe's ID different within a test (probe-1, probe-2 and so on), so the ack of an
  // earlier probe can't end a later wait.
  int probes_ = 0;
};

// The rows share one client and therefore its retry counts. Each row uses a message ID of its own,
// A to F, so that no count carries over from one row to the next; a new row needs an unused ID.
TEST_F(RetrySendTest, DeliveryTable) {
  struct Delivery {
    Node node;
    types::MessageInfo info;
    bool force;
    std::string want;  // empty: nothing sent
  };
  struct Row {
    std::string name;
    std::vector<Delivery> deliveries;
  };
  const Node a = Undecryptable("A", {Enc()});
  const std::string aTail = " id=A to=5:1@zdr type=retry [retry";
  auto retryOf = [](const std::string& id, int count, bool keys) {
    return "id=" + id + " to=5:1@zdr type=retry [retry count=" + std::to_string(count) + " id=" + id +
           " t=1700000100 v=1] " + (keys ? "keys" : "no-keys");
  };
  // Keys depend on the count, not on how many receipts this client sent: C starts at 2, so its
  // first receipt is number 3 and already has keys. It reaches 4 on the second delivery and gets
  // nothing on the third. Row D has two enc children, so it starts at 1 despite their counts. Rows
  // E and F differ in IsFromMe, and only E gets category=peer.
  const std::vector<Row> rows = {
      {"four attempts, keys from the second, then none",
       {{a, Info("A"), false, retryOf("A", 1, false)},
        {a, Info("A"), false, retryOf("A", 2, true)},
        {a, Info("A"), false, retryOf("A", 3, true)},
        {a, Info("A"), false, retryOf("A", 4, true)},
        {a, Info("A"), false, ""}}},
      {"forced keys on the first attempt", {{Undecryptable("B", {Enc()}), Info("B"), true, retryOf("B", 1, true)}}},
      {"the count continues from the message's own",
       {{Undecryptable("C", {Enc(2)}), Info("C"), false, retryOf("C", 3, true)},
        {Undecryptable("C", {Enc(2)}), Info("C"), false, retryOf("C", 4, true)},
        {Undecryptable("C", {Enc(2)}), Info("C"), false, ""}}},
      {"two children: their counts are ignored",
       {{Undecryptable("D", {Enc(2), Enc(3)}), Info("D"), false, retryOf("D", 1, false)}}},
      {"the account's own peer message",
       {{Undecryptable("E", {Enc()}, Zdr("1", 5)), Info("E", true, "peer_msg"), false,
         "category=peer id=E to=1:5@zdr type=retry [retry count=1 id=E t=1700000100 v=1] no-keys"}}},
      {"another account's peer message",
       {{Undecryptable("F", {Enc()}), Info("F", false, "peer_msg"), false, retryOf("F", 1, false)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& d : row.deliveries) {
      auto got = Attempt(d.node, d.info, d.force);
      if (d.want.empty()) {
        EXPECT_FALSE(got.has_value());
      } else {
        // Has to be an ASSERT: the next line dereferences the optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(Summary(*got), d.want);
      }
    }
  }
  // A and C are the rows that go one delivery past count 4, and each of them logs the refusal
  // once.
  EXPECT_EQ(LogCount("Not sending any more retry receipts for A"), 1u);
  EXPECT_EQ(LogCount("Not sending any more retry receipts for C"), 1u);
  // Zedadorad mode: the phone is never asked.
  EXPECT_EQ(LogCount("to phone"), 0u);
}

// Force is set, so that even the receipt with count 1 carries keys and all four permitted attempts
// can be compared.
TEST_F(RetrySendTest, KeysAreTheDevicesWithAFreshPreKeyEachTime) {
  const Node node = Undecryptable("K", {Enc()});
  std::vector<std::string> preKeyIDs;
  for (int i = 1; i <= 4; ++i) {
    auto got = Attempt(node, Info("K"), true);
    ASSERT_TRUE(got.has_value());
    const Node registrationNode = got->GetChildByTag("registration");
    const auto* registration = std::get_if<binary::Bytes>(&registrationNode.Content);
    ASSERT_NE(registration, nullptr);
    const uint32_t reg = device_->RegistrationID;
    // The registration ID travels as four bytes, highest first: 0x01020304 becomes 01 02 03 04.
    EXPECT_EQ(registration->data, (std::string{char(reg >> 24), char(reg >> 16), char(reg >> 8), char(reg)}));
    const Node keys = got->GetChildByTag("keys");
    std::vector<std::string> tags;
    for (const auto& c : keys.GetChildren()) tags.push_back(c.Tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    EXPECT_EQ(std::get<binary::Bytes>(keys.GetChildByTag("identity").Content).data, device_->IdentityKey->Pub);
    // The bundle they make is the device's: a peer can start a session from it.
    auto bundle = signal::nodeToPreKeyBundle(kSelf.Device, *got);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    const Node idNode = keys.GetChildByTag("key", "id");
    const auto* id = std::get_if<binary::Bytes>(&idNode.Content);
    ASSERT_NE(id, nullptr);
    preKeyIDs.push_back(id->data);
  }
  // std::unique drops only neighbouring duplicates, hence the sort. If it returns the end, the
  // four pre-key IDs were all different.
  std::sort(preKeyIDs.begin(), preKeyIDs.end());
  EXPECT_EQ(std::unique(preKeyIDs.begin(), preKeyIDs.end()), preKeyIDs.end());
}

// After "first" has been counted, MessageRetriesKept further IDs are added. That is one more than
// fits, so the oldest entry, "first", has to go.
TEST_F(RetrySendTest, TheCountOfOnlyTheNewestIDsIsKept) {
  const Node first = Undecryptable("first", {Enc()});
  ASSERT_TRUE(Attempt(first, Info("first")).has_value());
  for (size_t i = 0; i < MessageRetriesKept; ++i) ClientTestPeer(*client_).countMessageRetry("x" + std::to_string(i), 0);
  {
    // The lock covers only this look at the map and is released with the block, before the next
    // attempt counts again.
    std::lock_guard lock(ClientTestPeer(*client_).messageRetriesLock());
    EXPECT_EQ(ClientTestPeer(*client_).messageRetries().size(), MessageRetriesKept);
  }
  // "first" was forgotten: it counts from the start again.
  auto again = Attempt(first, Info("first"));
  ASSERT_TRUE(again.has_value());
  // Had the entry been kept, this second receipt would say 2.
  EXPECT_EQ(Attr(again->GetChildByTag("retry"), "count"), "1");
}

// A pre-key store that cannot make keys.
class FailingPreKeys : public testing::PreKeyStore {
 public:
  platform::Result<store::PreKeyPtr> GenOnePreKey(const platform::Context&) override {
    return platform::Fail("store is locked");
  }
};

class RetrySendWithoutPreKeysTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // Replaces the device's stores before the client connects. Only making a single pre-key is
    // overridden to fail, and its text, "store is locked", is looked for in the log at the end of
    // the test.
    device_->Bind(std::make_shared<FailingPreKeys>(), std::make_shared<store::NoopStore>(), container_);
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    ConnectAndLogIn();
  }
};

TEST_F(RetrySendWithoutPreKeysTest, APreKeyFailureDropsOnlyTheKeys) {
  const size_t before = service_.Stanzas().size();
  // Force matters here: an unforced first attempt has no keys anyway, so their absence would prove
  // nothing about the failing store.
  ClientTestPeer(*client_).sendRetryReceipt(platform::Background(), Undecryptable("P", {Enc()}), Info("P"), true);
  ASSERT_TRUE(service_.WaitForStanzas(before + 1));
  const Node got = service_.Stanzas().back();
  EXPECT_EQ(got.Tag, "receipt");
  EXPECT_EQ(Attr(got.GetChildByTag("retry"), "count"), "1");
  EXPECT_FALSE(got.GetOptionalChildByTag("keys").second);
  EXPECT_EQ(LogCount("Failed to get prekey for retry receipt: store is locked"), 1u);
}

// Outside Zedadorad mode, not connected: the requests to the phone on the fake clock.
class PhoneRequestTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // This fixture never connects, so a request to the phone can't go out. The tests take the
    // logged send failure as the sign that a request was tried.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.AutomaticMessageRerequestFromPhone = true; });
  }
  void TearDown() override {
    client_->Disconnect();  // ends waits a failing test left
    FakeServiceTest::TearDown();
  }
  void FirstAttempt(const std::string& id) {
    ClientTestPeer(*client_).sendRetryReceipt(platform::Background(), Undecryptable(id, {Enc()}), Info(id), false);
  }
  size_t Pending() {
    std::shared_lock lock(ClientTestPeer(*client_).pendingPhoneRerequestsLock());
    return ClientTestPeer(*client_).pendingPhoneRerequests().size();
  }
};

// With SynchronousAck the request is made within the call itself, so the log can be checked
// without waiting and the fake clock sees no sleep. The second call is attempt 2 for the same ID
// and leaves the log count at 1.
TEST_F(PhoneRequestTest, SynchronousAckAsksAtOnceOnTheFirstAttemptOnly) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  FirstAttempt("S1");
  EXPECT_EQ(LogCount("Failed to send request for unavailable message S1 to phone"), 1u);
  ClientTestPeer(*client_).sendRetryReceipt(platform::Background(), Undecryptable("S1", {Enc()}), Info("S1"), false);
  EXPECT_EQ(LogCount("Failed to send request for unavailable message S1 to phone"), 1u);
  EXPECT_EQ(clock_->Sleeps().size(), 0u);
}

TEST_F(PhoneRequestTest, DelayedRequestsAfterFiveSecondsUnlessCancelled) {
  FirstAttempt("D1");
  ASSERT_TRUE(clock_->WaitForSleepers(1, testkit::kWaitDeadline));
  EXPECT_EQ(clock_->Sleeps(), (std::vector<platform::Clock::Duration>{RequestFromPhoneDelay}));
  // One request per ID: a second one while the first waits returns at once.
  auto second = std::async(std::launch::async, [&] { ClientTestPeer(*client_).delayedRequestMessageFromPhone(Info("D1")); });
  // Had the second call started a wait of its own, it would not return, since nobody advances the
  // fake clock here, and this would time out.
  ASSERT_EQ(second.wait_for(testkit::kWaitDeadline), std::future_status::ready);
  EXPECT_EQ(clock_->Sleeps().size(), 1u);
  clock_->Advance(RequestFromPhoneDelay);
  ASSERT_TRUE(WaitForLog("Failed to send request for unavailable message D1 to phone"));
  // The entry is removed on another task, so its removal is polled for and not checked directly.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Pending() == 0; }, "the request was forgotten"));

  FirstAttempt("D2");
  ASSERT_TRUE(clock_->WaitForSleepers(1, testkit::kWaitDeadline));
  ClientTestPeer(*client_).cancelDelayedRequestFromPhone("D2");
  ASSERT_TRUE(WaitForLog("Cancelled delayed request for message D2 from phone"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Pending() == 0; }, "the request was forgotten"));

  FirstAttempt("D3");
  FirstAttempt("D4");
  ASSERT_TRUE(clock_->WaitForSleepers(2, testkit::kWaitDeadline));
  client_->Disconnect();
  ASSERT_TRUE(WaitForLog("Cancelled delayed request for message D3 from phone"));
  ASSERT_TRUE(WaitForLog("Cancelled delayed request for message D4 from phone"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Pending() == 0; }, "the requests were forgotten"));
  // Moves the clock past the delay of the cancelled requests as well. A cancellation that only
  // logged and left its timer running would show up here as another "to phone:" line.
  clock_->Advance(RequestFromPhoneDelay);
  EXPECT_EQ(LogCount("to phone:"), 1u);  // only D1's
}

TEST_F(PhoneRequestTest, OffOrInZedadoradModeNothingWaits) {
  // Three ways to have no wait: the option off outside the mode, the option on inside the mode,
  // and a direct call of the delayed request inside the mode.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.AutomaticMessageRerequestFromPhone = false; });
  FirstAttempt("O1");
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.AutomaticMessageRerequestFromPhone = true; });
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig = kolvanic::ZedadoradConfig{}; });
  FirstAttempt("O2");
  ClientTestPeer(*client_).delayedRequestMessageFromPhone(Info("O3"));  // returns at once
  EXPECT_EQ(clock_->Sleeps().size(), 0u);
  EXPECT_EQ(Pending(), 0u);
}

// Outside Zedadorad mode, not connected, with a peer that has a session with the client.
class PhoneRequestAfterDecryptionTest : public testing::KeyStoreServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kSelf));
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.AutomaticMessageRerequestFromPhone = true; });
    auto peer = testing::SignalPeer::New(Zdr("5", 1));
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
    auto bundle = testing::BundleOf(*device_);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    // The peer builds its session from the device's own bundle, so what it encrypts for kSelf can
    // really be decrypted by this client, unlike the "x" of Enc().
    ASSERT_TRUE(peer_->StartSession(kSelf, bundle->get()).has_value());
  }
  void TearDown() override {
    client_->Disconnect();  // ends waits a failing test left
    FakeServiceTest::TearDown();
  }
  std::unique_ptr<testing::SignalPeer> peer_;
};

TEST_F(PhoneRequestAfterDecryptionTest, ADecryptionCancelsTheDelayedRequest) {
  OXE2E::Message text;
  text.set_conversation("hello");
  auto enc = peer_->EncryptDM(kSelf, text.SerializeAsString());
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  const Node message = Undecryptable("R1", {*enc}, peer_->JID());
  auto info = ClientTestPeer(*client_).parseMessageInfo(message);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // Nothing has failed to decrypt yet: the retry is started by hand to get a delayed request
  // waiting. The same info is then used for the decryption, so both sides refer to R1.
  ClientTestPeer(*client_).sendRetryReceipt(platform::Background(), message, *info, false);
  ASSERT_TRUE(clock_->WaitForSleepers(1, testkit::kWaitDeadline));
  // The message arrives again and is decrypted this time: the phone is not asked.
  ClientTestPeer(*client_).decryptMessages(platform::Background(), *info, message);
  ASSERT_TRUE(WaitForLog("Cancelled delayed request for message R1 from phone"));
}

}  // namespace
}  // namespace kolvanic::retry_send_tests
