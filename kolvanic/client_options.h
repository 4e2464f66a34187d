// The settings of the encrypted transport's client, apart from the client so
// that the parts that make one need not take in the whole client.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kolvanic/handshake.h"
#include "platform/websocket/websocket.h"

namespace kolvanic {

// The WebSocket endpoint, origin and user agent of the Zedadorad mode.
struct ZedadoradConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// The most a history-sync blob may inflate to; a larger one is refused.
inline constexpr size_t MaxHistorySyncSize = size_t{256} << 20;

// A client's settings (Client::Options), given once at construction. Tests
// change them on a client they own through ClientTestPeer.
struct ClientOptions {
  // Reconnect by itself after a dropped connection; with
  // InitialAutoReconnect also after a retryable failure of the first connect.
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  // No reconnect after the server refused the login.
  bool DisableLoginAutoReconnect = false;
  // Acks and receipts go out after the handlers, and only when they succeeded.
  bool SynchronousAck = false;
  // Keep decrypted plaintexts and ciphertext hashes in the key store, so
  // that a ciphertext delivered again is not decrypted twice.
  bool EnableDecryptedEventBuffer = false;
  // A peer's changed identity key is accepted: the old one is forgotten and
  // the decryption tried once more.
  bool AutoTrustIdentity = true;
  // History-sync notifications are not queued; with both set no receipt is
  // sent for them.
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  // Ask the account's phone for a message that could not be decrypted.
  bool AutomaticMessageRerequestFromPhone = false;
  // A presence subscription without a stored token fails instead of going
  // out without one.
  bool ErrorOnSubscribePresenceWithoutToken = false;
  // Attach reporting tokens to sent messages.
  bool SendReportingTokens = false;
  // Also keep sent messages in the key store's retry table, and look there.
  bool UseRetryMessageStore = false;
  // Also emit per-mutation events on full app-state syncs and recoveries.
  bool EmitAppStateEventsOnFullSync = false;
  // Log each app-state mutation at debug level rather than trace.
  bool AppStateDebugLogs = false;
  // The most a history blob may inflate to.
  size_t MaxHistorySyncBytes = MaxHistorySyncSize;
  // The Zedadorad mode's endpoint, origin and user agent; none: the
  // defaults below.
  std::optional<kolvanic::ZedadoradConfig> ZedadoradConfig;
  std::string UserAgent;
  std::map<std::string, std::vector<std::string>> WebSocketHeaders;
  // The dial settings once the device has an ID, and before.
  platform::websocket::ConnectionSettings WebsocketHTTP;
  platform::websocket::ConnectionSettings PreLoginHTTP;
  // Endpoint and origin without a Zedadorad configuration.
  std::string DefaultWebsocketURL = "wss://web.ombrix.com/ws/chat";
  std::string DefaultOrigin = "https://web.ombrix.com";
  // The certificate root and the clock of the handshake, of query
  // time-outs, the reconnect back-off and the keep-alive.
  HandshakeSettings Handshake;
  // The client type of the QR codes (empty: by the device's platform) and
  // the host of their links.
  std::string QRClientType;
  std::string QRLinkHost = "link.ombrix.com";
  // Put in front of an invite's code to make the group's invite link.
  std::string GroupInviteLinkBase = "https://chat.ombrix.com/";
};

}  // namespace kolvanic
