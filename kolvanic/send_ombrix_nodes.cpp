// The "message" node of an Ombrix-format one-to-one or group send: the
// devices looked up and encrypted for inside "participants", the node's
// attributes by the message's kind, and the children that follow it (device
// identity, poll "meta", bot invocation, the caller's extras, buttons).
#include "kolvanic/message_sender.h"
#include "kolvanic/internals.h"
#include "kolvanic/message_attrs.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;

namespace {

bool isHostedDevice(const JID& device) {
  return device.Server == types::HostedServer || device.Server == types::HostedLIDServer;
}

}  // namespace

// With no device or no account the node still comes back, with empty content: the null check comes
// first in the condition, so nothing is serialized then.
Node internal::MessageSender::makeDeviceIdentityNode() {
  std::string identity;
  if (auto account = device_ ? device_->Account : nullptr; account && !account->SerializeToString(&identity)) {
    // A stored identity always encodes; failing here is a bug.
    throw std::runtime_error(
        Error::Wrap(Error("protobuf encoding failed"), "failed to marshal device identity: %w").Text());
  }
  return Node{"device-identity", {}, binary::Bytes{std::move(identity)}};
}

// The children go in a fixed order, which the node tests check: devices, identity, the poll's
// "meta", bot, the caller's "meta", the extra children, buttons. A poll with a metaNode in extras
// thus gets two "meta" children, the poll's first. attrs must already hold "type" when this runs.
std::vector<Node> internal::MessageSender::MessageContent(Node participantsNode, const OXE2E::Message& message,
                                            const binary::AttrMap& attrs, bool includeIdentity,
                                            const nodeExtras& extras) {
  std::vector<Node> content;
  content.push_back(std::move(participantsNode));
  if (includeIdentity) content.push_back(makeDeviceIdentityNode());
  if (auto it = attrs.find("type"); it != attrs.end() && binary::ValueText(it->second) == "poll") {
    const std::string pollType = message.has_pollupdatemessage() ? "vote" : "creation";
    content.push_back(Node{"meta", {{"polltype", pollType}}, {}});
  }
  if (extras.botNode) content.push_back(*extras.botNode);
  if (extras.metaNode) content.push_back(*extras.metaNode);
  // extraChildren is a borrowed pointer, null when there are none, and its nodes are copied into
  // the content.
  if (extras.extraChildren) content.insert(content.end(), extras.extraChildren->begin(), extras.extraChildren->end());
  if (const std::string buttonType = getButtonTypeFromMessage(message); !buttonType.empty()) {
    content.push_back(Node{"biz", {}, std::vector<Node>{Node{buttonType, getButtonAttributes(message), {}}}});
  }
  return content;
}

// Looks up the participants' devices, encrypts for them and builds the node around the result. The
// second part of the pair is the looked-up list, after hosted devices are removed for groups; it
// may name devices that have no entry in "participants", such as the sending one. A failed lookup
// or encryption returns its error and no node.
Result<std::pair<Node, std::vector<JID>>> internal::MessageSender::prepareMessageNode(
    const platform::Context& ctx, const JID& to, const std::string& id, const OXE2E::Message& message,
    const std::vector<JID>& participants, const std::string& plaintext, const std::string* deviceSentCopy,
    SendTimings& timings, const nodeExtras& extras) {
  auto start = std::chrono::steady_clock::now();
  auto devices = devices_.GetUserDevices(ctx, participants);
  timings.DeviceLookup = Since(start);
  if (!devices) return Fail(Error::Wrap(devices.error(), "failed to get device list: %w"));
  // Hosted devices do not take part in groups.
  if (to.Server == types::GroupServer) std::erase_if(*devices, isHostedDevice);

  const std::string type = getTypeFromMessage(message);
  const std::string mediaType = getMediaTypeFromMessage(message);
  const std::string edit = getEditAttribute(message);
  binary::AttrMap encAttrs;
  // deviceSentCopy is null when the own devices get no separate text, and then the media type
  // stays off. An image with a copy gives mediatype=image, one without gives no such attribute.
  if (deviceSentCopy && !mediaType.empty()) encAttrs["mediatype"] = mediaType;
  if (!edit.empty() || type == "reaction" || message.has_pollupdatemessage()) {
    encAttrs["decrypt-fail"] = std::string("hide");
  }
  binary::AttrMap attrs{{"id", id}, {"type", type}, {"to", to}};
  if (!extras.recipientPN.Server.empty()) attrs["peer_recipient_pn"] = extras.recipientPN;
  if (!extras.addressingMode.empty()) attrs["addressing_mode"] = extras.addressingMode;
  if (!edit.empty()) attrs["edit"] = edit;

  start = std::chrono::steady_clock::now();
  auto encrypted = encryption_.ForDevices(ctx, *devices, id, plaintext, deviceSentCopy, encAttrs);
  timings.PeerEncrypt = Since(start);
  if (!encrypted) return Fail(encrypted.error());
  auto& [toNodes, includeIdentity] = *encrypted;

  // MessageContent reads attrs for the poll check, so it has to run before attrs is moved into the
  // node below.
  auto content = MessageContent(Node{"participants", {}, std::move(toNodes)}, message, attrs, includeIdentity,
                                   extras);
  return std::pair{Node{"message", std::move(attrs), std::move(content)}, std::move(*devices)};
}

}  // namespace kolvanic
