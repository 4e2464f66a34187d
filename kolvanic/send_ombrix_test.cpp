// Per-device encryption of messages without a Zedadorad configuration, on a
// real key store against the test service: each addressed Signal peer reads
// its "to" node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/key_store_fixture.h"
#include "kolvanic/testing/ombrix_send_fixture.h"
#include "kolvanic/testing/signal_peer.h"

namespace kolvanic {
namespace {

using ::testing::HasSubstr;
using binary::Node;
using testing::Attr;
using testing::LID;
using testing::PN;
using testing::SignalPeer;
using types::JID;

const JID& kOwnPN = testing::kOmbrixOwnPN;
const JID& kOwnLID = testing::kOmbrixOwnLID;

class DeviceEncryptionTest : public testing::KeyStoreServiceTest {
 protected:
  // The LID is set before the client is made, so the client knows both own addresses when it logs
  // in.
  void SetUp() override {
    FakeServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseKeyStore(kOwnPN));
    device_->SetLID(kOwnLID);
    MakeClient();
    ConnectAndLogIn();
  }


  using Encrypted = platform::Result<std::pair<std::vector<Node>, bool>>;
  // Gives the encryption two texts, "for everyone" and the copy meant for the own devices, so that
  // a decrypted node shows which one was chosen. The result pairs the "to" nodes with the flag
  // that asks for the device identity.
  Encrypted Encrypt(const std::vector<JID>& devices, const std::string& id, const binary::AttrMap& encAttrs = {}) {
    return ClientTestPeer(*client_).encryptMessageForDevices(platform::Background(), devices, id, "for everyone", &copy_, encAttrs);
  }

  const std::string copy_ = "for my devices";
};

// Seven devices go in and four nodes come out. The two addresses of the sending device are
// skipped, and 3000:1 is dropped with a logged error and without failing the whole call.
TEST_F(DeviceEncryptionTest, EachDeviceButTheOwnOnesReadsItsCopy) {
  SignalPeer& ownOther = Peer(PN("1000", 3));
  SignalPeer& ownOtherLID = Peer(LID("900", 4));
  SignalPeer& byLID = Peer(LID("800", 1));  // known to the client as 2000:1
  SignalPeer& lidPeer = Peer(LID("700", 5));
  // Maps the user only; the device number carries over, so 2000:1 is encrypted with the session of
  // 800:1.
  ASSERT_TRUE(device_->LIDs()->PutLIDMapping(platform::Background(), LID("800"), PN("2000")).has_value());
  const std::vector<JID> devices = {kOwnPN, kOwnLID, PN("1000", 3), LID("900", 4), PN("2000", 1), LID("700", 5),
                                    PN("3000", 1)};
  auto out = Encrypt(devices, "m-1", {{"mediatype", std::string("image")}});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  const auto& nodes = out->first;
  // The phone-number device is listed as such though its LID's session was used;
  // the device without session or bundle is left out.
  std::vector<std::string> listed;
  for (const Node& n : nodes) listed.push_back(Attr(n, "jid"));
  EXPECT_EQ(listed, (std::vector<std::string>{PN("1000", 3).String(), LID("900", 4).String(), PN("2000", 1).String(),
                                              LID("700", 5).String()}));
  EXPECT_EQ(LogCount("Failed to encrypt m-1 for " + PN("3000", 1).String() +
                     ": can't encrypt message for device: no signal session established with " +
                     PN("3000", 1).SignalAddress().String()),
            1u);
  struct Reader {
    SignalPeer* peer;
    std::string want;
  };
  // Listed in the order of the expected nodes, as the loop pairs them by index. The size check
  // before the loop keeps that index in range.
  const Reader readers[] = {{&ownOther, copy_}, {&ownOtherLID, copy_}, {&byLID, "for everyone"},
                            {&lidPeer, "for everyone"}};
  ASSERT_EQ(nodes.size(), std::size(readers));
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    const Node enc = nodes[i].GetChildByTag("enc");
    EXPECT_EQ(Attr(enc, "v"), "2");
    EXPECT_EQ(Attr(enc, "type"), "pkmsg");
    EXPECT_EQ(Attr(enc, "mediatype"), "image");
    // The readers name the sender by its phone number, including those that were themselves
    // addressed by LID.
    auto read = readers[i].peer->DecryptDM(kOwnPN, enc);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, readers[i].want);
  }
  // The test service runs with a Zedadorad configuration: no device identity.
  EXPECT_FALSE(out->second);
}

// No peer has answered, so the session is unconfirmed in all three rows and would give "pkmsg". In
// the last row the caller's "msg" takes its place, and the identity is then not asked for even
// without the configuration.
TEST_F(DeviceEncryptionTest, PreKeyMessagesAskForTheIdentityOnlyWithoutZedadorad) {
  Peer(LID("700", 5));
  struct Row {
    const char* name;
    bool zedadorad;
    binary::AttrMap encAttrs;
    std::string type;
    bool identity;
  };
  const Row rows[] = {
      {"with Zedadorad", true, {}, "pkmsg", false},
      {"without Zedadorad", false, {}, "pkmsg", true},
      {"type given by the caller", false, {{"type", std::string("msg")}}, "msg", false},
  };
  // Kept so that a row can switch the configuration back on after another removed it, and so that
  // it can be restored at the end.
  const auto zedadorad = client_->options().ZedadoradConfig;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientTestPeer(*client_).changeOptions(
        [&](auto& o) { o.ZedadoradConfig = row.zedadorad ? zedadorad : std::nullopt; });
    auto out = Encrypt({LID("700", 5)}, "m-2", row.encAttrs);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ASSERT_EQ(out->first.size(), 1u);
    EXPECT_EQ(Attr(out->first.front().GetChildByTag("enc"), "type"), row.type);
    EXPECT_EQ(out->second, row.identity);
  }
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig = zedadorad; });
}

}  // namespace
}  // namespace kolvanic
