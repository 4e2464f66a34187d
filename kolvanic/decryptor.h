// Decryption of encrypted children with the decrypted-event buffer: one-to-one
// and group messages, each decryption in one key-store transaction together
// with the buffer's row of its plaintext; the dropping of handled plaintexts
// and the pruning of old hashes; the forgetting of a peer's identity, the
// moving of sessions to a LID, and the sender keys a distribution message
// carries. internal::Decryptor takes the device's store, the options of the
// moment and the dispatch and task steps it uses, not the client; it holds no
// lock of its own (its decryptions take the key store's transaction).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/decrypt.h"
#include "kolvanic/events/events.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class Decryptor {
 public:
  // What the decryptions read of the client's options, at the time they read them.
  struct Settings {
    bool EnableDecryptedEventBuffer = false;
    bool AutoTrustIdentity = false;
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  struct Steps {
    // Hands an event to the handlers on a task of its own.
    std::function<void(events::Event)> DispatchOnNewTask;
    // Starts work on a task of the client's.
    std::function<void(std::string, std::function<void()>)> Go;
  };

  Decryptor(std::shared_ptr<store::Device> device, SettingsSource settings, Steps steps, util::log::LoggerPtr log)
      : device_(std::move(device)), settings_(std::move(settings)), steps_(std::move(steps)), log_(std::move(log)) {}

  // A one-to-one child ("pkmsg" when isPreKey, else "msg") from `from`.
  platform::Result<DecryptedChild> DecryptDM(const platform::Context& ctx, const binary::Node& node,
                                             const types::JID& from, bool isPreKey, types::Time serverTimestamp);
  // A group child ("skmsg") of `chat` from `from`.
  platform::Result<DecryptedChild> DecryptGroupMsg(const platform::Context& ctx, const binary::Node& node,
                                                   const types::JID& from, const types::JID& chat,
                                                   types::Time serverTimestamp);
  // Runs `decrypt` through the decrypted-event buffer (directly when it is
  // off): a ciphertext seen before gives its saved plaintext, or the
  // already-processed error once that was cleared; a new one is decrypted and
  // saved in one transaction. The extra parts go into the hash. A given
  // `identityChanged`, set by `decrypt` when it trusted a new identity, is
  // saved with the plaintext and, for a saved one, read back from it.
  BufferedDecryption BufferedDecrypt(const platform::Context& ctx, std::string_view ciphertext,
                                     types::Time serverTimestamp, const DecryptFunc& decrypt,
                                     std::initializer_list<std::string_view> extraHashParts,
                                     bool* identityChanged = nullptr);
  // After handled messages: drops their saved plaintexts (keeping the
  // hashes), and at most every 12 hours starts the pruning of old hashes.
  void ClearDecryptedEventPlaintext(const platform::Context& ctx, const std::vector<CiphertextHash>& hashes,
                                    const std::string& messageIDs);
  // Forgets the peer's identity key and session, then reports an implicit
  // identity change on a task of its own.
  platform::Status ClearUntrustedIdentity(const platform::Context& ctx, const types::JID& target);
  // Moves the sessions kept under the phone-number address to the LID; a failure is only logged.
  void MigrateSessionStore(const platform::Context& ctx, const types::JID& pn, const types::JID& lid);
  // Saves `sender`'s sender key for `chat` from a serialised distribution
  // message; reports only through the log.
  void HandleSenderKeyDistributionMessage(const platform::Context& ctx, const types::JID& chat,
                                          const types::JID& sender, std::string_view raw);

 private:
  // Forgets the peer's identity key and session; reports nothing.
  platform::Status ForgetIdentity(const platform::Context& ctx, const types::JID& target);

  const std::shared_ptr<store::Device> device_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
  // When old buffer hashes were last pruned. Node handlers use it; a handler
  // that outlived its watchdog may still run beside the next one, hence atomic.
  std::atomic<std::chrono::system_clock::time_point> lastDecryptedBufferClear_{};
};

}  // namespace kolvanic::internal
