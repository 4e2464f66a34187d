/*
 * Drives the Signal library's session and sender-key code through the store adapter, then checks
 * that the records it leaves as JSON rows decode and encode without loss. Two peers, each with its
 * own saved device, exchange messages through helpers that bind a new library context per call.
 * State therefore passes from one step to the next through the stored rows, so the order of calls
 * matters: a session must be started before encrypting, and a skipped message must still be unread
 * when its key is looked for. Both tests read a later message before an earlier one, so that the
 * stored record holds a message key to convert.
 */
#include "kolvanic/signal/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>

#include "kolvanic/signal/records.h"
#include "kolvanic/store/sqlstore/fixture_test.h"
#include "platform/log/context_logger.h"

namespace kolvanic::signal {
namespace {

using store::sqlstore::testing::KeyStoreTest;
using store::sqlstore::testing::Zdr;

// The default context of the helpers. Nothing puts a session cache into it, so session reads and
// writes made with it go straight to the store.
const Context bg = platform::Background();

// The device keeps raw 32-byte keys, while the library's decoder wants the curve's type byte 0x05
// in front, 33 bytes in all. The caller owns the returned key.
Ref<ec_public_key> PublicKey(const std::string& raw32) {
  std::string s = "\x05" + raw32;
  ec_public_key* k = nullptr;
  EXPECT_EQ(curve_decode_point(&k, reinterpret_cast<const uint8_t*>(s.data()), s.size(), GlobalContext()), 0);
  return Adopt(k);
}

// The result borrows the characters of `a.Name`, so `a` must outlive it and everything built from
// it.
signal_protocol_address Lib(const SignalAddress& a) {
  return {a.Name.c_str(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
}

// A message as it would travel: the serialized bytes are copied out of the library's object, and
// the type is kept beside them because the receiver needs it to choose a parser.
struct Sent {
  int type;
  std::string bytes;
};

class SignalStoreTest : public KeyStoreTest {
 protected:
  // `store` works on the same device object as `device`, so a check made through `device` sees
  // what the library wrote through `store`.
  struct Peer {
    std::shared_ptr<store::Device> device;
    std::unique_ptr<Store> store;
    SignalAddress address;
  };

  // The address repeats the user and device number given to the saved device, so it is the name
  // under which the other peer files its records of this one.
  Peer MakePeer(const std::string& user, uint16_t device) {
    auto d = SavedDevice(Zdr(user, device));
    return Peer{d, std::make_unique<Store>(d), SignalAddress{user, device}};
  }

  // `to`'s pre-key bundle with its next one-time pre-key, as a fetch would give it.
  Ref<session_pre_key_bundle> Bundle(Peer& to) {
    auto keys = to.device->PreKeys()->GetOrGenPreKeys(bg, 1);
    EXPECT_TRUE(keys.has_value());
    const auto& pre = keys->front();
    const auto& spk = *to.device->SignedPreKey;
    session_pre_key_bundle* b = nullptr;
    // The temporary public keys live until the end of this statement, which is enough: the bundle
    // takes its own references to them.
    EXPECT_EQ(session_pre_key_bundle_create(&b, to.device->RegistrationID, to.address.DeviceID, pre->KeyID,
                                            PublicKey(pre->KeyPair.Pub).get(), spk.KeyID,
                                            PublicKey(spk.KeyPair.Pub).get(),
                                            reinterpret_cast<const uint8_t*>(spk.Signature->data()),
                                            spk.Signature->size(), PublicKey(to.device->IdentityKey->Pub).get()),
              0);
    return Adopt(b);
  }

  // Needs nothing from `to` but its bundle: the session is written on the side of `from`, and `to`
  // gets its own when it decrypts the first message. A failed ASSERT leaves this helper but not
  // the calling test.
  void StartSession(Peer& from, Peer& to, const Context& c = bg) {
    // The builder keeps pointers to the bound context and to `addr`, so both are declared before
    // it and it is freed while they still exist.
    auto bound = from.store->Bind(c);
    auto addr = Lib(to.address);
    session_builder* builder = nullptr;
    ASSERT_EQ(session_builder_create(&builder, bound.get(), &addr, GlobalContext()), 0);
    auto bundle = Bundle(to);
    EXPECT_EQ(session_builder_process_pre_key_bundle(builder, bundle.get()), 0);
    session_builder_free(builder);
  }

  // Loads the session, takes the next key of the sending chain and stores the advanced session, so
  // each call changes the row of `from` even if the message is never delivered.
  Sent Encrypt(Peer& from, const Peer& to, const std::string& text, const Context& c = bg) {
    auto bound = from.store->Bind(c);
    auto addr = Lib(to.address);
    session_cipher* cipher = nullptr;
    EXPECT_EQ(session_cipher_create(&cipher, bound.get(), &addr, GlobalContext()), 0);
    ciphertext_message* msg = nullptr;
    EXPECT_EQ(session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &msg), 0);
    session_cipher_free(cipher);
    // Owns the message until the return value is built, since the serialized buffer read there
    // belongs to it.
    auto owned = Adopt(msg);
    return {ciphertext_message_get_type(msg), BufferBytes(ciphertext_message_get_serialized(msg))};
  }

  std::string Decrypt(Peer& at, const Peer& from, const Sent& sent) {
    auto bound = at.store->Bind(bg);
    auto addr = Lib(from.address);
    session_cipher* cipher = nullptr;
    EXPECT_EQ(session_cipher_create(&cipher, bound.get(), &addr, GlobalContext()), 0);
    signal_buffer* plain = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(sent.bytes.data());
    int rc;
    // A pre-key message also carries what is needed to set up a session, so it can be decrypted
    // before `at` has one; the other form needs a session already stored.
    if (sent.type == CIPHERTEXT_PREKEY_TYPE) {
      pre_key_signal_message* m = nullptr;
      EXPECT_EQ(pre_key_signal_message_deserialize(&m, data, sent.bytes.size(), GlobalContext()), 0);
      auto owned = Adopt(m);
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
    } else {
      signal_message* m = nullptr;
      EXPECT_EQ(signal_message_deserialize(&m, data, sent.bytes.size(), GlobalContext()), 0);
      auto owned = Adopt(m);
      rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
    }
    session_cipher_free(cipher);
    // The library gives just an error code, so the store's own failure is added to the output. It
    // is read from `bound`, which outlives the freed cipher.
    EXPECT_EQ(rc, 0) << (bound.LastError() ? bound.LastError()->Text() : "");
    Buffer b(plain);
    return BufferBytes(b.get());
  }

  std::string StoredSession(const Peer& at, const Peer& peer) {
    auto s = at.device->Sessions()->GetSession(bg, peer.address.String());
    EXPECT_TRUE(s.has_value() && s->has_value());
    // A failed read and a missing row both become an empty text, so the caller's checks fail in
    // the ordinary way instead of reading an empty optional.
    return s.value_or(std::nullopt).value_or("");
  }

  // The stored JSON decodes and encodes to the same bytes, and the library's
  // own bytes of it survive the JSON form unchanged.
  template <class Decode, class Encode, class Serialize, class Deserialize>
  void ExpectStable(const std::string& json, Decode decode, Encode encode, Serialize serialize,
                    Deserialize deserialize) {
    // Two round trips start from this record: JSON to record to JSON, and library bytes to JSON to
    // record to library bytes. Nothing is written back, so the stored row stays as it was.
    auto record = decode(json);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    auto again = encode(*record);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, json);
    const std::string lib = serialize(*record);
    auto viaJSON = deserialize(lib);
    ASSERT_TRUE(viaJSON.has_value()) << viaJSON.error().Text();
    EXPECT_EQ(*viaJSON, lib);
  }

  void ExpectSessionStable(const std::string& json) {
    ExpectStable(
        json, DecodeSession, EncodeSession,
        [](const SessionRecord& r) {
          signal_buffer* raw = nullptr;
          EXPECT_EQ(session_record_serialize(&raw, r.get()), 0);
          Buffer b(raw);
          return BufferBytes(b.get());
        },
        [](const std::string& lib) -> Result<std::string> {
          // This direction starts from the library's serialized bytes, not from a record object,
          // so it also covers the conversion that `EncodeSession` is not called for here.
          auto json = SessionJSONFromLibrary(lib);
          if (!json) return platform::Fail(json.error());
          auto r = DecodeSession(*json);
          if (!r) return platform::Fail(r.error());
          signal_buffer* raw = nullptr;
          EXPECT_EQ(session_record_serialize(&raw, r->get()), 0);
          Buffer b(raw);
          return BufferBytes(b.get());
        });
  }
};

TEST_F(SignalStoreTest, RealSessionsSurviveTheStoredJSONForm) {
  auto alice = MakePeer("100", 1);
  auto bob = MakePeer("200", 7);

  StartSession(alice, bob);
  // Taken before any message is sent, while the session still holds the pending pre-key. Its ID is
  // 1, the first one-time key made for Bob's device, and no earlier state has been archived.
  const std::string pending = StoredSession(alice, bob);
  EXPECT_THAT(pending, ::testing::StartsWith(R"({"SessionState":{"LocalIdentityPublic":")"));
  EXPECT_THAT(pending, ::testing::HasSubstr(R"("PendingKeyExchange":null,"PendingPreKey":{"PreKeyID":{"Value":1,"IsEmpty":false},"SignedPreKeyID":)"));
  EXPECT_THAT(pending, ::testing::EndsWith(R"(,"SessionVersion":3},"PreviousStates":null})"));
  ExpectSessionStable(pending);

  // Every step below binds anew, so each one reads the other steps' records
  // back from the database.
  auto first = Encrypt(alice, bob, "hello bob");
  // Until Alice has decrypted something from Bob, her messages repeat the pending pre-key, so
  // `second` and `third` below are of this type too. Bob can still read them after the one-time
  // key is gone, because he already has the matching session.
  EXPECT_EQ(first.type, CIPHERTEXT_PREKEY_TYPE);
  EXPECT_EQ(Decrypt(bob, alice, first), "hello bob");
  EXPECT_EQ(*bob.device->PreKeys()->GetPreKey(bg, 1), nullptr) << "the used one-time pre-key stays";
  EXPECT_TRUE(*bob.device->Identities()->IsTrustedIdentity(bg, alice.address.String(), alice.device->IdentityKey->Pub));

  auto reply = Encrypt(bob, alice, "hello alice");
  EXPECT_EQ(reply.type, CIPHERTEXT_SIGNAL_TYPE);
  // Two messages from Alice, read out of order: the skipped message key is stored.
  auto second = Encrypt(alice, bob, "two");
  // Alice has not read the reply yet, so the three messages share one sending chain with counters
  // 0, 1 and 2. Bob has read 0; reading 2 next makes him derive and store the key of 1.
  auto third = Encrypt(alice, bob, "three");
  EXPECT_EQ(Decrypt(alice, bob, reply), "hello alice");
  EXPECT_EQ(Decrypt(bob, alice, third), "three");
  const std::string bobs = StoredSession(bob, alice);
  EXPECT_THAT(bobs, ::testing::HasSubstr(R"("MessageKeys":[{"CipherKey":")"));
  ExpectSessionStable(bobs);
  // Alice's record now differs in shape from `pending`: reading the reply cleared the pending
  // pre-key and moved her ratchet on.
  ExpectSessionStable(StoredSession(alice, bob));

  // A whole new adapter over the same rows carries on.
  Peer bobAgain{bob.device, std::make_unique<Store>(bob.device), bob.address};
  // Works only if the skipped key was kept in the row, since the chain has moved past it and can't
  // be run backwards.
  EXPECT_EQ(Decrypt(bobAgain, alice, second), "two");
  EXPECT_EQ(Decrypt(alice, bob, Encrypt(bobAgain, alice, "after reload")), "after reload");
}

TEST_F(SignalStoreTest, RealSenderKeysSurviveTheStoredJSONForm) {
  auto alice = MakePeer("100", 1);
  auto bob = MakePeer("200", 7);
  const std::string group = "5555@g.ombrix.net";
  // Borrows from `group` and `alice.address`, which live to the end of the test. Both peers use
  // this same name, as it identifies the sender and not the reader.
  auto name = signal_protocol_sender_key_name{group.c_str(), group.size(), Lib(alice.address)};

  // Carries Alice's chain key and public signing key to Bob. It is declared outside the blocks
  // because it must outlast the bound context that made it.
  sender_key_distribution_message* dist = nullptr;
  {
    auto bound = alice.store->Bind(bg);
    group_session_builder* b = nullptr;
    ASSERT_EQ(group_session_builder_create(&b, bound.get(), GlobalContext()), 0);
    ASSERT_EQ(group_session_builder_create_session(b, &dist, &name), 0);
    group_session_builder_free(b);
  }
  auto distOwned = Adopt(dist);
  {
    auto bound = bob.store->Bind(bg);
    group_session_builder* b = nullptr;
    ASSERT_EQ(group_session_builder_create(&b, bound.get(), GlobalContext()), 0);
    ASSERT_EQ(group_session_builder_process_session(b, &name, dist), 0);
    group_session_builder_free(b);
  }
  // Each call moves Alice's stored chain on by one: "one" is sent at iteration 0 and "two" at
  // iteration 1.
  auto groupEncrypt = [&](const std::string& text) {
    auto bound = alice.store->Bind(bg);
    group_cipher* c = nullptr;
    EXPECT_EQ(group_cipher_create(&c, bound.get(), &name, GlobalContext()), 0);
    ciphertext_message* m = nullptr;
    EXPECT_EQ(group_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m), 0);
    group_cipher_free(c);
    auto owned = Adopt(m);
    return BufferBytes(ciphertext_message_get_serialized(m));
  };
  auto groupDecrypt = [&](const std::string& bytes) {
    auto bound = bob.store->Bind(bg);
    group_cipher* c = nullptr;
    EXPECT_EQ(group_cipher_create(&c, bound.get(), &name, GlobalContext()), 0);
    sender_key_message* m = nullptr;
    EXPECT_EQ(sender_key_message_deserialize(&m, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                             GlobalContext()),
              0);
    auto owned = Adopt(m);
    signal_buffer* plain = nullptr;
    EXPECT_EQ(group_cipher_decrypt(c, m, nullptr, &plain), 0);
    group_cipher_free(c);
    Buffer b(plain);
    return BufferBytes(b.get());
  };

  auto one = groupEncrypt("one");
  auto two = groupEncrypt("two");
  EXPECT_EQ(groupDecrypt(two), "two");  // leaves the key of "one" stored

  auto stored = bob.device->SenderKeys()->GetSenderKey(bg, group, alice.address.String());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const std::string json = **stored;
  // Bob started at iteration 0 and opened "two" at 1, so the key of 0 is put aside and the chain
  // stands at 2.
  EXPECT_THAT(json, ::testing::StartsWith(R"({"SenderKeyStates":[{"Keys":[{"Iteration":0,"IV":")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"(,"SenderChainKey":{"Iteration":2,"ChainKey":")"));
  // Bob received just the public half of the signing key. In base64 a key that begins with the
  // type byte 0x05 starts with "B", as its top six bits are 000001.
  EXPECT_THAT(json, ::testing::HasSubstr(R"(},"SigningKeyPrivate":null,"SigningKeyPublic":"B)"));
  ExpectStable(
      json, DecodeSenderKey, EncodeSenderKey,
      [](const SenderKeyRecord& r) {
        signal_buffer* raw = nullptr;
        EXPECT_EQ(sender_key_record_serialize(&raw, r.get()), 0);
        Buffer b(raw);
        return BufferBytes(b.get());
      },
      [](const std::string& lib) -> Result<std::string> {
        auto json = SenderKeyJSONFromLibrary(lib);
        if (!json) return platform::Fail(json.error());
        auto r = DecodeSenderKey(*json);
        if (!r) return platform::Fail(r.error());
        signal_buffer* raw = nullptr;
        EXPECT_EQ(sender_key_record_serialize(&raw, r->get()), 0);
        Buffer b(raw);
        return BufferBytes(b.get());
      });
  // The stored message key of "one" still opens it after the trip through JSON.
  EXPECT_EQ(groupDecrypt(one), "one");
}

}  // namespace
}  // namespace kolvanic::signal
