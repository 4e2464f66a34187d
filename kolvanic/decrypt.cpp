// Decryption of encrypted children (see kolvanic/decryptor.h).
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>

#include <memory>

#include "kolvanic/decryptor.h"
#include "kolvanic/internals.h"
#include "kolvanic/signal/errors.h"
#include "kolvanic/signal/store.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Shared by the one-to-one and group paths, which both return it without a prefix.
const Error ErrContentNotBytes("message content is not a byte slice");

// These deleters let unique_ptr own the library's C objects, so that each early return below frees
// them.
struct SessionCipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};
struct GroupBuilderFree {
  void operator()(group_session_builder* b) const { group_session_builder_free(b); }
};

// The pointer is valid only while the string lives and stays unchanged.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The child's version ("v"; 0 when absent).
int64_t Version(const binary::Node& node) { return node.AttrGetter().OptionalInt("v"); }

// One decryption of a one-to-one message with `store` bound to `ctx`.
// `decrypt` calls the library with the cipher and gives its result code.
Result<std::string> DecryptWithCipher(signal::Store& store, const platform::Context& ctx,
                                      const types::SignalAddress& address,
                                      const std::function<int(session_cipher*, signal_buffer**)>& decrypt) {
  // Declared before the cipher so that it is destroyed after it: the cipher works on the store
  // through this pointer. LastError lets the store's own error travel along with the library's
  // bare result code.
  auto bound = store.Bind(ctx);
  // Holds a raw pointer into address.Name, so the address must outlive the cipher.
  signal_protocol_address lib{address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)};
  session_cipher* raw = nullptr;
  if (int rc = session_cipher_create(&raw, bound.get(), &lib, signal::GlobalContext()); rc != 0) {
    return Fail(signal::CodeError(rc, bound.LastError()));
  }
  std::unique_ptr<session_cipher, SessionCipherFree> cipher(raw);
  signal_buffer* out = nullptr;
  if (int rc = decrypt(cipher.get(), &out); rc != 0) return Fail(signal::CodeError(rc, bound.LastError()));
  // Takes ownership of the library's buffer before its bytes are copied out, so it is freed on
  // return.
  signal::Buffer plaintext(out);
  return signal::BufferBytes(plaintext.get());
}

}  // namespace

// Parses the ciphertext as a pre-key or a normal message, decrypts it through BufferedDecrypt and
// unpads the result. The isPreKey flag comes from the caller and alone decides the parser; the
// node's type is not looked at here. Only the pre-key path can replace a stored identity, and it
// reports that through IdentityChanged instead of dispatching an event.
Result<DecryptedChild> internal::Decryptor::DecryptDM(const platform::Context& ctx, const binary::Node& node,
                                                      const types::JID& from, bool isPreKey,
                                                      types::Time serverTimestamp) {
  const auto* content = std::get_if<binary::Bytes>(&node.Content);
  if (!content) return Fail(ErrContentNotBytes);
  const std::string& ciphertext = content->data;
  const auto address = from.SignalAddress();
  std::unique_ptr<signal::Store> store;
  // Only pre-key messages can be stateless. The other store drops the session but still uses up
  // the one-time pre-key and keeps the sender's identity, so the choice must be made before the
  // first decryption.
  if (isPreKey && node.AttrGetter().OptionalString("state") == "false") {
    log_->Debugf("Not storing session from stateless prekey message from {}", from.String());
    store = std::make_unique<signal::sessionlessSignalStore>(device_);
  } else {
    store = std::make_unique<signal::Store>(device_);
  }

  BufferedDecryption result;
  bool identityChanged = false;
  if (isPreKey) {
    // Parsing stays outside the buffered step, so malformed bytes fail before a session is
    // touched, and a retry can use the same parsed message.
    pre_key_signal_message* parsed = nullptr;
    if (int rc =
            pre_key_signal_message_deserialize(&parsed, Data(ciphertext), ciphertext.size(), signal::GlobalContext());
        rc != 0) {
      return Fail(Error::Wrap(signal::CodeError(rc), "failed to parse prekey message: %w"));
    }
    auto message = signal::Adopt(parsed);
    // One attempt, written as a function because the step below may need it twice. It takes the
    // context as an argument so that both attempts run in the buffer's transaction and not under
    // the outer ctx.
    auto once = [&](const platform::Context& c) {
      return DecryptWithCipher(*store, c, address, [&](session_cipher* cipher, signal_buffer** out) {
        return session_cipher_decrypt_pre_key_signal_message(cipher, message.get(), nullptr, out);
      });
    };
    result = BufferedDecrypt(
        ctx, ciphertext, serverTimestamp,
        [&](const platform::Context& c) -> Result<std::string> {
          auto plaintext = once(c);
          // The first result stands if it is a success, if it failed for another reason than the
          // identity, or if automatic trust is off. Only an untrusted identity with
          // AutoTrustIdentity on goes on to the retry.
          if (plaintext || !platform::Is(plaintext.error(), signal::ErrUntrustedIdentity) ||
              !settings_().AutoTrustIdentity) {
            return plaintext;
          }
          log_->Warnf(
              "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and "
              "retrying",
              plaintext.error().Text(), from.String());
          // The decryption runs in one key-store transaction: when the retry
          // fails (a forged message), the identity and session come back.
          if (auto st = ForgetIdentity(c, from); !st) {
            return Fail(Error::Wrap(st.error(), "failed to clear untrusted identity: %w"));
          }
          // Runs once more at most; with the old identity gone, the sender counts as a first
          // contact. A second failure is returned as it is.
          auto retried = once(c);
          // Set from the retry's outcome, so a message that fails even without the old identity
          // never reports a change.
          identityChanged = retried.has_value();
          return retried;
        },
        {"prekey", from.String()}, &identityChanged);
    if (!result.Plaintext) return Fail(Error::Wrap(result.Plaintext.error(), "failed to decrypt prekey message: %w"));
  } else {
    signal_message* parsed = nullptr;
    if (int rc = signal_message_deserialize(&parsed, Data(ciphertext), ciphertext.size(), signal::GlobalContext());
        rc != 0) {
      return Fail(Error::Wrap(signal::CodeError(rc), "failed to parse normal message: %w"));
    }
    auto message = signal::Adopt(parsed);
    // A normal message gets no identity retry: any failure goes straight back to the caller with
    // the prefix below.
    result = BufferedDecrypt(ctx, ciphertext, serverTimestamp,
                             [&](const platform::Context& c) {
                               return DecryptWithCipher(
                                   *store, c, address, [&](session_cipher* cipher, signal_buffer** out) {
                                     return session_cipher_decrypt_signal_message(cipher, message.get(), nullptr, out);
                                   });
                             },
                             {"normal", from.String()});
    if (!result.Plaintext) return Fail(Error::Wrap(result.Plaintext.error(), "failed to decrypt normal message: %w"));
  }
  // Unpadding depends on the child's version, which is 0 when the attribute is absent. It follows
  // the buffered step, so a padding error is reported apart from decryption failures and does not
  // trigger the identity retry.
  auto plaintext = unpadMessage(std::move(*result.Plaintext), Version(node));
  if (!plaintext) return Fail(Error::Wrap(plaintext.error(), "failed to unpad message: %w"));
  return DecryptedChild{std::move(*plaintext), result.Hash, identityChanged};
}

// Works like the normal one-to-one path, but with a sender key found under the pair of chat and
// sender. It reads no "state" attribute, never clears an identity and leaves IdentityChanged at
// false.
Result<DecryptedChild> internal::Decryptor::DecryptGroupMsg(const platform::Context& ctx, const binary::Node& node,
                                                            const types::JID& from, const types::JID& chat,
                                                            types::Time serverTimestamp) {
  const auto* content = std::get_if<binary::Bytes>(&node.Content);
  if (!content) return Fail(ErrContentNotBytes);
  const std::string& ciphertext = content->data;
  // This string and the sender below are made outside the step because the key name in it holds
  // raw pointers into both.
  const std::string groupID = chat.String();
  const auto sender = from.SignalAddress();
  sender_key_message* parsed = nullptr;
  if (int rc = sender_key_message_deserialize(&parsed, Data(ciphertext), ciphertext.size(), signal::GlobalContext());
      rc != 0) {
    // The group paths pass true as the last argument of CodeError, which the one-to-one paths
    // leave out; a new call here needs it as well.
    return Fail(Error::Wrap(signal::CodeError(rc, std::nullopt, true), "failed to parse group message: %w"));
  }
  auto message = signal::Adopt(parsed);
  signal::Store store(device_);
  auto result =
      BufferedDecrypt(ctx, ciphertext, serverTimestamp,
                      [&](const platform::Context& c) -> Result<std::string> {
                        // Bound to the step's own context c, so that the sender key is read and
                        // advanced inside the buffer's transaction.
                        auto bound = store.Bind(c);
                        signal_protocol_sender_key_name name{
                            groupID.c_str(),
                            groupID.size(),
                            {sender.Name.c_str(), sender.Name.size(), static_cast<int32_t>(sender.DeviceID)}};
                        group_cipher* raw = nullptr;
                        if (int rc = group_cipher_create(&raw, bound.get(), &name, signal::GlobalContext()); rc != 0) {
                          return Fail(signal::CodeError(rc, bound.LastError(), true));
                        }
                        std::unique_ptr<group_cipher, GroupCipherFree> cipher(raw);
                        signal_buffer* out = nullptr;
                        if (int rc = group_cipher_decrypt(cipher.get(), message.get(), nullptr, &out); rc != 0) {
                          return Fail(signal::CodeError(rc, bound.LastError(), true));
                        }
                        signal::Buffer plaintext(out);
                        return signal::BufferBytes(plaintext.get());
                      },
                      {"senderkey", groupID, from.String()});
  if (!result.Plaintext) return Fail(Error::Wrap(result.Plaintext.error(), "failed to decrypt group message: %w"));
  // The group case hands the unpadding error on as it is.
  auto plaintext = unpadMessage(std::move(*result.Plaintext), Version(node));
  if (!plaintext) return Fail(plaintext.error());
  return DecryptedChild{std::move(*plaintext), result.Hash};
}

// Removes identity and session under one address key, as a session made with the old identity is
// of no use with a new one. It opens no transaction itself: DecryptDM calls it with the context of
// the buffer's transaction, so that a failed retry brings both back.
Status internal::Decryptor::ForgetIdentity(const platform::Context& ctx, const types::JID& target) {
  const std::string key = target.SignalAddress().String();
  if (auto st = device_->Identities()->DeleteIdentity(ctx, key); !st) {
    return Fail(Error::Wrap(st.error(), "failed to delete identity: %w"));
  }
  if (auto st = device_->Sessions()->DeleteSession(ctx, key); !st) {
    return Fail(Error::Wrap(st.error(), "failed to delete session: %w"));
  }
  return platform::Ok();
}

// Unlike the retry in DecryptDM, which only sets a flag, this dispatches the identity change
// itself, and only once both deletions have succeeded.
Status internal::Decryptor::ClearUntrustedIdentity(const platform::Context& ctx, const types::JID& target) {
  if (auto st = ForgetIdentity(ctx, target); !st) return st;
  events::IdentityChange change;
  change.JID = target;
  change.Timestamp = settings_().Clock->Now();
  change.Implicit = true;
  // A new task keeps the event handlers out of the caller's own run, so the event may arrive after
  // this method has returned.
  steps_.DispatchOnNewTask(std::move(change));
  return platform::Ok();
}

// Gives no result: a failed migration is logged and the caller carries on.
void internal::Decryptor::MigrateSessionStore(const platform::Context& ctx, const types::JID& pn,
                                             const types::JID& lid) {
  if (auto st = device_->Sessions()->MigratePNToLID(ctx, pn, lid); !st) {
    log_->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(), st.error().Text());
  }
}

// Stores the sender key that DecryptGroupMsg later looks up, so chat and sender must be the same
// JIDs in both calls. Failures are logged and not returned; group messages that need the key then
// fail with a missing sender key.
void internal::Decryptor::HandleSenderKeyDistributionMessage(const platform::Context& ctx, const types::JID& chat,
                                                            const types::JID& sender, std::string_view raw) {
  const std::string groupID = chat.String();
  const types::SignalAddress address = sender.SignalAddress();
  sender_key_distribution_message* parsed = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&parsed, reinterpret_cast<const uint8_t*>(raw.data()),
                                                            raw.size(), signal::GlobalContext());
      rc != 0) {
    log_->Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender.String(), groupID,
                 signal::CodeError(rc, std::nullopt, true).Text());
    return;
  }
  auto message = signal::Adopt(parsed);
  signal::Store store(device_);
  // Building and saving the key share one key-store transaction, and the store is bound to tx, not
  // to the outer ctx, to take part in it.
  auto st = signal::InKeyStore(*device_, ctx, [&](const platform::Context& tx) -> platform::Status {
    auto bound = store.Bind(tx);
    const signal_protocol_address lib{address.Name.c_str(), address.Name.size(),
                                      static_cast<int32_t>(address.DeviceID)};
    signal_protocol_sender_key_name name{groupID.c_str(), groupID.size(), lib};
    group_session_builder* b = nullptr;
    int rc = group_session_builder_create(&b, bound.get(), signal::GlobalContext());
    // Takes ownership before rc is checked, so the builder is freed on each path; unique_ptr does
    // not call the deleter for a null pointer.
    std::unique_ptr<group_session_builder, GroupBuilderFree> builder(b);
    // Processing is skipped when creation failed, so the single check below covers both calls and
    // reports the first failure.
    if (rc == 0) rc = group_session_builder_process_session(builder.get(), &name, message.get());
    if (rc != 0) return Fail(signal::CodeError(rc, bound.LastError(), true));
    return platform::Ok();
  });
  if (!st) {
    log_->Errorf("Failed to process sender key distribution message from {} for {}: {}", sender.String(), groupID,
                 st.error().Text());
    return;
  }
  log_->Debugf("Processed sender key distribution message from {} in {}", address.String(), groupID);
}

}  // namespace kolvanic
