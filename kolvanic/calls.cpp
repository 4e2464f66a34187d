// Call stanzas: each becomes one call event for the event handlers and is
// always acknowledged. Nothing here places or answers calls.
#include "kolvanic/server_notifications.h"

namespace kolvanic {

using binary::Node;

// Reads the attributes common to all calls first, then picks the event by the tag of the single
// child. The node gives sender and time, the child the call's own details.
void internal::ServerNotifications::HandleCall(const platform::Context& ctx, const Node& node) {
  auto ack = answers_.Deferred(ctx, node);
  const auto* children = std::get_if<std::vector<Node>>(&node.Content);
  // Content that is no child list, an empty list and two or more children all end here: the whole
  // node is handed on as unknown and still acknowledged.
  if (!children || children->size() != 1) {
    dispatch_(events::UnknownCallEvent{node});
    ack(nullptr);
    return;
  }
  const Node& child = children->front();
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  events::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  // The alternate address is the creator's other kind: a creator on HiddenUserServer is looked up
  // under caller_pn, any other under caller_lid.
  meta.CallCreatorAlt = cag.OptionalJIDOrEmpty(meta.CallCreator.Server == types::HiddenUserServer ? "caller_pn"
                                                                                                   : "caller_lid");
  meta.CallID = cag.String("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  // A lambda, so platform and version are read only for the tags whose events carry them.
  auto remote = [&] { return events::CallRemoteMeta{ag.String("platform"), ag.String("version")}; };
  const std::string& tag = child.Tag;
  if (tag == "offer") {
    dispatch_(events::CallOffer{meta, remote(), child});
  } else if (tag == "offer_notice") {
    dispatch_(events::CallOfferNotice{meta, cag.String("media"), cag.String("type"), child});
  } else if (tag == "relaylatency") {
    dispatch_(events::CallRelayLatency{meta, child});
  } else if (tag == "accept") {
    dispatch_(events::CallAccept{meta, remote(), child});
  } else if (tag == "preaccept") {
    dispatch_(events::CallPreAccept{meta, remote(), child});
  } else if (tag == "transport") {
    dispatch_(events::CallTransport{meta, remote(), child});
  } else if (tag == "terminate") {
    dispatch_(events::CallTerminate{meta, cag.String("reason"), child});
  } else if (tag == "reject") {
    dispatch_(events::CallReject{meta, child});
  } else {
    dispatch_(events::UnknownCallEvent{node});
  }
  // Runs after the handlers were given the event, for known and unknown tags alike.
  ack(nullptr);
}

}  // namespace kolvanic
