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

// The message a reaction, edit or unsend refers to.
struct MessageKey {
  std::string remoteJID;
  std::string ID;
  std::optional<bool> fromMe;              // set only for the user's own messages
  std::optional<std::string> participant;  // the sender's address text, in group chats only
};
struct ReactionMessage {
  MessageKey key;
  std::string text;  // the emoji; empty removes the reaction
  int64_t senderTimestampMS = 0;
};
struct EditMessage {
  MessageKey key;
  MessageText message;
  int64_t timestampMS = 0;
};
struct RevokeMessage {
  MessageKey key;
};
struct ConsumerApplicationData {
  std::optional<RevokeMessage> revoke;
};

// A nested record that the transport encodes on its own and carries as
// bytes with a version number.
template <class T>
struct SubProtocol {
  T payload;
  int32_t version = 1;
};

// The media-transport record every media message shares.
struct MediaThumbnailSize {
  uint32_t thumbnailWidth = 0;
  uint32_t thumbnailHeight = 0;
};
struct OXMediaTransport {
  struct Integral {
    std::string fileSHA256;
    std::string mediaKey;
    std::string fileEncSHA256;
    std::string directPath;
    int64_t mediaKeyTimestamp = 0;  // Unix seconds
  } integral;
  struct Ancillary {
    uint64_t fileLength = 0;
    std::string mimetype;
    MediaThumbnailSize thumbnail;  // no picture, only the size to show
    std::string objectID;
  } ancillary;
};
struct ImageTransport {
  struct {
    OXMediaTransport transport;
  } integral;
  struct {
    uint32_t height = 0;
    uint32_t width = 0;
  } ancillary;
};
struct VideoTransport {
  struct {
    OXMediaTransport transport;
  } integral;
  struct {
    bool gifPlayback = false;
    uint32_t height = 0;
    uint32_t width = 0;
  } ancillary;
};
struct DocumentTransport {
  struct {
    OXMediaTransport transport;
  } integral;
  struct {
  } ancillary;  // present and empty
};
struct ImageMessage {
  SubProtocol<ImageTransport> image;
};
struct VideoMessage {
  SubProtocol<VideoTransport> video;
};
struct DocumentMessage {
  SubProtocol<DocumentTransport> document;
  std::string fileName;
};

// At most one member is set.
struct ConsumerApplicationContent {
  std::optional<MessageText> messageText;
  std::optional<ImageMessage> imageMessage;
  std::optional<VideoMessage> videoMessage;
  std::optional<DocumentMessage> documentMessage;
  std::optional<ReactionMessage> reactionMessage;
  std::optional<EditMessage> editMessage;
};
// Either content or application data.
struct ConsumerApplicationPayload {
  ConsumerApplicationContent content;
  std::optional<ConsumerApplicationData> applicationData;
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
  // An album: the ID its messages share, their number and this one's index.
  std::optional<std::string> groupID;
  std::optional<int32_t> groupSize;
  std::optional<int32_t> groupIndex;
};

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
// Sending and media of encrypted chats are not built yet: those calls fail
// with "not available yet".
std::shared_ptr<E2EEClient> WrapE2EEClient(std::shared_ptr<kolvanic::Client> client);

}  // namespace core
