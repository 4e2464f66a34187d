// The package defaults and the login and registration payloads of the mode
// without a Zedadorad configuration.
#include <stdexcept>

#include "kolvanic/proto/oxCompanionReg/OXCompanionReg.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/store/device.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::store {

using OXWebProtobufsOx6::ClientPayload;

std::string OXVersionContainer::String() const {
  return std::to_string(Primary) + "." + std::to_string(Secondary) + "." + std::to_string(Tertiary);
}

// Taken over the dotted text, not over the three numbers, so a change to the format in String also
// changes the build hash sent at registration.
std::string OXVersionContainer::Hash() const { return platform::crypto::Md5(String()); }

const OXVersionContainer& DefaultVersion() {
  static const OXVersionContainer v{2, 3000, 1047769893};
  return v;
}

const std::string& DefaultVersionHash() {
  static const std::string hash = DefaultVersion().Hash();
  return hash;
}

// Built on the first call and shared from then on. The payload methods below copy it before they
// set their own fields, which keeps one device's values out of the next payload.
const ClientPayload& DefaultClientPayload() {
  static const ClientPayload payload = [] {
    ClientPayload p;
    auto* ua = p.mutable_useragent();
    ua->set_platform(ClientPayload::UserAgent::WEB);
    auto* v = ua->mutable_appversion();
    v->set_primary(DefaultVersion().Primary);
    v->set_secondary(DefaultVersion().Secondary);
    v->set_tertiary(DefaultVersion().Tertiary);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    // Setting an empty text still marks the field as present, so it is part of the serialised
    // payload.
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    p.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
    p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
    p.set_connectreason(ClientPayload::USER_ACTIVATED);
    return p;
  }();
  return payload;
}

const OXCompanionReg::DeviceProps& DefaultDeviceProps() {
  static const OXCompanionReg::DeviceProps props = [] {
    OXCompanionReg::DeviceProps p;
    p.set_os("kolvanic");
    p.mutable_version()->set_primary(0);
    p.mutable_version()->set_secondary(1);
    p.mutable_version()->set_tertiary(0);
    p.set_platformtype(OXCompanionReg::DeviceProps::UNKNOWN);
    // Set although it is false, so that the field counts as present.
    p.set_requirefullsync(false);
    auto* h = p.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_thumbnailsyncdayslimit(60);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportdvidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_supportquillhistory(true);
    h->set_supportbrookhistory(true);
    return p;
  }();
  return props;
}

// A marker and not a real date: the SQL store compares against this exact value and saves it as
// -1.
Time MuteForever() { return Time::max(); }

// The JID decides the path. None means the device is not registered yet and gets the registration
// payload; a filled one gives the login payload; one that is present but empty is a caller's
// mistake and throws.
std::shared_ptr<ClientPayload> Device::GetClientPayload() const {
  const auto id = ID();
  if (!id) return getRegistrationPayload();
  if (id->IsEmpty()) throw std::logic_error("GetClientPayload called with empty JID");
  return getLoginPayload();
}

std::shared_ptr<ClientPayload> Device::getLoginPayload() const {
  auto p = std::make_shared<ClientPayload>(DefaultClientPayload());
  const JID id = GetJID();
  // A user part that is not a number gives 0 here and no error.
  p->set_username(id.UserInt());
  p->set_device(id.Device);
  p->set_passive(true);
  p->set_pull(true);
  p->set_liddbmigrated(true);
  // The default leaves this field unset, so 1 is sent; a value put into the default would win.
  if (!p->has_lc()) p->set_lc(1);
  return p;
}

namespace {

// Highest byte first, whatever the machine's own order: 0x01020304 becomes the bytes 01 02 03 04.
std::string BigEndian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

}  // namespace

// Works without the keys too: a missing identity key or signed prekey leaves its fields unset and
// raises no error.
std::shared_ptr<ClientPayload> Device::getRegistrationPayload() const {
  auto p = std::make_shared<ClientPayload>(DefaultClientPayload());
  auto* d = p->mutable_devicepairingdata();
  d->set_eregid(BigEndian32(RegistrationID));
  d->set_ekeytype(std::string(1, '\x05'));
  if (IdentityKey) d->set_eident(IdentityKey->Pub);
  if (SignedPreKey) {
    // Drops the highest of the four bytes, so the ID must fit in 24 bits: 1 is 00 00 00 01 and
    // goes out as 00 00 01.
    d->set_eskeyid(BigEndian32(SignedPreKey->KeyID).substr(1));
    d->set_eskeyval(SignedPreKey->KeyPair.Pub);
    d->set_eskeysig(SignedPreKey->Signature.value_or(""));
  }
  d->set_buildhash(DefaultVersionHash());
  // The properties travel as serialised bytes inside the payload, so a reader has to parse them in
  // a second step.
  d->set_deviceprops(DefaultDeviceProps().SerializeAsString());
  // Both flags are set to an explicit false, the opposite of what the login payload sends.
  p->set_passive(false);
  p->set_pull(false);
  return p;
}

}  // namespace kolvanic::store
