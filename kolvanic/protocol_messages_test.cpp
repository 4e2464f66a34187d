// Received messages of the format without a Zedadorad configuration on a
// client connected to the fake service: the protocol messages of the
// account's own devices, newsletter plaintexts, version 2 children and bot
// replies, with the receipts and acks the server gets back.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxLidMigrationSyncPayload/OXLidMigrationSyncPayload.pb.h"
#include "kolvanic/proto/oxWeb/OXWeb.pb.h"
#include "kolvanic/store/sqlstore/fixture_test.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/log/context_logger.h"

namespace kolvanic {
namespace {
namespace protocol_messages_test {

using binary::Node;
using testing::LID;
using testing::PN;
using testing::SignalPeer;
using types::JID;

const platform::Context bg = platform::Background();
const JID kNewsletter{"555", 0, 0, 0, std::string(types::NewsletterServer)};
const JID kBot{"867051314767696", 0, 0, 0, std::string(types::BotServer)};

// Fixture for the receive tests: it logs a client in as device 2 of user 1 and keeps every Message
// event it delivers. Tests either call handleDecryptedMessage directly or send nodes through the
// fake service, then compare the recorded events with the receipts and acks the service collected.
class OmbrixReceiveTest : public testing::KeyStoreServiceTest {
 protected:
  // The order matters: the key store and the LID are in place before MakeClient, and the options
  // and event handler are set before ConnectAndLogIn, so no event of the connection can come
  // before the recorder.
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(PN("1", 2)));
    device_->SetLID(LID("77", 2));
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
    client_->AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
      if (const auto* m = std::get_if<events::Message>(&e)) {
        std::lock_guard lock(messagesMu_);
        messages_.push_back(*m);
        // The message is recorded before the result is decided, so a test with failHandler_ set
        // can still look at the message whose delivery it reported as failed. Events of other
        // kinds count as handled.
        return !failHandler_.load();
      }
      return true;
    });
    ConnectAndLogIn();
  }

  // Gives a copy, so callers can walk the list without the lock while handlers go on appending to
  // messages_.
  std::vector<events::Message> Messages() {
    std::lock_guard lock(messagesMu_);
    return messages_;
  }
  // "Message <ID>[ req=<request ID>]" of the events since `from`.
  std::vector<std::string> MessagesFrom(size_t from) {
    std::vector<std::string> out;
    auto all = Messages();
    // With `from` at or past the end the list is empty, which is how a test sees that no new event
    // came.
    for (size_t i = from; i < all.size(); ++i) {
      std::string s = "Message " + all[i].Info.ID;
      if (!all[i].UnavailableRequestID.empty()) s += " req=" + all[i].UnavailableRequestID;
      out.push_back(s);
    }
    return out;
  }
  // The receipts sent, as "<id> <type> <to>", sorted (they go out from tasks of their own).
  std::vector<std::string> Receipts() {
    std::vector<std::string> out;
    for (const auto& n : service_.Stanzas()) {
      if (n.Tag == "receipt") {
        out.push_back(testing::Attr(n, "id") + " " + testing::Attr(n, "type") + " " + testing::Attr(n, "to"));
      }
    }
    // A sorted list lets a test compare the whole set without depending on which task sent first.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Acks as "ack <id>[ error=<code>]".
  std::vector<std::string> Acks() {
    std::vector<std::string> out;
    for (const auto& n : service_.Stanzas()) {
      // Acks keep the order in which the service got them. A plain "ack N1" matches only an ack
      // without an error, as an error code changes the string.
      if (n.Tag != "ack") continue;
      std::string s = "ack " + testing::Attr(n, "id");
      if (n.Attrs.contains("error")) s += " error=" + testing::Attr(n, "error");
      out.push_back(s);
    }
    return out;
  }
  // Waits until the client handled every node sent before: a "status" node
  // from another user is queued behind them and acked when it is done.
  void Settle() {
    // The counter gives each probe an ID of its own (probe-1, probe-2), so a second call cannot be
    // satisfied by the ack of the first.
    const std::string id = "probe-" + std::to_string(++probes_);
    Send(Node{"status", {{"from", PN("900")}, {"id", id}, {"t", std::string("1700000100")}}, {}});
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          auto acks = Acks();
          return std::find(acks.begin(), acks.end(), "ack " + id) != acks.end();
        },
        "the probe was acked"));
  }

  // Info of a message from the account itself. Device 3 stands for another companion, since the
  // client is device 2; rows that need the main device pass 0.
  types::MessageInfo OwnInfo(const std::string& id, uint16_t device = 3) {
    types::MessageInfo info;
    info.Chat = PN("1");
    info.Sender = PN("1", device);
    info.IsFromMe = true;
    info.ID = id;
    return info;
  }

  // Atomic because the test thread sets it while the handler may read it on a thread of the
  // client.
  std::atomic<bool> failHandler_{false};
  std::mutex messagesMu_;
  std::vector<events::Message> messages_;  // guarded by messagesMu_
  int probes_ = 0;
};

// Builds a fresh message on each call, so rows that share a `fill` function never share a message
// object.
std::shared_ptr<OXE2E::Message> Protocol(const std::function<void(OXE2E::ProtocolMessage&)>& fill) {
  auto m = std::make_shared<OXE2E::Message>();
  fill(*m->mutable_protocolmessage());
  return m;
}

std::string WebMessage(const std::string& id) {
  OXWeb::WebMessageInfo w;
  w.mutable_key()->set_remotejid("5@s.ombrix.net");
  w.mutable_key()->set_id(id);
  w.mutable_message()->set_conversation("resent");
  return w.SerializeAsString();
}

// Serializes a mapping payload from PN and LID pairs. The latest LID is set one above the assigned
// one: for 4001 and 9001 it is 9002, so a lookup that gives 9002 would show that the wrong field
// was stored.
std::string LIDPayload(std::vector<std::pair<uint64_t, uint64_t>> pairs, uint64_t timestamp) {
  OXLidMigrationSyncPayload::LIDMigrationMappingSyncPayload p;
  for (auto [pn, lid] : pairs) {
    auto* m = p.add_pntolidmappings();
    m->set_pn(pn);
    m->set_assignedlid(lid);
    m->set_latestlid(lid + 1);  // not used
  }
  // A zero time is left out of the payload, so the zero row tests an absent field and not one that
  // holds 0.
  if (timestamp != 0) p.set_chatdbmigrationtimestamp(timestamp);
  return p.SerializeAsString();
}

// Runs each row through handleDecryptedMessage on one client. Sent receipts, log records and
// events pile up over the rows, so message IDs and log texts have to differ between rows, and the
// checks work with running totals.
TEST_F(OmbrixReceiveTest, ProtocolMessagesTable) {
  // No loop takes from the queue, so what each row queued stays there.
  ClientTestPeer(*client_).historySyncHandlerStarted() = true;
  const std::string self = "1@s.ombrix.net";
  // One case. `queued` is the number of history notifications the row leaves in the queue, `logs`
  // are texts found exactly once by then, and the two flags become client options before the
  // message is handled.
  struct Row {
    std::string name;
    types::MessageInfo info;
    std::shared_ptr<OXE2E::Message> message;
    std::vector<std::string> events;  // in delivery order
    std::vector<std::string> receipts;
    size_t queued = 0;
    std::vector<std::string> logs = {};
    bool manual = false;
    bool noManualReceipt = false;
  };
  // Fills a protocol message in place, so it serves both Protocol() and the nested message of the
  // device-sent wrapper.
  auto history = [](OXE2E::ProtocolMessage& p) {
    p.set_type(OXE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    p.mutable_historysyncnotification()->set_chunkorder(1);
  };
  // The counterpart of H1: the same notification from user 5 and not from the account. It must
  // still be delivered as an event, but queue nothing and send no hist_sync receipt.
  auto other = OwnInfo("H2");
  other.IsFromMe = false;
  other.Sender = PN("5", 0);
  other.Chat = PN("5");
  auto peerCategory = OwnInfo("C1");
  peerCategory.Category = "peer";
  auto peerHistory = OwnInfo("C2");
  peerHistory.Category = "peer";
  // A resend response with four results: a good record, bytes that do not decode, another good
  // record and an empty result. The logs count items from 1, so they name #2 and #4, and W3
  // arriving shows that a bad item does not stop the later ones.
  auto resend = [](const std::string& request) {
    return Protocol([request](OXE2E::ProtocolMessage& p) {
      p.set_type(OXE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
      auto* r = p.mutable_peerdataoperationrequestresponsemessage();
      r->set_peerdataoperationrequesttype(OXE2E::PLACEHOLDER_MESSAGE_RESEND);
      r->set_stanzaid(request);
      r->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
          WebMessage("W1"));
      r->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
          "\xff\xff\xff");
      r->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
          WebMessage("W3"));
      r->add_peerdataoperationresult();  // no response at all
    });
  };
  // The key names a group, but the row delivers it in the chat with user 1. The expected log shows
  // that the chat of the message info decides, not the group ID inside the message.
  auto skdm = std::make_shared<OXE2E::Message>();
  skdm->mutable_senderkeydistributionmessage()->set_groupid("120-1@g.ombrix.net");
  skdm->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage("x");
  // The history notification sits one level down, inside the device-sent wrapper, and must be
  // found there with the same result as in the H1 row.
  auto inDeviceSent = std::make_shared<OXE2E::Message>();
  history(*inDeviceSent->mutable_devicesentmessage()->mutable_message()->mutable_protocolmessage());

  // Events are listed in delivery order: the resent W1 and W3 come before P1, the message that
  // carried them. Fields a row leaves out take the defaults of Row, so nothing is queued, nothing
  // is logged and both options are off.
  const std::vector<Row> rows = {
      {"history sync from an own device", OwnInfo("H1"), Protocol(history), {"Message H1"},
       {"H1 hist_sync " + self}, 1},
      {"history sync from another user changes nothing", other, Protocol(history), {"Message H2"}, {}, 0},
      {"history sync inside the device-sent wrapper", OwnInfo("H3"), inDeviceSent, {"Message H3"},
       {"H3 hist_sync " + self}, 1},
      {"manual download: not queued, receipt sent", OwnInfo("H4"), Protocol(history), {"Message H4"},
       {"H4 hist_sync " + self}, 0, {}, true},
      {"manual download without its receipt", OwnInfo("H5"), Protocol(history), {"Message H5"}, {}, 0, {}, true,
       true},
      {"the receipt switch alone changes nothing", OwnInfo("H6"), Protocol(history), {"Message H6"},
       {"H6 hist_sync " + self}, 1, {}, false, true},
      {"peer category", peerCategory, Protocol([](auto& p) { p.set_type(OXE2E::ProtocolMessage::REVOKE); }),
       {"Message C1"}, {"C1 peer_msg " + self}},
      {"peer category with a history sync", peerHistory, Protocol(history), {"Message C2"},
       {"C2 hist_sync " + self, "C2 peer_msg " + self}, 1},
      {"placeholder resend from the main device", OwnInfo("P1", 0), resend("REQ1"),
       {"Message W1 req=REQ1", "Message W3 req=REQ1", "Message P1"}, {}, 0,
       {"Failed to unmarshal protobuf web message in item #2 of response to REQ1",
        "Missing response in item #4 of response to REQ1"}},
      {"placeholder resend from a companion is ignored", OwnInfo("P2", 4), resend("REQ2"), {"Message P2"}, {}},
      {"recovery response", OwnInfo("P3", 0),
       Protocol([](auto& p) {
         // Only the type of the response and its request ID are set, with no result. The row
         // therefore expects the log about missing recovery data, and P3 is delivered all the
         // same.
         p.mutable_peerdataoperationrequestresponsemessage()->set_peerdataoperationrequesttype(
             OXE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
         p.mutable_peerdataoperationrequestresponsemessage()->set_stanzaid("REQ3");
       }),
       {"Message P3"}, {}, 0, {"No app state recovery data received for REQ3"}},
      {"sender key outside a group", OwnInfo("K1"), skdm, {"Message K1"}, {}, 0,
       {"Got sender key distribution message in non-group chat from 1:3@s.ombrix.net"}},
  };
  size_t eventsBefore = 0;
  // The service keeps every stanza of the test, so the expected receipts are collected over the
  // rows too and compared as a whole.
  std::vector<std::string> allReceipts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both options are written for every row, also when false, so that a switch turned on for H5
    // does not stay on for H6.
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ManualHistorySyncDownload = row.manual; });
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.DisableManualHistorySyncReceipt = row.noManualReceipt; });
    // False means that no handler failed. The last argument is the retry count, which stays 0
    // throughout the table.
    EXPECT_FALSE(ClientTestPeer(*client_).handleDecryptedMessage(bg, row.info, row.message, 0));
    EXPECT_EQ(MessagesFrom(eventsBefore), row.events);
    eventsBefore = Messages().size();
    // Counting empties the queue as well, so each row starts with none and its count is its own.
    size_t queued = 0;
    while (ClientTestPeer(*client_).historySyncNotifications().TryPop()) ++queued;
    EXPECT_EQ(queued, row.queued);
    for (const auto& l : row.logs) EXPECT_EQ(LogCount(l), 1u) << l;
    allReceipts.insert(allReceipts.end(), row.receipts.begin(), row.receipts.end());
    std::sort(allReceipts.begin(), allReceipts.end());
    // Each row's receipts arrive before the next row starts.
    EXPECT_TRUE(testkit::WaitUntil([&] { return Receipts().size() >= allReceipts.size(); }, "the row's receipts"));
    // The wait ends as soon as enough receipts are there. This exact comparison then also catches
    // one too many or one of the wrong type.
    EXPECT_EQ(Receipts(), allReceipts);
  }
  // The resent messages carry the chat and sender their records name.
  auto all = Messages();
  // W1 is the ninth event of the table, after H1 to H6, C1 and C2, so with fewer than nine the
  // lookup below could find nothing to point at.
  ASSERT_GE(all.size(), 9u);
  const auto& w1 = *std::find_if(all.begin(), all.end(), [](const auto& m) { return m.Info.ID == "W1"; });
  EXPECT_EQ(w1.Info.Chat.String(), "5@s.ombrix.net");
  ASSERT_TRUE(w1.Message);
  EXPECT_EQ(w1.Message->conversation(), "resent");
}

// A handler failure has to come back as true from handleDecryptedMessage, while the steps before
// the delivery keep their effect.
TEST_F(OmbrixReceiveTest, AFailingHandlerIsReportedAndStopsNothingBeforeIt) {
  failHandler_ = true;
  auto message = std::make_shared<OXE2E::Message>();
  message->set_conversation("hi");
  message->mutable_messagecontextinfo()->set_messagesecret("s");
  // The retry count 2 passed here is the one expected on the delivered event below.
  EXPECT_TRUE(ClientTestPeer(*client_).handleDecryptedMessage(bg, OwnInfo("F1"), message, 2));
  // The secret was stored before the delivery.
  auto secret = device_->MsgSecrets()->GetMessageSecret(bg, PN("1"), PN("1", 3), "F1");
  // Two separate answers: the outer value says that the lookup worked, and `first` holds the
  // secret, if one was found. The key is the chat without a device, the sender with its device,
  // and the message ID.
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->first, std::optional<std::string>("s"));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].RetryCount, 2);
}

TEST_F(OmbrixReceiveTest, LIDSyncStoresPairsAndTakesTheMigrationTimeOnce) {
  struct Row {
    std::string name;
    std::string payload;
    int64_t timestamp;  // of the device afterwards
    std::vector<std::pair<std::string, std::string>> pairs;  // PN user -> LID user
    std::string log;
  };
  // The rows build on each other, since all use the same device: the time goes from 0 to 1234 and
  // then stays there, both for the later time 5678 and for the payload that cannot be read.
  const std::vector<Row> rows = {
      {"a zero time leaves the device alone", LIDPayload({{4001, 9001}}, 0), 0, {{"4001", "9001"}},
       "Stored PN-LID mappings from sync message"},
      {"the first time is taken", LIDPayload({{4002, 9002}, {4003, 9003}}, 1234), 1234,
       {{"4002", "9002"}, {"4003", "9003"}}, "Saved chat DB LID migration timestamp"},
      {"a later time does not replace it", LIDPayload({{4004, 9004}}, 5678), 1234, {{"4004", "9004"}}, ""},
      {"a payload that does not decode", "\x0a\x05\x08", 1234, {},
       "Failed to unmarshal LID migration mapping sync payload"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto message = Protocol([&](OXE2E::ProtocolMessage& p) {
      p.set_type(OXE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
      p.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(row.payload);
    });
    // The count before the message lets the check below ask for exactly one new record. A row with
    // an empty log text, the third, checks no log at all.
    const size_t logged = row.log.empty() ? 0 : LogCount(row.log);
    // These records go to the logger the context carries.
    const auto ctx = platform::log::WithLogger(bg, platform::log::Logger(sink_, platform::log::Level::kDebug));
    // The result is false in every row: a payload that does not decode is logged and does not
    // count as a failed handler.
    EXPECT_FALSE(ClientTestPeer(*client_).handleDecryptedMessage(ctx, OwnInfo("L" + std::to_string(++n)), message, 0));
    EXPECT_EQ(device_->LIDMigrationTimestamp, row.timestamp);
    for (const auto& [pn, lid] : row.pairs) {
      auto got = device_->LIDs()->GetLIDForPN(bg, PN(pn));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, LID(lid)) << pn;
    }
    if (!row.log.empty()) {
      EXPECT_EQ(LogCount(row.log), logged + 1) << row.log;
    }
  }
}

// Shares two keys in turn, one nobody asked for and one with an open request, and watches which
// collections the client then queries from the service.
TEST_F(OmbrixReceiveTest, KeySharesStoreTheKeysAndFetchWithoutRestrictionOnlyForRequestedKeys) {
  {
    std::unique_lock lock(ClientTestPeer(*client_).appStateKeyRequestsLock());
    // Requests are keyed by the key ID in hex: "0a0b" stands for the bytes 0x0a 0x0b, the ID of
    // the second share. The lock lives only in this block, so it is free again when the client
    // needs it.
    ClientTestPeer(*client_).appStateKeyRequests()["0a0b"] = types::Time{};
  }
  // Every collection was synced before; a fetch finds nothing new.
  for (std::string_view name : AppStateKeyShareCollections) {
    // Version 1 is what marks a collection as synced before, and it is also the version the later
    // queries must carry.
    ASSERT_TRUE(device_->AppState()->PutAppStateVersion(bg, std::string(name), 1, std::string(128, '\0')).has_value());
  }
  std::mutex mu;
  std::vector<std::string> fetched;  // guarded by mu
  // Answers every query: app state queries are noted down and get a result of their own, others
  // get an empty one. The list has its own mutex because the test reads it while the service may
  // be adding to it.
  service_.OnQuery([&](const Node& q) {
    Node r = testing::EmptyResult(q);
    if (testing::Attr(q, "xmlns") == "w:sync:app:state") {
      Node c = q.GetChildByTag("sync", "collection");
      {
        std::lock_guard lock(mu);
        fetched.push_back(testing::Attr(c, "name") + " v" + testing::Attr(c, "version"));
      }
      // Echoes the attributes of the collection with no content, so the client finds nothing to
      // apply and stays at version 1. That gives the "from version 1 to 1" log awaited below.
      r.Content = std::vector<Node>{Node{"sync", {}, std::vector<Node>{Node{"collection", c.Attrs, {}}}}};
    }
    return std::vector<Node>{r};
  });
  auto Fetched = [&] {
    std::lock_guard lock(mu);
    return fetched;
  };
  auto share = [](const std::string& id, int64_t ts) {
    OXE2E::AppStateSyncKeyShare s;
    auto* key = s.add_keys();
    key->mutable_keyid()->set_keyid(id);
    key->mutable_keydata()->set_keydata("key-" + id);
    key->mutable_keydata()->set_timestamp(ts);
    key->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
    return s;
  };
  // Checks that a key was stored with its data, time and fingerprint. The outer value tells that
  // the lookup worked, the inner one that the key exists; the fingerprint is kept serialized, so
  // it is parsed back before comparing.
  auto expectStored = [&](const std::string& id, int64_t ts) {
    auto stored = device_->AppStateKeys()->GetAppStateSyncKey(bg, id);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->Data, "key-" + id);
    EXPECT_EQ((*stored)->Timestamp, ts);
    OXE2E::AppStateSyncKeyFingerprint fp;
    ASSERT_TRUE(fp.ParseFromString((*stored)->Fingerprint));
    EXPECT_EQ(fp.rawid(), 7u);
  };

  // A key nobody asked for: collections synced before are not fetched.
  ClientTestPeer(*client_).handleAppStateSyncKeyShare(bg, share(std::string("\x01\x02", 2), 43));
  expectStored(std::string("\x01\x02", 2), 43);
  EXPECT_TRUE(Fetched().empty());

  // A requested key, as an own device's protocol message: all five are fetched, in order.
  auto message = Protocol([&](OXE2E::ProtocolMessage& p) {
    p.set_type(OXE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    *p.mutable_appstatesynckeyshare() = share(std::string("\x0a\x0b", 2), 44);
  });
  EXPECT_FALSE(ClientTestPeer(*client_).handleDecryptedMessage(bg, OwnInfo("S2"), message, 0));
  // The fetches may still run when the handler has returned. The comparison of Fetched() below
  // relies on regular_low being the last collection to finish.
  ASSERT_TRUE(WaitForLog("Synced app state regular_low from version 1 to 1"));
  expectStored(std::string("\x0a\x0b", 2), 44);
  std::vector<std::string> want;
  for (std::string_view name : AppStateKeyShareCollections) want.push_back(std::string(name) + " v1");
  EXPECT_EQ(Fetched(), want);
}

// Checks that a full queue makes the message task wait, and that the notification it holds is
// neither dropped nor put ahead of the older ones.
TEST_F(OmbrixReceiveTest, AFullHistoryQueueHoldsUpTheMessageTaskUntilOneIsTaken) {
  ClientTestPeer(*client_).historySyncHandlerStarted() = true;  // the loop "runs" but takes nothing yet
  // The chunk orders 0 to HistorySyncQueueSize - 1 fill the queue to its limit. The message sent
  // next carries HistorySyncQueueSize, so each entry can be told apart later.
  for (uint32_t i = 0; i < HistorySyncQueueSize; ++i) {
    auto n = std::make_shared<OXE2E::HistorySyncNotification>();
    n->set_chunkorder(i);
    ASSERT_TRUE(ClientTestPeer(*client_).historySyncNotifications().TryPush(std::move(n)));
  }
  auto message = Protocol([](OXE2E::ProtocolMessage& p) {
    p.set_type(OXE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    p.mutable_historysyncnotification()->set_chunkorder(HistorySyncQueueSize);
  });
  std::atomic<bool> done{false};
  // The message needs a thread of its own: handling it on the test thread would block on the full
  // queue, with nobody left to take an entry out.
  std::thread task([&] {
    EXPECT_FALSE(ClientTestPeer(*client_).handleDecryptedMessage(bg, OwnInfo("Q1"), message, 0));
    done = true;
  });
  // The loop takes the oldest; the held notification then takes the free slot.
  auto first = ClientTestPeer(*client_).historySyncNotifications().Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->chunkorder(), 0u);
  // An EXPECT and not an ASSERT, so that a timeout is recorded and the test still goes on to join
  // the thread.
  EXPECT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the message task went on"));
  task.join();
  std::vector<uint32_t> order;
  while (auto n = ClientTestPeer(*client_).historySyncNotifications().TryPop()) order.push_back((*n)->chunkorder());
  // The queue is full again. With a size of 4, for example, 0 to 3 filled it, 0 was taken and 4
  // moved in, leaving 1, 2, 3, 4.
  ASSERT_EQ(order.size(), HistorySyncQueueSize);
  EXPECT_EQ(order.front(), 1u);
  EXPECT_EQ(order.back(), HistorySyncQueueSize);
  EXPECT_EQ(MessagesFrom(0), std::vector<std::string>{"Message Q1"});
}

// Here the started flag is not set by hand, so the client runs its own loop on the first
// notification.
TEST_F(OmbrixReceiveTest, TheHistoryLoopDrainsTheQueueAndStops) {
  for (int i = 0; i < 3; ++i) {
    auto message = Protocol([i](OXE2E::ProtocolMessage& p) {
      p.set_type(OXE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
      p.mutable_historysyncnotification()->set_chunkorder(static_cast<uint32_t>(i));
    });
    // Handling the message only queues the notification, so the download that fails later does not
    // show in this result.
    EXPECT_FALSE(ClientTestPeer(*client_).handleDecryptedMessage(bg, OwnInfo("D" + std::to_string(i)), message, 0));
  }
  // Nothing to download in them: each fails on its own.
  ASSERT_TRUE(WaitForLog("Failed to download history sync: failed to download: no url present", 3));
  // The loop does not stop as soon as the queue is empty, so AdvanceUntil keeps going until the
  // loop has cleared its flag.
  AdvanceUntil([&] { return !ClientTestPeer(*client_).historySyncHandlerStarted().load(); });
  EXPECT_FALSE(ClientTestPeer(*client_).historySyncHandlerStarted().load());
  EXPECT_EQ(ClientTestPeer(*client_).historySyncNotifications().Size(), 0u);
}

// Sends five newsletter nodes: a full one, one with undecodable text, one with bad times, one
// without children and one with the "status" tag. Only those with readable text become events, but
// all five must be acked.
TEST_F(OmbrixReceiveTest, NewsletterPlaintexts) {
  OXE2E::Message text;
  text.set_conversation("news");
  auto node = [&](const std::string& id, std::vector<Node> children, const std::string& tag = "message") {
    Node n{tag, {{"from", kNewsletter}, {"id", id}, {"t", std::string("1700000100")}}, std::move(children)};
    return n;
  };
  // The two times have different units: the edit time is in milliseconds (1700000005123 is
  // 1700000005.123 seconds) and the original time in whole seconds.
  Send(node("N1", {Node{"plaintext", {}, binary::Bytes{text.SerializeAsString()}},
                   Node{"meta", {{"msg_edit_t", std::string("1700000005123")}, {"original_msg_t", std::string("1700000001")}},
                        {}}}));
  Send(node("N2", {Node{"plaintext", {}, binary::Bytes{"\xff\xff\xff"}}}));
  // The edit time is not a number and the original time is absent, so this one node covers both
  // ways a time can be unusable.
  Send(node("N3", {Node{"plaintext", {}, binary::Bytes{text.SerializeAsString()}},
                   Node{"meta", {{"msg_edit_t", std::string("soon")}}, {}}}));
  Send(node("N4", {}));
  Send(node("N5", {Node{"plaintext", {}, binary::Bytes{text.SerializeAsString()}}}, "status"));
  Settle();
  // Settle() has waited for the nodes before the probe, so the missing N2 and N4 are really not
  // delivered and not just late.
  EXPECT_EQ(MessagesFrom(0), (std::vector<std::string>{"Message N1", "Message N3", "Message N5"}));
  auto acks = Acks();
  for (const std::string id : {"N1", "N2", "N3", "N4", "N5"}) {
    EXPECT_NE(std::find(acks.begin(), acks.end(), "ack " + id), acks.end()) << id;
  }
  EXPECT_EQ(LogCount("Error unmarshaling plaintext message from 555@newsletter"), 1u);
  auto all = Messages();
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all[0].NewsletterMeta.has_value());
  EXPECT_EQ(all[0].NewsletterMeta->EditTS, types::Time(std::chrono::milliseconds(1'700'000'005'123)));
  EXPECT_EQ(all[0].NewsletterMeta->OriginalTS, types::Time(std::chrono::seconds(1'700'000'001)));
  ASSERT_TRUE(all[0].Message);
  EXPECT_EQ(all[0].Message->conversation(), "news");
  // Malformed and missing times read as zero.
  ASSERT_TRUE(all[1].NewsletterMeta.has_value());
  EXPECT_EQ(all[1].NewsletterMeta->EditTS, types::Time{});
  EXPECT_EQ(all[1].NewsletterMeta->OriginalTS, types::Time{});
  // N5 had no "meta" child, so the whole value is absent. N3 had one, so its value is there with
  // zero times.
  EXPECT_FALSE(all[2].NewsletterMeta.has_value());
  EXPECT_TRUE(all[2].Info.IsNewsletterStatus);
  EXPECT_FALSE(all[0].Info.IsNewsletterStatus);
}

// Receives two encrypted messages from another user: one that decodes and one that decrypts to
// bytes that are no message.
TEST_F(OmbrixReceiveTest, VersionTwoChildrenAreDeliveredAsMessages) {
  auto peer = SignalPeer::New(PN("200", 1));
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  auto bundle = service_.Bundle(*device_->ID());
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
  // The peer needs a session built from the bundle the client uploaded before it can encrypt
  // anything for this device.
  ASSERT_TRUE((*peer)->StartSession(*device_->ID(), bundle->get()).has_value());
  OXE2E::Message text;
  text.set_conversation("hello");
  text.mutable_messagecontextinfo()->set_messagesecret("sec");
  // Padded, as version 2 plaintexts are.
  auto good = (*peer)->EncryptDM(*device_->ID(), text.SerializeAsString(), 2, true);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  // The 3 goes into the "enc" child as its retry count and must come back as RetryCount on the
  // event.
  Send(testing::FakeService::Message((*peer)->JID(), "V1", {testing::FakeService::EncChild(*good, 3)}));
  // Encrypted just like the first, so decryption works and only the decoding of the content fails.
  // The result is no event and an ack with error 491.
  auto bad = (*peer)->EncryptDM(*device_->ID(), "\xff\xff\xff", 2, true);
  ASSERT_TRUE(bad.has_value()) << bad.error().Text();
  Send(testing::FakeService::Message((*peer)->JID(), "V2", {*bad}));
  Settle();
  auto all = Messages();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Info.ID, "V1");
  EXPECT_EQ(all[0].RetryCount, 3);
  ASSERT_TRUE(all[0].Message);
  EXPECT_EQ(all[0].Message->conversation(), "hello");
  auto secret = device_->MsgSecrets()->GetMessageSecret(bg, PN("200"), PN("200", 1), "V1");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->first, std::optional<std::string>("sec"));
  bool receipt = false;
  for (const auto& n : service_.Stanzas()) receipt |= n.Tag == "receipt" && testing::Attr(n, "id") == "V1";
  EXPECT_TRUE(receipt);
  auto acks = Acks();
  EXPECT_NE(std::find(acks.begin(), acks.end(), "ack V2 error=491"), acks.end());
}

// A bot reply is sealed with the secret of the message it answers. No such secret is stored here,
// so the reply can only be refused.
TEST_F(OmbrixReceiveTest, ABotReplyThatCannotBeOpenedIsAckedWith495) {
  OXE2E::MessageSecretMessage sealed;
  // Filler of plausible lengths: the lookup of the secret for Q1 fails first, so these bytes are
  // never what the test depends on.
  sealed.set_enciv(std::string(12, 'n'));
  sealed.set_encpayload(std::string(40, 'x'));
  // The "meta" child names Q1 as the message being answered, and that is the ID whose secret the
  // log reports as not found.
  Node n{"message",
         {{"from", kBot}, {"id", std::string("B1")}, {"t", std::string("1700000100")}},
         std::vector<Node>{Node{"meta", {{"target_id", std::string("Q1")}}, {}},
                           Node{"enc", {{"type", std::string("msmsg")}, {"v", std::string("2")}},
                                binary::Bytes{sealed.SerializeAsString()}}}};
  Send(n);
  Settle();
  auto acks = Acks();
  EXPECT_NE(std::find(acks.begin(), acks.end(), "ack B1 error=495"), acks.end());
  EXPECT_EQ(LogCount("message secret for Q1 not found"), 1u);
  EXPECT_TRUE(Messages().empty());
}

}  // namespace protocol_messages_test
}  // namespace
}  // namespace kolvanic
