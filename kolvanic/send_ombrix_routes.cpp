// The three Ombrix-format sends by recipient kind: groups and the status
// list (one sender-key ciphertext, the sender key pairwise to every device),
// one-to-one chats (per-device ciphertexts with the privacy or CS token) and
// channels (the message in the clear).
#include <fmt/format.h>

#include "kolvanic/message_sender.h"
#include "kolvanic/internals.h"
#include "kolvanic/message_attrs.h"
#include "kolvanic/message_secrets.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;

namespace {

// Copies the child list, adds the new child at the end and stores the list back as the content, so
// children stand in the order of the calls.
void appendMessageChild(Node& node, Node child) {
  auto children = node.GetChildren();
  children.push_back(std::move(child));
  node.Content = std::move(children);
}

}  // namespace

// Encrypts the message once with the own sender key, while prepareMessageNode gets the key
// distribution as the plaintext for the single devices, with no separate copy for the own ones.
// The device list it gives back feeds both the participant hash and the retry record.
Result<sentMessageNode> internal::MessageSender::sendGroup(const platform::Context& ctx, const JID& ownID, const JID& to,
                                          const std::vector<JID>& participants, const std::string& id,
                                          const OXE2E::Message& message, SendTimings& timings,
                                          const nodeExtras& extras) {
  auto start = std::chrono::steady_clock::now();
  auto marshalled = marshalMessage(to, &message);
  timings.Marshal = Since(start);
  if (!marshalled) return Fail(marshalled.error());

  // The sender key is always the own LID's, whichever address the message goes out from.
  start = std::chrono::steady_clock::now();
  // The group ID and the sender address together name the sender key. The distribution and
  // groupEncrypt must use the same pair, or receivers would be handed a key that does not fit the
  // ciphertext.
  const std::string groupID = to.String();
  const auto sender = device_->LID().SignalAddress();
  const std::string what = formatLiteral(fmt::format("{} to {}", id, groupID));
  // Taken before groupEncrypt because a distribution holds the key chain at its current step. A
  // device that learned the chain only after it had moved on could not read this message.
  auto distribution = ownSenderKeyDistribution(ctx, device_, groupID, sender, what);
  if (!distribution) return Fail(distribution.error());
  OXE2E::Message distributionMessage;
  distributionMessage.mutable_senderkeydistributionmessage()->set_groupid(groupID);
  distributionMessage.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::move(*distribution));
  std::string distributionPlaintext;
  if (!distributionMessage.SerializeToString(&distributionPlaintext)) {
    return Fail(Error::Wrap(Error("protobuf encoding failed"),
                            "failed to marshal sender key distribution message to send " + what + ": %w"));
  }
  auto ciphertext = groupEncrypt(ctx, device_, groupID, sender, padMessage(marshalled->plaintext), what);
  if (!ciphertext) return Fail(ciphertext.error());
  // Covers the making of the distribution as well as the encryption, since the clock was restarted
  // before both.
  timings.GroupEncrypt = Since(start);

  // Every device gets the sender key pairwise with every group message.
  auto prepared = prepareMessageNode(ctx, to, id, message, participants, distributionPlaintext, nullptr, timings,
                                     extras);
  if (!prepared) return Fail(prepared.error());
  // These are references into the prepared result, so changes to the node below are what Send
  // gets.
  auto& [node, devices] = *prepared;
  // The hash has to be computed before the device list is moved into the retry record. It goes out
  // with the node and also back to the caller.
  std::string phash = participantListHashV2(devices);
  node.Attrs["phash"] = phash;
  binary::AttrMap skAttrs{{"v", std::string("2")}, {"type", std::string("skmsg")}};
  if (const std::string mediaType = getMediaTypeFromMessage(message); !mediaType.empty()) {
    skAttrs["mediatype"] = mediaType;
  }
  appendMessageChild(node, Node{"enc", std::move(skAttrs), binary::Bytes{std::move(*ciphertext)}});
  // The token needs the setting, a message kind that has one, and a message secret. It is made
  // from the unpadded plaintext, so that string must not be moved away by the encryption above.
  if (settings_().SendReportingTokens && reportingTokenKind(message) && message.messagecontextinfo().has_messagesecret()) {
    appendMessageChild(node, getMessageReportingToken(marshalled->plaintext, message, ownID, to, id));
  }
  // Recorded before the send, so the device list is kept even if the send then fails.
  retries_.SetRecentMessageDevices(to, id, std::move(devices));

  start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, node);
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));
  return sentMessageNode{std::move(phash), std::move(*data)};
}

// Addresses the recipient and the own account, so both device lists end up in one node and one
// participant hash. Errors in marshalling, preparing or sending end the call, whereas a missing
// token does not.
Result<sentMessageNode> internal::MessageSender::sendDM(const platform::Context& ctx, const JID& ownID, const JID& to,
                                       const std::string& id, const OXE2E::Message& message, SendTimings& timings,
                                       const nodeExtras& extras) {
  auto start = std::chrono::steady_clock::now();
  auto marshalled = marshalMessage(to, &message);
  timings.Marshal = Since(start);
  if (!marshalled) return Fail(marshalled.error());

  // Null means that there is no separate text for the own devices. The pointer looks into
  // marshalled, which has to outlive the prepare call.
  const std::string* copy = marshalled->deviceSentPlaintext.empty() ? nullptr : &marshalled->deviceSentPlaintext;
  auto prepared = prepareMessageNode(ctx, to, id, message, {to, ownID.ToNonAD()}, marshalled->plaintext, copy,
                                     timings, extras);
  if (!prepared) return Fail(prepared.error());
  auto& [node, devices] = *prepared;
  std::string phash = participantListHashV2(devices);
  if (settings_().SendReportingTokens && reportingTokenKind(message) && message.messagecontextinfo().has_messagesecret()) {
    appendMessageChild(node, getMessageReportingToken(marshalled->plaintext, message, ownID, to, id));
  }
  auto token = tokens_.Ensure(ctx, to);
  // A failed lookup is logged and the send goes on with the CS token, if there is one.
  if (!token) log_->Warnf("Failed to get privacy token for {}: {}", to.String(), token.error().Text());
  // The three checks are that the lookup worked, that it found a token and that the token is not
  // empty. If one fails the CS token is tried, and without either the message goes out with no
  // token child.
  if (token && *token && !(*token)->empty()) {
    appendMessageChild(node, Node{"tctoken", {}, binary::Bytes{**token}});
  } else if (auto cs = tokens_.CsToken(ctx, to); cs && !cs->empty()) {
    appendMessageChild(node, Node{"cstoken", {}, binary::Bytes{std::move(*cs)}});
  }
  retries_.SetRecentMessageDevices(to, id, std::move(devices));

  start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, node);
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));

  // The own token goes to the contact again once per bucket; the send does not wait for it.
  const JID tokenJID = tokens_.StorageLID(ctx, to);
  // Reached only after a successful send, so a failed one hands out no token.
  if (internal::PrivacyTokens::ShouldSendInChatAction(to) &&
      tokenBook_.ShouldSendNew(tokenBook_.SenderTS(tokenJID))) {
    tokens_.IssueAndSave(tokenJID, settings_().Clock->Now());
  }
  return sentMessageNode{std::move(phash), std::move(*data)};
}

// Sends without encryption, so there is no participant hash and no device list to record. The
// "type" attribute is taken from the outer message, but the media type further down from the
// content that is really sent, which for an edit is the inner message.
Result<std::string> internal::MessageSender::sendNewsletter(const platform::Context& ctx, const JID& to, const std::string& id,
                                           const OXE2E::Message& message, const std::string& mediaHandle,
                                           SendTimings& timings) {
  binary::AttrMap attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(message)}};
  if (!mediaHandle.empty()) attrs["media_id"] = mediaHandle;
  // An edit carries only the new text; a revoke nothing.
  const OXE2E::Message* content = &message;
  if (message.has_editedmessage()) {
    attrs["edit"] = std::string("3");
    const auto& inner = message.editedmessage().message();
    // Protobuf getters return an empty default for an absent submessage, so presence is checked at
    // each step of the chain. With a link missing, content is null instead of pointing at such a
    // default.
    const bool linked = message.editedmessage().has_message() && inner.has_protocolmessage() &&
                        inner.protocolmessage().has_editedmessage();
    content = linked ? &inner.protocolmessage().editedmessage() : nullptr;
  } else if (message.has_protocolmessage() && message.protocolmessage().type() == OXE2E::ProtocolMessage::REVOKE) {
    attrs["edit"] = std::string("8");
    content = nullptr;
  }

  auto start = std::chrono::steady_clock::now();
  auto marshalled = marshalMessage(to, content);
  timings.Marshal = Since(start);
  if (!marshalled) return Fail(marshalled.error());

  Node plaintext{"plaintext", {}, {}};
  // With null content, as for a revoke, the "plaintext" node still goes out but stays empty and
  // gets no media type.
  if (content) {
    if (const std::string mediaType = getMediaTypeFromMessage(*content); !mediaType.empty()) {
      plaintext.Attrs["mediatype"] = mediaType;
    }
    plaintext.Content = binary::Bytes{std::move(marshalled->plaintext)};
  }
  start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, Node{"message", std::move(attrs), std::vector<Node>{std::move(plaintext)}});
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));
  return std::move(*data);
}

}  // namespace kolvanic
