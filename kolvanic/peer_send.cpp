// Peer messages: protocol messages for the account's own other devices (the
// primary phone above all), such as the request for a message this device
// could not read and the request for app-state keys. A peer message is
// encrypted for the one addressed device only.
#include <chrono>

#include "kolvanic/message_sender.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxCommon/OXCommon.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;

namespace {

// The "push_priority" (and "privacy_sensitive") of a peer message: key
// requests and on-demand history requests reach the phone at once.
void addPushPriority(const OXE2E::Message& message, binary::AttrMap& attrs) {
  // Other messages keep their attributes unchanged and go out without a priority.
  if (!message.has_protocolmessage()) return;
  const auto& proto = message.protocolmessage();
  // A key request gets "high" alone, an on-demand history request "high_force" and the privacy
  // mark. Other peer requests, such as the resend request built below, get neither attribute.
  if (proto.type() == OXE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    attrs["push_priority"] = std::string("high");
  } else if (proto.has_peerdataoperationrequestmessage() &&
             proto.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 OXE2E::HISTORY_SYNC_ON_DEMAND) {
    attrs["push_priority"] = std::string("high_force");
    attrs["privacy_sensitive"] = std::string("1");
  }
}

}  // namespace

std::pair<SendResult, std::optional<Error>> internal::MessageSender::SendPeerMessage(const platform::Context& ctx,
                                                                  const OXE2E::Message& message) {
  // The message is addressed to the account without a device number. A device that has no ID yet
  // gives an empty JID, whose empty server is caught on the next line before anything is sent.
  const JID own = device_->ID().value_or(JID{}).ToNonAD();
  if (own.Server.empty()) return {SendResult{}, ErrNoDeviceJID};
  // SendMessage is handed a copy, so the caller's message stays as it was.
  OXE2E::Message copy = message;
  SendExtraParams extra;
  extra.Peer = true;
  return SendMessage(ctx, own, copy, {extra});
}

OXCommon::MessageKey internal::MessageSender::BuildMessageKey(const JID& chat, const JID& sender, const std::string& id) {
  OXCommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(id);
  // The message counts as our own unless the sender proves otherwise; an empty sender therefore
  // means this account.
  key.set_fromme(true);
  const JID ownID = device_->ID().value_or(JID{});
  const JID ownLID = device_->LID();
  // Only the user part is compared, against both the phone number and the LID, so a message from
  // another device of the same account still counts as our own.
  if (!sender.Server.empty() && sender.User != ownID.User && sender.User != ownLID.User) {
    key.set_fromme(false);
    // One-to-one chats name the sender in the chat itself.
    const bool oneToOne = chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
                          chat.Server == types::ZedadoradServer;
    // In a group the key needs the author, given without the device number. For our own messages
    // the participant stays unset in any chat.
    if (!oneToOne) key.set_participant(sender.ToNonAD().String());
  }
  return key;
}

// The request holds only the key of the message, not its content, and is returned unsent. Both
// type fields must agree with the part filled in: the outer one announces a peer data operation,
// the inner one a placeholder resend.
OXE2E::Message internal::MessageSender::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id) {
  OXE2E::Message msg;
  auto* proto = msg.mutable_protocolmessage();
  proto->set_type(OXE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* request = proto->mutable_peerdataoperationrequestmessage();
  request->set_peerdataoperationrequesttype(OXE2E::PLACEHOLDER_MESSAGE_RESEND);
  *request->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(chat, sender, id);
  return msg;
}

Result<std::string> internal::MessageSender::sendPeerMessage(const platform::Context& ctx, const JID& to, const std::string& id,
                                            const OXE2E::Message& message, SendTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  // Errors from the preparation already say which step failed, so they are passed on as they are.
  if (!node) return Fail(node.error());
  const auto start = std::chrono::steady_clock::now();
  auto data = steps_.Send(ctx, *node);
  // The time is taken before the result is checked, so a failed send is measured too.
  timings.Send = Since(start);
  if (!data) return Fail(Error::Wrap(data.error(), "failed to send message node: %w"));
  return data;
}

Result<Node> internal::MessageSender::preparePeerMessageNode(const platform::Context& ctx, const JID& to, const std::string& id,
                                            const OXE2E::Message& message, SendTimings& timings) {
  // The "to" attribute keeps the address given, even when the encryption below uses the LID
  // instead.
  binary::AttrMap attrs{{"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  addPushPriority(message, attrs);

  auto start = std::chrono::steady_clock::now();
  std::string plaintext;
  const bool encoded = message.SerializeToString(&plaintext);
  timings.Marshal = Since(start);
  if (!encoded) return Fail(Error::Wrap(Error("protobuf encoding failed"), "failed to marshal message: %w"));

  // This address only selects the session to encrypt with. A phone number is exchanged for its LID
  // when one is known; an address on another server is used as it stands.
  JID encryptionJID = to;
  if (to.Server == types::DefaultUserServer) {
    auto lid = device_->LIDs()->GetLIDForPN(ctx, to);
    // A failed lookup ends the send, unlike a lookup that succeeds with an empty LID, which falls
    // back to the phone number.
    if (!lid) return Fail(Error::Wrap(lid.error(), "failed to get LID for PN " + formatLiteral(to.String()) + ": %w"));
    // Without a known LID the session kept under the phone number is the one to use.
    if (!lid->IsEmpty()) encryptionJID = *lid;
  }

  start = std::chrono::steady_clock::now();
  auto enc = encryption_.ForDevice(ctx, plaintext, encryptionJID, nullptr, {}, nullptr);
  timings.PeerEncrypt = Since(start);
  if (!enc) {
    return Fail(Error("failed to encrypt peer message for " + to.String() + ": " + enc.error().Text()));
  }
  auto& [encNode, includeIdentity] = *enc;

  std::vector<Node> content{Node{"meta", {{"appdata", std::string("default")}}, {}}, std::move(encNode)};
  // The encryption step reports whether the receiver needs this device's identity as well; it then
  // follows the encrypted node as the last child.
  if (includeIdentity) content.push_back(makeDeviceIdentityNode());
  return Node{"message", std::move(attrs), std::move(content)};
}

}  // namespace kolvanic
