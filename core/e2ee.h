// What the core needs of the encrypted transport's client. The transport
// implements it; tests use a stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kolvanic/types/jid.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class Client;
}

namespace core {

struct oxMediaInfo;

// The consumer-application record of an outgoing encrypted message: the
// parts the core fills. A text message carries `messageText` only.
struct MessageText {
  std::string text;
};
struct ConsumerApplicationContent {
  std::optional<MessageText> messageText;
};
struct ConsumerApplicationPayload {
  ConsumerApplicationContent content;
};
struct ConsumerApplication {
  ConsumerApplicationPayload payload;
};

// The message-application metadata the core sets: the quote of a reply.
struct QuotedMessage {
  std::string stanzaID;
  std::string participant;  // text form of the quoted sender's address
};
struct MessageApplicationMetadata {
  std::optional<QuotedMessage> quotedMessage;
};

// The one extra send parameter the core passes: the message ID to use.
struct SendExtraParams {
  std::string ID;
};

// The server's answer to a sent message.
struct SendResult {
  int64_t TimestampMs = 0;  // server time, Unix milliseconds
  std::string ID;
};

class E2EEClient {
 public:
  virtual ~E2EEClient() = default;
  // True when the client's device record exists and has an address.
  virtual bool HasRegisteredDevice() const = 0;
  // The own device's address; the zero address when the device has none.
  virtual kolvanic::types::JID OwnAddress() const = 0;
  // Encrypts and sends one message to a one-to-one or group address and
  // waits for the server's answer.
  virtual platform::Result<SendResult> SendDVMessage(const platform::Context& ctx, const kolvanic::types::JID& to,
                                                      const ConsumerApplication& message,
                                                      const std::optional<MessageApplicationMetadata>& metadata,
                                                      const SendExtraParams& extra) = 0;
  // Downloads and decrypts the media an encrypted attachment refers to.
  virtual platform::Result<std::string> Download(const platform::Context& ctx, const oxMediaInfo& media) = 0;
  virtual void Disconnect() = 0;
  // Deletes the client's device record (keys, sessions) from the key store;
  // nothing for a client without one.
  virtual platform::Status DeleteDevice(const platform::Context& ctx) {
    (void)ctx;
    return platform::Ok();
  }
};

// The core's view of an encrypted-transport client (e2ee_device.cpp).
// Sending and media of encrypted chats are not built yet: those calls fail
// with "not available yet".
std::shared_ptr<E2EEClient> WrapE2EEClient(std::shared_ptr<kolvanic::Client> client);

}  // namespace core
