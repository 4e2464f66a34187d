// Registering the encrypted device against a fake registration site, the
// crypto auth token's refresh rules, the transport's login payload and the
// transport client made for a registered device.
#include <gtest/gtest.h>

#include <algorithm>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxBastionICDC/OXBastionICDC.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/store/device.h"
#include "kolvanic/util/keys/keys.h"
#include "parlox/client.h"
#include "parlox/cookies/cookies.h"
#include "parlox/e2ee.h"
#include "parlox/testing/fake_icdc_site.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/fixture_test.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"

namespace parlox {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::FormMap;
using platform::crypto::Base64Decode;
using platform::crypto::Base64Encode;
using platform::crypto::Base64URLEncode;
using testing::FakeICDCSite;

constexpr int64_t kNow = 1'700'000'000;  // the fake clock's time, Unix seconds
// Serves both as the account in the session cookies and as the dvid passed to RegisterE2EE.
constexpr int64_t kUser = 100001;

// Makes a key of the 32 bytes that DeviceIdentityBytes demands, easy to tell apart by its fill
// character.
std::string Key(char fill) { return std::string(32, fill); }

// Gives each test a logged-in session on a fake clock, pointed at the fake site, with a token one
// hour from expiry and a device that has keys but no UUID, address or account yet.
class E2EETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint table is shared by the whole process, which is why TearDown puts the default
    // hosts back for the tests that follow.
    endpoints::Configure(site.Hosts("127.0.0.1:4443"));
    auto cookies = std::make_shared<cookies::Cookies>(types::Duduvuzi);
    cookies->UpdateValues({{"c_user", std::to_string(kUser)}, {"xs", "xs-secret"}, {"datr", "d"}});
    ClientOptions opts;
    opts.HTTPSettings = httpclient::testing::TestSettings();
    opts.Clock = clock;
    auto c = NewClient(cookies, opts, platform::log::Logger(sink, platform::log::Level::kTrace));
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
    auto& init = client->GetConfigs()->BrowserConfigTable.ZedadoradWebInitData;
    init.AppID = 256281040558;
    // One hour lies inside the 23-hour window, so by default a refresh counts as needed and sends
    // a request.
    SetToken("cat-token", 1h);

    device = std::make_shared<kolvanic::store::Device>();
    device->IdentityKey = kolvanic::util::keys::NewKeyPair();
    // The key ID has four different bytes so that the test can see the top one fall away when
    // three bytes are sent. The registration ID below likewise shows up any mistake in byte order.
    device->SignedPreKey = device->IdentityKey->CreateSignedPreKey(0x01020304);
    device->RegistrationID = 0x0A0B0C0D;
    client->SetDevice(device);
  }
  void TearDown() override {
    client.reset();
    endpoints::Configure(endpoints::Hosts{});
  }

  // Writes straight into the session's configuration, so the count of unnecessary refreshes is not
  // touched. The expiry is relative to the fake clock: 1h gives 1700003600 and 48h gives
  // 1700172800.
  void SetToken(const std::string& text, std::chrono::seconds expiresIn) {
    auto& token = client->GetConfigs()->BrowserConfigTable.ZedadoradWebInitData.CryptoAuthToken;
    token.EncryptedSerializedCat = text;
    token.ExpirationTimeInSeconds = kNow + expiresIn.count();
  }

  // Expects exactly one registration request. It returns a value, so gtest's ASSERT macros cannot
  // be used here, and an empty map stands in when there was no request.
  std::map<std::string, std::string> RegistrationForm() {
    auto regs = site.RequestsTo("/v2/dv_register_v2");
    EXPECT_EQ(regs.size(), 1u);
    return regs.empty() ? std::map<std::string, std::string>{} : FormMap(regs[0].body);
  }

  // Reports undecodable text as a failure and carries on with an empty string, so the comparison
  // in the caller still runs.
  std::string Decoded(const std::string& base64) {
    auto d = Base64Decode(base64);
    EXPECT_TRUE(d) << base64;
    return d.value_or("");
  }

  // Declared first and so destroyed last, which keeps the server alive for as long as the objects
  // that talk to it.
  FakeICDCSite site;
  std::shared_ptr<platform::FakeClock> clock =
      std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)), false);
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<Client> client;
  std::shared_ptr<kolvanic::store::Device> device;
};

// Where the device's own key stands in the account's list decides the
// signing index and the sequence number.
struct ListCase {
  const char* name;
  int ownAt;  // -1: not listed
  // What the site reports; wantSeq is what the registration must send, one higher if the key had
  // to be appended.
  int64_t seq;
  int wantIndex;
  int64_t wantSeq;
  // The length of the list sent, the device's own key included.
  size_t wantDevices;
};

// Lets gtest print the case's name in a failure message instead of the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class RegistrationTest : public E2EETest, public ::testing::WithParamInterface<ListCase> {};

// Runs a full registration and then takes both recorded requests apart, checking that the plain
// form fields, the signed list and the identity hash agree with one another and with the device.
TEST_P(RegistrationTest, FormCarriesTheSignedListAndKeys) {
  const ListCase& c = GetParam();
  std::vector<std::string> keys = {Key('a'), Key('b'), Key('c')};
  // With ownAt = 2 the list becomes a, b, own, c, so the expected index is neither the first nor
  // the last and a wrong search would show.
  if (c.ownAt >= 0) keys.insert(keys.begin() + c.ownAt, device->IdentityKey->Pub);
  std::vector<std::string> listed;
  for (auto& k : keys) listed.push_back(Base64URLEncode(k));
  site.SetIdentities(listed, c.seq);
  // The arguments are the HTTP status, the status inside the reply and the device number, which
  // turns up again in the device's address below.
  site.SetRegistration(200, 200, 9);

  auto st = client->RegisterE2EE(platform::Background(), kUser);
  ASSERT_TRUE(st) << st.error().Text();

  // The fetch names the account, token, application and device.
  auto fetches = site.RequestsTo("/v2/dv_icdc_fetch");
  ASSERT_EQ(fetches.size(), 1u);
  auto fetch = FormMap(fetches[0].body);
  EXPECT_EQ(fetch["dvid"], std::to_string(kUser));
  EXPECT_EQ(fetch["dv_cat"], "cat-token");
  EXPECT_EQ(fetch["app_id"], "256281040558");
  const std::string uuid = fetch["device_id"];
  EXPECT_EQ(uuid.size(), 36u);
  // Position 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
  // hyphen come before it.
  EXPECT_EQ(uuid[14], '4');  // a random (version 4) UUID, lower-case with hyphens
  EXPECT_EQ(uuid, [&] {
    std::string lower = uuid;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());

  auto form = RegistrationForm();
  EXPECT_EQ(form["dvid"], std::to_string(kUser));
  EXPECT_EQ(form["dv_cat"], "cat-token");
  EXPECT_EQ(form["app_id"], "256281040558");
  // Both requests must name the same device, although the UUID was only generated during this
  // call.
  EXPECT_EQ(form["device_id"], uuid);
  EXPECT_EQ(Decoded(form["e_regid"]), std::string("\x0A\x0B\x0C\x0D", 4));
  EXPECT_EQ(form["e_keytype"], "BQ==");
  EXPECT_EQ(Decoded(form["e_ident"]), device->IdentityKey->Pub);
  EXPECT_EQ(Decoded(form["e_skey_id"]), std::string("\x02\x03\x04", 3));  // the low 24 bits
  EXPECT_EQ(Decoded(form["e_skey_val"]), device->SignedPreKey->KeyPair.Pub);
  EXPECT_EQ(Decoded(form["e_skey_sig"]), *device->SignedPreKey->Signature);
  EXPECT_EQ(form["icdc_ts"], std::to_string(kNow));
  EXPECT_EQ(form["icdc_seq"], std::to_string(c.wantSeq));

  OXBastionICDC::SignedICDCIdentityList signedList;
  ASSERT_TRUE(signedList.ParseFromString(Decoded(form["icdc_list"])));
  // Verified over the details bytes as received, before they are parsed, since those are the bytes
  // that were signed.
  EXPECT_TRUE(kolvanic::util::keys::CurveVerify(device->IdentityKey->Pub, signedList.details(), signedList.signature()));
  OXBastionICDC::ICDCIdentityList list;
  ASSERT_TRUE(list.ParseFromString(signedList.details()));
  EXPECT_EQ(list.seq(), c.wantSeq);
  EXPECT_EQ(list.timestamp(), kNow);
  EXPECT_EQ(list.signingdeviceindex(), c.wantIndex);
  // An ASSERT, because the next line indexes the list and must not run past its end.
  ASSERT_EQ(static_cast<size_t>(list.devices_size()), c.wantDevices);
  EXPECT_EQ(list.devices(c.wantIndex), device->IdentityKey->Pub);
  std::vector<std::string> sent(list.devices().begin(), list.devices().end());
  // Recomputed from the keys in the signed message, which ties the hash to the list actually sent
  // and not just to the one the test set up.
  EXPECT_EQ(Decoded(form["ihash"]), calculateIdentitiesHash(sent));

  // The request looks like the web page's, without cookies.
  const auto reg = site.RequestsTo("/v2/dv_register_v2").at(0);
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.Header("content-type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(reg.Header("user-agent"), kBrowserUserAgent);
  EXPECT_EQ(reg.Header("origin"), site.server.Origin());
  EXPECT_EQ(reg.Header("referer"), site.server.Origin() + "/messages/");
  EXPECT_EQ(reg.Header("sec-fetch-site"), "cross-site");
  EXPECT_FALSE(reg.HasHeader("cookie"));

  // The device now has its address and a placeholder account.
  ASSERT_TRUE(device->ID());
  EXPECT_EQ(*device->ID(), (kolvanic::types::JID{std::to_string(kUser), 0, 9, 0, "zdr"}));
  ASSERT_TRUE(device->Account);
  // Tells a field that was set to an empty value from one that was never set; the value alone
  // would look the same.
  EXPECT_TRUE(device->Account->has_details());
  EXPECT_EQ(device->Account->details(), "");
  EXPECT_EQ(device->Account->accountsignaturekey(), std::string(32, '\0'));
  EXPECT_EQ(device->Account->accountsignature(), std::string(64, '\0'));
  EXPECT_EQ(device->Account->devicesignature(), std::string(64, '\0'));
}

// Both cases end with four keys. Listed at position 2, the key keeps sequence 5; unlisted, it
// follows the three others at index 3 and the sequence becomes 6. The names may hold only letters,
// digits and underscores, because gtest builds test names from them.
INSTANTIATE_TEST_SUITE_P(OwnKey, RegistrationTest,
                         ::testing::Values(ListCase{"AlreadyListed", 2, 5, 2, 5, 4},
                                           ListCase{"NotListedIsAppended", -1, 5, 3, 6, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes are all different enough to pin down both their order and the places of the hyphens.
// The site's list is empty here, so this also covers a first device, whose key becomes the only
// entry.
TEST_F(E2EETest, ASetDeviceUUIDIsSentAndKept) {
  device->DuduvuziUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const auto before = device->DuduvuziUUID;
  site.SetIdentities({}, 0);
  ASSERT_TRUE(client->RegisterE2EE(platform::Background(), kUser));
  EXPECT_EQ(RegistrationForm()["device_id"], "12345678-9abc-4def-8123-456789abcdef");
  EXPECT_EQ(device->DuduvuziUUID, before);
}

struct FailureCase {
  const char* name;
  // Prepares the site before the registration starts; whatever it leaves alone keeps the fake's
  // defaults.
  std::function<void(FakeICDCSite&)> script;
  std::string error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RegistrationFailureTest : public E2EETest, public ::testing::WithParamInterface<FailureCase> {};

// The address and the account are written last, so neither may be present after a failure at any
// earlier step.
TEST_P(RegistrationFailureTest, FailsWithItsTextAndLeavesTheDeviceUnregistered) {
  GetParam().script(site);
  auto st = client->RegisterE2EE(platform::Background(), kUser);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), GetParam().error);
  EXPECT_FALSE(device->ID());
  EXPECT_FALSE(device->Account);
}

// The cases stop at different steps: the fetch itself, the check of the fetched keys, the
// registration's HTTP status and the status inside its reply. The 31-byte key is valid base64, so
// it gets past decoding and fails on its length. The refused registration has no prefix, as
// RegisterE2EE passes that error on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFailureTest,
    ::testing::Values(
        FailureCase{"ShortIdentity", [](FakeICDCSite& s) { s.SetIdentities({Base64URLEncode(std::string(31, 'x'))}, 1); },
                    "failed to decode device identities: device identity is not 32 bytes long"},
        FailureCase{"FetchRefused", [](FakeICDCSite& s) { s.SetFetchStatus(403); },
                    "failed to fetch ICDC metadata: unexpected status code 403"},
        FailureCase{"InnerStatusNot200", [](FakeICDCSite& s) { s.SetRegistration(200, 400, 9); },
                    "ICDC registration returned non-200 inner status 400"},
        FailureCase{"RegistrationRefused", [](FakeICDCSite& s) { s.SetRegistration(500, 200, 9); },
                    "unexpected status code 500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentitiesHash, SameForAnyOrderAndLeavesTheListAlone) {
  std::vector<std::string> a = {Key('c'), Key('a'), Key('b')};
  const auto copy = a;
  const std::string h = calculateIdentitiesHash(a);
  EXPECT_EQ(h.size(), 10u);
  EXPECT_EQ(a, copy);
  EXPECT_EQ(calculateIdentitiesHash({Key('a'), Key('b'), Key('c')}), h);
  // Pins the formula itself, the first 10 bytes of the digest over the 96 joined bytes; the
  // comparisons above would hold for other order-independent hashes too.
  EXPECT_EQ(h, platform::crypto::Sha256(Key('a') + Key('b') + Key('c')).substr(0, 10));
  EXPECT_NE(calculateIdentitiesHash({Key('a'), Key('b')}), h);
}

// The new expiry is 90000 s after kNow, or 25 hours, which is outside the refresh window. A
// session that has stored this token would count its next refresh as unnecessary.
constexpr const char* kTokenReply =
    R"({"data":{"secure_message_over_ox_cat_query":{"encrypted_serialized_cat":"new-token","expiration_time_in_seconds":1700090000}},"extensions":{"is_final":true}})";

// The reply expires at 1700172800, the same 48 hours ahead as the starting token. The refresh on
// the second call therefore does not bring the token near expiry, and the count runs on to the
// failing fourth call.
TEST_F(E2EETest, FarFromExpiryRefreshesOnlyOnTheSecondOfFourCalls) {
  SetToken("cat-token", 48h);
  site.SetGraphQLReply(R"({"data":{"secure_message_over_ox_cat_query":{"encrypted_serialized_cat":"new-token","expiration_time_in_seconds":1700172800}}})");
  struct Step {
    bool ok;
    size_t requests;
  };
  // The request counts are cumulative: the single request belongs to the second call, and the
  // third and fourth add none.
  const Step steps[] = {{true, 0}, {true, 1}, {true, 1}, {false, 1}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto st = client->refreshCAT(platform::Background());
    EXPECT_EQ(st.has_value(), steps[i].ok) << "call " << i + 1;
    EXPECT_EQ(site.RequestsTo("/api/graphql/").size(), steps[i].requests) << "call " << i + 1;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "repeated unnecessary CAT refreshes");
    }
  }
}

// Four calls would be one too many far from expiry; here each must send its own request, as a
// needed refresh clears the count.
TEST_F(E2EETest, NearExpiryEveryCallRefreshesAndTheNewTokenIsUsed) {
  site.SetGraphQLReply(kTokenReply);
  for (int i = 0; i < 4; ++i) {
    // Set again on every pass, because the refresh has just stored a token with 25 hours left and
    // the next call would otherwise be skipped.
    SetToken("cat-token", 1h);
    auto st = client->refreshCAT(platform::Background());
    ASSERT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(site.RequestsTo("/api/graphql/").size(), 4u);
  const auto& token = client->GetConfigs()->BrowserConfigTable.ZedadoradWebInitData.CryptoAuthToken;
  EXPECT_EQ(token.EncryptedSerializedCat, "new-token");
  EXPECT_EQ(token.ExpirationTimeInSeconds, 1700090000);
  device->SetID(kolvanic::types::JID{"100001", 0, 3, 0, "zdr"});
  // Shows that the login payload reads the token when it is built, not when the session was set
  // up.
  EXPECT_EQ(client->getClientPayload()->dvcat(), "new-token");
}

// A reply can be well-formed and still bring no token: once the token is empty and no error is
// given, once there is only an error and no data. The error code, when there is one, decides the
// message, and the old token must survive both.
TEST_F(E2EETest, RefreshWithoutATokenInTheReplyFails) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {R"({"data":{"secure_message_over_ox_cat_query":{"encrypted_serialized_cat":""}}})", "didn't get CAT in response"},
      {R"({"error":1357004,"errorSummary":"Sorry","errorDescription":"Please try again"})",
       "graphql error in CAT query 1357004: Please try again"},
  };
  for (const auto& c : cases) {
    site.SetGraphQLReply(c.reply);
    auto st = client->refreshCAT(platform::Background());
    ASSERT_FALSE(st) << c.reply;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(client->GetConfigs()->BrowserConfigTable.ZedadoradWebInitData.CryptoAuthToken.EncryptedSerializedCat,
              "cat-token");
  }
}

TEST_F(E2EETest, LoginPayloadOfARegisteredDevice) {
  device->SetID(kolvanic::types::JID{"100001", 0, 3, 0, "zdr"});
  auto p = client->getClientPayload();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->username(), 100001u);
  // Presence is checked apart from the value, because a false that was never set would read the
  // same.
  EXPECT_TRUE(p->has_passive());
  EXPECT_FALSE(p->passive());
  EXPECT_EQ(p->connecttype(), OXWebProtobufsOx6::ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(p->connectreason(), OXWebProtobufsOx6::ClientPayload::USER_ACTIVATED);
  EXPECT_EQ(p->device(), 3u);
  EXPECT_EQ(p->product(), OXWebProtobufsOx6::ClientPayload::ZEDADORAD);
  EXPECT_EQ(p->dvcat(), "cat-token");
  EXPECT_EQ(p->dvuseragent(), kBrowserUserAgent);
  // Fixes the length as well, since the comparison above uses the same constant on both sides and
  // would follow any change to it.
  EXPECT_EQ(p->dvuseragent().size(), 101u);
  EXPECT_TRUE(p->pull());
  EXPECT_FALSE(p->has_webinfo());
  const auto& ua = p->useragent();
  EXPECT_EQ(ua.platform(), OXWebProtobufsOx6::ClientPayload::UserAgent::BLUE_WEB);
  EXPECT_EQ(ua.appversion().primary(), 301u);
  EXPECT_EQ(ua.appversion().secondary(), 0u);
  EXPECT_EQ(ua.appversion().tertiary(), 2u);
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_TRUE(ua.has_osversion());
  EXPECT_EQ(ua.osversion(), "");
  EXPECT_EQ(ua.manufacturer(), "Linux");
  EXPECT_EQ(ua.device(), "Chrome");
  EXPECT_TRUE(ua.has_osbuildnumber());
  EXPECT_EQ(ua.releasechannel(), OXWebProtobufsOx6::ClientPayload::UserAgent::DEBUG);
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "en");

  // Without a device there is nobody to log in, so the payload is null rather than a message with
  // empty fields.
  client->SetDevice(nullptr);
  EXPECT_EQ(client->getClientPayload(), nullptr);
}

// Covers the refusal without a device, then the options and hooks of a client made for a
// registered one. The hooks are called directly, so no connection is opened.
TEST_F(E2EETest, PreparedClientIsWiredToTheSession) {
  client->SetDevice(nullptr);
  auto none = client->PrepareE2EEClient({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "PrepareE2EEClient called without device");

  client->SetDevice(device);
  device->SetID(kolvanic::types::JID{"100001", 0, 3, 0, "zdr"});
  // The caller's options are kept beside the session's own.
  kolvanic::Client::Options asked;
  // An option the session does not set itself, so finding it in the made client shows that the
  // caller's choices were carried over.
  asked.SynchronousAck = true;
  auto made = client->PrepareE2EEClient(asked);
  ASSERT_TRUE(made) << made.error().Text();
  auto& ox = **made;
  EXPECT_TRUE(ox.options().SynchronousAck);
  EXPECT_EQ(ox.Store, device);
  ASSERT_TRUE(ox.options().ZedadoradConfig);
  EXPECT_EQ(ox.options().ZedadoradConfig->UserAgent, kBrowserUserAgent);
  EXPECT_EQ(ox.options().ZedadoradConfig->BaseURL, site.server.Origin());
  EXPECT_EQ(ox.options().ZedadoradConfig->WebsocketURL, "wss://127.0.0.1:4443/ws/chat");
  EXPECT_TRUE(ox.options().EnableAutoReconnect);
  EXPECT_TRUE(ox.options().InitialAutoReconnect);
  // The hooks are reached through the test peer; each leads back to this session through its weak
  // pointer.
  const auto hooks = kolvanic::ClientTestPeer(ox).hooks();
  ASSERT_TRUE(hooks->ClientPayload);
  EXPECT_EQ(hooks->ClientPayload()->device(), 3u);
  // The transport's refresh is this session's.
  SetToken("cat-token", 1h);
  site.SetGraphQLReply(kTokenReply);
  ASSERT_TRUE(hooks->RefreshCAT);
  ASSERT_TRUE(hooks->RefreshCAT(platform::Background()));
  // The one request at this site shows that the hook ran the session's own refreshCAT.
  EXPECT_EQ(site.RequestsTo("/api/graphql/").size(), 1u);
}

}  // namespace
}  // namespace parlox
