// What the core needs of the encrypted transport's client. The transport
// implements it; tests use a stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/types/jid.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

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
  // Sends one read receipt for the messages `ids` of `chat`, read at `readAt`;
  // `sender` is the messages' sender in a group chat, else the zero address.
  // Unless overridden: "not available yet".
  virtual platform::Status MarkRead(const platform::Context& ctx, const std::vector<std::string>& ids,
                                    std::chrono::system_clock::time_point readAt, const kolvanic::types::JID& chat,
                                    const kolvanic::types::JID& sender);
  // Sends the typing state "composing" or "paused" to a chat; `media` only
  // with "composing" (empty: none). Unless overridden: "not available yet".
  virtual platform::Status SendChatPresence(const platform::Context& ctx, std::string_view state,
                                            std::string_view media, const kolvanic::types::JID& to);
  // Asks the server for a user's presence. Unless overridden: "not available yet".
  virtual platform::Status SubscribePresence(const platform::Context& ctx, const kolvanic::types::JID& user);
  virtual void Disconnect() = 0;
};

}  // namespace core
