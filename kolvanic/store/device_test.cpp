/*
 * Checks the device record, its login and registration payloads and the do-nothing store, with no
 * database behind them. Two fakes take the place of the container and the LID map; a test hands
 * them to a device through Bind and later reads their counters and log to see which calls got
 * through. NewTestDevice gives a device with keys but no JID, so a test picks the payload path by
 * calling SetID or leaving it out. The expected texts and numbers follow the package defaults, so
 * a changed default must be changed here as well.
 */
#include "kolvanic/store/device.h"

#include <gtest/gtest.h>

#include "kolvanic/proto/oxCompanionReg/OXCompanionReg.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::store {
namespace {

using OXWebProtobufsOx6::ClientPayload;
using platform::Background;

// A container that records its calls and can be told to fail.
class FakeContainer : public DeviceContainer {
 public:
  Status PutDevice(const Context&, Device&) override {
    ++puts;
    if (fail) return platform::Fail(*fail);
    return platform::Ok();
  }
  Status DeleteDevice(const Context&, Device&) override {
    // Counted before the failure check, so a refused call counts too. The delete test relies on
    // this when it expects 2 after one failed and one successful call.
    ++deletes;
    if (fail) return platform::Fail(*fail);
    return platform::Ok();
  }
  int puts = 0;
  int deletes = 0;
  std::optional<platform::Error> fail;
};

// A LID store that answers fixed pairs and records which direction was asked.
class FakeLIDs : public NoopStore {
 public:
  Result<JID> GetLIDForPN(const Context&, const JID& pn) override {
    // The entries run together in call order, so one string comparison shows both which look-ups
    // ran and how many.
    asked += "pn;";
    // The prefix tells the direction and the device number is carried over: user 7, device 4 comes
    // back as L7, device 4.
    return JID{"L" + pn.User, 0, pn.Device, 0, std::string(types::HiddenUserServer)};
  }
  Result<JID> GetPNForLID(const Context&, const JID& lid) override {
    asked += "lid;";
    return JID{"P" + lid.User, 0, lid.Device, 0, std::string(types::DefaultUserServer)};
  }
  std::string asked;
};

// The identity key must exist before CreateSignedPreKey is called on it. No JID is set, so
// GetClientPayload builds the registration payload until a test calls SetID.
std::unique_ptr<Device> NewTestDevice() {
  auto d = std::make_unique<Device>();
  d->NoiseKey = util::keys::NewKeyPair();
  d->IdentityKey = util::keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey->CreateSignedPreKey(1);
  // Four different bytes, so that a wrong byte order shows up in the registration test.
  d->RegistrationID = 0x01020304;
  return d;
}

TEST(Version, TextAndHash) {
  EXPECT_EQ(DefaultVersion().String(), "2.3000.1047769893");
  EXPECT_EQ(DefaultVersionHash(), platform::crypto::Md5("2.3000.1047769893"));
  EXPECT_EQ((OXVersionContainer{1, 0, 7}).String(), "1.0.7");
}

TEST(Payload, LoginPayloadOfARegisteredDeviceKeepsTheDefaults) {
  auto d = NewTestDevice();
  d->SetID(JID{"123", 0, 3, 0, std::string(types::ZedadoradServer)});
  auto p = d->GetClientPayload();
  EXPECT_EQ(p->username(), 123u);
  EXPECT_EQ(p->device(), 3u);
  EXPECT_TRUE(p->has_passive() && p->passive());
  EXPECT_TRUE(p->pull());
  EXPECT_TRUE(p->liddbmigrated());
  EXPECT_EQ(p->lc(), 1);
  EXPECT_FALSE(p->has_devicepairingdata());

  // Every field of the default payload is still there, unchanged.
  ClientPayload rest = *p;
  // The six fields cleared here are the ones getLoginPayload sets on its copy. A field added there
  // has to be cleared here too, or the byte comparison fails.
  rest.clear_username();
  rest.clear_device();
  rest.clear_passive();
  rest.clear_pull();
  rest.clear_liddbmigrated();
  rest.clear_lc();
  EXPECT_EQ(rest.SerializeAsString(), DefaultClientPayload().SerializeAsString());
  EXPECT_EQ(p->useragent().platform(), ClientPayload::UserAgent::WEB);
  EXPECT_EQ(p->useragent().appversion().tertiary(), 1047769893u);
  // The default sets this field to an empty text, so the check is for presence and not for a
  // value.
  EXPECT_TRUE(p->useragent().has_manufacturer());
  EXPECT_EQ(p->useragent().localecountryiso31661alpha2(), "US");
  EXPECT_TRUE(p->webinfo().has_websubplatform());
  EXPECT_EQ(p->connecttype(), ClientPayload::WIFI_UNKNOWN);

  // The copy never changes the default.
  p->mutable_useragent()->set_device("changed");
  EXPECT_EQ(DefaultClientPayload().useragent().device(), "Desktop");
  EXPECT_FALSE(DefaultClientPayload().has_username());

  // A user part that is not a number gives username 0.
  d->SetID(JID{"abc", 0, 1, 0, std::string(types::ZedadoradServer)});
  EXPECT_EQ(d->GetClientPayload()->username(), 0u);
}

TEST(Payload, RegistrationPayloadOfANewDevice) {
  auto d = NewTestDevice();
  auto p = d->GetClientPayload();
  ASSERT_TRUE(p->has_devicepairingdata());
  const auto& reg = p->devicepairingdata();
  EXPECT_EQ(reg.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(reg.ekeytype(), std::string("\x05", 1));
  EXPECT_EQ(reg.eident(), d->IdentityKey->Pub);
  // The length is given because the text starts with zero bytes; without it the string would end
  // at the first one and be empty. Key ID 1 is expected as three bytes, the highest first.
  EXPECT_EQ(reg.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reg.eskeyval(), d->SignedPreKey->KeyPair.Pub);
  EXPECT_EQ(reg.eskeysig(), *d->SignedPreKey->Signature);
  EXPECT_EQ(reg.buildhash(), DefaultVersionHash());
  OXCompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "kolvanic");
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_TRUE(props.historysyncconfig().supportbrookhistory());
  // The default is an explicit false, so presence is what can go missing here.
  EXPECT_TRUE(props.has_requirefullsync());
  // Presence and value are checked apart, because an unset field also reads as false.
  EXPECT_TRUE(p->has_passive() && !p->passive());
  EXPECT_TRUE(p->has_pull() && !p->pull());
  EXPECT_FALSE(p->has_username());

  // An empty JID is not the same as none: ID() now has a value, so the registration path is not
  // taken and the empty address is refused.
  d->SetID(JID{});
  EXPECT_THROW(d->GetClientPayload(), std::logic_error);
}

TEST(Device, DeleteTurnsTheRecordIntoADeletedOne) {
  auto d = NewTestDevice();
  auto container = std::make_shared<FakeContainer>();
  auto lids = std::make_shared<FakeLIDs>();
  d->Bind(std::make_shared<NoopStore>(), lids, container);
  d->SetID(JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
  d->SetLID(JID{"9", 0, 0, 0, std::string(types::HiddenUserServer)});

  // A failing container leaves the record as it was.
  container->fail = platform::Error("disk full");
  auto st = d->Delete(Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_FALSE(d->Deleted());
  EXPECT_FALSE(d->GetJID().IsEmpty());

  container->fail.reset();
  ASSERT_TRUE(d->Delete(Background()).has_value());
  EXPECT_TRUE(d->Deleted());
  EXPECT_TRUE(d->GetJID().IsEmpty());
  EXPECT_TRUE(d->GetLID().IsEmpty());
  // One call from the failed attempt and one from the successful one.
  EXPECT_EQ(container->deletes, 2);

  // A second Delete calls nothing.
  ASSERT_TRUE(d->Delete(Background()).has_value());
  EXPECT_EQ(container->deletes, 2);

  auto save = d->Save(Background());
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(platform::Is(save.error(), ErrUseOfDeletedDevice));
  // The error comes before the container is reached, so no put is counted.
  EXPECT_EQ(container->puts, 0);
  auto put = d->Sessions()->PutSession(Background(), "1:0", "x");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().Text(), "invalid use of deleted device");
  // Reading the event buffer of a deleted device succeeds with no event, whereas the session write
  // above reports the error.
  auto ev = d->EventBuffer()->GetBufferedEvent(Background(), std::string(32, 'h'));
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->has_value());

  // Address look-ups still go through the shared LID map.
  auto alt = d->GetAltJID(Background(), JID{"5", 0, 0, 0, std::string(types::HiddenUserServer)});
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->User, "P5");
}

TEST(Device, AltJIDByServer) {
  auto d = NewTestDevice();
  auto lids = std::make_shared<FakeLIDs>();
  d->Bind(std::make_shared<NoopStore>(), lids, std::make_shared<FakeContainer>());
  // The last two cases expect an empty log as well as an empty user: for such servers the LID map
  // must not be asked at all.
  struct Case {
    std::string server;
    std::string want;  // user of the answer; empty: the empty address
    std::string asked;
  } cases[] = {
      {std::string(types::DefaultUserServer), "L7", "pn;"},
      {std::string(types::HiddenUserServer), "P7", "lid;"},
      {std::string(types::GroupServer), "", ""},
      {std::string(types::ZedadoradServer), "", ""},
  };
  for (const auto& c : cases) {
    // One fake serves all the cases, so the log of the case before has to go first.
    lids->asked.clear();
    auto alt = d->GetAltJID(Background(), JID{"7", 0, 4, 0, c.server});
    ASSERT_TRUE(alt.has_value());
    EXPECT_EQ(alt->User, c.want) << c.server;
    EXPECT_EQ(lids->asked, c.asked) << c.server;
    if (!c.want.empty()) {
      EXPECT_EQ(alt->Device, 4) << c.server;
    }
  }
}

TEST(NoopStore, ErrorOrNothing) {
  NoopStore quiet;
  EXPECT_TRUE(quiet.PutSession(Background(), "1:0", "x").has_value());
  auto trusted = quiet.IsTrustedIdentity(Background(), "1:0", "k");
  ASSERT_TRUE(trusted.has_value());
  // The call itself succeeds; it is the answer inside that says no.
  EXPECT_FALSE(*trusted);
  auto ver = quiet.GetAppStateVersion(Background(), "n");
  ASSERT_TRUE(ver.has_value());
  EXPECT_EQ(ver->first, 0u);
  // The same answer that the SQL store gives for a name without a row: version 0 and 128 zero
  // bytes.
  EXPECT_EQ(ver->second, std::string(128, '\0'));

  NoopStore failing(platform::Error("boom"));
  EXPECT_EQ(failing.PutSession(Background(), "1:0", "x").error().Text(), "boom");
  EXPECT_EQ(failing.GetLIDForPN(Background(), JID{}).error().Text(), "boom");
  EXPECT_EQ(failing.PutPushName(Background(), JID{}, "n").error().Text(), "boom");
  // These two event writes succeed even though the store was given an error, unlike the three
  // calls above.
  EXPECT_TRUE(failing.PutBufferedEvent(Background(), "h", "p", Time{}).has_value());
  EXPECT_TRUE(failing.AddOutgoingEvent(Background(), JID{}, "id", "dv", "p").has_value());
  int runs = 0;
  // The callback runs in spite of the store's own error, and its result is what comes back:
  // "inner" and not "boom".
  auto st = failing.DoDecryptionTxn(Background(), [&](const Context&) -> Status {
    ++runs;
    return platform::Fail("inner");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(st.error().Text(), "inner");
}

}  // namespace
}  // namespace kolvanic::store
