/*
 * Drives the Signal protocol library over a device's key store, so that a test can play the other
 * party of a chat. The peer's session and group operations each run in one key-store transaction:
 * the store is bound to it, a cipher or builder is made over that binding, and the result is
 * copied out before both go away. A one-to-one exchange goes from BundleOf on the receiver through
 * StartSession and EncryptDM on the sender to DecryptDM. A group exchange needs the sender's
 * DistributionMessage handed to ProcessDistribution on the receiver before DecryptGroup can read
 * what EncryptGroup made.
 */
#include "kolvanic/testing/signal_peer.h"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>

#include "kolvanic/internals.h"
#include "kolvanic/signal/errors.h"

namespace kolvanic::testing {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using signal::Adopt;
using signal::GlobalContext;
using signal::Ref;

namespace {

// Runs `fn` with the peer's stores in a key-store transaction, as the client
// runs its own library calls (the lock order of kolvanic/internal/parts.h).
template <class T>
Result<T> InKeyStore(store::Device& device, const std::function<Result<T>(const platform::Context&)>& fn) {
  return signal::InKeyStore<T>(device, platform::Background(), fn);
}

// The library takes unsigned bytes. The pointer borrows from `s`, so the string must stay alive
// and unchanged for as long as the library uses it.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The result points into `a.Name` and owns nothing. Callers therefore keep the SignalAddress in a
// named local; passing a temporary would leave the library with a dangling name.
signal_protocol_address Lib(const types::SignalAddress& a) {
  return {a.Name.c_str(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
}

// Device records hold raw public keys, but the library decodes a key with a type byte in front, so
// a raw key of 32 bytes goes in as 33. A key it cannot decode comes back as an error.
Result<Ref<ec_public_key>> PublicKey(const std::string& raw32) {
  const std::string s = "\x05" + raw32;
  ec_public_key* k = nullptr;
  if (int rc = curve_decode_point(&k, Data(s), s.size(), GlobalContext()); rc != 0) {
    return Fail(signal::CodeError(rc));
  }
  return Adopt(k);
}

// Runs a library call, turning its code (and any store failure behind it) into an error.
Status Check(int rc, const signal::StoreContext* bound = nullptr, bool group = false) {
  // Only negative codes are failures; some library calls return positive values on success.
  if (rc >= 0) return platform::Ok();
  // Without a bound store there is no store error to add, so calls that merely parse bytes pass
  // none. Calls that reach the key store pass `bound`, because the library's code alone would hide
  // why the store refused.
  return Fail(signal::CodeError(rc, bound ? bound->LastError() : std::nullopt, group));
}

binary::Node Child(const std::string& type, int version, std::string bytes) {
  return binary::Node{"enc", {{"type", type}, {"v", std::to_string(version)}}, binary::Bytes{std::move(bytes)}};
}

// Ciphers and builders are not reference-counted as the library's messages and keys are, so they
// get a unique_ptr with the matching free function instead of Adopt.
struct SessionCipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};
struct GroupBuilderFree {
  void operator()(group_session_builder* b) const { group_session_builder_free(b); }
};

}  // namespace

// Takes a one-time pre-key from the device's store and joins it with the signed pre-key and
// identity key. The device must already have its signed pre-key, signature and identity key, since
// these are dereferenced unchecked.
Result<Ref<session_pre_key_bundle>> BundleOf(store::Device& device, uint32_t* preKeyID) {
  const auto ctx = platform::Background();
  auto pre = device.PreKeys()->GenOnePreKey(ctx);
  if (!pre) return Fail(pre.error());
  // Written before the keys are decoded, so the caller may see an ID even when the call fails
  // later on.
  if (preKeyID) *preKeyID = (*pre)->KeyID;
  const auto& spk = *device.SignedPreKey;
  auto prePub = PublicKey((*pre)->KeyPair.Pub);
  auto spkPub = PublicKey(spk.KeyPair.Pub);
  auto identity = PublicKey(device.IdentityKey->Pub);
  // The three decoding errors are folded into one, so the message does not tell which key was bad.
  if (!prePub || !spkPub || !identity) return Fail("invalid key in device record");
  const auto id = device.ID();
  session_pre_key_bundle* b = nullptr;
  // A device without an ID gets device number 0 in the bundle. The bundle takes its own references
  // to the keys, so the local ones may go at return.
  if (auto st = Check(session_pre_key_bundle_create(&b, device.RegistrationID, id ? id->Device : 0, (*pre)->KeyID,
                                                    prePub->get(), spk.KeyID, spkPub->get(), Data(*spk.Signature),
                                                    spk.Signature->size(), identity->get()));
      !st) {
    return Fail(st.error());
  }
  return Adopt(b);
}

Status ProcessDistribution(store::Device& receiver, const types::JID& group, const types::JID& sender,
                           const std::string& distribution) {
  sender_key_distribution_message* raw = nullptr;
  // Parsing needs no key store, so malformed bytes are refused before a transaction is opened.
  if (auto st = Check(
          sender_key_distribution_message_deserialize(&raw, Data(distribution), distribution.size(), GlobalContext()));
      !st) {
    return st;
  }
  auto message = Adopt(raw);
  // The deleter does nothing because `receiver` belongs to the caller; a normal shared_ptr would
  // delete it at the end of this call. `receiver` has to outlive the call.
  signal::Store store(std::shared_ptr<store::Device>(&receiver, [](store::Device*) {}));
  return InKeyStore<void>(*store.Device(), [&](const platform::Context& tx) -> Result<void> {
    auto bound = store.Bind(tx);
    const std::string groupID = group.String();
    const auto address = sender.SignalAddress();
    // The sender key is filed under group and sender address, device included. DecryptGroup must
    // be given the same pair to find it. The name borrows from `groupID` and `address`, which is
    // why both are locals that outlive the builder.
    signal_protocol_sender_key_name name{groupID.c_str(), groupID.size(), Lib(address)};
    group_session_builder* b = nullptr;
    if (auto st = Check(group_session_builder_create(&b, bound.get(), GlobalContext()), &bound); !st) return st;
    std::unique_ptr<group_session_builder, GroupBuilderFree> builder(b);
    return Check(group_session_builder_process_session(builder.get(), &name, message.get()), &bound, true);
  });
}

binary::Node WithBrokenMAC(binary::Node child) {
  auto* content = std::get_if<binary::Bytes>(&child.Content);
  // Content that is not bytes, or does not parse as a pre-key message, comes back unchanged, so a
  // "msg" child is not altered here.
  if (!content) return child;
  std::string& bytes = content->data;
  pre_key_signal_message* raw = nullptr;
  if (pre_key_signal_message_deserialize(&raw, Data(bytes), bytes.size(), GlobalContext()) != 0) return child;
  auto message = Adopt(raw);
  auto* innerMessage = reinterpret_cast<ciphertext_message*>(pre_key_signal_message_get_signal_message(raw));
  const std::string inner = signal::BufferBytes(ciphertext_message_get_serialized(innerMessage));
  // The inner message is embedded whole in the outer one and ends with its MAC, so its last byte
  // is found by searching for it. With 100 inner bytes at offset 50, byte 149 changes. The outer
  // message has no MAC of its own and its lengths stay the same, so it still parses.
  if (const size_t at = bytes.find(inner); !inner.empty() && at != std::string::npos) {
    bytes[at + inner.size() - 1] = static_cast<char>(bytes[at + inner.size() - 1] ^ 1);
  }
  return child;
}

Result<std::unique_ptr<SignalPeer>> SignalPeer::New(const types::JID& jid) {
  // The in-memory key store moves into the peer along with the device, so it lives as long as the
  // peer that uses it.
  auto keys = store::sqlstore::testing::OpenMemoryKeyStore(platform::log::Logger());
  if (!keys) return Fail(keys.error());
  auto device = store::sqlstore::testing::SaveNewDevice(*keys->container, jid);
  if (!device) return Fail(device.error());
  return std::unique_ptr<SignalPeer>(new SignalPeer(jid, std::move(*keys), std::move(*device)));
}

// The peer gets an empty `keys_`, since the device's stores are owned elsewhere and must stay
// usable while the peer lives. Sessions and sender keys it changes are those of the given device.
// A device without an ID gives an empty JID.
std::unique_ptr<SignalPeer> SignalPeer::Over(std::shared_ptr<store::Device> device) {
  auto jid = device->ID().value_or(types::JID{});
  return std::unique_ptr<SignalPeer>(new SignalPeer(std::move(jid), {}, std::move(device)));
}

// `device_` is declared before `store_`, so it is copied from the parameter before `store_` moves
// it away. Swapping the two members would leave `device_` null.
SignalPeer::SignalPeer(types::JID jid, store::sqlstore::testing::MemoryKeyStore keys,
                       std::shared_ptr<store::Device> device)
    : jid_(std::move(jid)), keys_(std::move(keys)), device_(device), store_(std::move(device)) {}

Status SignalPeer::StartSession(const types::JID& to, session_pre_key_bundle* bundle) {
  return InKeyStore<void>(*device_, [&](const platform::Context& tx) -> Result<void> {
    // `bound` is declared ahead of the library objects made over it, so it is destroyed after
    // them. The same order holds in the methods below.
    auto bound = store_.Bind(tx);
    const auto address = to.SignalAddress();
    auto lib = Lib(address);
    session_builder* b = nullptr;
    if (auto st = Check(session_builder_create(&b, bound.get(), &lib, GlobalContext()), &bound); !st) return st;
    // The result is kept so that the builder is freed on both success and failure. The library
    // checks the signed pre-key's signature here, so a bundle with a bad one is refused.
    auto st = Check(session_builder_process_pre_key_bundle(b, bundle), &bound);
    session_builder_free(b);
    return st;
  });
}

// Needs a session with `to`, from StartSession or from an earlier DecryptDM of its "pkmsg". Each
// call advances the stored session, so encrypting the same text twice gives different bytes.
Result<binary::Node> SignalPeer::EncryptDM(const types::JID& to, const std::string& plaintext, int version, bool pad) {
  return InKeyStore<binary::Node>(*device_, [&](const platform::Context& tx) -> Result<binary::Node> {
    auto bound = store_.Bind(tx);
    const auto address = to.SignalAddress();
    auto lib = Lib(address);
    session_cipher* raw = nullptr;
    if (auto st = Check(session_cipher_create(&raw, bound.get(), &lib, GlobalContext()), &bound); !st) {
      return Fail(st.error());
    }
    std::unique_ptr<session_cipher, SessionCipherFree> cipher(raw);
    const std::string body = pad ? padMessage(plaintext) : plaintext;
    ciphertext_message* m = nullptr;
    if (auto st = Check(session_cipher_encrypt(cipher.get(), Data(body), body.size(), &m), &bound); !st) {
      return Fail(st.error());
    }
    auto message = Adopt(m);
    // The library picks the kind of message: it wraps the text in a pre-key message until the
    // session has seen an answer. The child's type has to follow that choice, because DecryptDM
    // picks its parser by it.
    const bool preKey = ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE;
    return Child(preKey ? "pkmsg" : "msg", version, signal::BufferBytes(ciphertext_message_get_serialized(m)));
  });
}

// Creates the sender key on the first call and describes its current state on later ones. It is
// filed under this peer's own JID, so a receiver must pass that same JID as `sender` to
// ProcessDistribution.
Result<std::string> SignalPeer::DistributionMessage(const types::JID& group) {
  return InKeyStore<std::string>(*device_, [&](const platform::Context& tx) -> Result<std::string> {
    auto bound = store_.Bind(tx);
    const std::string groupID = group.String();
    const auto address = jid_.SignalAddress();
    signal_protocol_sender_key_name name{groupID.c_str(), groupID.size(), Lib(address)};
    group_session_builder* b = nullptr;
    if (auto st = Check(group_session_builder_create(&b, bound.get(), GlobalContext()), &bound); !st) {
      return Fail(st.error());
    }
    std::unique_ptr<group_session_builder, GroupBuilderFree> builder(b);
    sender_key_distribution_message* dist = nullptr;
    if (auto st = Check(group_session_builder_create_session(builder.get(), &dist, &name), &bound, true); !st) {
      return Fail(st.error());
    }
    auto owned = Adopt(dist);
    return signal::BufferBytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist)));
  });
}

// Uses the sender key that DistributionMessage created, and fails if there is none yet for the
// group. A receiver that gets the distribution message only after some group messages cannot read
// those earlier ones, as the key chain moves only forward.
Result<binary::Node> SignalPeer::EncryptGroup(const types::JID& group, const std::string& plaintext, int version,
                                              bool pad) {
  return InKeyStore<binary::Node>(*device_, [&](const platform::Context& tx) -> Result<binary::Node> {
    auto bound = store_.Bind(tx);
    const std::string groupID = group.String();
    const auto address = jid_.SignalAddress();
    signal_protocol_sender_key_name name{groupID.c_str(), groupID.size(), Lib(address)};
    group_cipher* raw = nullptr;
    if (auto st = Check(group_cipher_create(&raw, bound.get(), &name, GlobalContext()), &bound, true); !st) {
      return Fail(st.error());
    }
    std::unique_ptr<group_cipher, GroupCipherFree> cipher(raw);
    const std::string body = pad ? padMessage(plaintext) : plaintext;
    ciphertext_message* m = nullptr;
    if (auto st = Check(group_cipher_encrypt(cipher.get(), Data(body), body.size(), &m), &bound, true); !st) {
      return Fail(st.error());
    }
    auto message = Adopt(m);
    return Child("skmsg", version, signal::BufferBytes(ciphertext_message_get_serialized(m)));
  });
}

Result<std::string> SignalPeer::DecryptDM(const types::JID& from, const binary::Node& child) {
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content) return Fail("content is not bytes");
  const std::string& bytes = content->data;
  return InKeyStore<std::string>(*device_, [&](const platform::Context& tx) -> Result<std::string> {
    auto bound = store_.Bind(tx);
    const auto address = from.SignalAddress();
    auto lib = Lib(address);
    session_cipher* raw = nullptr;
    if (auto st = Check(session_cipher_create(&raw, bound.get(), &lib, GlobalContext()), &bound); !st) {
      return Fail(st.error());
    }
    std::unique_ptr<session_cipher, SessionCipherFree> cipher(raw);
    signal_buffer* out = nullptr;
    int rc = 0;
    // A "pkmsg" sets up the session as it is decrypted, so this side needs no StartSession first.
    // Any other type, a missing one included, is parsed as a plain message and needs an existing
    // session.
    if (child.AttrGetter().OptionalString("type") == "pkmsg") {
      pre_key_signal_message* m = nullptr;
      if (auto st = Check(pre_key_signal_message_deserialize(&m, Data(bytes), bytes.size(), GlobalContext())); !st) {
        return Fail(st.error());
      }
      auto message = Adopt(m);
      rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), m, nullptr, &out);
    } else {
      signal_message* m = nullptr;
      if (auto st = Check(signal_message_deserialize(&m, Data(bytes), bytes.size(), GlobalContext())); !st) {
        return Fail(st.error());
      }
      auto message = Adopt(m);
      rc = session_cipher_decrypt_signal_message(cipher.get(), m, nullptr, &out);
    }
    // One check serves both branches. The message objects are already released by now, but `out`
    // is a separate buffer.
    if (auto st = Check(rc, &bound); !st) return Fail(st.error());
    signal::Buffer plaintext(out);
    // Padding depends on the version, so the child's own "v" goes to unpadMessage along with the
    // decrypted bytes.
    return unpadMessage(signal::BufferBytes(plaintext.get()), child.AttrGetter().OptionalInt("v"));
  });
}

Result<std::string> SignalPeer::DecryptGroup(const types::JID& group, const types::JID& from,
                                             const binary::Node& child) {
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  if (!content) return Fail("content is not bytes");
  const std::string& bytes = content->data;
  return InKeyStore<std::string>(*device_, [&](const platform::Context& tx) -> Result<std::string> {
    auto bound = store_.Bind(tx);
    const std::string groupID = group.String();
    const auto address = from.SignalAddress();
    signal_protocol_sender_key_name name{groupID.c_str(), groupID.size(), Lib(address)};
    group_cipher* raw = nullptr;
    if (auto st = Check(group_cipher_create(&raw, bound.get(), &name, GlobalContext()), &bound, true); !st) {
      return Fail(st.error());
    }
    std::unique_ptr<group_cipher, GroupCipherFree> cipher(raw);
    sender_key_message* m = nullptr;
    // Parsing touches no store, hence the null binding, but the error is still marked as a group
    // one.
    if (auto st = Check(sender_key_message_deserialize(&m, Data(bytes), bytes.size(), GlobalContext()), nullptr, true);
        !st) {
      return Fail(st.error());
    }
    auto message = Adopt(m);
    signal_buffer* out = nullptr;
    // The sender key is looked up by group and `from`; without a processed distribution message
    // for that pair, decryption fails. Success also advances the stored chain, so the same child
    // cannot be decrypted twice.
    if (auto st = Check(group_cipher_decrypt(cipher.get(), m, nullptr, &out), &bound, true); !st) {
      return Fail(st.error());
    }
    signal::Buffer plaintext(out);
    return unpadMessage(signal::BufferBytes(plaintext.get()), child.AttrGetter().OptionalInt("v"));
  });
}

}  // namespace kolvanic::testing
