// Zedadorad encrypted sends: the message envelopes and their franking tag,
// the node attributes by message kind, the per-device encryption of the
// transport record inside "to" nodes, the group sender-key ciphertext, and
// the send itself with its wait for the server's acknowledgement.
#include <fmt/format.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>

#include "kolvanic/message_sender.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/signal/errors.h"
#include "kolvanic/signal/store.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;
using Transport = OXMsgTransport::MessageTransport;
using SKDM = OXMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
using DSM = OXMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;

// Given by SignalEncrypt when a device has neither a bundle nor a session. In a send to many
// devices it costs only that device its copy: ForDevicesV3 logs it and goes on with the next one.
const Error ErrNoSignalSession = Error::Sentinel("can't encrypt message for device: no signal session established");

// Throws where the other functions here return an error. The callers don't catch it, so a failing
// random source leaves SendDVMessage as an exception and not in its returned pair.
std::string MustRandom(size_t n) {
  auto bytes = platform::crypto::RandomBytes(n);
  if (!bytes) throw std::runtime_error("failed to read random bytes: " + bytes.error().Text());
  return std::move(*bytes);
}

namespace {

// These deleters let unique_ptr own the C library's objects. A unique_ptr skips its deleter for
// null, so wrapping a pointer that a failed create call left at null is fine.
struct SessionBuilderFree {
  void operator()(session_builder* b) const { session_builder_free(b); }
};
struct SessionCipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
struct GroupBuilderFree {
  void operator()(group_session_builder* b) const { group_session_builder_free(b); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};

// The 16 bytes of a random version-4 UUID.
std::string RandomUUIDBytes() {
  std::string b = MustRandom(16);
  // Byte 6 keeps its low four bits and gets 4 as its high digit (0xAB becomes 0x4B). Byte 8 keeps
  // its low six bits under the bits 10 (0xFF becomes 0xBF). These are the version and variant
  // fields.
  b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
  return b;
}

// Padding as the transport record carries it: 1 to 15 bytes holding the count.
std::string RandomPadding() { return padMessage(""); }

// The media type belongs on the enc node that carries the content. In a DM that is each device's
// node; in a group the per-device nodes carry only the sender key, so sendGroupV3 puts mediatype
// on the skmsg node instead. The decrypt-fail attribute does not depend on this flag.
binary::AttrMap EncAttrs(const messageNodeAttrs& attrs, bool withMediaType) {
  binary::AttrMap out;
  if (withMediaType && !attrs.mediaType.empty()) out["mediatype"] = attrs.mediaType;
  if (!attrs.decryptFail.empty()) out["decrypt-fail"] = attrs.decryptFail;
  return out;
}

Transport::Payload ApplicationPayload(const std::string& plaintext) {
  Transport::Payload p;
  p.mutable_applicationpayload()->set_payload(plaintext);
  p.mutable_applicationpayload()->set_version(2);
  p.set_futureproof(OXCommon::PLACEHOLDER);
  return p;
}

}  // namespace

// ---- Sender keys ----

Result<std::string> senderKeyDistribution(const platform::Context& ctx, const std::shared_ptr<store::Device>& device,
                                          const std::string& groupID, const types::SignalAddress& sender) {
  // The C struct holds bare pointers into groupID and sender.Name and copies nothing, so both
  // strings have to outlive every library call that uses the name.
  signal_protocol_sender_key_name name{
      groupID.c_str(), groupID.size(), {sender.Name.c_str(), sender.Name.size(), static_cast<int32_t>(sender.DeviceID)}};
  signal::Store store(device);
  return signal::InKeyStore<std::string>(*device, ctx, [&](const platform::Context& tx) -> Result<std::string> {
    auto bound = store.Bind(tx);
    group_session_builder* raw = nullptr;
    int rc = group_session_builder_create(&raw, bound.get(), signal::GlobalContext());
    std::unique_ptr<group_session_builder, GroupBuilderFree> builder(raw);
    sender_key_distribution_message* dist = nullptr;
    // The library makes a new sender key only if none is stored under this name; otherwise it
    // describes the current state of the existing key. Calling this for every send therefore does
    // not change the key.
    if (rc == 0) rc = group_session_builder_create_session(builder.get(), &dist, &name);
    if (rc != 0) return Fail(signal::CodeError(rc, bound.LastError(), true));
    // Takes over the reference to the message. The serialized buffer belongs to that message, so
    // it must stay alive until BufferBytes has made its string.
    auto owned = signal::Adopt(dist);
    return signal::BufferBytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist)));
  });
}

Result<std::string> ownSenderKeyDistribution(const platform::Context& ctx, const std::shared_ptr<store::Device>& device,
                                             const std::string& groupID, const types::SignalAddress& sender,
                                             const std::string& what) {
  auto dist = senderKeyDistribution(ctx, device, groupID, sender);
  if (!dist) {
    // The text in `what` becomes part of a format string that also holds %w. That is why
    // sendGroupV3 passes it through formatLiteral first.
    return Fail(Error::Wrap(dist.error(), "failed to create sender key distribution message to send " + what + ": %w"));
  }
  return dist;
}

// Needs a sender key stored under the same group and sender, which ownSenderKeyDistribution sees
// to; without one the library returns an error. Each successful call also moves the key's chain
// one step on in the store, so encrypting the same text twice gives different ciphertexts.
Result<std::string> groupEncrypt(const platform::Context& ctx, const std::shared_ptr<store::Device>& device,
                                 const std::string& groupID, const types::SignalAddress& sender,
                                 std::string_view plaintext, const std::string& what) {
  signal_protocol_sender_key_name name{
      groupID.c_str(), groupID.size(), {sender.Name.c_str(), sender.Name.size(), static_cast<int32_t>(sender.DeviceID)}};
  signal::Store store(device);
  return signal::InKeyStore<std::string>(*device, ctx, [&](const platform::Context& tx) -> Result<std::string> {
    auto bound = store.Bind(tx);
    group_cipher* raw = nullptr;
    int rc = group_cipher_create(&raw, bound.get(), &name, signal::GlobalContext());
    std::unique_ptr<group_cipher, GroupCipherFree> cipher(raw);
    ciphertext_message* encrypted = nullptr;
    // Runs only if the cipher was created, so one check below handles a failure of either step.
    if (rc == 0) {
      rc = group_cipher_encrypt(cipher.get(), reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                                &encrypted);
    }
    if (rc != 0) {
      return Fail(Error::Wrap(signal::CodeError(rc, bound.LastError(), true),
                              "failed to encrypt group message to send " + what + ": %w"));
    }
    auto owned = signal::Adopt(encrypted);
    return signal::BufferBytes(ciphertext_message_get_serialized(encrypted));
  });
}

// ---- Node attributes by message kind ----

messageNodeAttrs getAttrsFromDVConsumerMessage(const OXConsumerApplication::ConsumerApplication& message) {
  using Content = OXConsumerApplication::ConsumerApplication_Content;
  // The fields are filled by content kind, and the two defaults at the end complete them. Content
  // of a kind not listed sets nothing and so ends up as plain "text".
  messageNodeAttrs a;
  const auto& payload = message.payload();
  if (payload.has_content()) {
    const Content& c = payload.content();
    switch (c.content_case()) {
      case Content::kImageMessage: a.mediaType = "image"; break;
      case Content::kVideoMessage: a.mediaType = "video"; break;
      case Content::kAudioMessage:
        a.mediaType = c.audiomessage().has_ptt() && c.audiomessage().ptt() ? "ptt" : "audio";
        break;
      case Content::kDocumentMessage: a.mediaType = "document"; break;
      case Content::kStickerMessage: a.mediaType = "sticker"; break;
      case Content::kLocationMessage:
      case Content::kLiveLocationMessage: a.mediaType = "location"; break;
      case Content::kContactMessage: a.mediaType = "vcard"; break;
      case Content::kContactsArrayMessage: a.mediaType = "contact_array"; break;
      case Content::kViewOnceMessage:
        // A view-once message is announced as the kind of media inside it. With neither of the two
        // it has no media type and falls back to "text".
        if (c.viewoncemessage().has_imagemessage()) a.mediaType = "image";
        if (c.viewoncemessage().has_videomessage()) a.mediaType = "video";
        break;
      case Content::kMessageText:
      case Content::kExtendedTextMessage: a.nodeType = "text"; break;
      case Content::kReactionMessage:
        a.nodeType = "reaction";
        a.decryptFail = "hide";
        break;
      case Content::kEditMessage:
        a.nodeType = "text";
        a.edit = "1";
        a.decryptFail = "hide";
        break;
      case Content::kPollCreationMessage:
        a.nodeType = "poll";
        a.pollType = "creation";
        break;
      case Content::kPollUpdateMessage:
        a.nodeType = "poll";
        a.decryptFail = "hide";
        a.pollType = "vote";
        break;
      default: break;
    }
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    // Reached only when the payload has no content. Revoking one's own message gives edit "7",
    // revoking somebody else's gives "8".
    a.nodeType = "text";
    a.edit = payload.applicationdata().revoke().key().fromme() ? "7" : "8";
    a.decryptFail = "hide";
  }
  // Must come before the next line: an image has a media type but no node type yet and becomes
  // "media" here. In the other order it would already have been set to "text".
  if (!a.mediaType.empty() && a.nodeType.empty()) a.nodeType = "media";
  if (a.nodeType.empty()) a.nodeType = "text";
  return a;
}

messageNodeAttrs getAttrsFromDVMessage(const proto::bastion::MessageApplicationSub& message) {
  if (const auto* c = std::get_if<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>>(&message);
      c && *c) {
    // The pointer in the variant may be null, which the condition above excludes before this
    // dereference. A null of either kind ends at the "text" default; SendDVMessage has by then
    // already refused such a message.
    return getAttrsFromDVConsumerMessage(**c);
  }
  if (const auto* b = std::get_if<std::shared_ptr<const OXBastionApplication::Bastion>>(&message); b && *b) {
    return messageNodeAttrs{"media", "document", "", "", ""};
  }
  return messageNodeAttrs{"text", "", "", "", ""};
}

// ---- Per-device encryption ----

Result<std::pair<std::string, bool>> internal::DeviceEncryption::SignalEncrypt(const platform::Context& ctx, const JID& device,
                                                           session_pre_key_bundle* bundle, std::string_view plaintext,
                                                           const std::map<std::string, bool>* existingSessions) {
  const auto address = device.SignalAddress();
  // As with the sender key name, this holds a pointer into `address`, so `address` must stay in
  // scope until encryption is finished.
  signal_protocol_address lib{address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)};
  signal::Store store(device_);
  using Encrypted = std::pair<std::string, bool>;
  return signal::InKeyStore<Encrypted>(*device_, ctx, [&](const platform::Context& tx) -> Result<Encrypted> {
    auto bound = store.Bind(tx);
    // With a bundle a session is built first; without one a session must already exist. Both ways
    // then meet at the cipher below, which works on the stored session for this address.
    if (bundle) {
      log_->Debugf("Processing prekey bundle for {}", device.String());
      // A lambda because it may run twice. Each run creates its own builder, so nothing from a
      // failed first try is carried into the second.
      auto process = [&]() -> platform::Status {
        session_builder* raw = nullptr;
        if (int rc = session_builder_create(&raw, bound.get(), &lib, signal::GlobalContext()); rc != 0) {
          return Fail(signal::CodeError(rc, bound.LastError()));
        }
        std::unique_ptr<session_builder, SessionBuilderFree> builder(raw);
        if (int rc = session_builder_process_pre_key_bundle(builder.get(), bundle); rc != 0) {
          return Fail(signal::CodeError(rc, bound.LastError()));
        }
        return platform::Ok();
      };
      auto st = process();
      // Only an untrusted identity, and only with AutoTrustIdentity on, leads to another try. The
      // stored identity is cleared under the same `tx` first, or the same comparison would fail
      // again. There is one retry; a second failure is returned below.
      if (!st && platform::Is(st.error(), signal::ErrUntrustedIdentity) && settings_().AutoTrustIdentity) {
        log_->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
                   st.error().Text(), device.String());
        if (auto cleared = steps_.ClearUntrustedIdentity(tx, device); !cleared) {
          return Fail(Error::Wrap(cleared.error(), "failed to clear untrusted identity: %w"));
        }
        st = process();
      }
      if (!st) return Fail(Error::Wrap(st.error(), "failed to process prekey bundle: %w"));
    } else {
      // A send to many devices knows from its session cache; else the store is asked.
      std::optional<bool> has;
      // An address missing from the map is not the same as one mapped to false: missing means the
      // store is asked, false means there is no session and ends in ErrNoSignalSession.
      // ForDeviceV3 passes no map, so its sends ask the store.
      if (existingSessions) {
        if (auto it = existingSessions->find(address.String()); it != existingSessions->end()) has = it->second;
      }
      if (!has) {
        auto stored = store.ContainsSession(tx, address);
        if (!stored) return Fail(stored.error());
        has = *stored;
      }
      if (!*has) return Fail(ErrNoSignalSession);
    }

    session_cipher* raw = nullptr;
    if (int rc = session_cipher_create(&raw, bound.get(), &lib, signal::GlobalContext()); rc != 0) {
      return Fail(Error::Wrap(signal::CodeError(rc, bound.LastError()), "cipher encryption failed: %w"));
    }
    std::unique_ptr<session_cipher, SessionCipherFree> cipher(raw);
    ciphertext_message* encrypted = nullptr;
    if (int rc = session_cipher_encrypt(cipher.get(), reinterpret_cast<const uint8_t*>(plaintext.data()),
                                        plaintext.size(), &encrypted);
        rc != 0) {
      return Fail(Error::Wrap(signal::CodeError(rc, bound.LastError()), "cipher encryption failed: %w"));
    }
    auto owned = signal::Adopt(encrypted);
    // The library keeps producing pre-key messages until the other side has answered in the
    // session. This can therefore be true without a bundle in this call, and it makes the node's
    // type "pkmsg" instead of "msg".
    const bool preKey = ciphertext_message_get_type(encrypted) == CIPHERTEXT_PREKEY_TYPE;
    return std::pair{signal::BufferBytes(ciphertext_message_get_serialized(encrypted)), preKey};
  });
}

Result<Node> internal::DeviceEncryption::ForDeviceV3(const platform::Context& ctx, const Transport::Payload* payload,
                                               const SKDM* skdm, const DSM* dsm, session_pre_key_bundle* bundle,
                                               const binary::AttrMap& encAttrs, const JID& device) {
  // The record is built separately for each device, since its padding is drawn anew and dsm may
  // differ. A DM passes a payload and no skdm, a group send the skdm and no payload.
  Transport transport;
  if (payload) *transport.mutable_payload() = *payload;
  auto* integral = transport.mutable_protocol()->mutable_integral();
  integral->set_padding(RandomPadding());
  if (dsm) *integral->mutable_dsm() = *dsm;
  if (skdm) *transport.mutable_protocol()->mutable_ancillary()->mutable_skdm() = *skdm;
  std::string plaintext;
  if (!transport.SerializeToString(&plaintext)) {
    return Fail(Error::Wrap(Error("proto: cannot encode"), "failed to marshal message transport: %w"));
  }
  auto encrypted = SignalEncrypt(ctx, device, bundle, plaintext, nullptr);
  if (!encrypted) return Fail(encrypted.error());
  binary::AttrMap attrs{{"v", std::string("3")}, {"type", std::string(encrypted->second ? "pkmsg" : "msg")}};
  // Entries from encAttrs would replace "v" or "type" if they had the same key. EncAttrs supplies
  // only mediatype and decrypt-fail, so the two never clash.
  for (const auto& [k, v] : encAttrs) attrs[k] = v;
  return Node{"enc", std::move(attrs), binary::Bytes{std::move(encrypted->first)}};
}

Result<Node> internal::DeviceEncryption::ForDeviceAndWrapV3(const platform::Context& ctx, const Transport::Payload* payload,
                                                      const SKDM* skdm, const DSM* dsm,
                                                      session_pre_key_bundle* bundle, const binary::AttrMap& encAttrs,
                                                      const JID& device) {
  auto enc = ForDeviceV3(ctx, payload, skdm, dsm, bundle, encAttrs, device);
  if (!enc) return Fail(enc.error());
  return Node{"to", {{"jid", device}}, std::vector<Node>{std::move(*enc)}};
}

// Success does not mean that every device got a node. Devices that can't be encrypted for are
// logged and left out, and the result can even be empty. The sending device itself is passed over
// in each loop.
Result<std::vector<Node>> internal::DeviceEncryption::ForDevicesV3(const platform::Context& ctx,
                                                             const std::vector<JID>& devices, const std::string& id,
                                                             const Transport::Payload* payload, const JID& ownID,
                                                             const SKDM* skdm, const DSM* dsm,
                                                             const binary::AttrMap& encAttrs) {
  std::vector<std::string> addresses;
  addresses.reserve(devices.size());
  for (const auto& d : devices) {
    if (d == ownID) continue;
    addresses.push_back(d.SignalAddress().String());
  }
  signal::Store store(device_);
  // Loads the sessions for all addresses at once. The later steps have to use cacheCtx, not ctx,
  // so that they work on these sessions and PutCachedSessions finds the changed ones.
  auto cached = store.WithCachedSessions(ctx, addresses);
  if (!cached) return Fail(cached.error());  // already "failed to prefetch sessions: ..."
  const auto& [found, cacheCtx] = *cached;

  std::vector<JID> withoutSession;
  for (const auto& d : devices) {
    if (d == ownID) continue;
    auto it = found.find(d.SignalAddress().String());
    if (it == found.end() || !it->second) withoutSession.push_back(d);
  }
  std::optional<std::map<JID, signal::Ref<session_pre_key_bundle>>> bundles;
  // Bundles are requested only for devices without a session. If a device is missing from the
  // answer its bundle stays null, and SignalEncrypt then refuses it for want of a session.
  if (!withoutSession.empty()) bundles = steps_.FetchPreKeys(cacheCtx, withoutSession);

  std::vector<Node> out;
  out.reserve(addresses.size());
  for (const auto& d : devices) {
    if (d == ownID) continue;
    session_pre_key_bundle* bundle = nullptr;
    if (bundles) {
      if (auto it = bundles->find(d); it != bundles->end()) bundle = it->second.get();
    }
    // Only the account's own other devices get the dsm part, which names the chat the message was
    // sent to. If the sender is 1:2, device 1:5 gets it and 5:1 does not.
    auto to = ForDeviceAndWrapV3(cacheCtx, payload, skdm, d.User == ownID.User ? dsm : nullptr, bundle,
                                               encAttrs, d);
    if (!to) {
      log_->Warnf("Failed to encrypt {} for {}: {}", id, d.String(), to.error().Text());
      // Once the context is done the remaining devices would fail as well, so the whole call ends
      // with this error instead of returning a short list.
      if (ctx.Done()) return Fail(to.error());
      continue;
    }
    out.push_back(std::move(*to));
  }
  // Encrypting moved each session's ratchet on. The new states have to be stored before the nodes
  // are sent, or a later message could reuse the same keys; if saving fails, the nodes are not
  // returned.
  if (auto st = store.PutCachedSessions(cacheCtx); !st) {
    return Fail(Error::Wrap(st.error(), "failed to save cached sessions: %w"));
  }
  return out;
}

Result<std::pair<Node, std::vector<JID>>> internal::MessageSender::prepareMessageNodeV3(const platform::Context& ctx,
                                                                       const std::string& id,
                                                                       const Transport::Payload* payload,
                                                                       const SKDM* skdm, SendTimings& timings,
                                                                       const messageNodeParams& params) {
  auto start = std::chrono::steady_clock::now();
  auto devices = devices_.GetUserDevices(ctx, params.participants);
  // Taken before the error check, so the lookup time is reported for a failed lookup too.
  timings.DeviceLookup = Since(start);
  if (!devices) return Fail(Error::Wrap(devices.error(), "failed to get device list: %w"));

  const binary::AttrMap encAttrs = EncAttrs(params.attrs, payload != nullptr);
  binary::AttrMap attrs{{"id", id}, {"type", params.attrs.nodeType}, {"to", params.to}};
  if (!params.attrs.edit.empty()) attrs["edit"] = params.attrs.edit;

  // Made for every send, groups included. ForDevicesV3 decides which devices receive it.
  DSM dsm;
  dsm.set_destinationjid(params.to.String());
  dsm.set_phash("");

  start = std::chrono::steady_clock::now();
  auto participants = encryption_.ForDevicesV3(ctx, *devices, id, payload, params.ownID, skdm, &dsm, encAttrs);
  timings.PeerEncrypt = Since(start);
  if (!participants) return Fail(participants.error());

  std::vector<Node> children;
  children.push_back(Node{"participants", {}, std::move(*participants)});
  binary::AttrMap meta;
  if (!params.attrs.pollType.empty()) meta["polltype"] = params.attrs.pollType;
  if (!params.attrs.decryptFail.empty()) meta["decrypt-fail"] = params.attrs.decryptFail;
  // A poll vote gives polltype=vote and decrypt-fail=hide here. An image gives neither, and then
  // there is no meta node at all.
  if (!meta.empty()) children.push_back(Node{"meta", std::move(meta), {}});
  children.push_back(
      Node{"franking", {}, std::vector<Node>{Node{"franking_tag", {}, binary::Bytes{params.frankingTag}}}});
  children.push_back(Node{"trace", {}, std::vector<Node>{Node{"request_id", {}, binary::Bytes{RandomUUIDBytes()}}}});
  // The device list goes back along with the node because the callers need it for the participant
  // hash and the retry records. It is the full list, with devices that were skipped or failed
  // during encryption still in it.
  return std::pair{Node{"message", std::move(attrs), std::move(children)}, std::move(*devices)};
}

// ---- The fan-outs ----

Result<sentMessageNode> internal::MessageSender::sendDMV3(const platform::Context& ctx, const JID& to, const JID& ownID,
                                         const std::string& id, const std::string& plaintext, SendTimings& timings,
                                         const messageNodeAttrs& attrs, const std::string& frankingTag) {
  const auto payload = ApplicationPayload(plaintext);
  // The last member lists the participants: the recipient and the sender's own account without a
  // device part, so the account's other devices receive a copy too.
  messageNodeParams params{to, ownID, attrs, frankingTag, {to, ownID.ToNonAD()}};
  auto prepared = prepareMessageNodeV3(ctx, id, &payload, nullptr, timings, params);
  if (!prepared) return Fail(prepared.error());
  auto& [node, devices] = *prepared;
  // Has to be computed before the next line moves the list away.
  std::string phash = participantListHashV2(devices);
  // Recorded before the send, so the list is already there when something about this message comes
  // back.
  retries_.SetRecentMessageDevices(to, id, std::move(devices));
  const auto start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, node);
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));
  return sentMessageNode{std::move(phash), std::move(*data)};
}

Result<sentMessageNode> internal::MessageSender::sendGroupV3(const platform::Context& ctx, const JID& to, const JID& ownID,
                                            const std::string& id, const std::string& plaintext,
                                            SendTimings& timings, const messageNodeAttrs& attrs,
                                            const std::string& frankingTag) {
  auto start = std::chrono::steady_clock::now();
  auto group = groups_.CachedMembers(ctx, to);
  timings.ParticipantLookup = Since(start);
  if (!group) return Fail(Error::Wrap(group.error(), "failed to get group members: %w"));

  start = std::chrono::steady_clock::now();
  const std::string groupID = to.String();
  const std::string what = formatLiteral(fmt::format("{} to {}", id, groupID));
  // The distribution comes before groupEncrypt. It describes the sender key at its current step,
  // and encryption then moves on from there. Made afterwards, it would start past this message,
  // and a device that knows the key only from it could not decrypt the text.
  auto distribution = ownSenderKeyDistribution(ctx, device_, groupID, ownID.SignalAddress(), what);
  if (!distribution) return Fail(distribution.error());
  SKDM skdm;
  skdm.set_groupid(groupID);
  skdm.set_axolotlsenderkeydistributionmessage(std::move(*distribution));

  // The text is encrypted once for the whole group, so padding and backup directive are shared by
  // all receivers. Only the sender key goes out separately to each device, through
  // prepareMessageNodeV3 with a null payload.
  Transport transport;
  *transport.mutable_payload() = ApplicationPayload(plaintext);
  transport.mutable_protocol()->mutable_integral()->set_padding(RandomPadding());
  auto* backup = transport.mutable_protocol()->mutable_ancillary()->mutable_backupdirective();
  backup->set_messageid(id);
  backup->set_actiontype(OXMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective::UPSERT);
  std::string body;
  if (!transport.SerializeToString(&body)) {
    return Fail(Error::Wrap(Error("proto: cannot encode"), "failed to marshal message transport: %w"));
  }
  auto ciphertext = groupEncrypt(ctx, device_, groupID, ownID.SignalAddress(), body, what);
  if (!ciphertext) return Fail(ciphertext.error());
  timings.GroupEncrypt = Since(start);

  messageNodeParams params{to, ownID, attrs, frankingTag, (*group)->Members};
  auto prepared = prepareMessageNodeV3(ctx, id, nullptr, &skdm, timings, params);
  if (!prepared) return Fail(prepared.error());
  auto& [node, devices] = *prepared;
  std::string phash = participantListHashV2(devices);
  // Only group messages carry the hash in the node. For a DM it is just kept for comparison with
  // the server's answer.
  node.Attrs["phash"] = phash;
  binary::AttrMap skAttrs{{"v", std::string("3")}, {"type", std::string("skmsg")}};
  if (!attrs.mediaType.empty()) skAttrs["mediatype"] = attrs.mediaType;
  // Takes the children out, appends the group ciphertext as the last one and puts the list back as
  // the node's content.
  auto children = node.GetChildren();
  children.push_back(Node{"enc", std::move(skAttrs), binary::Bytes{std::move(*ciphertext)}});
  node.Content = std::move(children);
  retries_.SetRecentMessageDevices(to, id, std::move(devices));

  start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, node);
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));
  return sentMessageNode{std::move(phash), std::move(*data)};
}

// ---- The send ----

std::optional<Error> internal::MessageSender::readMessageAnswer(const Node& answer, SendResult& resp) {
  auto ag = answer.AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.UnixTime("t");
  // A missing attribute reads as 0 and means success. Server ID and timestamp are already in resp
  // by now, so a refused message reports them too. With error="400" the returned text is that of
  // ErrServerReturnedError followed by 400.
  if (const int64_t code = ag.OptionalInt("error"); code != 0) {
    return Error::Wrap(ErrServerReturnedError, "%w " + std::to_string(code));
  }
  return std::nullopt;
}

platform::Result<Node> internal::MessageSender::awaitMessageAnswer(const platform::Context& ctx, const std::string& id,
                                                  const Waiter& waiter, std::chrono::nanoseconds timeout,
                                                  const std::string& data, SendTimings& timings) {
  auto start = std::chrono::steady_clock::now();
  platform::Context wait = ctx;
  // With a zero or negative timeout there is no timer, and only the caller's context can end the
  // wait.
  if (timeout.count() > 0) wait = platform::WithTimeout(ctx, timeout, settings_().Clock);
  auto answer = waiter->Pop(wait);
  // As for info queries: the first wait's timer ends with its answer, before
  // any resend arms its own.
  if (timeout.count() > 0) wait.Cancel();
  if (!answer) {
    // Nobody will read this waiter any more, so its registration is removed. The check on the
    // caller's ctx comes next because `wait` ends in both cases: a cancelled caller gets its own
    // error, an expired timer gives ErrMessageTimedOut.
    steps_.CancelAwait(id, waiter);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrMessageTimedOut);
  }
  timings.Response = Since(start);
  if (!isDisconnectNode(*answer)) return std::move(*answer);
  // The resend waits no longer than the send itself would have: the send
  // lock is held meanwhile, and every later send waits behind it.
  start = std::chrono::steady_clock::now();
  // Sends the same bytes again under the same ID, so nothing is encrypted a second time. A
  // negative timeout is passed on as zero.
  auto retried = steps_.Resend(ctx, "message send", id, *answer,
                            timeout.count() > 0 ? timeout : std::chrono::nanoseconds(0), data);
  timings.Retry = Since(start);
  // Resend reports its timeout as that of an info query. It is translated so that callers see the
  // same error whichever of the two waits ran out.
  if (!retried && platform::Is(retried.error(), ErrIQTimedOut)) return Fail(ErrMessageTimedOut);
  return retried;
}

// Every path hands resp back, so the caller learns the message ID and the timings measured so far
// even when the send failed.
std::pair<SendResult, std::optional<Error>> internal::MessageSender::finishSend(const platform::Context& ctx, const JID& to,
                                                               const std::string& id, const Waiter& waiter,
                                                               Result<sentMessageNode> sent,
                                                               std::chrono::nanoseconds timeout, SendResult resp,
                                                               bool dropUserDevices) {
  if (!sent) {
    // The waiter was registered before the send. No answer will be read for a message that failed
    // to go out, so it is removed here.
    steps_.CancelAwait(id, waiter);
    return {std::move(resp), sent.error()};
  }
  auto answer = awaitMessageAnswer(ctx, id, waiter, timeout, sent->data, resp.Timings);
  if (!answer) return {std::move(resp), answer.error()};
  std::optional<Error> err = readMessageAnswer(*answer, resp);
  const std::string phash = answer->AttrGetter().OptionalString("phash");
  // An absent hash says nothing and is ignored. The comparison is made even if the server returned
  // an error, and a difference only warns; it does not turn a successful send into a failed one.
  if (!phash.empty() && phash != sent->phash) {
    log_->Warnf("Server returned different participant list hash when sending to {} ({} != {}). Some devices may not "
               "have received the message.",
               to.String(), sent->phash, phash);
    if (to.Server == types::GroupServer) {
      // The cached member list led to the wrong set of devices, so it is dropped and the next send
      // looks the members up again.
      groups_.Forget(to);
    } else if (dropUserDevices) {
      devices_.Forget(to);
    }
  }
  return {std::move(resp), std::move(err)};
}

std::pair<SendResult, std::optional<Error>> internal::MessageSender::SendDVMessage(
    const platform::Context& ctx, const JID& to, const proto::bastion::RealMessageApplicationSub& message,
    OXMsgApplication::MessageApplication_Metadata* metadata, const std::vector<SendExtraParams>& extra) {
  SendResult resp;
  // Copies resp at the moment of the call. Failures before the ID is chosen return an empty ID,
  // later ones the real one.
  auto failed = [&](Error e) { return std::pair<SendResult, std::optional<Error>>{resp, std::move(e)}; };
  if (extra.size() > 1) return failed(Error("only one extra parameter may be provided to SendMessage"));
  SendExtraParams req = extra.empty() ? SendExtraParams{} : extra.front();

  OXMsgApplication::MessageApplication_SubProtocolPayload sub;
  sub.set_futureproof(OXCommon::PLACEHOLDER);
  if (const auto* c = std::get_if<std::shared_ptr<const OXConsumerApplication::ConsumerApplication>>(&message);
      c && *c) {
    auto wrapped = proto::bastionutil::Marshal(**c, 1);
    if (!wrapped) return failed(Error::Wrap(wrapped.error(), "failed to marshal consumer message: %w"));
    *sub.mutable_consumermessage() = std::move(*wrapped);
  } else if (const auto* b = std::get_if<std::shared_ptr<const OXBastionApplication::Bastion>>(&message); b && *b) {
    auto wrapped = proto::bastionutil::Marshal(**b, 1);
    if (!wrapped) return failed(Error::Wrap(wrapped.error(), "failed to marshal bastion message: %w"));
    *sub.mutable_bastion() = std::move(*wrapped);
  } else {
    return failed(Error("unsupported message type <nil>"));
  }
  auto app = std::make_shared<OXMsgApplication::MessageApplication>();
  *app->mutable_payload()->mutable_subprotocol() = std::move(sub);
  OXMsgApplication::MessageApplication_Metadata fresh;
  // When the caller passes metadata it is changed in place: the franking version and key are
  // written into the caller's object. The key is drawn anew for each send, replacing one already
  // set.
  auto* meta = metadata ? metadata : &fresh;
  meta->set_frankingversion(0);
  meta->set_frankingkey(MustRandom(32));
  *app->mutable_metadata() = *meta;

  const messageNodeAttrs attrs =
      std::visit([](const auto& m) { return getAttrsFromDVMessage(proto::bastion::MessageApplicationSub(m)); }, message);

  std::string plaintext;
  if (!app->SerializeToString(&plaintext)) {
    return failed(Error::Wrap(Error("proto: cannot encode"), "failed to marshal message application: %w"));
  }
  // The tag covers exactly these serialized bytes, key included, and the same string is encrypted
  // afterwards. Changing `app` or serializing it again after this point could leave the tag and
  // the sent bytes out of step.
  const std::string frankingTag = platform::crypto::HmacSha256(meta->frankingkey(), plaintext);

  if (to.Device != 0 && !req.Peer) return failed(ErrRecipientADJID);
  // Without a device, or with one that has no ID yet, this is an empty JID. Its empty server part
  // is what the next check looks for.
  const JID ownID = device_ ? device_->ID().value_or(JID{}) : JID{};
  if (ownID.Server.empty()) return failed(ErrNoDeviceJID);
  // Only zero means the default. A negative timeout is kept and turns the timer off in
  // awaitMessageAnswer.
  if (req.Timeout.count() == 0) req.Timeout = DefaultSendTimeout;
  if (req.ID.empty()) req.ID = GenerateMessageID();
  resp.ID = req.ID;

  const auto lockStart = std::chrono::steady_clock::now();
  // Held until the function returns, and so through encryption, sending and the wait for the
  // answer. Sends go out one at a time, and a slow answer delays the ones behind it; LockWait
  // shows how long this one queued.
  std::lock_guard sendLock(sendLock_);
  resp.Timings.LockWait = Since(lockStart);

  if (!req.Peer) {
    // Stored before anything is sent, so the message is on record by the time a device can ask for
    // it again. If storing fails, nothing goes out.
    if (auto st = retries_.AddRecentMessage(ctx, to, req.ID, app); !st) return failed(st.error());
  }
  // Registered before the send, since the answer may arrive before the send call has returned.
  auto waiter = steps_.Await(req.ID);
  // Only a starting value: each branch below replaces it.
  Result<sentMessageNode> sent = Fail("unset");
  if (to.Server == types::GroupServer) {
    sent = sendGroupV3(ctx, to, ownID, req.ID, plaintext, resp.Timings, attrs, frankingTag);
  } else if (to.Server == types::ZedadoradServer || to.Server == types::DefaultUserServer) {
    if (req.Peer) {
      // The refusal is put into `sent` instead of returned directly, so finishSend also removes
      // the waiter registered above. The unknown server below is handled in the same way.
      sent = Fail("peer messages to dv are not yet supported");
    } else {
      sent = sendDMV3(ctx, to, ownID, req.ID, plaintext, resp.Timings, attrs, frankingTag);
    }
  } else {
    sent = Fail(Error::Wrap(ErrUnknownServer, "%w " + formatLiteral(to.Server)));
  }
  // The last argument is false, so a differing hash for a DM is only logged and the user's device
  // list stays cached. For groups the member list is dropped regardless.
  return finishSend(ctx, to, req.ID, waiter, std::move(sent), req.Timeout, std::move(resp), false);
}

}  // namespace kolvanic
