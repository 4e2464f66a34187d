// QR pairing on the test service: the QR codes of a "pair-device" request,
// the "iq" stanzas that get no answer, and a "pair-success" checked,
// countersigned, stored and confirmed, or refused with the server told why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxCompanionReg/OXCompanionReg.pb.h"
#include "kolvanic/testing/pairing_fixture.h"
#include "platform/crypto/base64.h"

namespace kolvanic {
namespace {

using namespace testing::pairing;
using testing::Attr;
using testing::LID;
using testing::PN;
using testing::notification::Kids;
using testing::notification::Leaf;
using ::testing::HasSubstr;

// The attributes in extra are written after the defaults, so they replace them: {"from",
// PN("5551")} turns a request of the server into one that seems to come from a contact. The
// children given end up inside the single "pair-device" child, not directly under the "iq".
Node PairDevice(const std::string& id, std::vector<Node> children, binary::AttrMap extra = {}) {
  binary::AttrMap attrs{{"from", types::ServiceJID}, {"type", std::string("set")}, {"id", id}};
  for (auto& [k, v] : extra) attrs[k] = v;
  return Node{"iq", std::move(attrs), std::vector<Node>{Node{"pair-device", {}, std::move(children)}}};
}
// The reference travels as byte content. A "ref" whose content is a list of nodes is the malformed
// form, which the first test builds by hand.
Node Ref(const std::string& ref) { return Node{"ref", {}, binary::Bytes{ref}}; }

// Five children go in, at indexes 0 to 4. The codes must come from 0, 1 and 4 in that order, while
// the unknown tag at 2 and the "ref" without bytes at 3 are logged and skipped without spoiling
// the rest.
TEST_F(PairingTest, PairDeviceGivesOneQREventWithACodePerReference) {
  ConnectAndLogIn();
  // The client has to count as paired here, or the check for false further down would not show
  // that the request itself cleared the state.
  ASSERT_TRUE(ClientTestPeer(*client_).paired());
  Send(PairDevice("pd-1", {Ref("ref-one"), Ref("ref-two"), Leaf("unknown"),
                           Node{"ref", {}, std::vector<Node>{Leaf("x")}}, Ref("ref-three")}));
  ASSERT_TRUE(WaitFor<events::QR>());
  const auto qr = Of<events::QR>().front();
  // A code is the link, the reference, then the noise key, the identity key and the pairing secret
  // in base64, and the client type last, all separated by commas. Only the reference differs
  // between the codes of one request. The secret is expected to be 32 bytes of 'a', which makes it
  // possible to search the log for it below.
  const std::string keys = "," + platform::crypto::Base64Encode(device_->NoiseKey->Pub) + "," +
                           platform::crypto::Base64Encode(device_->IdentityKey->Pub) + "," +
                           platform::crypto::Base64Encode(std::string(32, 'a')) + ",";
  const std::string type = ClientTestPeer(*client_).getQRClientType();
  const std::string link = "https://link.ombrix.com/settings/linked_devices#";
  EXPECT_EQ(qr.Codes, (std::vector<std::string>{link + "ref-one" + keys + type, link + "ref-two" + keys + type,
                                                link + "ref-three" + keys + type}));
  EXPECT_FALSE(ClientTestPeer(*client_).paired());
  // The index in the message counts all children from zero, the good ones too, so the unknown tag
  // after two references is reported at 2.
  EXPECT_EQ(LogCount("pair-device node contains unexpected child tag unknown at index 2"), 1u);
  EXPECT_EQ(LogCount("pair-device node contains unexpected child content type []binary.Node at index 3"), 1u);
  // The request is answered with an empty result.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !SentIQs().empty(); }, "the answer"));
  const Node answer = SentIQs().front();
  EXPECT_EQ(Attr(answer, "id"), "pd-1");
  EXPECT_EQ(Attr(answer, "type"), "result");
  EXPECT_EQ(Attr(answer, "to"), types::ServiceJID.String());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(answer.Content));
  // No code shows the pairing secret in the log.
  EXPECT_EQ(LogCount(platform::crypto::Base64Encode(std::string(32, 'a'))), 0u);
}

// Both options are changed before the connection is made. The host setting replaces only the host
// name, so the path and the '#' must still follow it, and the type setting must be the last field
// of each code.
TEST_F(PairingTest, QRClientTypeSettingEndsEveryCode) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.QRClientType = "x"; });
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.QRLinkHost = "short.test"; });
  ConnectAndLogIn();
  Send(PairDevice("pd-2", {Ref("a"), Ref("b")}));
  ASSERT_TRUE(WaitFor<events::QR>());
  const auto codes = Of<events::QR>().front().Codes;
  // The size is asserted first because the loop below would pass without checking anything on an
  // empty list.
  ASSERT_EQ(codes.size(), 2u);
  for (const auto& code : codes) {
    EXPECT_TRUE(code.starts_with("https://short.test/settings/linked_devices#")) << code;
    EXPECT_TRUE(code.ends_with(",x")) << code;
  }
}

TEST(PairClientType, ByPlatformThenUserAgent) {
  struct Row {
    int32_t platformType;
    int32_t userAgent;
    const char* want;
  };
  // A platform type with its own code wins: {1, 14} gives "1" although user agent 14 alone gives
  // "9". Types 0, 7 and 15 have none, so the user agent decides, as in {7, 24} giving "c". With
  // neither known, as in {99, 32}, the result is "0".
  const Row rows[] = {
      {1, 14, "1"},  {2, 0, "3"},  {3, 0, "4"},   {4, 0, "5"},  {5, 0, "6"},  {6, 0, "2"},
      {16, 0, "e"},  {21, 0, "8"}, {0, 14, "9"},  {0, 24, "c"}, {0, 0, "0"},  {7, 24, "c"},
      {99, 32, "0"}, {15, 14, "9"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pairClientType(r.platformType, r.userAgent), r.want) << r.platformType << "/" << r.userAgent;
  }
}

// Silence cannot be waited for, so the rows are sent first and a valid request last. Whatever an
// earlier row had wrongly caused would show up beside the answer and the event of that last
// request.
TEST_F(PairingTest, IQsThatAreNotPairingRequestsOfTheServerGetNoAnswer) {
  ConnectAndLogIn();
  const TestPrimary primary;
  // The container is a proper one for this device, so the pair-success rows can only be turned
  // down for their missing ID or their sender, not for a bad HMAC or signature.
  const std::string container = primary.Container(*device_->IdentityKey, device_->AdvSecretKey());
  struct Row {
    const char* name;
    Node node;
  };
  // This starts as a valid request and gets a second child, which leaves the number of children as
  // the only thing wrong with it.
  Node twoChildren = PairDevice("bad-2", {Ref("r")});
  std::get<std::vector<Node>>(twoChildren.Content).push_back(Leaf("pair-device"));
  Node noChildren{"iq", {{"from", types::ServiceJID}, {"id", std::string("bad-3")}}, std::vector<Node>{}};
  const std::vector<Row> rows = {
      {"from a contact", PairDevice("bad-1", {Ref("r")}, {{"from", PN("5551")}})},
      {"from a group server address", PairDevice("bad-1b", {Ref("r")}, {{"from", testing::notification::Group("1")}})},
      {"two children", twoChildren},
      {"no children", noChildren},
      {"another query", Node{"iq", {{"from", types::ServiceJID}, {"id", std::string("bad-4")}},
                             std::vector<Node>{Leaf("ping")}}},
      {"pair success without an ID", PairSuccessNode("", container)},
      {"pair success from a contact",
       [&] {
         Node n = PairSuccessNode("bad-5", container);
         n.Attrs["from"] = PN("5552");
         return n;
       }()},
  };
  for (const auto& row : rows) Send(row.node);
  // The handler queue keeps order: once this request's codes are out, every row was handled.
  Send(PairDevice("barrier", {Ref("r")}));
  ASSERT_TRUE(WaitFor<events::QR>());
  ASSERT_TRUE(testkit::WaitUntil([&] { return !SentIQs().empty(); }, "the barrier's answer"));
  const auto sent = SentIQs();
  // Exactly one stanza may have gone out. A second one would be an answer to one of the rows, and
  // the ID check tells which request was answered.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Attr(sent.front(), "id"), "barrier");
  // Several rows carry a usable reference, so a row handled by mistake would raise a QR event of
  // its own.
  EXPECT_EQ(Of<events::QR>().size(), 1u);
  EXPECT_TRUE(Of<events::PairSuccess>().empty());
  EXPECT_TRUE(Of<events::PairError>().empty());
  EXPECT_EQ(LogCount("Ignoring pair-success without a request ID"), 1u);
  EXPECT_EQ(pairingContainer_->puts.load(), 0);
}

// The confirmation the client sent, if any.
std::optional<Node> Confirmation(const std::vector<Node>& iqs) {
  // A confirmation is recognised by its "pair-device-sign" child, not by its type: the empty
  // answer to a "pair-device" request is a "result" as well.
  for (const Node& n : iqs) {
    if (n.GetOptionalChildByTag("pair-device-sign").second) return n;
  }
  return std::nullopt;
}

TEST_F(PairingTest, PairSuccessStoresTheAccountAndConfirmsWithoutItsKey) {
  struct Row {
    const char* name;
    PrimaryOptions options;
  };
  // The hosted row uses key index 12 so that the "key-index" attribute checked at the end is seen
  // to follow the account's details instead of being a constant.
  const Row rows[] = {
      {"account on this service", {}},
      {"hosted account and device", {.hostedAccount = true, .hostedDevice = true, .keyIndex = 12}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The checks below expect exactly one save, one identity and one LID mapping, so a row must
    // not see what the row before it left behind.
    Fresh();
    ConnectAndLogIn();
    const TestPrimary primary;
    // The properties are sent serialized and read back from the event, which shows that they
    // survive the trip through the stanza.
    OXCompanionReg::ClientPairingProps props;
    props.set_ischatdblidmigrated(true);
    props.set_subscriptionsyncpayload("sub");
    Send(PairSuccessNode("ps-1", primary.Container(*device_->IdentityKey, device_->AdvSecretKey(), row.options),
                         props.SerializeAsString()));
    ASSERT_TRUE(WaitFor<events::PairSuccess>());
    const auto ev = Of<events::PairSuccess>().front();
    EXPECT_EQ(ev.ID, PairedPN());
    EXPECT_EQ(ev.LID, PairedLID());
    EXPECT_EQ(ev.BusinessName, "Corner Shop");
    EXPECT_EQ(ev.Platform, "smbi");
    ASSERT_TRUE(ev.Props);
    EXPECT_TRUE(ev.Props->ischatdblidmigrated());
    EXPECT_EQ(ev.Props->subscriptionsyncpayload(), "sub");
    EXPECT_TRUE(Of<events::PairError>().empty());

    // The device record: addresses, names, and the account kept whole.
    EXPECT_EQ(device_->ID(), PairedPN());
    EXPECT_EQ(device_->LID(), PairedLID());
    EXPECT_EQ(device_->BusinessName, "Corner Shop");
    EXPECT_EQ(device_->Platform, "smbi");
    // One save and no delete: the delete belongs to pairings that fail after the record was saved,
    // as the refusal test shows.
    EXPECT_EQ(pairingContainer_->puts.load(), 1);
    EXPECT_EQ(pairingContainer_->deletes.load(), 0);
    ASSERT_TRUE(device_->Account);
    const auto& account = *device_->Account;
    EXPECT_EQ(account.accountsignaturekey(), primary.account->Pub);
    // The device signs the two prefix bytes 06 01, the account details, its own public identity
    // key and the account's public key, in this order. The same prefix holds for both rows, hosted
    // or not. Verifying with the device's own public key proves that the countersignature was made
    // by this device.
    std::string signedBytes = std::string("\x06\x01", 2) + account.details() + device_->IdentityKey->Pub +
                              primary.account->Pub;
    EXPECT_TRUE(util::keys::CurveVerify(device_->IdentityKey->Pub, signedBytes, account.devicesignature()));
    EXPECT_TRUE(ClientTestPeer(*client_).paired());
    EXPECT_EQ(ClientTestPeer(*client_).serverTimeOffset(), std::chrono::seconds(100));
    {
      // The lock covers these reads only. It is released at the end of the block, before the wait
      // below, so it cannot hold up a client thread that needs the store.
      std::lock_guard lock(store_->mu);
      // The account's key is stored as the identity of the main device, number 0, under the LID
      // user. Comparing the whole map also catches an identity stored under a second address.
      EXPECT_EQ(store_->identities, (std::map<std::string, std::string>{{"777_1:0", primary.account->Pub}}));
      ASSERT_EQ(store_->lidPuts.size(), 1u);
      EXPECT_EQ(store_->lidPuts.front().PN.User, PairedPN().User);
      EXPECT_EQ(store_->lidPuts.front().LID.User, PairedLID().User);
    }

    // The confirmation carries the device's signature but not the account's key. The
    // event can come before the test service has read the confirmation off the socket.
    ASSERT_TRUE(testkit::WaitUntil([&] { return Confirmation(SentIQs()).has_value(); }, "the confirmation"));
    const auto confirmation = Confirmation(SentIQs());
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(Attr(*confirmation, "id"), "ps-1");
    EXPECT_EQ(Attr(*confirmation, "type"), "result");
    EXPECT_EQ(Attr(*confirmation, "to"), types::ServiceJID.String());
    const Node identity = confirmation->GetChildByTag("pair-device-sign", "device-identity");
    // The attribute is text, so the hosted row expects "12".
    EXPECT_EQ(Attr(identity, "key-index"), std::to_string(row.options.keyIndex));
    OXAdv::ADVSignedDeviceIdentity sent;
    ASSERT_TRUE(sent.ParseFromString(std::get<binary::Bytes>(identity.Content).data));
    // Only the account's key is dropped for the server. The details and both signatures must equal
    // those in the stored record, which keeps the key.
    EXPECT_FALSE(sent.has_accountsignaturekey());
    EXPECT_EQ(sent.devicesignature(), account.devicesignature());
    EXPECT_EQ(sent.accountsignature(), account.accountsignature());
    EXPECT_EQ(sent.details(), account.details());
    for (const Node& n : SentIQs()) EXPECT_NE(Attr(n, "type"), "error");
  }
}

TEST_F(PairingTest, RefusedPairSuccessTellsTheServerAndLeavesNoPairing) {
  // The dividing line is the saving of the device record. A failure up to and including the save
  // leaves the record as it was, while a later one finds a saved record that has to be deleted
  // again.
  enum class After { Untouched, Deleted };
  struct Row {
    const char* name;
    PrimaryOptions options;
    std::string container;  // used instead of the primary's when set
    std::function<void(PairingTest&)> arrange;
    // Empty when no refusal can reach the server because the connection is already gone.
    std::optional<std::pair<std::string, std::string>> errorIQ;  // code, text
    // Matched as a part of the event's error text, so a row may name only the fixed beginning of a
    // message, as the parse failure does.
    const char* error;
    After after;
  };
  // The rows run from a container that cannot be read, through HMAC, signature and local consent,
  // to saving and confirming. A hosted account's HMAC covers an extra prefix, so leaving it out is
  // a mismatch like changed details. An account key of 31 bytes, one short of a Curve25519 key, is
  // reported as a signature mismatch.
  const std::vector<Row> rows = {
      {"container that does not parse", {}, std::string("\xff\xff\xff", 3), nullptr,
       std::pair{"500", "internal-error"}, "failed to parse device identity container in pair success message: ",
       After::Untouched},
      {"details changed after the HMAC", {.tamperDetails = true}, "", nullptr, std::pair{"401", "hmac-mismatch"},
       "invalid device identity HMAC in pair success message", After::Untouched},
      {"hosted account HMAC without its prefix", {.hostedAccount = true, .hmacWithoutHostedPrefix = true}, "", nullptr,
       std::pair{"401", "hmac-mismatch"}, "invalid device identity HMAC in pair success message", After::Untouched},
      {"account key of 31 bytes", {.accountKeySize = 31}, "", nullptr, std::pair{"401", "signature-mismatch"},
       "invalid device signature in pair success message", After::Untouched},
      {"signature by another key", {.signWithOtherKey = true}, "", nullptr, std::pair{"401", "signature-mismatch"},
       "invalid device signature in pair success message", After::Untouched},
      {"local callback refuses", {}, "",
       [](PairingTest& t) {
         t.client_->SetPrePairCallback([](const types::JID&, const std::string&, const std::string&) { return false; });
       },
       std::pair{"500", "internal-error"}, "local PrePairCallback rejected pairing", After::Untouched},
      {"device record cannot be saved", {}, "", [](PairingTest& t) { t.pairingContainer_->failPut = true; },
       std::pair{"500", "internal-error"}, "failed to save device store: disk is full", After::Untouched},
      {"main device identity cannot be stored", {}, "", [](PairingTest& t) { t.store_->failIdentity = true; },
       std::pair{"500", "internal-error"}, "failed to store main device identity: identities are locked",
       After::Deleted},
      {"confirmation cannot be sent", {}, "",
       [](PairingTest& t) {
         // The callback closes the connection but accepts the pairing, so the work goes on through
         // the save and fails only at the confirmation. That is how this row reaches the last step
         // with no socket left.
         t.client_->SetPrePairCallback([&t](const types::JID&, const std::string&, const std::string&) {
           t.client_->Disconnect();
           return true;
         });
       },
       std::nullopt, "failed to send pairing confirmation: websocket not connected", After::Deleted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    // The arrangement acts on the client, container and store of this row, so it follows Fresh(),
    // and it precedes the connection so that it is in force before the stanza arrives.
    if (row.arrange) row.arrange(*this);
    ConnectAndLogIn();
    const auto idBefore = device_->ID();
    // The log is compared with its count before the row, since the rows before may have logged the
    // same text; one more line is expected per row.
    const size_t failuresLogged = LogCount("Failed to pair device: ");
    const TestPrimary primary;
    const std::string container = row.container.empty()
                                      ? primary.Container(*device_->IdentityKey, device_->AdvSecretKey(), row.options)
                                      : row.container;
    Send(PairSuccessNode("ps-bad", container));
    ASSERT_TRUE(WaitFor<events::PairError>());
    const auto ev = Of<events::PairError>().front();
    EXPECT_THAT(ev.Error.Text(), HasSubstr(row.error));
    // The event names the account even when the container does not parse, so these values have to
    // come from the other parts of the stanza.
    EXPECT_EQ(ev.ID, PairedPN());
    EXPECT_EQ(ev.LID, PairedLID());
    EXPECT_EQ(ev.BusinessName, "Corner Shop");
    EXPECT_TRUE(Of<events::PairSuccess>().empty());
    EXPECT_EQ(LogCount("Failed to pair device: "), failuresLogged + 1);

    // The server heard why (but for a confirmation that could not be sent); the error
    // can reach the test service after the event.
    if (row.errorIQ) {
      ASSERT_TRUE(testkit::WaitUntil(
          [&] {
            for (const Node& n : SentIQs()) {
              if (Attr(n, "type") == "error") return true;
            }
            return false;
          },
          "the error answer"));
    }
    std::vector<Node> errors;
    for (const Node& n : SentIQs()) {
      if (Attr(n, "type") == "error") errors.push_back(n);
    }
    // A refusal and a confirmation exclude each other: the server must not be told both. For the
    // row without an expected error this check is always met.
    EXPECT_FALSE(Confirmation(SentIQs()) && row.errorIQ);
    if (row.errorIQ) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(Attr(errors.front(), "id"), "ps-bad");
      EXPECT_EQ(Attr(errors.front(), "to"), types::ServiceJID.String());
      const Node e = errors.front().GetChildByTag("error");
      EXPECT_EQ(Attr(e, "code"), row.errorIQ->first);
      EXPECT_EQ(Attr(e, "text"), row.errorIQ->second);
    } else {
      EXPECT_TRUE(errors.empty());
    }

    // The device record afterwards, and the connection closed.
    if (row.after == After::Untouched) {
      EXPECT_EQ(device_->ID(), idBefore);
      EXPECT_EQ(device_->LID(), types::JID{});
      EXPECT_FALSE(device_->Account);
      EXPECT_EQ(device_->BusinessName, "");
      EXPECT_FALSE(device_->Deleted());
      EXPECT_EQ(pairingContainer_->deletes.load(), 0);
      // The lock ends with this branch, before the wait for the disconnect.
      std::lock_guard lock(store_->mu);
      EXPECT_TRUE(store_->identities.empty());
    } else {
      EXPECT_TRUE(device_->Deleted());
      EXPECT_EQ(pairingContainer_->deletes.load(), 1);
    }
    // The connection may close after the event is raised, so this waits instead of checking once.
    // In the last row the callback has closed it already.
    EXPECT_TRUE(testkit::WaitUntil([&] { return !client_->IsConnected(); }, "the disconnect"));
  }
}

}  // namespace
}  // namespace kolvanic
