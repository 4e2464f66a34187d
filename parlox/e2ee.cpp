// The encrypted-chat device on the web session's side: registering a device
// through the service's ICDC endpoints (fetch the account's device-identity
// list, add this device's identity key, sign the list with it, register),
// the encrypted-transport client for a registered device, its login payload
// and the refresh of the crypto auth token (CAT) it presents.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kolvanic/client.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxBastionICDC/OXBastionICDC.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/store/device.h"
#include "kolvanic/util/keys/keys.h"
#include "kolvanic/util/log/log.h"
#include "parlox/client.h"
#include "parlox/e2ee.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/query.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace parlox {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// A token this far or farther from expiring needs no refresh.
constexpr std::chrono::seconds kCATRefreshWindow{82800};

// Fills from the last byte backwards, so only the low n bytes of v survive: v = 0x01020304 with n
// = 3 gives 02 03 04, and the top byte is dropped without an error. If n is over 4, the front is
// padded with zero bytes, as v has run out by then.
std::string bigEndian(uint32_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// The buffer holds 32 hex digits, 4 hyphens and the terminating NUL, 37 bytes in all. The digits
// come out in lower case.
std::string uuidText(const std::array<uint8_t, 16>& u) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

// RegisterE2EE takes an all-zero array to mean that no UUID has been chosen yet.
bool allZero(const std::array<uint8_t, 16>& u) {
  return std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
}

// Turns the library's textual UUID into raw bytes by dropping the hyphens and reading two hex
// digits per byte. It relies on the text holding 32 hex digits, since substr and stoi throw on
// anything shorter or not hexadecimal.
Result<std::array<uint8_t, 16>> newUUID() {
  auto text = platform::crypto::NewUUID();
  if (!text) return Fail(text.error());
  std::string hex;
  for (char c : *text) {
    if (c != '-') hex += c;
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The reply of the token query: the error fields at the top level, the token under data.
struct catQueryData {
  types::CryptoAuthToken SecureMessageOverOXCATQuery;
  static auto JsonFields() {
    return std::tuple{platform::json::Field("secure_message_over_ox_cat_query", &catQueryData::SecureMessageOverOXCATQuery)};
  }
};
struct catQueryExtensions {
  bool IsFinal = false;
  static auto JsonFields() { return std::tuple{platform::json::Field("is_final", &catQueryExtensions::IsFinal)}; }
};
// The error fields are inherited, so one parse covers both a token and a refusal. A reply without
// data leaves the token empty, which refreshCAT then treats as no token received.
struct refreshCATResponseGraphQL : types::ErrorResponse {
  int64_t Ar = 0;
  std::string LID;
  catQueryData Data;
  catQueryExtensions Extensions;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = refreshCATResponseGraphQL;
    // The base's fields must be joined in here, because this JsonFields hides the inherited one
    // and the error code would otherwise stay at its default.
    return std::tuple_cat(types::ErrorResponse::JsonFields(),
                          std::tuple{Field("__ar", &T::Ar, kOmitEmpty), Field("lid", &T::LID, kOmitEmpty),
                                     Field("data", &T::Data), Field("extensions", &T::Extensions)});
  }
};

}  // namespace

// Fails as a whole on one bad entry and gives back no partial list. The order is kept because the
// caller uses a key's position as the signing index.
Result<std::vector<std::string>> ICDCFetchResponse::DeviceIdentityBytes() const {
  std::vector<std::string> out;
  out.reserve(DeviceIdentities.size());
  for (const auto& text : DeviceIdentities) {
    auto key = platform::crypto::Base64URLDecode(text);
    if (!key) return Fail(key.error());
    if (key->size() != 32) return Fail("device identity is not 32 bytes long");
    out.push_back(std::move(*key));
  }
  return out;
}

std::string calculateIdentitiesHash(const std::vector<std::string>& identities) {
  // Sorts a copy, so the caller's list keeps the order in which the signing index was worked out.
  std::vector<std::string> sorted = identities;
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& k : sorted) joined += k;
  return platform::crypto::Sha256(joined).substr(0, 10);
}

// Returns a copy made under catMu_, so a caller can go on using the strings while refreshCAT
// replaces the token. The lock ends with the call, and two calls in a row may therefore see
// different tokens.
types::CryptoAuthToken Client::currentCAT() const {
  std::lock_guard lock(catMu_);
  return configs_->BrowserConfigTable.ZedadoradWebInitData.CryptoAuthToken;
}

// Posts a form to the endpoint named by key and hands the body to decode, but only after the
// transport, the body read and the HTTP status have all succeeded. decode runs before this method
// returns, so it may capture the caller's locals by reference.
Status Client::doE2EERequest(const platform::Context& ctx, std::string_view key,
                             std::vector<std::pair<std::string, std::string>> form,
                             const std::function<Status(std::string_view body)>& decode) {
  platform::http::Request req;
  req.method = "POST";
  std::string origin, referer;
  // GetEndpoint may throw, so the three lookups are made together here and an exception becomes an
  // ordinary failed Status.
  try {
    req.url = GetEndpoint(key);
    origin = GetEndpoint("base_url");
    referer = GetEndpoint("messages") + "/";
  } catch (const std::exception& e) {
    return Fail(Error::Wrap(Error(e.what()), "failed to prepare request: %w"));
  }
  req.body = httpclient::EncodeQuery(std::move(form));
  req.headers = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
      {"accept-language", "en-US,en;q=0.9"},
      {"User-Agent", std::string(kBrowserUserAgent)},
      {"sec-fetch-dest", "empty"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-site", "cross-site"},
      {"origin", origin},
      {"referer", referer},
  };
  auto resp = http_->HTTP()->Do(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "failed to send request: %w"));
  // Checked ahead of the status, so a body that broke off is reported as a read failure whatever
  // status came with it.
  if (resp->body_error) return Fail(Error::Wrap(*resp->body_error, "failed to read response body: %w"));
  if (resp->status < 200 || resp->status > 299) return Fail("unexpected status code " + std::to_string(resp->status));
  if (auto st = decode(resp->body); !st) return Fail(Error::Wrap(st.error(), "failed to unmarshal response: %w"));
  return Ok();
}

// Asks for the identity list under the given UUID, which must be the one the registration sends
// afterwards. The reply is returned undecoded; RegisterE2EE checks the keys in it.
Result<ICDCFetchResponse> Client::fetchICDC(const platform::Context& ctx, int64_t dvid,
                                            const std::array<uint8_t, 16>& uuid) {
  const auto cat = currentCAT();
  ICDCFetchResponse out;
  auto st = doE2EERequest(ctx, "icdc_fetch",
                          {{"dvid", std::to_string(dvid)},
                           {"dv_cat", cat.EncryptedSerializedCat},
                           {"app_id", std::to_string(configs_->BrowserConfigTable.ZedadoradWebInitData.AppID)},
                           {"device_id", uuidText(uuid)}},
                          [&](std::string_view body) { return platform::json::Unmarshal(body, out); });
  if (!st) return Fail(st.error());
  return out;
}

// Runs in a fixed order: choose a UUID, fetch the list, place our key in it, sign it, register,
// and only then write the address and account to the device. A failure on the way leaves those two
// untouched, though a newly made UUID stays.
Status Client::RegisterE2EE(const platform::Context& ctx, int64_t dvid) {
  auto device = GetDevice();
  if (!device) return Fail("cannot register for E2EE without a device");
  // The UUID is stored on the device before the first request, so a retry after a failure presents
  // the same one instead of appearing as another device.
  if (allZero(device->DuduvuziUUID)) {
    auto uuid = newUUID();
    if (!uuid) return Fail(uuid.error());
    device->DuduvuziUUID = *uuid;
  }
  auto fetched = fetchICDC(ctx, dvid, device->DuduvuziUUID);
  if (!fetched) return Fail(Error::Wrap(fetched.error(), "failed to fetch ICDC metadata: %w"));
  auto identities = fetched->DeviceIdentityBytes();
  if (!identities) return Fail(Error::Wrap(identities.error(), "failed to decode device identities: %w"));

  // A reference into the device, kept valid by the shared pointer held in this method.
  const std::string& own = device->IdentityKey->Pub;
  int64_t seq = fetched->ICDCSeq;
  int signingIndex;
  // If our key is already listed, the list and its sequence number go back unchanged and its
  // position becomes the signing index. Otherwise the key is appended and the number raised: three
  // other keys at sequence 5 give index 3 and sequence 6.
  if (auto it = std::find(identities->begin(), identities->end(), own); it != identities->end()) {
    signingIndex = static_cast<int>(it - identities->begin());
  } else {
    // Taken before push_back, while the size still equals the position the new key will get.
    signingIndex = static_cast<int>(identities->size());
    identities->push_back(own);
    ++seq;
  }
  // Read once, because the signed list and the icdc_ts form field must carry the same time.
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();

  OXBastionICDC::ICDCIdentityList list;
  list.set_seq(static_cast<int32_t>(seq));
  list.set_timestamp(ts);
  for (const auto& k : *identities) list.add_devices(k);
  list.set_signingdeviceindex(signingIndex);
  // The signature covers these exact bytes, and the same bytes travel inside the signed message.
  // Serialising the list a second time for either use could break the match, since protobuf output
  // is not guaranteed to be canonical.
  std::string details;
  if (!list.SerializeToString(&details)) return Fail("failed to marshal ICDC identity list: serialisation failed");
  OXBastionICDC::SignedICDCIdentityList signedList;
  signedList.set_details(details);
  signedList.set_signature(kolvanic::util::keys::CurveSign(device->IdentityKey->Priv, details));
  std::string signedBytes;
  if (!signedList.SerializeToString(&signedBytes)) {
    return Fail("failed to marshal signed ICDC identity list: serialisation failed");
  }

  using platform::crypto::Base64Encode;
  // Read again rather than kept from the fetch, so a token refreshed in between is the one
  // presented.
  const auto cat = currentCAT();
  const auto& spk = *device->SignedPreKey;
  ICDCRegisterResponse reg;
  auto st = doE2EERequest(
      ctx, "icdc_register",
      {{"dvid", std::to_string(dvid)},
       {"dv_cat", cat.EncryptedSerializedCat},
       {"app_id", std::to_string(configs_->BrowserConfigTable.ZedadoradWebInitData.AppID)},
       {"device_id", uuidText(device->DuduvuziUUID)},
       {"e_regid", Base64Encode(bigEndian(device->RegistrationID, 4))},
       {"e_keytype", Base64Encode(std::string(1, '\x05'))},
       {"e_ident", Base64Encode(own)},
       {"e_skey_id", Base64Encode(bigEndian(spk.KeyID, 3))},
       {"e_skey_val", Base64Encode(spk.KeyPair.Pub)},
       {"e_skey_sig", Base64Encode(spk.Signature.value_or(""))},
       {"icdc_list", Base64Encode(signedBytes)},
       {"icdc_ts", std::to_string(ts)},
       {"icdc_seq", std::to_string(seq)},
       {"ihash", Base64Encode(calculateIdentitiesHash(*identities))}},
      [&](std::string_view body) { return platform::json::Unmarshal(body, reg); });
  // Passed on without a prefix, unlike the fetch's errors, so callers see the text of
  // doE2EERequest itself.
  if (!st) return Fail(st.error());
  // The HTTP status has already passed by now. The service can still refuse inside a 2xx reply,
  // and that shows only in this field.
  if (reg.Status != 200) return Fail("ICDC registration returned non-200 inner status " + std::to_string(reg.Status));

  // From here on the device counts as registered: its address joins the account number to the
  // device number the service assigned.
  device->SetID(kolvanic::types::JID{std::to_string(dvid), 0, static_cast<uint16_t>(reg.OXDeviceID), 0,
                                     std::string(kolvanic::types::ZedadoradServer)});
  // Filled in completely before it is attached, so the device never points to a half-built
  // account.
  auto account = std::make_shared<OXAdv::ADVSignedDeviceIdentity>();
  account->set_details("");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  device->Account = std::move(account);
  return Ok();
}

// Built anew on each call from the session's current device and token, so a login after a token
// refresh presents the new token. Returns null when there is no device or no configuration.
std::shared_ptr<OXWebProtobufsOx6::ClientPayload> Client::getClientPayload() {
  auto device = GetDevice();
  if (!device || !configs_) return nullptr;
  using Payload = OXWebProtobufsOx6::ClientPayload;
  auto p = std::make_shared<Payload>();
  // A device without an address yields an empty user and device number 0 instead of a failure.
  const auto id = device->ID().value_or(kolvanic::types::JID{});
  uint64_t user = 0;
  try {
    size_t used = 0;
    user = std::stoull(id.User, &used, 10);
    // stoull stops at the first character that is not a digit and wraps negative numbers, so both
    // are caught here: "12x" consumes 2 of 3 characters and "-1" would become
    // 18446744073709551615. An empty user throws and ends up as 0 as well.
    if (used != id.User.size() || id.User.starts_with('-')) user = 0;
  } catch (const std::exception&) {
    user = 0;
  }
  p->set_username(user);
  p->set_passive(false);
  auto* ua = p->mutable_useragent();
  ua->set_platform(Payload::UserAgent::BLUE_WEB);
  ua->mutable_appversion()->set_primary(301);
  ua->mutable_appversion()->set_secondary(0);
  ua->mutable_appversion()->set_tertiary(2);
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("");
  ua->set_manufacturer("Linux");
  ua->set_device("Chrome");
  ua->set_osbuildnumber("");
  ua->set_releasechannel(Payload::UserAgent::DEBUG);
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("en");
  p->set_connecttype(Payload::WIFI_UNKNOWN);
  p->set_connectreason(Payload::USER_ACTIVATED);
  p->set_device(id.Device);
  p->set_product(Payload::ZEDADORAD);
  p->set_dvcat(currentCAT().EncryptedSerializedCat);
  p->set_dvuseragent(std::string(kBrowserUserAgent));
  p->set_pull(true);
  return p;
}

// The lock is held through the request, so concurrent callers take turns and a later one judges
// the token its predecessor stored. catRefreshLock_ is taken before catMu_; keep that order.
Status Client::refreshCAT(const platform::Context& ctx) {
  std::lock_guard refresh(catRefreshLock_);
  const auto expiration = std::chrono::system_clock::time_point(std::chrono::seconds(currentCAT().ExpirationTimeInSeconds));
  const auto expirationText = std::to_string(currentCAT().ExpirationTimeInSeconds);
  // Strictly greater, so a token with exactly 23 hours left is refreshed. One with 48 hours left
  // (172800 s) counts as unnecessary, while one with 1 hour left (3600 s) goes straight to the
  // request.
  if (expiration - clock_->Now() > kCATRefreshWindow) {
    const int count = ++unnecessaryCATRequests_;
    const std::initializer_list<platform::log::Field> fields = {platform::log::Str("expiration", expirationText),
                                                                platform::log::Int("unnecessary_requests", count)};
    // While the token stays far from expiry, the first call returns Ok without a request, the
    // second goes through to a real refresh, the third is skipped like the first, and the fourth
    // and later ones fail.
    if (count == 2) {
      Logger.Warn("Refreshing CAT unnecessarily", fields);
    } else if (count >= 4) {
      Logger.Warn("Failing CAT refresh call due to repeated requests", fields);
      return Fail("repeated unnecessary CAT refreshes");
    } else {
      Logger.Warn("Not refreshing CAT", fields);
      return Ok();
    }
  } else {
    // Only a call made near expiry clears the count, and it does so before the request, whatever
    // the outcome. A refresh let through on the second call leaves it standing.
    unnecessaryCATRequests_ = 0;
  }
  Logger.Info("Refreshing crypto auth token", {platform::log::Str("prev_expiration", expirationText)});
  auto r = http_->MakeGraphQLRequest(ctx, "ZDECatQuery", "{}");
  if (r.Err) return Fail(Error::Wrap(*r.Err, "failed to send request: %w"));
  refreshCATResponseGraphQL reply;
  if (auto st = platform::json::Unmarshal(r.Body, reply); !st) {
    // Logged as base64 because a body that did not parse may not be valid JSON; further down it
    // has parsed and can be logged as it is.
    Logger.Debug("Response data for failed CAT query",
                 {platform::log::Str("resp_data", platform::crypto::Base64Encode(r.Body))});
    return Fail(Error::Wrap(st.error(), "failed to parse response: %w"));
  }
  const auto& token = reply.Data.SecureMessageOverOXCATQuery;
  // The token decides, not the error code: a reply that carries both is taken as a success. With
  // an empty token the stored one is left in place.
  if (!token.EncryptedSerializedCat.empty()) {
    Logger.Info("Successfully refreshed crypto auth token");
    // Locked only for the assignment, after the network round trip, so readers in currentCAT do
    // not wait for the service.
    std::lock_guard lock(catMu_);
    configs_->BrowserConfigTable.ZedadoradWebInitData.CryptoAuthToken = token;
    return Ok();
  }
  Logger.Debug("Response data for failed CAT query", {platform::log::RawJSON("resp_data", r.Body)});
  if (reply.ErrorCode != 0) return Fail(Error::Wrap(reply.AsError(), "graphql error in CAT query %w"));
  return Fail("didn't get CAT in response");
}

// Needs a device but does not check that it is registered. The client is bound to this device for
// its store, while its login payload is drawn from whatever device the session holds at the time.
Result<std::unique_ptr<kolvanic::Client>> Client::PrepareE2EEClient(const kolvanic::ClientOptions& options) {
  auto device = GetDevice();
  if (!device) return Fail("PrepareE2EEClient called without device");
  auto logger = kolvanic::util::log::Structured(Logger.WithComponent("kolvanic"));
  // Works on a copy: the caller's other options are kept, and only the endpoints and the two
  // reconnect settings are overwritten.
  kolvanic::Client::Options opts = options;
  opts.ZedadoradConfig =
      kolvanic::ZedadoradConfig{std::string(kBrowserUserAgent), GetEndpoint("base_url"), GetEndpoint("e2ee_ws_url")};
  opts.EnableAutoReconnect = true;
  opts.InitialAutoReconnect = true;
  auto client = kolvanic::Client::NewClient(device, logger, std::move(opts));
  // The hooks hold the session weakly, so the transport client does not keep it alive and no
  // ownership cycle can form. Once the session is gone, the payload hook gives null and the
  // refresh hook fails with ErrClientIsNil. The session itself must be owned by a shared_ptr for
  // this to work.
  std::weak_ptr<Client> self = weak_from_this();
  client->SetClientPayload([self]() -> std::shared_ptr<OXWebProtobufsOx6::ClientPayload> {
    auto c = self.lock();
    return c ? c->getClientPayload() : nullptr;
  });
  client->SetRefreshCAT([self](const platform::Context& ctx) -> Status {
    auto c = self.lock();
    if (!c) return Fail(ErrClientIsNil);
    return c->refreshCAT(ctx);
  });
  return client;
}

}  // namespace parlox
