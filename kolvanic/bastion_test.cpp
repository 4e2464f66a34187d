/*
 * Builds bastion envelopes in memory and checks them twice: through decodeBastion alone, and
 * through the client's handleDecryptedBastion, whose result, delivered events and log records are
 * compared. Small helpers nest a record into a sub-protocol, an application and a transport, the
 * way the decoder unwraps them. A table covers the accepted and refused envelope shapes, and
 * separate tests cover content, a failing handler and sender-key distribution. The fixture's
 * client gathers events and log lines for the whole of a test, so a check on one step must leave
 * out what earlier steps added.
 */
#include <gtest/gtest.h>

#include "kolvanic/internals.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxMultiDevice/OXMultiDevice.pb.h"
#include "kolvanic/testing/key_store_client.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/json/json.h"

namespace kolvanic {
namespace {

using store::sqlstore::testing::Zdr;
using events::DVMessage;
using MT = OXMsgTransport::MessageTransport;
using MA = OXMsgApplication::MessageApplication;
using CA = OXConsumerApplication::ConsumerApplication;
using YV = YelvobastionTransportPayload::TransportPayload;

const platform::Context kBg = platform::Background();

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// marshal the test is marked failed and goes on with an empty record.
OXCommon::SubProtocol Wrap(const google::protobuf::MessageLite& m, int32_t version) {
  auto s = proto::bastionutil::Marshal(m, version);
  EXPECT_TRUE(s.has_value());
  return s.value_or(OXCommon::SubProtocol{});
}

CA Text(const std::string& text) {
  CA c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return c;
}

// A transport whose application payload is `app` with `version`.
MT Envelope(const google::protobuf::MessageLite& app, int32_t version) {
  MT t;
  *t.mutable_payload()->mutable_applicationpayload() = Wrap(app, version);
  return t;
}

// A Duduvuzi application whose sub-protocol is set by `set`.
MT DV(const std::function<void(MA::SubProtocolPayload&)>& set) {
  // The sub-protocol is selected as the payload's content before the callback runs, so the
  // callback has only to choose the member inside it.
  MA app;
  set(*app.mutable_payload()->mutable_subprotocol());
  return Envelope(app, 2);
}

// Takes the transport by value, so it can be laid over an empty envelope or a full one without
// changing the caller's copy.
MT WithSkdm(MT t, const std::string& distribution) {
  auto* skdm = t.mutable_protocol()->mutable_ancillary()->mutable_skdm();
  // Deliberately not the test group's ID: a distribution that still takes effect shows that the
  // chat of the message was used.
  skdm->set_groupid("ignored");
  skdm->set_axolotlsenderkeydistributionmessage(distribution);
  return t;
}

// The kind of the decoded record, by the variant's order.
std::string Kind(const std::optional<proto::bastion::MessageApplicationSub>& m) {
  // The entries must stand in the order of the variant's alternatives, because the index picks the
  // name. The assertion below catches a changed count but not a changed order.
  static const char* names[] = {"consumer", "bastion", "multi-device", "business", "payment",
                                "voip",     "add",     "delete",       "supplement"};
  static_assert(std::size(names) == std::variant_size_v<proto::bastion::MessageApplicationSub>);
  // No record gives the empty string, which is how a table row states that no Message is expected.
  return m ? names[m->index()] : "";
}

// Adds to the key-store client a remote peer that sends the messages, and readers for what the
// client dispatched and logged.
class BastionTest : public testing::KeyStoreClientTest {
 protected:
  void SetUp() override {
    KeyStoreClientTest::SetUp();
    // The assertion stops the setup if the peer cannot be made; the test body, which uses peer_
    // unchecked, is then not run.
    auto p = testing::SignalPeer::New(Zdr("300", 4));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    peer_ = std::move(*p);
  }

  // The sender is the peer in both cases. The flag sets the chat along with IsGroup, so the two
  // agree: the test group, or the peer's own address for a one-to-one chat.
  types::MessageInfo Info(bool group) {
    types::MessageInfo info;
    info.ID = "M1";
    info.Sender = peer_->JID();
    info.IsGroup = group;
    info.Chat = group ? group_ : peer_->JID().ToNonAD();
    return info;
  }

  // Gives the bastion messages among the events so far, in order, and passes over events of other
  // types. The list grows during a test, so callers interested in one step compare it with an
  // earlier size.
  std::vector<DVMessage> Delivered() {
    std::vector<DVMessage> out;
    for (const auto& e : Events()) {
      if (const auto* m = std::get_if<DVMessage>(&e)) out.push_back(*m);
    }
    return out;
  }

  // Messages of the log records at `level`.
  std::vector<std::string> Logged(std::string_view level) {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto doc = platform::json::Document::Parse(line);
      // A line that is not valid JSON is passed over rather than failing the test.
      if (!doc) continue;
      const auto* root = doc->Root();
      std::string lvl, message;
      // Walks the members by index and picks the two keys wherever they stand, so the order in
      // which the logger writes them does not matter.
      for (size_t i = 0; i < platform::json::ObjectSize(root); ++i) {
        auto [key, value] = platform::json::ObjectAt(root, i);
        if (key == "level") lvl = platform::json::GetString(value);
        if (key == "message") message = platform::json::GetString(value);
      }
      if (lvl == level) out.push_back(message);
    }
    return out;
  }

  // A failure is recorded and an empty distribution returned, so the caller's later checks still
  // run.
  std::string Distribution() {
    auto d = peer_->DistributionMessage(group_);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d.value_or("");
  }

  const types::JID group_{"12345", 0, 0, 0, std::string(types::GroupServer)};
  std::unique_ptr<testing::SignalPeer> peer_;
};

// Each row is one plaintext with what the decoder and the handler should make of it. All rows run
// against the same client and peer.
TEST_F(BastionTest, DecodingAndDeliveryOfEnvelopes) {
  const std::string skdm = Distribution();
  // The fields up to yv describe the decoder's result; delivered, warning and protobufFailed
  // describe the handler's. A row with a decodeError leaves kind empty, as there is then no record
  // to look at.
  struct Row {
    std::string name;
    std::string plaintext;
    bool group = false;
    std::string decodeError;  // empty: decodes
    std::string kind;         // of the decoded Message; empty: none
    bool dv = false, yv = false;
    bool delivered = false;
    std::string warning;  // empty: none
    // The second half of the handler's result. It is true in exactly the rows that have a
    // decodeError.
    bool protobufFailed = false;
  };
  // Spelled out instead of taken from the library's error, so a change in the text shows up here.
  const std::string sentinel = "unsupported subprotocol version";
  // Metadata but no payload: the decoder returns the application without a Message, and the event
  // is still delivered.
  MA metadataOnly;
  metadataOnly.mutable_metadata()->set_groupid("album");
  MA coreContent, signalContent, applicationData, noContent, noSub;
  // Calling the mutable accessor is enough to select a member of a group, even with nothing set
  // inside. The decoder refuses these three by the selected member alone.
  coreContent.mutable_payload()->mutable_corecontent();
  signalContent.mutable_payload()->mutable_signal();
  applicationData.mutable_payload()->mutable_applicationdata();
  // The payload is present but none of its content members is chosen, which leads to the content
  // type error rather than to the metadata-only case.
  noContent.mutable_payload();
  // The marker lies outside the group of sub-protocols, so the record is present while its group
  // stays empty.
  noSub.mutable_payload()->mutable_subprotocol()->set_futureproof(OXCommon::IGNORE);
  YV yvEmpty, yvAdd, yvDelete, yvSupplement;
  // Sets a field outside the payload group. The record decodes into a YVTransport, but with no
  // member chosen there is no Message and nothing to deliver.
  yvEmpty.set_openeb(true);
  yvAdd.mutable_add();
  yvDelete.mutable_delete_();
  yvSupplement.mutable_supplement();
  OXBastionApplication::Bastion card;
  card.mutable_payload()->mutable_content()->mutable_extendedcontentmessage()->set_titletext("t");
  OXMultiDevice::MultiDevice md;
  md.mutable_payload()->mutable_signal();
  // The version is a parameter so that the same content serves both ways: 1 is the version the
  // decoder expects, and 2 makes it fail.
  auto consumer = [](int32_t v) {
    return DV([v](MA::SubProtocolPayload& s) { *s.mutable_consumermessage() = Wrap(Text("hi"), v); });
  };
  // Built from the same Info the handler is given, so the expected warnings follow the peer's
  // address instead of repeating it.
  const std::string src1 = Info(false).SourceString();
  const std::string srcG = Info(true).SourceString();

  // The first two rows carry the same distribution. In the group it is processed silently and,
  // with no content beside it, nothing is delivered; in the one-to-one chat it brings a warning,
  // yet the consumer content is still delivered.
  const std::vector<Row> rows = {
      {"group transport with only skdm", WithSkdm(MT{}, skdm).SerializeAsString(), true, "", "", false, false, false,
       "", false},
      {"one-to-one transport with skdm", WithSkdm(consumer(1), skdm).SerializeAsString(), false, "", "consumer", true,
       false, true, "Got sender key distribution message in non-group chat from " + peer_->JID().String(), false},
      {"consumer content", consumer(1).SerializeAsString(), false, "", "consumer", true, false, true, "", false},
      {"bastion content",
       DV([&](MA::SubProtocolPayload& s) { *s.mutable_bastion() = Wrap(card, 1); }).SerializeAsString(), true, "",
       "bastion", true, false, true, "", false},
      {"multi-device data",
       DV([&](MA::SubProtocolPayload& s) { *s.mutable_multidevice() = Wrap(md, 1); }).SerializeAsString(), false, "",
       "multi-device", true, false, true, "", false},
      {"unknown application version", Envelope(Text("hi"), 7).SerializeAsString(), false,
       sentinel + " 7 in MessageTransport", "", false, false, false,
       "Failed to decode bastion message from " + src1 + ": " + sentinel + " 7 in MessageTransport", true},
      {"consumer content wrapped with the wrong version", consumer(2).SerializeAsString(), false,
       sentinel + " 2 in OXConsumerApplication.ConsumerApplication (expected 1)", "", false, false, false,
       "Failed to decode bastion message from " + src1 + ": " + sentinel +
           " 2 in OXConsumerApplication.ConsumerApplication (expected 1)",
       true},
      {"business message of any version",
       DV([](MA::SubProtocolPayload& s) { s.mutable_businessmessage()->set_version(9); }).SerializeAsString(), false,
       "", "business", true, false, true, "", false},
      {"payment message without version",
       DV([](MA::SubProtocolPayload& s) { s.mutable_paymentmessage()->set_payload("x"); }).SerializeAsString(), false,
       "", "payment", true, false, true, "", false},
      {"voice call",
       DV([](MA::SubProtocolPayload& s) { s.mutable_voip()->set_version(1); }).SerializeAsString(), false, "", "voip",
       true, false, true, "", false},
      {"metadata without payload", Envelope(metadataOnly, 2).SerializeAsString(), true, "", "", true, false, true, "",
       false},
      {"yelvo payload without a member", Envelope(yvEmpty, 3).SerializeAsString(), false, "", "", false, true, false,
       "", false},
      {"yelvo add", Envelope(yvAdd, 3).SerializeAsString(), false, "", "add", false, true, true, "", false},
      {"yelvo delete", Envelope(yvDelete, 3).SerializeAsString(), false, "", "delete", false, true, true, "", false},
      {"yelvo supplement", Envelope(yvSupplement, 3).SerializeAsString(), false, "", "supplement", false, true, true,
       "", false},
      {"core content", Envelope(coreContent, 2).SerializeAsString(), false, "unsupported core content payload", "",
       false, false, false, "Failed to decode bastion message from " + src1 + ": unsupported core content payload",
       true},
      {"signal content", Envelope(signalContent, 2).SerializeAsString(), true, "unsupported signal payload", "", false,
       false, false, "Failed to decode bastion message from " + srcG + ": unsupported signal payload", true},
      {"application data", Envelope(applicationData, 2).SerializeAsString(), false,
       "unsupported application data payload", "", false, false, false,
       "Failed to decode bastion message from " + src1 + ": unsupported application data payload", true},
      {"payload without content", Envelope(noContent, 2).SerializeAsString(), false,
       "unsupported application payload content type: <nil>", "", false, false, false,
       "Failed to decode bastion message from " + src1 + ": unsupported application payload content type: <nil>",
       true},
      {"sub-protocol with only its future-proof marker", Envelope(noSub, 2).SerializeAsString(), false,
       "unsupported subprotocol type: <nil>", "", false, false, false,
       "Failed to decode bastion message from " + src1 + ": unsupported subprotocol type: <nil>", true},
      {"bytes that are not a transport record", "\xff\xff\xff", false,
       "failed to unmarshal transport: failed to parse OXMsgTransport.MessageTransport", "", false, false, false,
       "Failed to decode bastion message from " + src1 +
           ": failed to unmarshal transport: failed to parse OXMsgTransport.MessageTransport",
       true},
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    // The decoder is checked by itself first, so a wrong row can be told apart from a fault in the
    // handler's own steps.
    auto decoded = decodeBastion(r.plaintext);
    if (!r.decodeError.empty()) {
      // Must stop on failure, because the next line reads the error, which exists only in a failed
      // result.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().Text(), r.decodeError);
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
      EXPECT_TRUE(decoded->Transport);
      EXPECT_EQ(Kind(decoded->Message), r.kind);
      EXPECT_EQ(bool(decoded->DVApplication), r.dv);
      EXPECT_EQ(bool(decoded->YVTransport), r.yv);
    }

    // Events and warnings of earlier rows are still in the lists, so the sizes are noted before
    // the call and that many entries are cut off afterwards.
    const size_t eventsBefore = Delivered().size();
    const size_t warningsBefore = Logged("warn").size();
    // The retry count of 3 has no effect on decoding; it is there to be found again in the
    // delivered event.
    auto [handlerFailed, protobufFailed] = ClientTestPeer(*client_).handleDecryptedBastion(kBg, Info(r.group), r.plaintext, 3);
    EXPECT_FALSE(handlerFailed);
    EXPECT_EQ(protobufFailed, r.protobufFailed);
    auto events = Delivered();
    events.erase(events.begin(), events.begin() + static_cast<ptrdiff_t>(eventsBefore));
    // Checks for exactly one event or none. It has to be an assertion, since the first element is
    // read below.
    ASSERT_EQ(events.size(), r.delivered ? 1u : 0u);
    if (r.delivered) {
      const DVMessage& e = events[0];
      EXPECT_EQ(e.Info.ID, "M1");
      // The cast limits the comparison to the source part of the info; the ID is checked on its
      // own above.
      EXPECT_TRUE(static_cast<const types::MessageSource&>(e.Info) == Info(r.group));
      EXPECT_EQ(e.RetryCount, 3);
      EXPECT_TRUE(e.Transport);
      EXPECT_EQ(Kind(e.Message), r.kind);
      EXPECT_EQ(bool(e.DVApplication), r.dv);
      EXPECT_EQ(bool(e.YVTransport), r.yv);
    }
    auto warnings = Logged("warn");
    warnings.erase(warnings.begin(), warnings.begin() + static_cast<ptrdiff_t>(warningsBefore));
    // Compares whole lists, so an additional warning fails the row just as a missing one does.
    EXPECT_EQ(warnings, r.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.warning});
  }
}

TEST_F(BastionTest, DecodedRecordsKeepTheirContent) {
  // The consumer record, the unsupported raw sub-protocol and the envelope's
  // metadata arrive as they were sent.
  MA app;
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() = Wrap(Text("hello"), 1);
  // Set beside the payload, not inside it, to show that the metadata is kept when a sub-protocol
  // is decoded as well.
  app.mutable_metadata()->mutable_quotedmessage()->set_stanzaid("Q");
  auto decoded = decodeBastion(Envelope(app, 2).SerializeAsString());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // A record of another kind makes std::get throw, which fails the test. The reference points into
  // decoded and is no longer valid once decoded is assigned again below.
  const auto& consumer = std::get<std::shared_ptr<const CA>>(*decoded->Message);
  EXPECT_EQ(consumer->payload().content().messagetext().text(), "hello");
  EXPECT_EQ(decoded->DVApplication->metadata().quotedmessage().stanzaid(), "Q");

  MA voip;
  voip.mutable_payload()->mutable_subprotocol()->mutable_voip()->set_payload("raw");
  // A version of 5 would be refused for a consumer record. Voice records are not decoded, so it
  // has to come through unchanged together with the raw bytes.
  voip.mutable_payload()->mutable_subprotocol()->mutable_voip()->set_version(5);
  decoded = decodeBastion(Envelope(voip, 2).SerializeAsString());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  const auto& raw = std::get<proto::bastion::Unsupported_Voip>(*decoded->Message);
  EXPECT_EQ(raw.SubProtocol->payload(), "raw");
  EXPECT_EQ(raw.SubProtocol->version(), 5);

  // A transport without payload: only the transport, and nothing is delivered.
  MT bare;
  bare.mutable_protocol()->mutable_integral()->set_padding("pp");
  decoded = decodeBastion(bare.SerializeAsString());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Transport->protocol().integral().padding(), "pp");
  // One check for all three: a transport without a payload must leave the message, the application
  // and the YV transport unset.
  EXPECT_FALSE(decoded->Message || decoded->DVApplication || decoded->YVTransport);
  // Having nothing to deliver is not a failure, so both halves of the result are false.
  EXPECT_EQ(ClientTestPeer(*client_).handleDecryptedBastion(kBg, Info(false), bare.SerializeAsString(), 0),
            std::make_pair(false, false));
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(BastionTest, AFailingHandlerIsReported) {
  // The handler reports failure for whatever event it gets, which must come back as the first half
  // of the result.
  client_->AddEventHandlerWithSuccessStatus([](const events::Event&) { return false; });
  MA app;
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() = Wrap(Text("hi"), 1);
  // The plaintext itself decodes, so the second half stays false: a failed handler is not to be
  // taken for a refused message.
  EXPECT_EQ(ClientTestPeer(*client_).handleDecryptedBastion(kBg, Info(false), Envelope(app, 2).SerializeAsString(), 0),
            std::make_pair(true, false));
}

TEST_F(BastionTest, ADistributionInAGroupTransportLetsTheSendersGroupMessagesDecrypt) {
  // Taken before the encryption, because a sender-key distribution opens only messages from its
  // point in the chain onwards.
  const std::string distribution = Distribution();
  auto child = peer_->EncryptGroup(group_, "secret", 2);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const types::Time ts{std::chrono::seconds(1'700'000'100)};
  // Before the distribution the sender key is unknown.
  EXPECT_FALSE(ClientTestPeer(*client_).decryptGroupMsg(kBg, *child, peer_->JID(), group_, ts).has_value());

  // The record's own group ID is not used; the chat of the message is.
  EXPECT_EQ(ClientTestPeer(*client_).handleDecryptedBastion(kBg, Info(true), WithSkdm(MT{}, distribution).SerializeAsString(), 0),
            std::make_pair(false, false));
  // The same ciphertext that was refused above now decrypts. The one step in between is the
  // transport with the distribution, so that is what made the key known.
  auto got = ClientTestPeer(*client_).decryptGroupMsg(kBg, *child, peer_->JID(), group_, ts);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Plaintext, "secret");
  // The record names the test group and not the "ignored" ID that the distribution carries.
  const auto debug = Logged("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Processed sender key distribution message from " + peer_->JID().SignalAddress().String() +
                          " in " + group_.String()),
            debug.end());

  // Bytes that are no distribution message are logged; the message is still delivered.
  MA app;
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() = Wrap(Text("hi"), 1);
  // The handler gets no result back from the distribution step, so bytes that do not parse leave
  // both halves false.
  EXPECT_EQ(
      ClientTestPeer(*client_).handleDecryptedBastion(kBg, Info(true), WithSkdm(Envelope(app, 2), "junk").SerializeAsString(), 0),
      std::make_pair(false, false));
  // The one event comes from this last call; the earlier transport held just a distribution and
  // gave none.
  EXPECT_EQ(Delivered().size(), 1u);
  bool parseLogged = false;
  // Matches the beginning of the record and leaves open the parser's own error text after the
  // colon.
  for (const auto& m : Logged("error")) {
    parseLogged |= m.starts_with("Failed to parse sender key distribution message from " + peer_->JID().String() +
                                 " for " + group_.String() + ": ");
  }
  EXPECT_TRUE(parseLogged);
}

}  // namespace
}  // namespace kolvanic
