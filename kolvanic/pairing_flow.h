// Linking this device to an account: the server's "pair-device" request
// becomes QR codes, its "pair-success" is checked, countersigned, stored and
// confirmed (on a task of its own); the link-code and passkey pairings move
// on through the server's notifications, with what a first step leaves for
// the next in the linking caches; and the pairing secret is replaced when the
// server asks. It takes the device's store, the connection's state and the
// steps it needs of the connection, not the client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/internal/connection_state.h"
#include "kolvanic/pairing_state.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/webauthn.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}

namespace kolvanic::internal {

class Pairing {
 public:
  // What a pairing reads of the client's options and hooks, at the time it reads them.
  struct Settings {
    std::string QRClientType;  // empty: by the device properties
    std::string QRLinkHost;
    std::shared_ptr<platform::Clock> Clock;
    PrePairHook PrePair;
  };
  using SettingsSource = std::function<Settings()>;
  // The steps of a pairing that belong to the connection and the client.
  struct Steps {
    // Encodes and sends a node.
    std::function<platform::Status(const platform::Context&, const binary::Node&)> SendNode;
    // Sends an info query and waits for its answer.
    std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)> SendIQ;
    // Hands an event to the client's handlers; true when one failed.
    std::function<bool(const events::Event&)> Dispatch;
    // Starts work on a task of the client.
    std::function<void(std::string name, std::function<void()>)> Go;
    // The client's explicit disconnect.
    std::function<void()> Disconnect;
    // Sends the unified-session report.
    std::function<void()> SendUnifiedSession;
    // Saves a LID and phone-number pair.
    std::function<void(const platform::Context&, const types::JID& first, const types::JID& second)> StoreLIDPN;
  };

  Pairing(std::shared_ptr<store::Device> device, ConnectionState& state, SettingsSource settings, Steps steps,
          util::log::LoggerPtr log)
      : store_(std::move(device)),
        state_(state),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        log_(std::move(log)) {}

  // Node handler "iq" for queries the server starts: only from the server
  // address with exactly one child, "pair-device" or "pair-success".
  void HandleIQ(const platform::Context& ctx, const binary::Node& node);
  // Answers the request and delivers the QR codes of its references.
  void HandlePairDevice(const platform::Context& ctx, const binary::Node& node);
  // Runs the pairing on a task of its own; its end is a PairSuccess or
  // PairError event.
  void HandlePairSuccess(const platform::Context& ctx, const binary::Node& node);
  std::string QRClientType() const;
  std::string MakeQRData(std::string_view ref, std::string_view clientType) const;
  // Checks the account's signed identity, countersigns, stores and confirms
  // it; a failure is reported to the server first (but for the confirmation).
  platform::Status HandlePair(const platform::Context& ctx, std::string_view deviceIdentityBytes,
                              const std::string& requestID, const std::string& businessName,
                              const std::string& platform, const types::JID& jid, const types::JID& lid);
  // The second step of a link-code pairing; only from the server address.
  void TryHandleCodePairNotification(const platform::Context& ctx, const binary::Node& node);
  // The passkey prologue (handler queue) and continuation (own task).
  void HandlePasskeyNotification(const platform::Context& ctx, const binary::Node& node);
  void TryHandlePasskeyContinuationNotification(const platform::Context& ctx, const binary::Node& node);
  // Replaces the pairing secret with a fresh random one and announces both.
  void RotateADVSecret(const platform::Context& ctx);

 private:
  friend class kolvanic::ClientTestPeer;

  void sendPairError(const platform::Context& ctx, const std::string& requestID, int code, const std::string& text);
  platform::Status handleCodePairNotification(const platform::Context& ctx, const binary::Node& node);
  platform::Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const platform::Context& ctx);
  platform::Status handlePasskeyContinuationNotification(const platform::Context& ctx, const binary::Node& node);

  const std::shared_ptr<store::Device> store_;
  ConnectionState& state_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;

  // Pairings in progress; swapped whole, never changed in place (but for
  // the passkey record's own encryption key).
  std::atomic<std::shared_ptr<const PhoneLinkingCache>> phoneLinkingCache_;
  std::atomic<std::shared_ptr<PasskeyLinkingCache>> passkeyLinkingCache_;
  std::atomic<std::shared_ptr<const PasskeyHandoffKey>> passkeyHandoffKey_;
  std::atomic<bool> passkeySkipHandoffUX_{false};
};

}  // namespace kolvanic::internal
