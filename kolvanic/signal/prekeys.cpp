/*
 * Converts pre-keys to and from binary nodes and runs the count, upload and fetch queries built on
 * them. Outgoing keys pass through preKeyToNode into an upload; incoming "user" nodes pass through
 * nodeToPreKeyBundle, which checks lengths and decodes curve points before the library builds a
 * bundle. The requests go out through send, which fixes the namespace and address. Uploads run one
 * at a time under a mutex, and the time of the last complete one decides whether the server's
 * count is asked first. Upload failures end in the log, while fetchPreKeys reports a failure for
 * the request or for a single device.
 */
#include "kolvanic/signal/prekeys.h"

#include <signal/curve.h>

#include <fmt/format.h>

namespace kolvanic::signal {

using binary::Bytes;
using binary::Node;
using platform::Error;
using platform::Fail;

namespace {

constexpr char kDjbType = 0x05;  // the Signal Protocol's key-type byte of a Curve25519 key

Node BytesNode(std::string tag, std::string data) { return Node{std::move(tag), {}, Bytes{std::move(data)}}; }

// Writes the lowest n bytes of v, filling from the last position backwards while v shifts right.
// Higher bytes are dropped: 0x12345678 with n = 3 gives 34 56 78, so an ID above 0xFFFFFF does not
// survive the trip.
std::string BigEndian(uint32_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

uint32_t ReadBigEndian(const std::string& b) {
  uint32_t v = 0;
  // Reads as unsigned char so that bytes from 0x80 up are not sign-extended into the higher bits.
  // The bytes 01 02 03 build up as 0x01, 0x0102, 0x010203; more than four bytes would push the
  // first ones out.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

Result<Ref<ec_public_key>> CurveKey(const std::string& raw32) {
  // Nodes carry the bare 32 bytes, but the library decodes 33, with the type byte in front.
  const std::string s = kDjbType + raw32;
  ec_public_key* k = nullptr;
  if (curve_decode_point(&k, reinterpret_cast<const uint8_t*>(s.data()), s.size(), GlobalContext()) != 0) {
    return Fail("invalid curve key");
  }
  return Adopt(k);
}

// The bytes of a child's content: none, or not bytes, or the wrong length
// fail with the three texts of `what`.
Result<std::string> ChildBytes(const Node& node, const char* tag, const char* what, size_t want) {
  auto [child, ok] = node.GetOptionalChildByTag(tag);
  if (!ok) return Fail(fmt::format("prekey node doesn't contain {} tag", what));
  // The kind is checked before the length, so text content fails as unexpected content even when
  // it has the right number of characters.
  const auto* b = std::get_if<Bytes>(&child.Content);
  if (!b) return Fail(fmt::format("prekey {} has unexpected content ({})", what, binary::KindName(child.Content)));
  if (b->data.size() != want) {
    return Fail(fmt::format("prekey {} has unexpected number of bytes ({}, expected {})", what, b->data.size(), want));
  }
  return b->data;
}

// The content bytes of the first child `tag`, when it is bytes of length `want`.
std::optional<std::string> FixedBytes(const Node& node, const char* tag, size_t want) {
  auto [child, ok] = node.GetOptionalChildByTag(tag);
  const auto* b = ok ? std::get_if<Bytes>(&child.Content) : nullptr;
  if (!b || b->data.size() != want) return std::nullopt;
  return b->data;
}

}  // namespace

// ---- Nodes ----

Node preKeyToNode(const util::keys::PreKey& key) {
  std::vector<Node> children{BytesNode("id", BigEndian(key.KeyID, 3)), BytesNode("value", key.KeyPair.Pub)};
  std::string tag = "key";
  // The signature alone decides the form: with one the node is tagged "skey" and gets a third
  // child, without one it is "key". Only the public half of the pair is written.
  if (key.Signature) {
    tag = "skey";
    children.push_back(BytesNode("signature", *key.Signature));
  }
  return Node{tag, {}, std::move(children)};
}

std::vector<Node> preKeysToNodes(const std::vector<std::shared_ptr<util::keys::PreKey>>& keys) {
  std::vector<Node> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(*k));
  return out;
}

Result<util::keys::PreKey> nodeToPreKey(const Node& node) {
  util::keys::PreKey key;
  auto id = ChildBytes(node, "id", "ID", 3);
  if (!id) return Fail(id.error());
  key.KeyID = ReadBigEndian(*id);
  auto value = ChildBytes(node, "value", "value", 32);
  if (!value) return Fail(value.error());
  key.KeyPair.Pub = std::move(*value);
  // The tag, not the presence of the child, decides whether a signature is read. A "key" node that
  // carries one is accepted and its signature ignored; a "skey" node without one fails.
  if (node.Tag == "skey") {
    auto sig = ChildBytes(node, "signature", "signature", 64);
    if (!sig) return Fail(sig.error());
    key.Signature = std::move(*sig);
  }
  return key;
}

Result<Ref<session_pre_key_bundle>> nodeToPreKeyBundle(uint32_t deviceID, const Node& node) {
  // An error answer is looked for first; otherwise its missing children would be reported as an
  // invalid registration ID and the server's reason would be lost.
  if (auto [errNode, found] = node.GetOptionalChildByTag("error"); found) {
    return Fail("got error getting prekeys: " + errNode.String());
  }
  auto registration = FixedBytes(node, "registration", 4);
  if (!registration) return Fail("invalid registration ID in prekey response");
  auto [keysNode, inKeys] = node.GetOptionalChildByTag("keys");
  // The keys may sit inside a "keys" child or directly in the user node. The registration ID is
  // read from the user node in both forms.
  const Node& holder = inKeys ? keysNode : node;
  auto identityBytes = FixedBytes(holder, "identity", 32);
  if (!identityBytes) return Fail("invalid identity key in prekey response");
  auto identity = CurveKey(*identityBytes);
  if (!identity) return Fail("invalid identity key in prekey response");

  std::optional<util::keys::PreKey> oneTime;
  // A missing one-time key is allowed, as the bundle can be made without it; one that is present
  // but malformed fails the whole bundle.
  if (auto [keyNode, hasKey] = holder.GetOptionalChildByTag("key"); hasKey) {
    auto k = nodeToPreKey(keyNode);
    if (!k) return Fail(Error::Wrap(k.error(), "invalid prekey in prekey response: %w"));
    oneTime = std::move(*k);
  }
  auto signedKey = nodeToPreKey(holder.GetChildByTag("skey"));
  if (!signedKey) return Fail(Error::Wrap(signedKey.error(), "invalid signed prekey in prekey response: %w"));

  Ref<ec_public_key> oneTimePub;
  if (oneTime) {
    auto k = CurveKey(oneTime->KeyPair.Pub);
    if (!k) return Fail(Error::Wrap(k.error(), "invalid prekey in prekey response: %w"));
    oneTimePub = *k;
  }
  auto signedPub = CurveKey(signedKey->KeyPair.Pub);
  if (!signedPub) return Fail(Error::Wrap(signedPub.error(), "invalid signed prekey in prekey response: %w"));
  // The signature is set here: nodeToPreKey has already failed for a "skey" node without 64
  // signature bytes.
  const std::string& sig = *signedKey->Signature;
  session_pre_key_bundle* bundle = nullptr;
  // Without a one-time key the library gets ID 0 and a null key; the null key marks it as absent.
  if (session_pre_key_bundle_create(&bundle, ReadBigEndian(*registration), static_cast<int>(deviceID),
                                    oneTime ? oneTime->KeyID : 0, oneTimePub.get(), signedKey->KeyID,
                                    signedPub->get(), reinterpret_cast<const uint8_t*>(sig.data()), sig.size(),
                                    identity->get()) != 0) {
    return Fail("failed to make prekey bundle");
  }
  return Adopt(bundle);
}

// ---- Requests ----

PreKeys::PreKeys(std::shared_ptr<store::Device> device, SendIQFunc sendIQ, util::log::LoggerPtr log,
                 std::shared_ptr<platform::Clock> clock)
    : device_(std::move(device)),
      sendIQ_(std::move(sendIQ)),
      log_(log ? std::move(log) : util::log::Noop()),
      clock_(std::move(clock)) {}

Result<Node> PreKeys::send(const Context& ctx, std::string type, binary::NodeContent content) {
  return sendIQ_(ctx, PreKeyQuery{"encrypt", std::move(type), types::ServiceJID, std::move(content)});
}

Result<int64_t> PreKeys::getServerPreKeyCount(const Context& ctx) {
  auto resp = send(ctx, "get", std::vector<Node>{Node{"count", {}, {}}});
  if (!resp) return Fail(Error::Wrap(resp.error(), "failed to get prekey count on server: %w"));
  const Node count = resp->GetChildByTag("count");
  auto ag = count.AttrGetter();
  const int64_t value = ag.Int("value");
  // The getter collects attribute failures, so the value must not be used before OK has been
  // asked.
  if (!ag.OK()) return Fail(*ag.Error());
  return value;
}

void PreKeys::uploadPreKeys(const Context& ctx, bool initialUpload) {
  // Taken before the time check and held across the requests. A second caller therefore waits for
  // the first upload to finish and then sees its time, instead of sending another batch at once.
  std::lock_guard lock(uploadPreKeysLock_);
  // The comparison is strict: exactly ten minutes after an upload the window is over and no count
  // is asked.
  if (lastPreKeyUpload_ + preKeyRecheckWindow > clock_->Now()) {
    // A failed count is taken as 0, so the upload goes ahead rather than being cancelled on an
    // unknown number.
    const int64_t count = getServerPreKeyCount(ctx).value_or(0);
    if (count >= preKeyBatch) {
      log_->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto keys = device_->PreKeys()->GetOrGenPreKeys(ctx, initialUpload ? preKeyFirstBatch : preKeyBatch);
  if (!keys) {
    log_->Errorf("Failed to get prekeys to upload: {}", keys.error().Text());
    return;
  }
  log_->Infof("Uploading {} new prekeys to server", keys->size());
  std::vector<Node> content{
      BytesNode("registration", BigEndian(device_->RegistrationID, 4)),
      BytesNode("type", std::string(1, kDjbType)),
      BytesNode("identity", device_->IdentityKey->Pub),
      Node{"list", {}, preKeysToNodes(*keys)},
      preKeyToNode(*device_->SignedPreKey),
  };
  // On failure neither the marking nor the time below is reached, so the keys stay unmarked and
  // the next call is not held up by the window.
  if (auto resp = send(ctx, "set", std::move(content)); !resp) {
    log_->Errorf("Failed to send request to upload prekeys: {}", resp.error().Text());
    return;
  }
  log_->Debugf("Got response to uploading prekeys");
  if (!keys->empty()) {
    // Passes the ID of the last key in the batch as the upper mark, which relies on the batch
    // being in ascending ID order.
    if (auto st = device_->PreKeys()->MarkPreKeysAsUploaded(ctx, keys->back()->KeyID); !st) {
      log_->Warnf("Failed to mark prekeys as uploaded: {}", st.error().Text());
      return;
    }
  }
  // Reached only when sending and marking both succeeded; an earlier return leaves the old time in
  // place.
  lastPreKeyUpload_ = clock_->Now();
}

void PreKeys::checkPreKeysAfterConnect(const Context& ctx) {
  auto local = device_->PreKeys()->UploadedPreKeyCount(ctx);
  if (!local) {
    log_->Errorf("Failed to get number of prekeys in database: {}", local.error().Text());
    return;
  }
  auto server = getServerPreKeyCount(ctx);
  if (!server) {
    log_->Warnf("Failed to get number of prekeys on server: {}", server.error().Text());
    return;
  }
  log_->Debugf("Database has {} prekeys, server says we have {}", *local, *server);
  // Both counts must reach the minimum: 5 and 5 stop here, while 60 local and 3 on the server go
  // on to upload.
  if (*local >= preKeyMinimum && *server >= preKeyMinimum) return;
  // The first batch of 812 needs both counts at zero. With 0 local and 10 on the server, an
  // ordinary batch of 50 is sent.
  uploadPreKeys(ctx, *local == 0 && *server == 0);
  if (auto after = getServerPreKeyCount(ctx); after) log_->Debugf("Prekey count after upload: {}", *after);
}

Result<std::map<JID, preKeyResp>> PreKeys::fetchPreKeys(const Context& ctx, const std::vector<JID>& devices) {
  std::vector<Node> users;
  users.reserve(devices.size());
  for (const auto& jid : devices) {
    users.push_back(Node{"user", {{"jid", jid}, {"reason", std::string("identity")}}, {}});
  }
  auto resp = send(ctx, "get", std::vector<Node>{Node{"key", {}, std::move(users)}});
  if (!resp) return Fail(Error::Wrap(resp.error(), "failed to send prekey request: %w"));
  if (resp->GetChildren().empty()) return Fail("got empty response to prekey request");
  std::map<JID, preKeyResp> out;
  // An answer that has children but no "list" yields no users here, so the result is an empty map
  // and not a failure.
  for (const auto& user : resp->GetChildByTag("list").GetChildren()) {
    if (user.Tag != "user") continue;
    const JID jid = user.AttrGetter().GetJID("jid", false).first;
    auto bundle = nodeToPreKeyBundle(jid.Device, user);
    // A bad bundle is kept as that device's error, so one faulty device does not spoil the others.
    // If a JID appears twice, the later entry replaces the earlier one.
    out[jid] = bundle ? preKeyResp{*bundle, std::nullopt} : preKeyResp{nullptr, bundle.error()};
  }
  return out;
}

std::optional<std::map<JID, Ref<session_pre_key_bundle>>> PreKeys::fetchPreKeysNoError(
    const Context& ctx, const std::vector<JID>& devices) {
  if (devices.empty()) return std::nullopt;
  auto resp = fetchPreKeys(ctx, devices);
  if (!resp) {
    std::vector<std::string> texts;
    for (const auto& d : devices) texts.push_back(d.String());
    log_->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", fmt::join(texts, " "),
                resp.error().Text());
    return std::nullopt;
  }
  std::map<JID, Ref<session_pre_key_bundle>> out;
  for (const auto& d : devices) {
    auto it = resp->find(d);
    // Three outcomes are told apart: a device with an error is logged and left out, a device the
    // answer skipped gets a null bundle, and the rest get their bundle. Callers must check an
    // entry for null before using it.
    if (it != resp->end() && it->second.err) {
      log_->Warnf("Failed to fetch prekey for {}: {}", d.String(), it->second.err->Text());
      continue;
    }
    out[d] = it != resp->end() ? it->second.bundle : nullptr;
  }
  return out;
}

}  // namespace kolvanic::signal
