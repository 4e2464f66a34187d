// Message secrets: storing the secret a received message carries, deriving
// the key of one use of a secret, and opening a bot's reply with the secret
// of the message it answers.
#include <fmt/format.h>

#include <stdexcept>

#include "kolvanic/message_secrets.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/protocol_messages.h"
#include "kolvanic/util/gcmutil/gcmutil.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"

namespace kolvanic {

using platform::Error;
using types::JID;

namespace {

// The text of a JID without agent and device.
std::string NonADString(const JID& jid) { return jid.ToNonAD().String(); }

}  // namespace

// Derives a 32-byte key bound to the original message, its sender, the modifying sender and the
// kind of use. Both sides must pass identical values, since a change in one of them yields another
// key. The second result is the additional data for the cipher, set only for the kinds that use
// it.
std::pair<std::string, std::optional<std::string>> generateMsgSecretKey(std::string_view modificationType,
                                                                        const JID& modificationSender,
                                                                        std::string_view origMsgID,
                                                                        const JID& origMsgSender,
                                                                        std::string_view origMsgSecret) {
  // Agent and device are stripped, so the key is the same whichever device of an account sent the
  // message.
  const std::string origSender = NonADString(origMsgSender);
  const std::string modSender = NonADString(modificationSender);
  std::string input;
  // The order of these parts is fixed by the derivation: ID, original sender, modifying sender,
  // kind.
  input.append(origMsgID).append(origSender).append(modSender).append(modificationType);
  std::string key = util::hkdfutil::SHA256(origMsgSecret, std::nullopt, input, 32);
  std::optional<std::string> additionalData;
  // For other kinds the additional data stays nullopt, which decryptBotMessage would pass to the
  // cipher as an empty string.
  if (modificationType == MsgSecretBotMessage || modificationType == MsgSecretPollVote ||
      modificationType == MsgSecretEventResponse) {
    additionalData.emplace();
    // The zero byte separates ID and sender: for ID "A1" the data is A1, a zero byte, then the
    // sender's text.
    additionalData->append(origMsgID).push_back('\0');
    additionalData->append(modSender);
  }
  return {std::move(key), std::move(additionalData)};
}

// Files the secret under chat, sender and message ID, the same three parts by which
// DecryptBotChild looks it up later. Problems are logged and not reported to the caller, so
// handling of the message goes on without a stored secret.
void internal::ProtocolMessages::StoreMessageSecret(const platform::Context& ctx, const types::MessageInfo& info,
                                                    const OXE2E::Message& message) {
  // Read from the outer message, also for a device-sent copy. An absent context info gives an
  // empty secret and nothing is stored.
  const std::string& secret = message.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  JID chat = info.Chat;
  // Only the search for a distributed chat looks inside the device-sent message; accessors of
  // absent submessages give empty defaults, so no presence check is needed on the way.
  const OXE2E::Message& examined =
      message.devicesentmessage().has_message() ? message.devicesentmessage().message() : message;
  const std::string& distributedChat = examined.rootsecretdistributemessage().chatjid();
  // The chat named in the message replaces the one it arrived in only when the account itself sent
  // it. From others the field is ignored and info.Chat stays.
  if (!distributedChat.empty() && info.IsFromMe) {
    auto parsed = types::ParseJID(distributedChat);
    if (!parsed) {
      log_->Warnf("Failed to parse chat JID {} from root secret distribute message: {}", distributedChat,
                  parsed.error().Text());
      // An unreadable chat stores nothing, rather than filing the secret under the wrong chat.
      return;
    }
    chat = *parsed;
  }
  auto secrets = device_->MsgSecrets();
  // A missing store is turned into a failed status, so both cases share the error path below.
  platform::Status st = secrets ? secrets->PutMessageSecret(ctx, chat, info.Sender, info.ID, secret)
                                : platform::Status(platform::Fail("no message secret store"));
  if (!st) {
    log_->Errorf("Failed to store message secret key for {}: {}", info.ID, st.error().Text());
    return;
  }
  log_->Debugf("Stored message secret key for {}/{}/{}", chat.String(), info.Sender.String(), info.ID);
}

// Derives twice: first a bot key from the message secret, then from it the key for this one reply.
// The bot, info.Sender, acts as the modifying sender and targetSender as the original one.
platform::Result<std::string> internal::ProtocolMessages::decryptBotMessage(const platform::Context& /*ctx*/,
                                                                         std::string_view messageSecret,
                                                                         const OXE2E::MessageSecretMessage& message,
                                                                         const std::string& messageID,
                                                                         const JID& targetSender,
                                                                         const types::MessageInfo& info) {
  // The label and the length of 32 are part of the derivation; changing either makes replies
  // undecryptable.
  const std::string botKey = util::hkdfutil::SHA256(messageSecret, std::nullopt, "Bot Message", 32);
  auto [key, additionalData] =
      generateMsgSecretKey(MsgSecretBotMessage, info.Sender, messageID, targetSender, botKey);
  // The cipher refuses a nonce that is not 12 bytes long; that is a
  // decryption failure like a bad tag.
  auto plaintext = util::gcmutil::Decrypt(key, message.enciv(), message.encpayload(), additionalData.value_or(""));
  if (!plaintext) return platform::Fail(Error::Wrap(plaintext.error(), "failed to decrypt secret message: %w"));
  return plaintext;
}

// Finds the secret of the message the bot answers, then decrypts the child with it. Expected
// failures come back as errors, while content of the wrong kind throws.
platform::Result<DecryptedChild> internal::ProtocolMessages::DecryptBotChild(const platform::Context& ctx,
                                                                             const types::MessageInfo& info,
                                                                             const binary::Node& child) {
  JID targetSender = info.MsgMetaInfo.TargetSender;
  if (targetSender.User.empty()) {
    // Without a named target the answered message is taken as the account's own. The address form
    // follows the bot's: LID for a sender on the bot server, JID otherwise, and it must match the
    // sender the secret was stored under.
    targetSender = info.Sender.Server == types::BotServer ? device_->GetLID() : device_->GetJID();
  }
  std::string messageID = info.ID;
  // Later parts of an edited reply are keyed to the message they edit: with own ID "B2", edit
  // target "B1" and type "last", "B1" is tried first.
  if ((info.MsgBotInfo.EditType == "inner" || info.MsgBotInfo.EditType == "last") &&
      !info.MsgBotInfo.EditTargetID.empty()) {
    messageID = info.MsgBotInfo.EditTargetID;
  }
  const std::string& targetID = info.MsgMetaInfo.TargetID;
  auto secrets = device_->MsgSecrets();
  if (!secrets) return platform::Fail(Error(fmt::format("failed to get message secret for {}: no store", targetID)));
  // targetID names the message being answered and selects the secret; messageID names the reply
  // and enters the key derivation. They must not be swapped.
  auto found = secrets->GetMessageSecret(ctx, info.Chat, targetSender, targetID);
  if (!found) {
    return platform::Fail(Error(fmt::format("failed to get message secret for {}: {}", targetID, found.error().Text())));
  }
  // The lookup itself succeeded here but found no secret, which is reported differently from a
  // store error.
  if (!found->first) return platform::Fail(Error(fmt::format("message secret for {} not found", targetID)));
  const auto* content = std::get_if<binary::Bytes>(&child.Content);
  // Other content is a fault of the node, caught by the failure guard.
  if (!content) throw std::runtime_error("bot message content is not a byte slice");
  OXE2E::MessageSecretMessage message;
  if (!message.ParseFromString(content->data)) {
    return platform::Fail(Error("failed to unmarshal MessageSecretMessage protobuf: invalid encoding"));
  }
  auto plaintext = decryptBotMessage(ctx, *found->first, message, messageID, targetSender, info);
  // The ID enters both key and additional data, so a wrong one fails authentication instead of
  // giving garbage, and a second try with the reply's own ID can follow. It is skipped when both
  // IDs are equal, as it would repeat the same attempt.
  if (!plaintext && messageID != info.ID) {
    auto retried = decryptBotMessage(ctx, *found->first, message, info.ID, targetSender, info);
    // When both attempts fail, the error of the second is the one returned.
    if (!retried) return platform::Fail(retried.error());
    log_->Debugf("Decrypted bot message {} using own ID instead of edit target ID {}", info.ID, messageID);
    plaintext = std::move(retried);
  }
  if (!plaintext) return platform::Fail(plaintext.error());
  return DecryptedChild{std::move(*plaintext), CiphertextHash{}};
}

}  // namespace kolvanic
