// What the core needs of the encrypted transport's client. The transport
// implements it; tests use a stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/types/jid.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class Client;
}
// The generated records of the message content (kolvanic/proto): named here,
// included only where they are built or read.
namespace OXConsumerApplication {
class ConsumerApplication;
class ConsumerApplication_Content;
}  // namespace OXConsumerApplication
namespace OXMsgApplication {
class MessageApplication_Metadata;
}

namespace core {

struct oxMediaInfo;

// What an encrypted media upload gives back.
struct UploadResult {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  std::string MediaKey;
  std::string FileEncSHA256;
  std::string FileSHA256;
  uint64_t FileLength = 0;
};

// The one extra send parameter the core passes: the message ID to use
// (empty: the transport makes one).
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
  // waits for the server's answer. `metadata` goes into the message
  // application's envelope; null: none.
  virtual platform::Result<SendResult> SendDVMessage(const platform::Context& ctx, const kolvanic::types::JID& to,
                                                      const OXConsumerApplication::ConsumerApplication& message,
                                                      const OXMsgApplication::MessageApplication_Metadata* metadata,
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
  // Announces the user's own presence ("available" or "unavailable").
  // Unless overridden: "not available yet".
  virtual platform::Status SendPresence(const platform::Context& ctx, std::string_view state);
  // Encrypts `data` with keys derived from a fresh media key and the media
  // type name ("Ombrix Image Keys" ...) and uploads it to the media host.
  virtual platform::Result<UploadResult> Upload(const platform::Context& ctx, std::string_view data,
                                                const std::string& mediaType);
  virtual void Disconnect() = 0;
  // Deletes the client's device record (keys, sessions) from the key store;
  // nothing for a client without one.
  virtual platform::Status DeleteDevice(const platform::Context& ctx) {
    (void)ctx;
    return platform::Ok();
  }
};

// The core's view of an encrypted-transport client (e2ee_device.cpp).
std::shared_ptr<E2EEClient> WrapE2EEClient(std::shared_ptr<kolvanic::Client> client);

}  // namespace core
